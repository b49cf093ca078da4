// Binding scopes: how the sources of a FROM clause are seen by the subqueries
// nested in the statement, so that a name a subquery does not bind itself can
// be found among the outer sources.
//
// A scope chain holds one `BindingScope` per source, in source order. A
// scope carries the names that may qualify its columns (the binding name,
// plus the table name as written unless another source could claim it: the
// extra-name rule), its columns with their collations, and the position of
// its first column in the combined row, which is the concatenation of the
// sources' rows in chain order. All names are lower-cased in ASCII and
// compared that way. A chain is a plain value: whoever builds it owns it.
//
// Resolution: a bare name is the first column of that name in the first
// scope having one, and AmbiguousColumn when a later scope has one too; a
// qualified name searches only the first scope carrying the qualifier, and a
// missing column there is ColumnNotFound naming qualifier.column. A name the
// chain does not know is not found, which is not an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

struct ScopeColumn {
  std::string name;
  std::uint8_t collation = 0;
};

struct BindingScope {
  std::vector<std::string> names;
  std::vector<ScopeColumn> columns;
  std::size_t column_offset = 0;

  // A chain of one scope named by the table name and, when given, the alias;
  // no extra-name rule applies.
  static std::vector<BindingScope> for_source(std::string_view table_name, const std::optional<std::string>& alias,
                                              std::span<const ColumnDef> columns);
};

using ScopeChain = std::vector<BindingScope>;

struct ScopeInput {
  std::vector<std::string> names;
  std::span<const ColumnDef> columns;
};

// One source of a FROM clause: its binding name (alias, else the name), the
// name as written, and its columns.
struct ScopeSource {
  std::string binding_name;
  std::string written_name;
  std::span<const ColumnDef> columns;
};

ScopeChain build_scope_chain(std::span<const ScopeInput> inputs);
ScopeChain scope_inputs_for_sources(std::span<const ScopeSource> sources);

struct OuterColumn {
  std::size_t position = 0;
  std::uint8_t collation = 0;
};

// `qualifier` absent for a bare name; names as written.
std::expected<std::optional<OuterColumn>, SqlError> resolve_outer_name(std::span<const BindingScope> chain,
                                                                        const std::optional<std::string_view>& qualifier,
                                                                        std::string_view column);

}  // namespace roz::sql
