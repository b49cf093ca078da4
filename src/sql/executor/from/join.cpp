#include "sql/executor/from/join.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sql/convert/expr_restrictions.h"
#include "sql/convert/expr_tree_walk.h"
#include "sql/eval/binary_ops.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/column_references.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/row_key_set.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/eval/volatility.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/coerce.h"
#include "sql/types/value_hasher.h"

namespace roz::sql {

namespace {

// Counts polled steps and reads the flag every 256 of them.
class CancelPoll {
 public:
  explicit CancelPoll(const json::CancelFlag* token) : token_(token) {}
  const json::CancelFlag* token() const { return token_; }
  std::expected<void, SqlError> step() {
    if (--countdown_ > 0) return {};
    countdown_ = 256;
    return check_cancel(token_);
  }

 private:
  const json::CancelFlag* token_;
  int countdown_ = 256;
};

std::optional<std::size_t> resolve_key_operand(const Expr& e, std::span<const ColumnDef> combined) {
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    const std::string full = ascii_lower(q->table) + "." + ascii_lower(q->column);
    for (std::size_t i = 0; i < combined.size(); ++i) {
      if (ascii_lower(combined[i].name) == full) return i;
    }
    return std::nullopt;
  }
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  const std::string name = ascii_lower(c->name);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const std::string full = ascii_lower(combined[i].name);
    const bool match = full == name || (full.size() > name.size() && full.ends_with(name) &&
                                        full[full.size() - name.size() - 1] == '.');
    if (!match) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// Whether a key operand reads the right side (true) or the left (false):
// none unless every column it names resolves, all on one side, and it can
// be computed from one row alone, once per row (no subquery, aggregate,
// window or volatile call, no parameter or input slot).
std::optional<bool> key_operand_side(const Expr& e, const ColumnResolver& resolver, std::size_t left_width) {
  bool computable = true;
  walk_expr_tree(
      e,
      [&](const Expr& node) {
        switch (node.kind()) {
          case ExprKind::InputRef:
          case ExprKind::Parameter:
          case ExprKind::WindowFunction:
          case ExprKind::CountStar:
          case ExprKind::InSubquery:
          case ExprKind::Exists:
          case ExprKind::ScalarSubquery:
          case ExprKind::Quantified: computable = false; return WalkAction::Stop;
          default: return WalkAction::Continue;
        }
      },
      [&](const SelectStmt&) {
        computable = false;
        return WalkAction::Stop;
      });
  if (!computable || contains_aggregate(e, true) || find_volatile_call(e)) return std::nullopt;
  std::optional<bool> side;
  bool ok = true;
  for_each_column_reference(e, [&](const Expr& reference) {
    if (!ok) return;
    std::expected<std::size_t, SqlError> position = std::unexpected(SqlError::plan(""));
    if (const auto* column = reference.get_if<Expr::Column>()) {
      position = resolver.resolve(ascii_lower(column->name));
    } else {
      const auto& qualified = reference.as<Expr::QualifiedColumn>();
      position = resolver.resolve_qualified(ascii_lower(qualified.table), ascii_lower(qualified.column));
    }
    if (!position) {
      ok = false;
      return;
    }
    const bool right = *position >= left_width;
    if (side && *side != right) ok = false;
    side = right;
  });
  if (!ok) return std::nullopt;
  return side;
}

// The kinds a key column's build values had, as bits; other kinds add none.
constexpr std::uint8_t kind_bit(ValueKind kind) {
  switch (kind) {
    case ValueKind::Date: return 0x01;
    case ValueKind::Time: return 0x02;
    case ValueKind::Timestamp: return 0x04;
    case ValueKind::Interval: return 0x08;
    case ValueKind::Text: return 0x10;
    case ValueKind::Integer: return 0x20;
    default: return 0;
  }
}

// The build kinds a probe value of this kind may equal only through a cast.
constexpr std::uint8_t conflicting_kinds(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Text: return 0x0F;
    case ValueKind::Time: return 0x30;
    case ValueKind::Date: return 0x34;
    case ValueKind::Timestamp: return 0x31;
    case ValueKind::Interval: return 0x30;
    default: return 0;
  }
}

bool integer_or_text(ValueKind kind) { return kind == ValueKind::Integer || kind == ValueKind::Text; }

bool date_time_kind(ValueKind kind) {
  return kind == ValueKind::Time || kind == ValueKind::Date || kind == ValueKind::Timestamp ||
         kind == ValueKind::Interval;
}

// Feeds one key value: collated, intervals by their length. Only those two
// change a value, so every other one is hashed without a copy.
void feed_key_value(const Value& v, std::uint8_t collation, ValueHasher& hasher) {
  const ValueKind kind = v.kind();
  const bool folded = kind == ValueKind::Text && (collation == static_cast<std::uint8_t>(Collation::NoCase) ||
                                                  collation == static_cast<std::uint8_t>(Collation::Rtrim));
  if (folded || kind == ValueKind::Interval || kind == ValueKind::Array) {
    collation_key_value(v, collation).hash(hasher);
  } else {
    v.hash(hasher);
  }
}

// The hash of one value alone, for the per-column tables.
std::uint64_t single_hash(const Value& v, std::uint8_t collation) {
  ValueHasher hasher(1);
  feed_key_value(v, collation, hasher);
  return hasher.finish();
}

// The value cast as a comparison casts it; none when it does not convert.
std::optional<Value> cast_key(const Value& v, ValueKind target) {
  std::optional<Value> cast = cast_from_text(v, target);
  if (!cast || cast->is_null()) return std::nullopt;
  return cast;
}

// The key hash of a row, each value taken at the side's position and cast
// first where the plan says; none for a NULL or a value that does not cast.
template <class Cast>
std::optional<std::uint64_t> key_hash(std::span<const Value> row, const JoinKeySpec& keys, bool probe, Cast&& cast) {
  ValueHasher hasher(keys.columns.size());
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const Value& v = row[probe ? keys.columns[k].probe_position : keys.columns[k].build_position];
    if (v.is_null()) return std::nullopt;
    const std::optional<DataType> target = cast(k);
    if (!target) {
      feed_key_value(v, collation_at(keys.collations, k), hasher);
      continue;
    }
    std::optional<Value> converted = cast_key(v, target->kind);
    if (!converted) return std::nullopt;
    feed_key_value(*converted, 0, hasher);
  }
  return hasher.finish();
}

