#include "sql/executor/grouping/window_functions.h"

#include <algorithm>
#include <limits>

#include "sql/executor/exec_support.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

struct NameRule {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;
  bool reads_frame;
};

constexpr NameRule kWindowFunctions[] = {
    {"ROW_NUMBER", 0, 0, false}, {"RANK", 0, 0, false},       {"DENSE_RANK", 0, 0, false},
    {"NTILE", 1, 1, false},      {"LAG", 1, 3, false},        {"LEAD", 1, 3, false},
    {"FIRST_VALUE", 1, 1, true}, {"LAST_VALUE", 1, 1, true},  {"COUNT", 0, 1, true},
    {"SUM", 1, 1, true},         {"AVG", 1, 1, true},         {"MIN", 1, 1, true},
    {"MAX", 1, 1, true},
};

const NameRule* rule_of(std::string_view upper) {
  for (const NameRule& rule : kWindowFunctions) {
    if (rule.name == upper) return &rule;
  }
  return nullptr;
}

std::weak_ordering compare_min_max(const Value& a, const Value& b, Collation collation) {
  if (a.kind() == ValueKind::Text && b.kind() == ValueKind::Text) {
    return compare_text_collated(collation, a.as_text(), b.as_text());
  }
  return compare_values_semantic(a, b);
}

// Reads the token before every 256th row a traversal adds or removes.
class RowPoll {
 public:
  explicit RowPoll(const json::CancelFlag* token) : token_(token) {}
  std::expected<void, SqlError> step() { return check_cancel_at(token_, count_++); }

 private:
  const json::CancelFlag* token_;
  std::size_t count_ = 0;
};

class Evaluation {
 public:
  Evaluation(const WindowPlan& plan, const WindowPartitionInput& input, const WindowResultColumn& out,
             const json::CancelFlag* token)
      : plan_(plan), in_(input), out_(out), token_(token), n_(input.positions.size()) {}

  std::expected<void, SqlError> run();

 private:
  std::uint64_t row_at(std::size_t p) const { return in_.positions[p]; }
  const Value& first_argument(std::size_t p) const { return in_.argument(row_at(p), 0); }
  void write(std::size_t p, Value v) const { out_.write(row_at(p), std::move(v)); }
  std::expected<void, SqlError> poll(std::size_t p) const { return check_cancel_at(token_, p); }
  std::pair<std::size_t, std::size_t> frame(std::size_t p) const {
    return frame_bounds(plan_.frame, p, n_, *in_.peers);
  }
  bool order_peers(std::size_t a, std::size_t b) const {
    const WindowOrdering& o = *in_.ordering;
    const std::size_t first = o.partition_keys;
    return order_keys_equal(o.row_keys(row_at(a)).subspan(first), o.row_keys(row_at(b)).subspan(first),
                            std::span<const std::uint8_t>(o.collations).subspan(first));
  }

  std::expected<void, SqlError> row_number();
  std::expected<void, SqlError> rank(bool dense);
  std::expected<void, SqlError> ntile();
  std::expected<void, SqlError> lag_lead(bool lead);
  std::expected<void, SqlError> frame_value(bool last);
  std::expected<void, SqlError> aggregate();

  template <class Acc>
  std::expected<void, SqlError> add_rows(Acc& acc, std::size_t from, std::size_t to, RowPoll& rows) const;
  template <class Acc>
  std::expected<void, SqlError> write_value(std::size_t p, const Acc& acc) const;
  template <class Acc>
  std::expected<void, SqlError> whole(Acc make);
  template <class Acc>
  std::expected<void, SqlError> cumulative(Acc make);
  template <class Acc>
  std::expected<void, SqlError> general(Acc make);
  template <class Acc>
  std::expected<void, SqlError> to_partition_end(Acc make);
  std::expected<void, SqlError> sliding_sum(WindowAccumulator::Kind kind);
  std::expected<void, SqlError> sliding_min_max(bool minimum);

  // Whether no row of the partition gives a sum (SUM, AVG) a Real; a count
  // reads none of its values.
  std::expected<bool, SqlError> sums_no_real(WindowAccumulator::Kind kind) const {
    if (in_.argument_count == 0 || kind == WindowAccumulator::Kind::Count) return true;
    for (std::size_t p = 0; p < n_; ++p) {
      ROZ_EX_CHECK(poll(p));
      if (first_argument(p).kind() == ValueKind::Real) return false;
    }
    return true;
  }

