#include "sql/stmt/record_traits.h"

#include <gtest/gtest.h>

#include "builders.h"

namespace roz::sql {
namespace {

using namespace test;

TEST(RecordTraits, DeepTreesAreFreedWithoutRecursion) {
  { Expr chain = operator_chain(kDeep, true); }
  { Expr chain = operator_chain(kDeep, false); }
  {
    Expr negations = param(1);
    for (std::uint64_t i = 0; i < kDeep; ++i) negations = Expr::unary(UnOp::Not, std::move(negations));
  }
  {
    Statement explain = Statement::Commit{};
    for (std::uint64_t i = 0; i < kDeep; ++i) {
      explain = Statement::Explain{Box<Statement>(std::move(explain)), false};
    }
  }
  { SelectBody unions = union_chain(kDeep / 4); }
  // Freeing inside a freeing (a tree held by a tree being freed) still works.
  {
    std::vector<Expr> forest;
    for (int i = 0; i < 3; ++i) forest.push_back(Expr::InList{box(operator_chain(1000)), list(operator_chain(1000)), false});
  }
}

}  // namespace
}  // namespace roz::sql
