#include "sql/executor/scan/aggregate_accumulator.h"

#include <algorithm>
#include <limits>

#include "platform/bytes.h"
#include "sql/datetime/datetime_arithmetic.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

std::int64_t saturating_add64(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

const StoredColumn kNullColumn{StoredColumn::State::Null, {}};

bool is_number_or_interval(ValueKind kind) {
  return kind == ValueKind::Integer || kind == ValueKind::Real || kind == ValueKind::Interval;
}

}  // namespace

SqlError AggregateAccumulator::type_mismatch(std::string got) const {
  return SqlError::type_mismatch(interval_mode_ ? "INTERVAL" : "numeric", std::move(got));
}

std::expected<void, SqlError> AggregateAccumulator::add_number(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      if (interval_mode_) return std::unexpected(type_mismatch("INTEGER"));
      if (kind_ == AggregateKind::Sum) {
        integer_sum_ += value.as_integer();
      } else {
        real_sum_ += static_cast<double>(value.as_integer());
        ++count_;
      }
      break;
    case ValueKind::Real:
      if (interval_mode_) return std::unexpected(type_mismatch("REAL"));
      real_sum_ += value.as_real();
      saw_real_ = true;
      if (kind_ == AggregateKind::Avg) ++count_;
      break;
    case ValueKind::Interval: {
      const bool first = kind_ == AggregateKind::Sum ? no_value_yet_ : count_ == 0;
      if (!interval_mode_ && !first) return std::unexpected(type_mismatch("INTERVAL"));
      const Interval x = value.as_interval();
      if (kind_ == AggregateKind::Sum) {
        auto sum = interval_checked_add(interval_sum_, x);
        if (!sum) return std::unexpected(std::move(sum.error()));
        interval_sum_ = *sum;
      } else {
        avg_months_ += x.months;
        avg_days_ += x.days;
        avg_micros_ += x.micros;
        ++count_;
      }
      interval_mode_ = true;
      break;
    }
    default: return std::unexpected(type_mismatch(value.data_type().to_string()));
  }
  no_value_yet_ = false;
  return {};
}

std::expected<void, SqlError> AggregateAccumulator::keep_extreme(Value value) {
  if (!kept_) {
    kept_ = std::move(value);
    return {};
  }
  const std::weak_ordering c = value.kind() == ValueKind::Text && kept_->kind() == ValueKind::Text
                                   ? compare_text_collated(collation_, value.as_text(), kept_->as_text())
                                   : compare_values_semantic(value, *kept_);
  if (kind_ == AggregateKind::Min ? c < 0 : c > 0) kept_ = std::move(value);
  return {};
}

std::expected<void, SqlError> AggregateAccumulator::update(const StoredColumn& column) {
  if (kind_ == AggregateKind::CountStar) {
    ++count_;
    return {};
  }
  if (!column.present()) return {};
  switch (kind_) {
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      if (!is_number_or_interval(column.ref.kind)) return std::unexpected(type_mismatch("non-numeric"));
      return add_number(column.ref.scalar);
    default: {
      // Two INTEGERs compare as integers: no value is built for the common
      // MIN or MAX of an INTEGER column.
      if (column.ref.kind == ValueKind::Integer && kept_ && kept_->kind() == ValueKind::Integer) {
        const std::int64_t v = column.ref.scalar.as_integer();
        if (kind_ == AggregateKind::Min ? v < kept_->as_integer() : v > kept_->as_integer()) *kept_ = column.ref.scalar;
        return {};
      }
      auto value = column.ref.to_value();
      if (!value) return std::unexpected(std::move(value.error()));
      return keep_extreme(std::move(*value));
    }
  }
}

std::expected<void, SqlError> AggregateAccumulator::update_integer(std::int64_t value) {
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
      if (interval_mode_) return std::unexpected(type_mismatch("INTEGER"));
      integer_sum_ += value;
      no_value_yet_ = false;
      return {};
    case AggregateKind::Avg: return add_number(Value::integer(value));
    default:
      if (kept_ && kept_->kind() == ValueKind::Integer) {
        if (kind_ == AggregateKind::Min ? value < kept_->as_integer() : value > kept_->as_integer()) {
          *kept_ = Value::integer(value);
        }
        return {};
      }
      return keep_extreme(Value::integer(value));
  }
}

std::expected<void, SqlError> AggregateAccumulator::update_value(const Value& value) {
  if (kind_ == AggregateKind::CountStar) {
    ++count_;
    return {};
  }
  if (value.is_null()) return {};
  switch (kind_) {
    case AggregateKind::Count: ++count_; return {};
    case AggregateKind::Sum:
    case AggregateKind::Avg: return add_number(value);
    default: return keep_extreme(value);
  }
}