  // The value an aggregate adds for position p: the first argument, or NULL
  // for COUNT(*), which counts rows.
  const Value& aggregated(std::size_t p) const {
    static const Value kNone;
    return in_.argument_count > 0 ? first_argument(p) : kNone;
  }

  const WindowPlan& plan_;
  const WindowPartitionInput& in_;
  const WindowResultColumn& out_;
  const json::CancelFlag* token_;
  std::size_t n_;
};

std::expected<void, SqlError> Evaluation::row_number() {
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    write(p, Value::integer(static_cast<std::int64_t>(p + 1)));
  }
  return {};
}

std::expected<void, SqlError> Evaluation::rank(bool dense) {
  if (!in_.has_order_by) return std::unexpected(SqlError::window_function_requires_order_by(plan_.name));
  std::int64_t r = 1;
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    if (p > 0 && !order_peers(p - 1, p)) r = dense ? r + 1 : static_cast<std::int64_t>(p + 1);
    write(p, Value::integer(r));
  }
  return {};
}

std::expected<void, SqlError> Evaluation::ntile() {
  std::size_t q = 0;
  while (q < n_ && first_argument(q).is_null()) {
    ROZ_EX_CHECK(poll(q));
    ++q;
  }
  if (q == n_) return {};
  const Value& argument = first_argument(q);
  if (argument.kind() != ValueKind::Integer || argument.as_integer() <= 0) {
    return std::unexpected(SqlError::invalid_value("NTILE argument must be a positive integer"));
  }
  const std::size_t buckets = std::min<std::uint64_t>(n_, static_cast<std::uint64_t>(argument.as_integer()));
  const std::size_t base = n_ / buckets;
  const std::size_t extra = n_ % buckets;
  std::size_t bucket = 1;
  std::size_t filled = 0;
  // Buckets are sized over the whole partition; rows before the first
  // non-NULL argument stay NULL.
  for (std::size_t p = q; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const std::size_t size = base + (bucket <= extra ? 1 : 0);
    if (filled == size && bucket < buckets) {
      ++bucket;
      filled = 0;
    }
    write(p, Value::integer(static_cast<std::int64_t>(bucket)));
    ++filled;
  }
  return {};
}

std::expected<void, SqlError> Evaluation::lag_lead(bool lead) {
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    __int128 offset = 1;
    if (in_.argument_count >= 2) {
      const Value& given = in_.argument(row_at(p), 1);
      if (given.is_null()) continue;
      if (given.kind() != ValueKind::Integer) {
        return std::unexpected(SqlError::type_mismatch("INTEGER", given.data_type().to_string()));
      }
      offset = given.as_integer();
    }
    const __int128 target = lead ? static_cast<__int128>(p) + offset : static_cast<__int128>(p) - offset;
    if (target >= 0 && target < static_cast<__int128>(n_)) {
      write(p, first_argument(static_cast<std::size_t>(target)));
    } else if (in_.argument_count == 3) {
      write(p, in_.argument(row_at(p), 2));
    }
  }
  return {};
}

std::expected<void, SqlError> Evaluation::frame_value(bool last) {
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const auto [s, e] = frame(p);
    if (s == e) continue;
    write(p, first_argument(last ? e - 1 : s));
  }
  return {};
}

// The accumulators behind one interface for the shared traversals.
class SumAcc {
 public:
  SumAcc(WindowAccumulator::Kind kind, bool has_argument) : acc_(kind, has_argument) {}
  std::expected<void, SqlError> add(const Value& v) { return acc_.add(v); }
  // Exact sums do not depend on the order values come in.
  std::expected<void, SqlError> add_earlier(const Value& v) { return acc_.add(v); }
  bool remove(const Value& v) { return acc_.remove(v); }
  std::expected<Value, SqlError> value() const { return acc_.finish(); }

 private:
  WindowAccumulator acc_;
};

class MinMaxAcc {
 public:
  MinMaxAcc(bool minimum, Collation collation) : acc_(minimum, collation) {}
  std::expected<void, SqlError> add(const Value& v) {
    acc_.add(v);
    return {};
  }
  std::expected<void, SqlError> add_earlier(const Value& v) {
    acc_.add_earlier(v);
    return {};
  }
  std::expected<Value, SqlError> value() const { return acc_.value(); }

