// The syntax tree that the SQL parser produces and the printer renders.
//
// The tree mirrors what was written: names keep their letter case and quote
// style, parentheses around an expression are a `Nested` node, and refused
// constructs (other dialects' clauses, unsupported operators and statement
// kinds) have nodes of their own so that later stages can refuse them by
// name. Forms that mean the same are stored once (JOIN and INNER JOIN,
// LIMIT a, b and LIMIT b OFFSET a); the printer writes every node in one
// canonical spelling that parses back to the same tree.
//
// Ownership: every node owns its children (`Box` for a single child, which
// may be empty when the child is optional; vectors for lists). Trees are
// move-only. Chains of postfix and binary forms (a + b + ... + z) grow
// through one child per node, the `OperandBox` one returned by
// `Expr::operand()` (`SetExpr::operand()` for set operations); equality,
// destruction and the printer walk those chains with loops, so a chain of
// any length is safe. Every other kind of nesting is bounded by the
// parser's nesting limit.
//
// The tree is declared in four parts, as the parser reads it, each part
// including the one before: expressions (syntax_expr.h), queries
// (syntax_query.h), definitions (syntax_ddl.h), and the other statements
// with `Statement` itself (syntax_statement.h).
#pragma once

#include "sql/parser/syntax_statement.h"