std::optional<std::uint64_t> plain_key_hash(std::span<const Value> row, const JoinKeySpec& keys, bool probe) {
  return key_hash(row, keys, probe, [](std::size_t) { return std::optional<DataType>(); });
}

// The casts under which a build column of kind `b` meets probes of kind
// `p`, as the comparison applies them.
auto cast_step_for(ValueKind b, ValueKind p) {
  struct Step {
    std::optional<DataType> probe;
    std::optional<DataType> build;
  };
  if (integer_or_text(b) && (p == ValueKind::Date || p == ValueKind::Timestamp || p == ValueKind::Time ||
                             p == ValueKind::Interval)) {
    return Step{std::nullopt, DataType(p)};
  }
  if ((b == ValueKind::Timestamp && p == ValueKind::Date) || (b == ValueKind::Date && p == ValueKind::Timestamp)) {
    return Step{DataType(ValueKind::Timestamp), DataType(ValueKind::Timestamp)};
  }
  if (date_time_kind(b) && integer_or_text(p)) return Step{DataType(b), std::nullopt};
  return Step{std::nullopt, std::nullopt};
}

// The per-column tables, in this order.
enum ColumnMap : std::size_t {
  kAllValues,
  kDates,
  kDatesFromIntText,
  kTimes,
  kTimesFromIntText,
  kTimestamps,
  kTimestampsFromIntText,
  kIntervals,
  kIntervalsFromIntText,
};

// The map of a date/time kind's own values, and of integers and texts cast
// to it.
std::pair<ColumnMap, ColumnMap> maps_of_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::Date: return {kDates, kDatesFromIntText};
    case ValueKind::Time: return {kTimes, kTimesFromIntText};
    case ValueKind::Timestamp: return {kTimestamps, kTimestampsFromIntText};
    default: return {kIntervals, kIntervalsFromIntText};
  }
}

constexpr ValueKind kDateTimeKinds[] = {ValueKind::Date, ValueKind::Time, ValueKind::Timestamp, ValueKind::Interval};

// The ascending union of ascending lists, without duplicates.
std::expected<void, SqlError> merge_candidate_lists(std::span<const std::span<const std::size_t>> lists,
                                                    std::vector<std::size_t>& out, CancelPoll& poll) {
  out.clear();
  std::vector<std::size_t> at(lists.size(), 0);
  while (true) {
    std::optional<std::size_t> smallest;
    for (std::size_t l = 0; l < lists.size(); ++l) {
      if (at[l] < lists[l].size() && (!smallest || lists[l][at[l]] < *smallest)) smallest = lists[l][at[l]];
    }
    if (!smallest) break;
    ROZ_EX_CHECK(poll.step());
    out.push_back(*smallest);
    for (std::size_t l = 0; l < lists.size(); ++l) {
      if (at[l] < lists[l].size() && lists[l][at[l]] == *smallest) ++at[l];
    }
  }
  return check_cancel(poll.token());
}

// The right rows no left row matched.
std::expected<void, SqlError> append_unmatched_right(std::span<const Row> right, const std::vector<bool>& matched,
                                                     const JoinRows& make, CancelPoll& poll, std::vector<Row>& out) {
  for (std::size_t r = 0; r < right.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    if (!matched[r]) out.push_back(make.right_only(right[r]));
  }
  return {};
}

// The integer key join: one key pair whose values are all Integers or
// NULLs on both sides, compared as 64-bit integers, with the output of the
// general path row for row. Left keys that strictly ascend (a primary key
// read in order) merge against the right keys sorted stably; otherwise the
// right rows are chained per key in a hash map. None, with the left rows
// untouched, as soon as a right key is of another kind.
class IntegerKeyJoin {
 public:
  IntegerKeyJoin(std::span<const Row> right, std::size_t left_key, std::size_t right_key, const JoinRows& make,
                 CancelPoll& poll)
      : right_(right), left_key_(left_key), right_key_(right_key), make_(make), poll_(poll) {}

  std::expected<std::optional<std::vector<Row>>, SqlError> run(std::vector<Row>& left, JoinType type,
                                                               bool left_ascending) {
    ROZ_EX_TRY(integers, right_integers());
    if (!integers) return std::optional<std::vector<Row>>();
    if (left_ascending && (type == JoinType::Inner || type == JoinType::Cross)) return merge(left);
    return hashed(left, type);
  }

  // Whether every right key is an Integer or NULL; the right rows are
  // looked at once.
  std::expected<bool, SqlError> right_integers() {
    if (!right_integers_) {
      right_integers_ = true;
      for (const Row& r : right_) {
        ROZ_EX_CHECK(poll_.step());
        const Value& k = r[right_key_];
        if (!k.is_null() && k.kind() != ValueKind::Integer) {
          right_integers_ = false;
          break;
        }
      }
    }
    return *right_integers_;
  }