 private:
  MinMaxAccumulator acc_;
};

template <class Acc>
std::expected<void, SqlError> Evaluation::add_rows(Acc& acc, std::size_t from, std::size_t to, RowPoll& rows) const {
  for (std::size_t i = from; i < to; ++i) {
    ROZ_EX_CHECK(rows.step());
    ROZ_EX_CHECK(acc.add(aggregated(i)));
  }
  return {};
}

template <class Acc>
std::expected<void, SqlError> Evaluation::write_value(std::size_t p, const Acc& acc) const {
  ROZ_EX_TRY(value, acc.value());
  write(p, std::move(value));
  return {};
}

template <class Make>
std::expected<void, SqlError> Evaluation::whole(Make make) {
  auto acc = make();
  RowPoll rows(token_);
  ROZ_EX_CHECK(add_rows(acc, 0, n_, rows));
  ROZ_EX_TRY(value, acc.value());
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    write(p, value);
  }
  return {};
}

template <class Make>
std::expected<void, SqlError> Evaluation::cumulative(Make make) {
  auto acc = make();
  RowPoll rows(token_);
  std::size_t ps = 0;
  std::size_t pe = 0;
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const auto [s, e] = frame(p);
    std::size_t from = std::max(pe, s);
    if (s != ps) {
      acc = make();
      from = s;
    }
    ROZ_EX_CHECK(add_rows(acc, from, e, rows));
    ROZ_EX_CHECK(write_value(p, acc));
    ps = s;
    pe = std::max(from, e);
  }
  return {};
}

template <class Make>
std::expected<void, SqlError> Evaluation::general(Make make) {
  RowPoll rows(token_);
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const auto [s, e] = frame(p);
    auto acc = make();
    ROZ_EX_CHECK(add_rows(acc, s, e, rows));
    ROZ_EX_CHECK(write_value(p, acc));
  }
  return {};
}

// Frames that end at the partition's end and start no earlier for later
// rows: taken from the last row back, each frame is the next one grown at
// its start, so every row is added once.
template <class Make>
std::expected<void, SqlError> Evaluation::to_partition_end(Make make) {
  auto acc = make();
  RowPoll rows(token_);
  std::size_t added_from = n_;
  for (std::size_t p = n_; p-- > 0;) {
    ROZ_EX_CHECK(poll(n_ - 1 - p));
    const std::size_t s = frame(p).first;
    for (; added_from > s; --added_from) {
      ROZ_EX_CHECK(rows.step());
      ROZ_EX_CHECK(acc.add_earlier(aggregated(added_from - 1)));
    }
    ROZ_EX_CHECK(write_value(p, acc));
  }
  return {};
}

std::expected<void, SqlError> Evaluation::sliding_sum(WindowAccumulator::Kind kind) {
  const bool has_argument = in_.argument_count > 0;
  SumAcc acc(kind, has_argument);
  RowPoll rows(token_);
  std::size_t ps = 0;
  std::size_t pe = 0;
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const auto [s, e] = frame(p);
    std::size_t from = std::max(pe, s);
    for (std::size_t i = ps; i < std::min(pe, s); ++i) {
      ROZ_EX_CHECK(rows.step());
      if (!acc.remove(aggregated(i))) {
        acc = SumAcc(kind, has_argument);
        from = s;
        break;
      }
    }
    ROZ_EX_CHECK(add_rows(acc, from, e, rows));
    ROZ_EX_CHECK(write_value(p, acc));
    ps = s;
    pe = std::max(from, e);
  }
  return {};
}

std::expected<void, SqlError> Evaluation::sliding_min_max(bool minimum) {
  MinMaxDeque deque(minimum, in_.value_collation);
  RowPoll rows(token_);
  std::size_t pe = 0;
  for (std::size_t p = 0; p < n_; ++p) {
    ROZ_EX_CHECK(poll(p));
    const auto [s, e] = frame(p);
    for (std::size_t i = std::max(pe, s); i < e; ++i) {
      ROZ_EX_CHECK(rows.step());
      deque.push(i, first_argument(i));
    }
    deque.pop_expired(s);
    write(p, deque.front());
    pe = std::max(pe, e);
  }
  return {};
}

