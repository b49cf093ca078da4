#include "sql/executor/subquery/binding_scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roz::sql {
namespace {

std::vector<ColumnDef> columns_named(std::vector<std::string> names) {
  std::vector<ColumnDef> out;
  for (std::string& n : names) {
    ColumnDef c;
    c.name = std::move(n);
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

// The extra-name rule: the name as written joins the binding name unless
// another source could claim it.
TEST(BindingScope, ExtraNameRule) {
  const auto a = columns_named({"id", "total"});
  const auto b = columns_named({"id", "name"});
  struct Case {
    const char* what;
    std::vector<ScopeSource> sources;
    std::vector<std::vector<std::string>> names;
  };
  const Case cases[] = {
      {"aliases o and c", {{"o", "Orders", a}, {"c", "customers", b}}, {{"o", "orders"}, {"c", "customers"}}},
      {"self join a and b", {{"a", "items", a}, {"b", "items", a}}, {{"a"}, {"b"}}},
      {"items and stock as items", {{"items", "items", a}, {"items", "stock", b}}, {{"items"}, {"items", "stock"}}},
  };
  for (const Case& c : cases) {
    const ScopeChain chain = scope_inputs_for_sources(c.sources);
    ASSERT_EQ(chain.size(), c.names.size()) << c.what;
    for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].names, c.names[i]) << c.what;
    EXPECT_EQ(chain[1].column_offset, 2u) << c.what;
  }
}

TEST(BindingScope, Resolution) {
  const auto a = columns_named({"id", "Total"});
  const auto empty = columns_named({});
  const auto b = columns_named({"id", "name", "name"});
  const ScopeSource sources[] = {{"o", "orders", a}, {"e", "empty", empty}, {"c", "customers", b}};
  const ScopeChain chain = scope_inputs_for_sources(sources);
  EXPECT_EQ(chain[2].column_offset, 2u);

  struct Case {
    std::optional<std::string_view> qualifier;
    std::string_view column;
    std::optional<std::size_t> position;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "TOTAL", 1, nullptr},
      {std::nullopt, "name", 3, nullptr},  // the first of two in one scope
      {std::nullopt, "id", std::nullopt, "column 'id' is ambiguous"},
      {"C", "id", 2, nullptr},
      {"orders", "id", 0, nullptr},
      {"o", "nope", std::nullopt, "column 'o.nope' not found"},
      {"x", "id", std::nullopt, nullptr},
      {std::nullopt, "missing", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    auto found = resolve_outer_name(chain, c.qualifier, c.column);
    if (c.error != nullptr) {
      ASSERT_FALSE(found.has_value()) << c.column;
      EXPECT_EQ(found.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.column;
    EXPECT_EQ(found->has_value(), c.position.has_value()) << c.column;
    if (*found && c.position) {
      EXPECT_EQ((*found)->position, *c.position) << c.column;
    }
  }
  EXPECT_FALSE(*resolve_outer_name(ScopeChain{}, std::nullopt, "id"));
}

}  // namespace
}  // namespace roz::sql