  // The hash variant, its key chains built on the first call and kept, so
  // that batch after batch of left rows probes one table. None when the
  // right side is too large for the chains.
  std::expected<std::optional<std::vector<Row>>, SqlError> hashed(std::vector<Row>& left, JoinType type) {
    if (right_.size() >= kFree) return std::optional<std::vector<Row>>();
    if (chains_.empty()) ROZ_EX_CHECK(build_chains());
    const std::size_t mask = chains_.size() - 1;
    auto find = [&](const Value& k) -> const Chain* {
      if (!any_ || k.is_null()) return nullptr;
      const std::int64_t key = k.as_integer();
      for (std::size_t at = IntHash{}(key) & mask;; at = (at + 1) & mask) {
        const Chain& chain = chains_[at];
        if (chain.first == kFree) return nullptr;
        if (chain.key == key) return &chain;
      }
    };
    const bool keep_left = type == JoinType::Left || type == JoinType::FullOuter;
    const bool keep_right = type == JoinType::Right || type == JoinType::FullOuter;
    std::vector<bool> matched(keep_right ? right_.size() : 0, false);
    std::vector<Row> out;
    out.reserve(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      Row& l = left[i];
      if (any_) {
        // Three steps ahead of use: the slot, then the right row, then its values.
        if (i + kAhead < left.size()) {
          const Value& ahead = left[i + kAhead][left_key_];
          if (ahead.kind() == ValueKind::Integer) __builtin_prefetch(&chains_[IntHash{}(ahead.as_integer()) & mask]);
        }
        if (i + kAhead / 2 < left.size()) {
          if (const Chain* ahead = find(left[i + kAhead / 2][left_key_])) __builtin_prefetch(&right_[ahead->first]);
        }
        if (i + kAhead / 4 < left.size()) {
          if (const Chain* ahead = find(left[i + kAhead / 4][left_key_])) __builtin_prefetch(right_[ahead->first].data());
        }
      }
      ROZ_EX_CHECK(poll_.step());
      const Chain* chain = find(l[left_key_]);
      if (chain == nullptr) {
        if (keep_left) out.push_back(make_.pair_moving(l, nullptr));
        continue;
      }
      for (std::size_t r = chain->first; r != kNone;) {
        if (keep_right) matched[r] = true;
        const std::size_t following = next_[r];
        out.push_back(following == kNone ? make_.pair_moving(l, &right_[r]) : make_.pair(l, right_[r]));
        r = following;
      }
    }
    if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right_, matched, make_, poll_, out));
    return std::optional<std::vector<Row>>(std::move(out));
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct IntHash {
    std::size_t operator()(std::int64_t k) const noexcept {
      const std::uint64_t h = static_cast<std::uint64_t>(k) * 0xf1357aea2e62a9c5ULL;
      return static_cast<std::size_t>((h << 26) | (h >> 38));
    }
  };

  std::expected<std::optional<std::vector<Row>>, SqlError> merge(std::vector<Row>& left) {
    std::vector<std::pair<std::int64_t, std::size_t>> entries;
    entries.reserve(right_.size());
    for (std::size_t r = 0; r < right_.size(); ++r) {
      const Value& k = right_[r][right_key_];
      if (!k.is_null()) entries.emplace_back(k.as_integer(), r);
    }
    ROZ_EX_CHECK(check_cancel(poll_token()));
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::stable_sort(entries.begin(), entries.end(), by_key);
    ROZ_EX_CHECK(check_cancel(poll_token()));
    std::vector<Row> out;
    out.reserve(left.size());
    std::size_t cursor = 0;
    for (Row& l : left) {
      ROZ_EX_CHECK(poll_.step());
      const Value& lk = l[left_key_];
      if (lk.is_null()) continue;
      const std::int64_t k = lk.as_integer();
      while (cursor < entries.size() && entries[cursor].first < k) {
        ROZ_EX_CHECK(poll_.step());
        ++cursor;
      }
      std::size_t end = cursor;
      while (end < entries.size() && entries[end].first == k) ++end;
      // Left keys are distinct, so the run is used by this row alone.
      for (std::size_t e = cursor; e < end; ++e) {
        ROZ_EX_CHECK(poll_.step());
        const Row& r = right_[entries[e].second];
        out.push_back(e + 1 < end ? make_.pair(l, r) : make_.pair_moving(l, &r));
      }
      cursor = end;
    }
    return std::optional<std::vector<Row>>(std::move(out));
  }

  // Per key its first and last right row in an open-addressing table (at
  // most half full); `next` chains the rest in order. The probes of the left
  // rows wait on memory, so each fetches the slot, then the first right row,
  // of rows some places ahead.
  struct Chain {
    std::int64_t key = 0;
    std::uint32_t first = kFree;
    std::uint32_t last = kFree;
  };
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};
  static constexpr std::size_t kAhead = 8;

  std::expected<void, SqlError> build_chains() {
    std::size_t capacity = 16;
    while (capacity < 2 * right_.size()) capacity *= 2;
    chains_.assign(capacity, Chain{});
    const std::size_t mask = capacity - 1;
    next_.assign(right_.size(), kNone);
    for (std::size_t r = 0; r < right_.size(); ++r) {
      ROZ_EX_CHECK(poll_.step());
      const Value& k = right_[r][right_key_];
      if (k.is_null()) continue;
      any_ = true;
      const std::int64_t key = k.as_integer();
      std::size_t at = IntHash{}(key) & mask;
      while (chains_[at].first != kFree && chains_[at].key != key) at = (at + 1) & mask;
      Chain& chain = chains_[at];
      if (chain.first == kFree) {
        chain = {key, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r)};
      } else {
        next_[chain.last] = r;
        chain.last = static_cast<std::uint32_t>(r);
      }
    }
    return {};
  }

  const json::CancelFlag* poll_token() const { return poll_.token(); }

  std::span<const Row> right_;
  std::size_t left_key_;
  std::size_t right_key_;
  const JoinRows& make_;
  CancelPoll& poll_;
  std::optional<bool> right_integers_;
  // The hash variant's open-addressing table, empty until built.
  std::vector<Chain> chains_;
  std::vector<std::size_t> next_;
  bool any_ = false;
};