std::expected<Value, SqlError> AggregateAccumulator::finish() const {
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: return Value::integer(count_);
    case AggregateKind::Sum:
      if (no_value_yet_) return Value::null();
      if (interval_mode_) return Value::interval(interval_sum_);
      if (saw_real_) return Value::real(static_cast<double>(integer_sum_) + real_sum_);
      if (integer_sum_ < std::numeric_limits<std::int64_t>::min() ||
          integer_sum_ > std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(SqlError::integer_overflow());
      }
      return Value::integer(static_cast<std::int64_t>(integer_sum_));
    case AggregateKind::Avg: {
      if (count_ == 0) return Value::null();
      if (!interval_mode_) return Value::real(real_sum_ / static_cast<double>(count_));
      auto average = interval_scale(static_cast<double>(avg_months_), static_cast<double>(avg_days_),
                                    static_cast<double>(avg_micros_), static_cast<double>(count_), true);
      if (!average) return std::unexpected(std::move(average.error()));
      return Value::interval(*average);
    }
    default: return kept_ ? *kept_ : Value::null();
  }
}

void AggregateAccumulator::merge(const AggregateAccumulator& later) {
  switch (kind_) {
    case AggregateKind::CountStar:
    case AggregateKind::Count: count_ += later.count_; return;
    case AggregateKind::Sum:
      integer_sum_ += later.integer_sum_;
      real_sum_ += later.real_sum_;
      saw_real_ = saw_real_ || later.saw_real_;
      no_value_yet_ = no_value_yet_ && later.no_value_yet_;
      interval_sum_.months = saturate32(std::int64_t{interval_sum_.months} + later.interval_sum_.months);
      interval_sum_.days = saturate32(std::int64_t{interval_sum_.days} + later.interval_sum_.days);
      interval_sum_.micros = saturating_add64(interval_sum_.micros, later.interval_sum_.micros);
      interval_mode_ = interval_mode_ || later.interval_mode_;
      return;
    case AggregateKind::Avg: return;
    default:
      if (!later.kept_) return;
      (void)keep_extreme(*later.kept_);
      return;
  }
}

std::expected<void, SqlError> accumulate_entry(const AggregateInputs& inputs, Bytes key, Bytes value,
                                               std::span<AggregateAccumulator> accumulators) {
  // Aggregates over one column side by side (min(b), max(b)) read it once; a
  // compact INTEGER cell, the common one, is folded from its bytes without a
  // decoded value.
  std::optional<std::size_t> located_index;
  bool stored_integer = false;
  std::int64_t integer = 0;
  StoredColumn decoded;
  for (std::size_t i = 0; i < inputs.inputs.size(); ++i) {
    const AggregateInput& input = inputs.inputs[i];
    switch (input.kind) {
      case AggregateInput::Kind::NoInput: {
        if (auto ok = accumulators[i].update(kNullColumn); !ok) return ok;
        break;
      }
      case AggregateInput::Kind::KeyPart: {
        std::int64_t part = 0;
        if (inputs.key_columns == 1 && input.index == 0) {
          auto key_integer = decode_integer_key(key);
          if (!key_integer) return std::unexpected(std::move(key_integer.error()));
          part = *key_integer;
        } else {
          auto values = decode_key_values(key, inputs.key_columns);
          if (!values) return std::unexpected(std::move(values.error()));
          const Value& value_part = (*values)[input.index];
          if (value_part.kind() != ValueKind::Integer) return std::unexpected(SqlError::invalid_value("PK not integer"));
          part = value_part.as_integer();
        }
        if (auto ok = accumulators[i].update_integer(part); !ok) return ok;
        break;
      }
      case AggregateInput::Kind::StoredColumn: {
        if (located_index != input.index) {
          auto located = locate_cell(value, input.index);
          if (!located) return std::unexpected(std::move(located.error()));
          located_index = input.index;
          const CellExtent& cell = located->cell;
          stored_integer = located->state == LocatedCell::State::Present && cell.tag == kTagInteger &&
                           cell.payload_end - cell.payload_start == 8;
          if (stored_integer) {
            integer = static_cast<std::int64_t>(platform::load_le<std::uint64_t>(value, cell.payload_start));
          } else if (located->state == LocatedCell::State::Present) {
            auto ref = decode_column_ref(cell.tag, cell.payload(value));
            if (!ref) return std::unexpected(std::move(ref.error()));
            decoded = StoredColumn{StoredColumn::State::Present, std::move(*ref)};
          } else {
            decoded = StoredColumn{located->state == LocatedCell::State::Null ? StoredColumn::State::Null
                                                                              : StoredColumn::State::Missing,
                                   {}};
          }
        }
        if (stored_integer) {
          if (auto ok = accumulators[i].update_integer(integer); !ok) return ok;
        } else if (decoded.state != StoredColumn::State::Missing) {
          if (auto ok = accumulators[i].update(decoded); !ok) return ok;
        } else if (inputs.defaults[i]) {
          if (auto ok = accumulators[i].update_value(*inputs.defaults[i]); !ok) return ok;
        } else if (auto ok = accumulators[i].update(kNullColumn); !ok) {
          return ok;
        }
        break;
      }
    }
  }
  return {};
}

std::expected<std::vector<Value>, SqlError> finish_accumulators(std::span<const AggregateAccumulator> accumulators) {
  std::vector<Value> values;
  values.reserve(accumulators.size());
  for (const AggregateAccumulator& a : accumulators) {
    auto v = a.finish();
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace roz::sql
