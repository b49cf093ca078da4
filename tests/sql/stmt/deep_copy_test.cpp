#include "sql/stmt/deep_copy.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sample_records.h"
#include "sql/stmt/render.h"
#include "sql/stmt/walkers.h"

namespace roz::sql {
namespace {

using namespace test;

template <class T>
std::set<const Expr*> nodes_of(const T& record) {
  std::set<const Expr*> out;
  walk_exprs(record, [&out](const Expr& e) { out.insert(&e); });
  return out;
}

// The copy renders like the source, shares no expression node with it, and
// stays intact once the source is gone.
template <class T>
void expect_equal_and_independent(std::unique_ptr<T> source) {
  const std::string text = render(*source);
  const T copy = deep_copy(*source);
  EXPECT_EQ(render(copy), text);
  const std::set<const Expr*> ours = nodes_of(*source);
  for (const Expr* e : nodes_of(copy)) EXPECT_EQ(ours.count(e), 0u);
  source.reset();
  EXPECT_EQ(render(copy), text);
}

TEST(DeepCopy, EveryStatementKind) {
  Sampler sampler;
  for (Statement& s : sampler.every_statement_kind()) {
    expect_equal_and_independent(std::make_unique<Statement>(std::move(s)));
  }
}

TEST(DeepCopy, EveryExpressionKind) {
  Sampler sampler;
  for (Expr& e : sampler.every_expr_kind()) expect_equal_and_independent(std::make_unique<Expr>(std::move(e)));
  const Expr e = Expr::function("f", list(param(1)));
  EXPECT_EQ(render(e.clone()), render(e));
}

TEST(DeepCopy, ListsAndOptionalsOfRecords) {
  Sampler sampler;
  std::vector<SelectColumn> columns = sampler.full_select().columns;
  const std::vector<SelectColumn> copy = deep_copy(columns);
  ASSERT_EQ(copy.size(), columns.size());
  EXPECT_EQ(render(copy[1]), render(columns[1]));
  const std::optional<Expr> none;
  EXPECT_FALSE(deep_copy(none).has_value());
}

TEST(DeepCopy, ChainsOfAnyLengthAreCopiedWithoutRecursion) {
  const Expr chain = operator_chain(kDeep);
  const Expr copy = chain.clone();
  EXPECT_TRUE(exprs_render_equal(copy, chain));
  const SelectBody unions = union_chain(kDeep / 4);
  EXPECT_EQ(render(deep_copy(unions)), render(unions));
}

}  // namespace
}  // namespace roz::sql