// The key values of equalities between expressions, computed once per
// row: the right rows' before the join, a left row's when it probes. A row
// whose key fails to compute (an overflow, a bad cast) is a candidate of
// every probe, and a probe whose key fails takes every right row, so that
// the ON condition is evaluated over exactly the pairs a nested loop would
// reach with that row and fails the same way.
class ComputedKeys {
 public:
  static std::expected<ComputedKeys, SqlError> build(std::span<const Row> right, const JoinKeySpec& keys,
                                                    std::span<const ColumnDef> combined, std::size_t left_width,
                                                    const json::CancelFlag* cancel) {
    ComputedKeys out(keys, combined, left_width);
    const ColumnResolver resolver(combined.subspan(left_width));
    CancelPoll poll(cancel);
    out.build_keys_.reserve(right.size());
    for (std::size_t r = 0; r < right.size(); ++r) {
      ROZ_EX_CHECK(poll.step());
      std::optional<Row> key = compute(keys.build_exprs, resolver, right[r], cancel);
      if (!key) {
        out.failed_.push_back(r);
        key.emplace(keys.build_exprs.size());
      }
      out.build_keys_.push_back(std::move(*key));
    }
    ROZ_EX_CHECK(check_cancel(cancel));
    return out;
  }

  std::span<const Row> build_keys() const { return build_keys_; }
  const JoinKeySpec& key_columns() const { return key_columns_; }

  std::expected<std::span<const std::size_t>, SqlError> candidates(const JoinKeyIndex& index,
                                                                   std::span<const Value> left_row,
                                                                   std::vector<std::size_t>& scratch,
                                                                   const json::CancelFlag* cancel) {
    std::optional<Row> probe = compute(probe_exprs_, *left_resolver_, left_row, cancel);
    if (!probe) {
      if (every_.size() != build_keys_.size()) {
        every_.resize(build_keys_.size());
        for (std::size_t r = 0; r < every_.size(); ++r) every_[r] = r;
      }
      return std::span<const std::size_t>(every_);
    }
    ROZ_EX_TRY(found, index.candidates(*probe, build_keys_, key_columns_, lists_, cancel));
    if (failed_.empty()) {
      // The index may answer from `lists_`, which the next probe reuses.
      scratch.assign(found.begin(), found.end());
      return std::span<const std::size_t>(scratch);
    }
    const std::span<const std::size_t> both[] = {found, failed_};
    CancelPoll poll(cancel);
    std::vector<std::size_t> merged;
    ROZ_EX_CHECK(merge_candidate_lists(both, merged, poll));
    scratch = std::move(merged);
    return std::span<const std::size_t>(scratch);
  }

 private:
  ComputedKeys(const JoinKeySpec& keys, std::span<const ColumnDef> combined, std::size_t left_width)
      : probe_exprs_(keys.probe_exprs),
        left_resolver_(std::make_unique<ColumnResolver>(combined.first(left_width))) {
    key_columns_.columns = keys.columns;
    key_columns_.collations = keys.collations;
    key_columns_.all_conjuncts_keyed = false;
  }

  // None when an expression fails.
  static std::optional<Row> compute(std::span<const Expr* const> exprs, const ColumnResolver& resolver,
                                    std::span<const Value> row, const json::CancelFlag* cancel) {
    Row key;
    key.reserve(exprs.size());
    const EvalContext context = row_context(resolver, row, cancel);
    for (const Expr* e : exprs) {
      auto value = evaluate(*e, context);
      if (!value) return std::nullopt;
      key.push_back(std::move(*value));
    }
    return key;
  }

  JoinKeySpec key_columns_;
  std::vector<const Expr*> probe_exprs_;
  std::unique_ptr<ColumnResolver> left_resolver_;
  std::vector<Row> build_keys_;
  std::vector<std::size_t> failed_;
  std::vector<std::size_t> every_;
  std::vector<std::size_t> lists_;
};

// The general hash join's right side: the key index over the right rows
// (or over their computed keys) and the ON condition when the keys are not
// all of it, its columns resolved once. Left rows probe it as often as
// they come.
class HashedRight {
 public:
  static std::expected<std::unique_ptr<HashedRight>, SqlError> build(std::span<const Row> right,
                                                                      const JoinClause& clause,
                                                                      std::span<const ColumnDef> combined,
                                                                      std::size_t left_width, const JoinKeySpec& keys,
                                                                      const json::CancelFlag* cancel,
                                                                      const SlotSource* subqueries) {
    std::optional<ComputedKeys> computed;
    if (keys.expression_keys()) {
      ROZ_EX_TRY(made, ComputedKeys::build(right, keys, combined, left_width, cancel));
      computed.emplace(std::move(made));
    }
    ROZ_EX_TRY(index, computed ? JoinKeyIndex::build(computed->build_keys(), computed->key_columns(), cancel)
                               : JoinKeyIndex::build(right, keys, cancel));
    auto out = std::unique_ptr<HashedRight>(new HashedRight(right, keys, std::move(index), cancel, subqueries));
    out->computed_ = std::move(computed);
    out->condition_ = clause.on_clause && !keys.all_conjuncts_keyed ? &*clause.on_clause : nullptr;
    // Only a condition reads columns by name.
    if (out->condition_ != nullptr) {
      out->resolver_.emplace(combined);
      // Resolved once, unless it reads hoisted subqueries through the evaluator.
      if (subqueries == nullptr) out->compiled_ = compile_filter_node(*out->condition_, *out->resolver_);
    }
    return out;
  }

