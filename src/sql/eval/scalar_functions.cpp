#include "sql/eval/scalar_functions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "sql/datetime/datetime_functions.h"
#include "sql/eval/binary_ops.h"
#include "sql/eval/collation_rules.h"
#include "sql/types/argument_count.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/json_fts_dispatch.h"
#include "sql/fts/text_search_functions.h"
#include "sql/json/json_function_catalogue.h"
#include "sql/eval/numeric_functions.h"
#include "sql/eval/predicates.h"
#include "sql/eval/string_functions.h"
#include "sql/types/cast.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

using Result = std::expected<Value, SqlError>;
using ArgValues = boost::container::small_vector<Value, 4>;

// Decides "a < b" for GREATEST, LEAST, MIN and MAX: collated for two TEXT
// values when the arguments carry a collation, else the < operator, which
// holds only when it gives TRUE. The collation is looked up once, when two
// texts first meet.
class LessThan {
 public:
  explicit LessThan(const FunctionCall& call) : call_(call) {}

  std::expected<bool, SqlError> operator()(const Value& a, const Value& b) {
    if (a.kind() == ValueKind::Text && b.kind() == ValueKind::Text) {
      if (!looked_up_) {
        collation_ = argument_collation(call_.exprs, call_.resolver);
        looked_up_ = true;
      }
      if (collation_) return compare_text_collated(*collation_, a.as_text(), b.as_text()) < 0;
    }
    auto r = eval_binary_op(a, BinOp::Lt, b, call_.cancel);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->kind() == ValueKind::Boolean && r->as_boolean();
  }

 private:
  const FunctionCall& call_;
  std::optional<Collation> collation_;
  bool looked_up_ = false;
};

// The kind an untyped string constant among GREATEST's or LEAST's
// arguments reads as, as beside a CASE arm: that of the first other value
// of a kind that takes one, REAL when an INTEGER meets a REAL. None when no
// such value is on this row (the constants stay TEXT).
std::optional<DataType> untyped_argument_type(const FunctionCall& call, std::span<const Value> args) {
  std::optional<ValueKind> kind;
  for (std::size_t i = 0; i < args.size() && i < call.exprs.size(); ++i) {
    const ValueKind k = args[i].kind();
    if (untyped_text_literal(call.exprs[i]) != nullptr || !reads_untyped_text(k)) continue;
    if (!kind || (*kind == ValueKind::Integer && k == ValueKind::Real)) kind = k;
  }
  if (!kind) return std::nullopt;
  return DataType(*kind);
}

Result greatest_or_least(const FunctionCall& call, std::span<const Value> written, bool greatest) {
  if (auto ok = check_min_arg_count(call.name, written.size(), 1); !ok) return std::unexpected(std::move(ok.error()));
  std::span<const Value> args = written;
  ArgValues typed;
  if (const auto target = untyped_argument_type(call, written)) {
    typed.assign(written.begin(), written.end());
    for (std::size_t i = 0; i < typed.size() && i < call.exprs.size(); ++i) {
      if (untyped_text_literal(call.exprs[i]) == nullptr) continue;
      auto read = cast_untyped_text(typed[i], *target);
      if (!read) return std::unexpected(std::move(read.error()));
      typed[i] = std::move(*read);
    }
    args = std::span<const Value>(typed.data(), typed.size());
  }
  auto it = std::find_if(args.begin(), args.end(), [](const Value& v) { return !v.is_null(); });
  if (it == args.end()) return Value::null();
  LessThan less(call);
  const Value* choice = &*it;
  for (++it; it != args.end(); ++it) {
    if (it->is_null()) continue;
    auto replaces = greatest ? less(*choice, *it) : less(*it, *choice);
    if (!replaces) return std::unexpected(std::move(replaces.error()));
    if (*replaces) choice = &*it;
  }
  return *choice;
}

