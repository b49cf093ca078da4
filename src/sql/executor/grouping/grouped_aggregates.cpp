#include "sql/executor/grouping/grouped_aggregates.h"

#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/executor/exec_support.h"

namespace roz::sql {

std::optional<GroupedAggregates> GroupedAggregates::for_calls(std::span<const Expr> calls,
                                                              const ColumnResolver& resolver) {
  GroupedAggregates out;
  for (const Expr& call : calls) {
    std::unique_ptr<RunningAggregate> general = RunningAggregate::for_call(call, resolver);
    if (!general) return std::nullopt;
    Call c;
    if (const auto kind = RunningAggregate::plain_kind(call); kind == AggregateKind::CountStar) {
      c.form = Form::Count;
      c.index = out.counts_width_++;
    } else if (kind) {
      const Expr& argument = call.as<Expr::Function>().args[0];
      c.form = Form::Fold;
      c.index = out.folds_width_++;
      c.kind = *kind;
      c.collation = expression_collation(argument, resolver).value_or(Collation::Binary);
      c.argument = std::make_shared<const FilterNode>(compile_filter_node(argument, resolver));
    } else {
      c.form = Form::General;
      c.index = out.generals_width_++;
      c.prototype = std::move(general);
    }
    out.calls_.push_back(std::move(c));
  }
  return out;
}

void GroupedAggregates::add_group() {
  ++groups_;
  counts_.resize(counts_.size() + counts_width_, 0);
  for (const Call& c : calls_) {
    if (c.form == Form::Fold) folds_.emplace_back(c.kind, c.collation);
    if (c.form == Form::General) generals_.push_back(*c.prototype);
  }
}

void GroupedAggregates::prefetch(std::size_t group) const {
  if (counts_width_ != 0) __builtin_prefetch(counts_.data() + group * counts_width_);
  if (folds_width_ != 0) __builtin_prefetch(folds_.data() + group * folds_width_);
}

std::expected<void, SqlError> GroupedAggregates::add(std::size_t group, const Row& row, const EvalContext& context,
                                                     const ColumnResolver& resolver) {
  std::int64_t* counts = counts_.data() + group * counts_width_;
  AggregateAccumulator* folds = folds_.data() + group * folds_width_;
  RunningAggregate* generals = generals_.data() + group * generals_width_;
  for (const Call& c : calls_) {
    switch (c.form) {
      case Form::Count: ++counts[c.index]; break;
      case Form::Fold: {
        ROZ_EX_TRY(value, eval_filter_node(*c.argument, context));
        ROZ_EX_CHECK(folds[c.index].update_value(value));
        break;
      }
      case Form::General: ROZ_EX_CHECK(generals[c.index].add(row, resolver, context.cancel)); break;
    }
  }
  return {};
}

std::vector<const FilterNode*> GroupedAggregates::fold_arguments() const {
  std::vector<const FilterNode*> nodes(folds_width_);
  for (const Call& c : calls_) {
    if (c.form == Form::Fold) nodes[c.index] = c.argument.get();
  }
  return nodes;
}

std::expected<void, SqlError> GroupedAggregates::add_arguments(std::size_t group, std::span<const Value> arguments) {
  std::int64_t* counts = counts_.data() + group * counts_width_;
  for (std::size_t c = 0; c < counts_width_; ++c) ++counts[c];
  AggregateAccumulator* folds = folds_.data() + group * folds_width_;
  for (std::size_t f = 0; f < folds_width_; ++f) ROZ_EX_CHECK(folds[f].update_value(arguments[f]));
  return {};
}

std::expected<void, SqlError> GroupedAggregates::finish(std::size_t group, Row& row,
                                                        const json::CancelFlag* token) const {
  const std::int64_t* counts = counts_.data() + group * counts_width_;
  const AggregateAccumulator* folds = folds_.data() + group * folds_width_;
  const RunningAggregate* generals = generals_.data() + group * generals_width_;
  for (const Call& c : calls_) {
    switch (c.form) {
      case Form::Count: row.push_back(Value::integer(counts[c.index])); break;
      case Form::Fold: {
        ROZ_EX_TRY(value, folds[c.index].finish());
        row.push_back(std::move(value));
        break;
      }
      case Form::General: {
        ROZ_EX_TRY(value, generals[c.index].finish(token));
        row.push_back(std::move(value));
        break;
      }
    }
  }
  return {};
}

}  // namespace roz::sql