  // The output rows of `left` (consumed), in order, appended to `out`;
  // `matched`, when given, marks the right rows met.
  std::expected<void, SqlError> probe(std::vector<Row>& left, JoinType type, const JoinRows& make, CancelPoll& poll,
                                      std::vector<bool>* matched, std::vector<Row>& out) {
    const bool keep_left = type == JoinType::Left || type == JoinType::FullOuter;
    for (Row& l : left) {
      ROZ_EX_CHECK(poll.step());
      ROZ_EX_TRY(candidates, computed_ ? computed_->candidates(index_, l, scratch_, cancel_)
                                       : index_.candidates(l, right_, keys_, scratch_, cancel_));
      bool any = false;
      // The last accepted candidate, made once the next is known, so that the
      // left row is moved into its last output row.
      std::optional<std::size_t> pending;
      if (condition_ != nullptr) pair_.assign(l.begin(), l.end());
      for (std::size_t r : candidates) {
        ROZ_EX_CHECK(poll.step());
        if (condition_ != nullptr) {
          pair_.resize(l.size());
          pair_.insert(pair_.end(), right_[r].begin(), right_[r].end());
          const EvalContext context = row_context(*resolver_, pair_, cancel_);
          ROZ_EX_TRY(verdict, compiled_ ? eval_filter_node(*compiled_, context)
                                        : evaluate(*condition_, EvalFrame(context, subqueries_)));
          if (!condition_is_true(verdict)) continue;
          out.push_back(make.narrow(pair_));
        } else {
          ROZ_EX_TRY(equal, keys_equal(l, right_[r], keys_));
          if (!equal) continue;
          if (pending) out.push_back(make.pair(l, right_[*pending]));
          pending = r;
        }
        any = true;
        if (matched != nullptr) (*matched)[r] = true;
      }
      if (pending) {
        out.push_back(make.pair_moving(l, &right_[*pending]));
      } else if (!any && keep_left) {
        out.push_back(make.pair_moving(l, nullptr));
      }
    }
    return {};
  }

 private:
  HashedRight(std::span<const Row> right, const JoinKeySpec& keys, JoinKeyIndex index, const json::CancelFlag* cancel,
              const SlotSource* subqueries)
      : right_(right), keys_(keys), index_(std::move(index)), cancel_(cancel), subqueries_(subqueries) {}

  std::span<const Row> right_;
  const JoinKeySpec& keys_;
  JoinKeyIndex index_;
  std::optional<ComputedKeys> computed_;
  const json::CancelFlag* cancel_;
  const SlotSource* subqueries_;
  const Expr* condition_ = nullptr;
  std::optional<ColumnResolver> resolver_;
  std::optional<FilterNode> compiled_;
  std::vector<std::size_t> scratch_;
  // One candidate pair at a time: the left row's values, then a right row's.
  Row pair_;
};

// Whether the left rows' values at `key` are all Integers or NULLs: none
// when one is of another kind, else whether they strictly ascend.
std::expected<std::optional<bool>, SqlError> integer_left_keys(std::span<const Row> left, std::size_t key,
                                                               CancelPoll& poll) {
  bool ascending = true;
  std::optional<std::int64_t> last;
  for (const Row& l : left) {
    ROZ_EX_CHECK(poll.step());
    const Value& k = l[key];
    if (k.is_null()) continue;
    if (k.kind() != ValueKind::Integer) return std::optional<bool>();
    ascending = ascending && (!last || *last < k.as_integer());
    last = k.as_integer();
  }
  return std::optional<bool>(ascending);
}

}  // namespace

void JoinKeyIndex::RowList::push(std::size_t row) {
  if (size_ == 0) {
    single_ = row;
  } else {
    if (size_ == 1) many_ = {single_};
    many_.push_back(row);
  }
  ++size_;
}

std::size_t JoinKeyIndex::Spread::operator()(std::uint64_t key) const noexcept {
  const std::uint64_t h = key * 0xf1357aea2e62a9c5ULL;
  return static_cast<std::size_t>((h << 26) | (h >> 38));
}

std::expected<JoinKeyIndex, SqlError> JoinKeyIndex::build(std::span<const Row> rows, const JoinKeySpec& keys,
                                                         const json::CancelFlag* cancel) {
  CancelPoll poll(cancel);
  JoinKeyIndex index;
  index.kinds_.assign(keys.columns.size(), 0);
  index.table_.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    auto hash = plain_key_hash(rows[r], keys, false);
    if (!hash) continue;
    index.table_[*hash].push(r);
    for (std::size_t k = 0; k < keys.columns.size(); ++k) {
      index.kinds_[k] |= kind_bit(rows[r][keys.columns[k].build_position].kind());
    }
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  return index;
}

std::expected<std::span<const std::size_t>, SqlError> JoinKeyIndex::candidates(std::span<const Value> probe,
                                                                               std::span<const Row> rows,
                                                                               const JoinKeySpec& keys,
                                                                               std::vector<std::size_t>& scratch,
                                                                               const json::CancelFlag* cancel) const {
  if (cast_table_fits(probe, keys)) return cast_table_candidates(probe, keys);
  bool conflict = false;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const Value& v = probe[keys.columns[k].probe_position];
    if (v.is_null()) return std::span<const std::size_t>();
    conflict = conflict || (conflicting_kinds(v.kind()) & kinds_[k]) != 0;
  }
  if (conflict) return probe_coercing(probe, rows, keys, scratch, cancel);
  const std::optional<std::uint64_t> hash = plain_key_hash(probe, keys, true);
  if (!hash) return std::span<const std::size_t>();
  if (auto it = table_.find(*hash); it != table_.end()) return it->second.rows();
  return std::span<const std::size_t>();
}

