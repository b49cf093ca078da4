#include "sql/executor/subquery/binding_scope.h"

#include <algorithm>

#include "sql/eval/column_resolver.h"

namespace roz::sql {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::size_t> column_index(const BindingScope& scope, std::string_view name) {
  for (std::size_t i = 0; i < scope.columns.size(); ++i) {
    if (same_name(scope.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<BindingScope> BindingScope::for_source(std::string_view table_name,
                                                   const std::optional<std::string>& alias,
                                                   std::span<const ColumnDef> columns) {
  ScopeInput input;
  input.names.push_back(to_ascii_lowercase(table_name));
  if (alias) input.names.push_back(to_ascii_lowercase(*alias));
  input.columns = columns;
  return build_scope_chain(std::span<const ScopeInput>(&input, 1));
}

ScopeChain build_scope_chain(std::span<const ScopeInput> inputs) {
  ScopeChain chain;
  chain.reserve(inputs.size());
  std::size_t offset = 0;
  for (const ScopeInput& input : inputs) {
    BindingScope scope;
    scope.names = input.names;
    scope.column_offset = offset;
    scope.columns.reserve(input.columns.size());
    for (const ColumnDef& c : input.columns) {
      scope.columns.push_back({to_ascii_lowercase(c.name), static_cast<std::uint8_t>(c.collation)});
    }
    offset += input.columns.size();
    chain.push_back(std::move(scope));
  }
  return chain;
}

ScopeChain scope_inputs_for_sources(std::span<const ScopeSource> sources) {
  std::vector<ScopeInput> inputs;
  inputs.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ScopeInput input;
    input.names.push_back(to_ascii_lowercase(sources[i].binding_name));
    const std::string& written = sources[i].written_name;
    bool claimed = same_name(written, sources[i].binding_name);
    for (std::size_t j = 0; j < sources.size() && !claimed; ++j) {
      if (j == i) continue;
      claimed = same_name(written, sources[j].binding_name) || same_name(written, sources[j].written_name);
    }
    if (!claimed) input.names.push_back(to_ascii_lowercase(written));
    input.columns = sources[i].columns;
    inputs.push_back(std::move(input));
  }
  return build_scope_chain(inputs);
}

std::expected<std::optional<OuterColumn>, SqlError> resolve_outer_name(std::span<const BindingScope> chain,
                                                                        const std::optional<std::string_view>& qualifier,
                                                                        std::string_view column) {
  if (qualifier) {
    for (const BindingScope& scope : chain) {
      if (std::none_of(scope.names.begin(), scope.names.end(),
                       [&](const std::string& n) { return same_name(n, *qualifier); })) {
        continue;
      }
      auto index = column_index(scope, column);
      if (!index) return std::unexpected(SqlError::column_not_found(std::string(*qualifier) + "." + std::string(column)));
      return OuterColumn{scope.column_offset + *index, scope.columns[*index].collation};
    }
    return std::optional<OuterColumn>();
  }
  for (std::size_t s = 0; s < chain.size(); ++s) {
    auto index = column_index(chain[s], column);
    if (!index) continue;
    for (std::size_t later = s + 1; later < chain.size(); ++later) {
      if (column_index(chain[later], column)) return std::unexpected(SqlError::ambiguous_column(std::string(column)));
    }
    return OuterColumn{chain[s].column_offset + *index, chain[s].columns[*index].collation};
  }
  return std::optional<OuterColumn>();
}

}  // namespace roz::sql