std::expected<void, SqlError> Evaluation::aggregate() {
  const ResolvedFrame& f = plan_.frame;
  const bool min_max = plan_.name == "MIN" || plan_.name == "MAX";
  const bool minimum = plan_.name == "MIN";
  const WindowAccumulator::Kind kind = plan_.name == "COUNT" ? WindowAccumulator::Kind::Count
                                       : plan_.name == "SUM" ? WindowAccumulator::Kind::Sum
                                                             : WindowAccumulator::Kind::Avg;
  const bool has_argument = in_.argument_count > 0;
  auto make_sum = [&] { return SumAcc(kind, has_argument); };
  auto make_min_max = [&] { return MinMaxAcc(minimum, in_.value_collation); };
  enum class Traversal { Whole, Cumulative, Sliding, ToPartitionEnd, General } traversal = Traversal::General;
  if (f.kind == ResolvedFrame::Kind::Rows) {
    if (!f.start && !f.end) {
      traversal = Traversal::Whole;
    } else if (!f.start) {
      traversal = min_max ? Traversal::Cumulative : (f.sliding ? Traversal::Sliding : Traversal::General);
    } else if (f.sliding) {
      traversal = Traversal::Sliding;
      if (min_max) {
        ROZ_EX_TRY(safe, deque_safe_values(in_.positions, in_, token_));
        if (!safe) traversal = Traversal::General;
      }
    }
  } else if (f.kind == ResolvedFrame::Kind::Range) {
    if (f.start_unbounded && f.end_unbounded) {
      traversal = Traversal::Whole;
    } else if (!f.end_unbounded) {
      traversal = Traversal::Cumulative;
    }
  }
  const bool ends_at_partition_end = f.kind == ResolvedFrame::Kind::Rows ? f.start && !f.end
                                     : f.kind == ResolvedFrame::Kind::Range ? !f.start_unbounded && f.end_unbounded
                                                                            : false;
  if (ends_at_partition_end) {
    // Added from the back, a sum of Reals would round otherwise than the
    // frame's own sum, and MIN and MAX need values in a plain total order.
    ROZ_EX_TRY(exact, min_max ? deque_safe_values(in_.positions, in_, token_) : sums_no_real(kind));
    if (exact) traversal = Traversal::ToPartitionEnd;
  }
  switch (traversal) {
    case Traversal::Whole: return min_max ? whole(make_min_max) : whole(make_sum);
    case Traversal::Cumulative: return min_max ? cumulative(make_min_max) : cumulative(make_sum);
    case Traversal::Sliding: return min_max ? sliding_min_max(minimum) : sliding_sum(kind);
    case Traversal::ToPartitionEnd: {
      auto done = min_max ? to_partition_end(make_min_max) : to_partition_end(make_sum);
      // A value the aggregate refuses is reported as the frame of the first
      // row would meet it.
      if (done || done.error().is_interrupted()) return done;
      break;
    }
    case Traversal::General: break;
  }
  return min_max ? general(make_min_max) : general(make_sum);
}

std::expected<void, SqlError> Evaluation::run() {
  const std::string& name = plan_.name;
  if (name == "ROW_NUMBER") return row_number();
  if (name == "RANK") return rank(false);
  if (name == "DENSE_RANK") return rank(true);
  if (name == "NTILE") return ntile();
  if (name == "LAG") return lag_lead(false);
  if (name == "LEAD") return lag_lead(true);
  if (name == "FIRST_VALUE") return frame_value(false);
  if (name == "LAST_VALUE") return frame_value(true);
  return aggregate();
}

bool exact_as_real(std::int64_t i) {
  const std::uint64_t magnitude =
      i < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  if (magnitude == 0) return true;
  const int significant = 64 - __builtin_clzll(magnitude) - __builtin_ctzll(magnitude);
  return significant <= std::numeric_limits<double>::digits;
}

}  // namespace

bool is_window_function_name(std::string_view upper) { return rule_of(upper) != nullptr; }

bool window_argument_count_allowed(std::string_view upper, std::size_t count) {
  const NameRule* rule = rule_of(upper);
  return rule != nullptr && count >= rule->min_args && count <= rule->max_args;
}