bool JoinKeyIndex::cast_table_fits(std::span<const Value> probe, const JoinKeySpec& keys) const {
  if (cast_table_ == nullptr) return false;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    if (!(probe[keys.columns[k].probe_position].data_type() == cast_table_->probe_kinds[k])) return false;
  }
  return true;
}

std::span<const std::size_t> JoinKeyIndex::cast_table_candidates(std::span<const Value> probe,
                                                                  const JoinKeySpec& keys) const {
  const std::vector<CastStep>& plan = cast_table_->plan;
  const std::optional<std::uint64_t> hash = key_hash(probe, keys, true, [&](std::size_t k) { return plan[k].probe; });
  if (!hash) return {};
  if (auto it = cast_table_->table.find(*hash); it != cast_table_->table.end()) return it->second.rows();
  return {};
}

std::expected<std::span<const std::size_t>, SqlError> JoinKeyIndex::probe_coercing(
    std::span<const Value> probe, std::span<const Row> rows, const JoinKeySpec& keys,
    std::vector<std::size_t>& scratch, const json::CancelFlag* cancel) const {
  if (!cast_table_tried_) ROZ_EX_CHECK(build_cast_table(probe, rows, keys, cancel));
  if (cast_table_fits(probe, keys)) return cast_table_candidates(probe, keys);
  if (column_tables_ == nullptr) ROZ_EX_CHECK(build_column_tables(rows, keys, cancel));
  return column_candidates(probe, keys, scratch, cancel);
}

std::expected<void, SqlError> JoinKeyIndex::build_cast_table(std::span<const Value> probe, std::span<const Row> rows,
                                                             const JoinKeySpec& keys,
                                                             const json::CancelFlag* cancel) const {
  CancelPoll poll(cancel);
  const std::size_t n = keys.columns.size();
  std::vector<DataType> build_kinds;
  bool one_kind = true;
  for (const Row& row : rows) {
    ROZ_EX_CHECK(poll.step());
    bool null_key = false;
    for (const JoinKeyPair& pair : keys.columns) null_key = null_key || row[pair.build_position].is_null();
    if (null_key) continue;
    if (build_kinds.empty()) {
      for (const JoinKeyPair& pair : keys.columns) build_kinds.push_back(row[pair.build_position].data_type());
      continue;
    }
    for (std::size_t k = 0; k < n && one_kind; ++k) {
      one_kind = row[keys.columns[k].build_position].data_type() == build_kinds[k];
    }
    if (!one_kind) break;
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  if (!one_kind || build_kinds.empty()) {
    cast_table_tried_ = true;
    return {};
  }
  auto table = std::make_unique<CastKeyTable>();
  for (std::size_t k = 0; k < n; ++k) {
    const Value& v = probe[keys.columns[k].probe_position];
    table->probe_kinds.push_back(v.data_type());
    const auto step = cast_step_for(build_kinds[k].kind, v.kind());
    table->plan.push_back({step.probe, step.build});
  }
  table->table.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    const auto hash = key_hash(rows[r], keys, false, [&](std::size_t k) { return table->plan[k].build; });
    if (hash) table->table[*hash].push(r);
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  cast_table_ = std::move(table);
  cast_table_tried_ = true;
  return {};
}

std::expected<void, SqlError> JoinKeyIndex::build_column_tables(std::span<const Row> rows, const JoinKeySpec& keys,
                                                                const json::CancelFlag* cancel) const {
  CancelPoll poll(cancel);
  auto tables = std::make_unique<ColumnCastTables>();
  // One table set per distinct (build position, collation).
  std::vector<std::pair<std::size_t, std::uint8_t>> pairs;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const std::pair<std::size_t, std::uint8_t> pair{keys.columns[k].build_position, collation_at(keys.collations, k)};
    auto it = std::find(pairs.begin(), pairs.end(), pair);
    tables->key_slots.push_back(static_cast<std::size_t>(it - pairs.begin()));
    if (it == pairs.end()) pairs.push_back(pair);
  }
  tables->columns.resize(pairs.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    bool null_key = false;
    for (const JoinKeyPair& pair : keys.columns) null_key = null_key || rows[r][pair.build_position].is_null();
    if (null_key) continue;
    for (std::size_t c = 0; c < pairs.size(); ++c) {
      ROZ_EX_CHECK(poll.step());
      std::array<Table, 9>& maps = tables->columns[c].maps;
      const Value& v = rows[r][pairs[c].first];
      maps[kAllValues][single_hash(v, pairs[c].second)].push(r);
      const ValueKind kind = v.kind();
      if (date_time_kind(kind)) {
        maps[maps_of_kind(kind).first][single_hash(v, 0)].push(r);
        if (kind == ValueKind::Date) {
          if (auto stamp = cast_key(v, ValueKind::Timestamp)) maps[kTimestamps][single_hash(*stamp, 0)].push(r);
        }
      } else if (integer_or_text(kind)) {
        for (ValueKind target : kDateTimeKinds) {
          if (auto cast = cast_key(v, target)) maps[maps_of_kind(target).second][single_hash(*cast, 0)].push(r);
        }
      }
    }
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  column_tables_ = std::move(tables);
  return {};
}

std::expected<std::span<const std::size_t>, SqlError> JoinKeyIndex::column_candidates(
    std::span<const Value> probe, const JoinKeySpec& keys, std::vector<std::size_t>& scratch,
    const json::CancelFlag* cancel) const {
  CancelPoll poll(cancel);
  std::vector<std::span<const std::size_t>> kept;
  std::optional<std::size_t> kept_count;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    ROZ_EX_CHECK(poll.step());
    const std::array<Table, 9>& maps = column_tables_->columns[column_tables_->key_slots[k]].maps;
    const Value& v = probe[keys.columns[k].probe_position];
    std::vector<std::span<const std::size_t>> lists;
    auto look = [&](ColumnMap map, const Value& key, std::uint8_t collation) {
      if (auto it = maps[map].find(single_hash(key, collation)); it != maps[map].end()) lists.push_back(it->second.rows());
    };
    look(kAllValues, v, collation_at(keys.collations, k));
    const ValueKind kind = v.kind();
    if (integer_or_text(kind)) {
      for (ValueKind target : kDateTimeKinds) {
        if (auto cast = cast_key(v, target)) look(maps_of_kind(target).first, *cast, 0);
      }
    } else if (date_time_kind(kind)) {
      look(maps_of_kind(kind).second, v, 0);
      if (kind == ValueKind::Date || kind == ValueKind::Timestamp) {
        if (auto stamp = cast_key(v, ValueKind::Timestamp)) look(kTimestamps, *stamp, 0);
      }
    }
    std::size_t count = 0;
    for (std::span<const std::size_t> list : lists) count += list.size();
    if (count == 0) return std::span<const std::size_t>();
    if (!kept_count || count < *kept_count) {
      kept = std::move(lists);
      kept_count = count;
    }
  }
  if (kept.empty()) return std::span<const std::size_t>();
  if (kept.size() == 1) return kept[0];
  ROZ_EX_CHECK(merge_candidate_lists(kept, scratch, poll));
  return std::span<const std::size_t>(scratch);
}

