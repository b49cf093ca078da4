// Secondary and inverted index candidates: the part of access-path planning
// that looks past the primary key.
//
// `plan_table_access` settles the primary-key paths and asks here which
// inverted index answers the whole WHERE, which plain B-tree index serves it
// best, and whether an index puts an equality prefix in front of a
// primary-key range. B-tree candidates are ranked by their `IndexScore`
// (equality prefix length, then whether they bound the next key, then
// uniqueness); among equal scores the index declared first wins. A partial
// index takes part only when the WHERE implies its predicate in one of the
// simple ways `partial_predicate_implied` recognises.
//
// All of it works on the `WhereTerms` that `plan_table_access` builds once
// per WHERE and returns paths that own their parts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql/fts/tsquery.h"
#include "sql/planner/access_path.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

// A conjunct comparing one table column with a constant, read as: column OP
// value.
struct KeyTerm {
  Value value;
  std::uint16_t column = 0;
  BinOp op = BinOp::Eq;
};

struct WhereTerms {
  std::vector<const Expr*> conjuncts;
  // Term i belongs to conjunct i.
  std::vector<std::optional<KeyTerm>> terms;
  // The Lt / Gt / LtEq / GtEq terms in conjunct order, then two per
  // non-negated BETWEEN of a column with constant bounds (GtEq low, LtEq
  // high), the BETWEENs met through the ANDs left first.
  std::vector<KeyTerm> range_terms;
};

WhereTerms collect_where_terms(const TableSchema& table, const Expr& where);

struct IndexScore {
  std::uint64_t prefix_len = 0;
  bool has_bounds = false;
  bool unique = false;
  friend auto operator<=>(const IndexScore&, const IndexScore&) = default;
};

struct IndexCandidate {
  AccessPath::IndexScan scan;
  IndexScore score;
};

// An inverted index for a WHERE that is, or holds as one of its AND-ed
// conditions, column @> constant (GIN) or column @@ tsquery (full text):
// the first such condition an index serves decides the rows read, and the
// whole WHERE is tested on each of them.
std::optional<AccessPath> plan_select_inverted(const TableSchema& table, const Expr& where);

std::optional<AccessPath> best_index_candidate(const TableSchema& table, const Expr& where, const WhereTerms& terms);

// The best index whose equality prefix is followed by the primary key with
// exactly the bounds of `range`.
std::optional<AccessPath> range_extending_index(const TableSchema& table, const Expr& where, const WhereTerms& terms,
                                                const AccessPath::PkRangeScan& range);

// The candidate of one index whose keys are all columns.
std::optional<IndexCandidate> plan_index_scan(const TableSchema& table, const IndexDef& index,
                                              const WhereTerms& terms);

bool partial_predicate_implied(const Expr* predicate, const Expr& where, std::span<const Expr* const> conjuncts);

// The entries under the path's equality prefix come in primary-key order:
// the table has a one-column primary key and the index key right after the
// prefix is that column, both under the binary rule.
bool index_next_key_is_primary_key(const TableSchema& table, const AccessPath& path);

// The index of `table` named exactly `name`.
const IndexDef* index_named(const TableSchema& table, std::string_view name);

// Adds to `out` every lexeme a document must hold to match the query: a
// lexeme that is not a prefix; either side of an AND; both sides of a
// PHRASE. Returns whether the query restricts at all (OR and NOT restrict
// nothing; a PHRASE only when both sides do).
bool tsquery_required_lexemes(const fts::TsQueryNode& node, std::set<std::string>& out);

// An AND tree over lexemes with neither a prefix flag nor a weight mask: a
// document holding all the lexemes matches, so the index answers exactly.
bool tsquery_is_pure_conjunction(const fts::TsQueryNode& node);

}  // namespace roz::sql