bool is_frame_consuming(std::string_view upper) {
  const NameRule* rule = rule_of(upper);
  return rule != nullptr && rule->reads_frame;
}

std::expected<void, SqlError> evaluate_window_function(const WindowPlan& plan, const WindowPartitionInput& input,
                                                       const WindowResultColumn& out, const json::CancelFlag* token) {
  return Evaluation(plan, input, out, token).run();
}

WindowAccumulator::WindowAccumulator(Kind kind, bool has_argument)
    : kind_(kind), count_all_(kind == Kind::Count && !has_argument) {}

std::expected<void, SqlError> WindowAccumulator::add(const Value& value) {
  if (kind_ == Kind::Count) {
    if (count_all_ || !value.is_null()) ++count_;
    return {};
  }
  switch (value.kind()) {
    case ValueKind::Null: return {};
    case ValueKind::Integer: integer_sum_ += value.as_integer(); break;
    case ValueKind::Real:
      real_sum_ += value.as_real();
      ++real_count_;
      break;
    default: return std::unexpected(SqlError::type_mismatch("numeric", value.data_type().to_string()));
  }
  ++value_count_;
  return {};
}

bool WindowAccumulator::remove(const Value& value) {
  if (kind_ == Kind::Count) {
    if (count_all_ || !value.is_null()) --count_;
    return true;
  }
  switch (value.kind()) {
    case ValueKind::Integer:
      integer_sum_ -= value.as_integer();
      --value_count_;
      return true;
    case ValueKind::Real:
      // Subtracting from a float sum drifts from a fresh sum of the frame.
      if (real_count_ != 1) return false;
      real_sum_ = 0.0;
      real_count_ = 0;
      --value_count_;
      return true;
    default: return true;
  }
}

std::expected<Value, SqlError> WindowAccumulator::finish() const {
  if (kind_ == Kind::Count) return Value::integer(static_cast<std::int64_t>(count_));
  if (value_count_ == 0) return Value();
  const double total = static_cast<double>(integer_sum_) + real_sum_;
  if (kind_ == Kind::Avg) return Value::real(total / static_cast<double>(value_count_));
  if (real_count_ > 0) return Value::real(total);
  if (integer_sum_ < std::numeric_limits<std::int64_t>::min() || integer_sum_ > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(SqlError::integer_overflow());
  }
  return Value::integer(static_cast<std::int64_t>(integer_sum_));
}

void MinMaxAccumulator::take(const Value& value, bool wins_ties) {
  if (value.is_null()) return;
  if (!current_) {
    current_ = value;
    return;
  }
  const std::weak_ordering c = compare_min_max(value, *current_, collation_);
  if ((minimum_ ? c < 0 : c > 0) || (wins_ties && c == 0)) current_ = value;
}

void MinMaxDeque::push(std::size_t position, const Value& value) {
  if (value.is_null()) return;
  while (!entries_.empty()) {
    const std::weak_ordering c = compare_min_max(value, entries_.back().second, collation_);
    if (!(minimum_ ? c < 0 : c > 0)) break;
    entries_.pop_back();
  }
  entries_.emplace_back(position, value);
}

void MinMaxDeque::pop_expired(std::size_t start) {
  while (!entries_.empty() && entries_.front().first < start) entries_.pop_front();
}

std::expected<Value, SqlError> min_max_over(std::span<const std::uint64_t> positions, const WindowPartitionInput& input,
                                            bool minimum, const json::CancelFlag* token) {
  MinMaxAccumulator acc(minimum, input.value_collation);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    acc.add(input.argument(positions[i], 0));
  }
  return acc.value();
}

std::expected<bool, SqlError> deque_safe_values(std::span<const std::uint64_t> positions,
                                                const WindowPartitionInput& input, const json::CancelFlag* token) {
  bool real = false;
  bool inexact_integer = false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(token, i));
    const Value& v = input.argument(positions[i], 0);
    if (v.kind() == ValueKind::Array) return false;
    if (v.kind() == ValueKind::Real) {
      if (v.as_real() != v.as_real()) return false;
      real = true;
    } else if (v.kind() == ValueKind::Integer && !exact_as_real(v.as_integer())) {
      inexact_integer = true;
    }
    if (real && inexact_integer) return false;
  }
  return true;
}

}  // namespace roz::sql