std::expected<bool, SqlError> keys_equal(std::span<const Value> probe, std::span<const Value> build,
                                         const JoinKeySpec& keys) {
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const JoinKeyPair& pair = keys.columns[k];
    const Value& a = pair.left_first ? probe[pair.probe_position] : build[pair.build_position];
    const Value& b = pair.left_first ? build[pair.build_position] : probe[pair.probe_position];
    ROZ_EX_TRY(equal, sql_equals(a, b, collation_from_byte(collation_at(keys.collations, k))));
    if (!equal) return false;
  }
  return true;
}

std::vector<ColumnDef> combined_join_columns(std::span<const std::pair<std::string, const TableSchema*>> sources) {
  std::vector<ColumnDef> out;
  std::size_t total = 0;
  for (const auto& [name, table] : sources) total += table->columns().size();
  out.reserve(total);
  for (const auto& [name, table] : sources) append_qualified_columns(out, name, *table);
  return out;
}

JoinKeySpec extract_equi_join_keys(const JoinClause& clause, std::span<const ColumnDef> combined,
                                   std::size_t left_width) {
  JoinKeySpec spec;
  if (!clause.on_clause) return spec;
  const std::vector<const Expr*> conjuncts = split_conjuncts(*clause.on_clause);
  for (const Expr* conjunct : conjuncts) {
    const auto* eq = conjunct->get_if<Expr::BinaryOp>();
    if (eq == nullptr || eq->op != BinOp::Eq) continue;
    auto first = resolve_key_operand(*eq->left, combined);
    auto second = resolve_key_operand(*eq->right, combined);
    if (!first || !second) continue;
    if (*first < left_width && *second >= left_width) {
      spec.columns.push_back({*first, *second - left_width, true});
    } else if (*second < left_width && *first >= left_width) {
      spec.columns.push_back({*second, *first - left_width, false});
    } else {
      continue;
    }
    spec.collations.push_back(static_cast<std::uint8_t>(combined[*first].collation));
  }
  spec.all_conjuncts_keyed = !spec.columns.empty() && spec.columns.size() == conjuncts.size();
  // No column pair: equalities whose operands are expressions of opposite
  // sides are keys, their values computed per row. Not beside a subquery,
  // whose hoisting rewrites the condition the keys would point into.
  if (!spec.columns.empty() || contains_subquery(*clause.on_clause)) return spec;
  const ColumnResolver resolver(combined);
  JoinKeySpec computed;
  computed.all_conjuncts_keyed = false;
  for (const Expr* conjunct : conjuncts) {
    const auto* eq = conjunct->get_if<Expr::BinaryOp>();
    if (eq == nullptr || eq->op != BinOp::Eq) continue;
    const std::optional<bool> first = key_operand_side(*eq->left, resolver, left_width);
    const std::optional<bool> second = key_operand_side(*eq->right, resolver, left_width);
    if (!first || !second || *first == *second) continue;
    const Expr* probe = *first ? eq->right.get() : eq->left.get();
    const Expr* build = *first ? eq->left.get() : eq->right.get();
    const std::size_t k = computed.columns.size();
    computed.columns.push_back({k, k, !*first});
    const std::optional<Collation> collation = comparison_collation(*eq->left, *eq->right, resolver);
    computed.collations.push_back(static_cast<std::uint8_t>(collation.value_or(Collation::Binary)));
    computed.probe_exprs.push_back(probe);
    computed.build_exprs.push_back(build);
  }
  if (computed.columns.empty()) return spec;
  return computed;
}