Result scalar_min_max(const FunctionCall& call, std::span<const Value> args, bool is_max) {
  if (auto ok = check_min_arg_count(call.name, args.size(), 2); !ok) return std::unexpected(std::move(ok.error()));
  if (std::any_of(args.begin(), args.end(), [](const Value& v) { return v.is_null(); })) return Value::null();
  LessThan less(call);
  const Value* choice = &args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto choice_less = less(*choice, args[i]);
    if (!choice_less) return std::unexpected(std::move(choice_less.error()));
    // MAX keeps the earlier of two equal values, MIN takes the later.
    if (*choice_less == is_max) choice = &args[i];
  }
  return *choice;
}

Result fn_greatest(const FunctionCall& call, std::span<const Value> args) { return greatest_or_least(call, args, true); }
Result fn_least(const FunctionCall& call, std::span<const Value> args) { return greatest_or_least(call, args, false); }
Result fn_max(const FunctionCall& call, std::span<const Value> args) { return scalar_min_max(call, args, true); }
Result fn_min(const FunctionCall& call, std::span<const Value> args) { return scalar_min_max(call, args, false); }

struct Entry {
  std::string_view name;
  FunctionBody body;
};

constexpr std::array kFunctions = {
    Entry{"ABS", fn_abs},
    Entry{"CEIL", fn_ceil_floor},
    Entry{"CEILING", fn_ceil_floor},
    Entry{"CONCAT", fn_concat},
    Entry{"FLOOR", fn_ceil_floor},
    Entry{"GREATEST", fn_greatest},
    Entry{"LEAST", fn_least},
    Entry{"HEX", fn_hex},
    Entry{"INSTR", fn_instr},
    Entry{"LENGTH", fn_length},
    Entry{"LOWER", fn_lower},
    Entry{"UPPER", fn_upper},
    Entry{"LTRIM", fn_trim},
    Entry{"RTRIM", fn_trim},
    Entry{"TRIM", fn_trim},
    Entry{"MAX", fn_max},
    Entry{"MIN", fn_min},
    Entry{"RANDOM", fn_random},
    Entry{"REPLACE", fn_replace},
    Entry{"ROUND", fn_round},
    Entry{"SIGN", fn_sign},
    Entry{"SQRT", fn_sqrt},
    Entry{"SUBSTR", fn_substr},
    Entry{"SUBSTRING", fn_substr},
    Entry{"TYPEOF", fn_typeof},
};

constexpr std::size_t kMaxNameLength = 25;

// The entries grouped by name length, so that a lookup compares only names
// of its own length.
struct ByLength {
  std::array<Entry, kFunctions.size()> entries{};
  std::array<std::size_t, kMaxNameLength + 2> start{};

  constexpr ByLength() {
    std::size_t k = 0;
    for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
      start[len] = k;
      for (const Entry& e : kFunctions) {
        if (e.name.size() == len) entries[k++] = e;
      }
    }
    start[kMaxNameLength + 1] = k;
  }
};

constexpr ByLength kByLength;

}  // namespace

FunctionBody find_function(std::string_view upper_name) {
  if (upper_name.size() > kMaxNameLength) return nullptr;
  const std::size_t len = upper_name.size();
  for (std::size_t i = kByLength.start[len]; i < kByLength.start[len + 1]; ++i) {
    if (kByLength.entries[i].name == upper_name) return kByLength.entries[i].body;
  }
  return nullptr;
}

bool is_scalar_function(std::string_view upper_name) {
  return find_function(upper_name) != nullptr || is_datetime_function(upper_name) ||
         fts::is_text_search_function(upper_name) || json::is_json_function(upper_name);
}

std::expected<Value, SqlError> eval_function(std::string_view name, std::span<const Expr> args,
                                             const EvalFrame& frame) {
  ArgValues values;
  values.reserve(args.size());
  for (const Expr& arg : args) {
    auto v = evaluate(arg, frame);
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  const FunctionCall call{name, args, *frame.context.resolver, frame.context.cancel};
  const std::span<const Value> view(values.data(), values.size());
  if (FunctionBody body = find_function(name)) return body(call, view);
  if (auto result = eval_datetime_function(name, view)) return std::move(*result);
  if (auto result = fts::eval_text_search_function(name, view, frame.context.cancel)) return std::move(*result);
  return eval_json_or_fts_function(name, view, frame.context.cancel);
}

}  // namespace roz::sql