JoinProjection build_join_projection(std::span<const std::size_t> positions, std::size_t left_width) {
  JoinProjection out;
  out.entries.reserve(positions.size());
  std::unordered_set<std::uint64_t> seen;
  bool right_seen = false;
  for (std::size_t p : positions) {
    const bool from_right = p >= left_width;
    if (!from_right) {
      if (right_seen || (!out.entries.empty() && out.entries.back().index >= p)) out.left_prefix_ordered = false;
      if (!right_seen) ++out.left_count;
    }
    right_seen = right_seen || from_right;
    out.all_distinct = seen.insert(p).second && out.all_distinct;
    out.entries.push_back({from_right, from_right ? p - left_width : p});
  }
  return out;
}

std::vector<ColumnDef> project_join_columns(std::span<const ColumnDef> combined,
                                            std::span<const std::size_t> positions) {
  std::vector<ColumnDef> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) {
    const ColumnDef& c = combined[p];
    ColumnDef column;
    column.name = c.name;
    column.data_type = c.data_type;
    column.nullable = c.nullable;
    column.collation = c.collation;
    column.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(column));
  }
  return out;
}

std::expected<std::vector<Row>, SqlError> join_pair(std::vector<Row> left, std::span<const Row> right,
                                                    const JoinClause& clause, std::span<const ColumnDef> combined,
                                                    std::size_t left_width, std::size_t right_width,
                                                    const JoinKeySpec& keys, const json::CancelFlag* cancel,
                                                    const SlotSource* subqueries, const JoinProjection* projection) {
  ROZ_EX_CHECK(check_cancel(cancel));
  CancelPoll poll(cancel);
  const JoinRows make(projection, left_width, right_width);
  if (keys.all_conjuncts_keyed && keys.columns.size() == 1) {
    const std::size_t left_key = keys.columns[0].probe_position;
    ROZ_EX_TRY(ascending, integer_left_keys(left, left_key, poll));
    if (ascending) {
      IntegerKeyJoin join(right, left_key, keys.columns[0].build_position, make, poll);
      ROZ_EX_TRY(joined, join.run(left, clause.join_type, *ascending));
      if (joined) {
        ROZ_EX_CHECK(check_cancel(cancel));
        return std::move(*joined);
      }
    }
  }
  ROZ_EX_TRY(hashed, HashedRight::build(right, clause, combined, left_width, keys, cancel, subqueries));
  const JoinType type = clause.join_type;
  const bool keep_right = type == JoinType::Right || type == JoinType::FullOuter;
  std::vector<bool> matched(keep_right ? right.size() : 0, false);
  std::vector<Row> out;
  out.reserve(left.size());
  ROZ_EX_CHECK(hashed->probe(left, type, make, poll, keep_right ? &matched : nullptr, out));
  if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right, matched, make, poll, out));
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

struct BatchJoin::State {
  State(std::span<const Row> right, const JoinClause& clause, std::span<const ColumnDef> combined,
        std::size_t left_width, std::size_t right_width, const JoinKeySpec& keys, const JoinProjection* projection,
        const json::CancelFlag* cancel)
      : right(right),
        clause(clause),
        combined(combined),
        left_width(left_width),
        keys(keys),
        cancel(cancel),
        make(projection, left_width, right_width),
        poll(cancel) {}

  std::span<const Row> right;
  const JoinClause& clause;
  std::span<const ColumnDef> combined;
  std::size_t left_width;
  const JoinKeySpec& keys;
  const json::CancelFlag* cancel;
  JoinRows make;
  CancelPoll poll;
  // The integer key's chains, until a right key or the size rules them out.
  std::optional<IntegerKeyJoin> integer;
  bool integer_declined = false;
  std::unique_ptr<HashedRight> hashed;
};

BatchJoin::BatchJoin(std::span<const Row> right, const JoinClause& clause, std::span<const ColumnDef> combined,
                     std::size_t left_width, std::size_t right_width, const JoinKeySpec& keys,
                     const JoinProjection* projection, const json::CancelFlag* cancel)
    : state_(std::make_unique<State>(right, clause, combined, left_width, right_width, keys, projection, cancel)) {}
BatchJoin::BatchJoin(BatchJoin&&) noexcept = default;
BatchJoin& BatchJoin::operator=(BatchJoin&&) noexcept = default;
BatchJoin::~BatchJoin() = default;

std::expected<std::vector<Row>, SqlError> BatchJoin::join(std::vector<Row> left) {
  State& s = *state_;
  ROZ_EX_CHECK(check_cancel(s.cancel));
  const JoinType type = s.clause.join_type;
  if (!s.integer_declined && s.keys.all_conjuncts_keyed && s.keys.columns.size() == 1) {
    const std::size_t left_key = s.keys.columns[0].probe_position;
    ROZ_EX_TRY(integers, integer_left_keys(left, left_key, s.poll));
    if (integers) {
      // Hashed, never merged: the merge sorts the right keys on every call.
      if (!s.integer) s.integer.emplace(s.right, left_key, s.keys.columns[0].build_position, s.make, s.poll);
      ROZ_EX_TRY(right_integers, s.integer->right_integers());
      if (right_integers) {
        ROZ_EX_TRY(joined, s.integer->hashed(left, type));
        if (joined) {
          ROZ_EX_CHECK(check_cancel(s.cancel));
          return std::move(*joined);
        }
      }
      s.integer_declined = true;
      s.integer.reset();
    }
  }
  if (!s.hashed) {
    ROZ_EX_TRY(built, HashedRight::build(s.right, s.clause, s.combined, s.left_width, s.keys, s.cancel, nullptr));
    s.hashed = std::move(built);
  }
  std::vector<Row> out;
  out.reserve(left.size());
  ROZ_EX_CHECK(s.hashed->probe(left, type, s.make, s.poll, nullptr, out));
  ROZ_EX_CHECK(check_cancel(s.cancel));
  return out;
}

}  // namespace roz::sql
