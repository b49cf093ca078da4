#include "sql/executor/join.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sql/eval/binary_ops.h"
#include "sql/eval/column_resolver.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/result_schema.h"
#include "sql/executor/row_key_set.h"
#include "sql/planner/access_path.h"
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
    const std::string full = to_ascii_lowercase(q->table) + "." + to_ascii_lowercase(q->column);
    for (std::size_t i = 0; i < combined.size(); ++i) {
      if (to_ascii_lowercase(combined[i].name) == full) return i;
    }
    return std::nullopt;
  }
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  const std::string name = to_ascii_lowercase(c->name);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < combined.size(); ++i) {
    const std::string full = to_ascii_lowercase(combined[i].name);
    const bool match = full == name || (full.size() > name.size() && full.ends_with(name) &&
                                        full[full.size() - name.size() - 1] == '.');
    if (!match) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The kinds a key column's build values had, as bits; every other kind
// shares one bit, which no probe conflicts with.
constexpr std::uint8_t kind_bit(ValueKind kind) {
  switch (kind) {
    case ValueKind::Date: return 0x01;
    case ValueKind::Time: return 0x02;
    case ValueKind::Timestamp: return 0x04;
    case ValueKind::Interval: return 0x08;
    case ValueKind::Integer: return 0x10;
    case ValueKind::Text: return 0x20;
    default: return 0x40;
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

// Makes the output rows of one join step: the left values followed by the
// right ones, or the projection's entries. A missing side gives NULLs.
class JoinRows {
 public:
  JoinRows(const JoinProjection* projection, std::size_t left_width, std::size_t right_width)
      : projection_(projection), left_width_(left_width), right_width_(right_width) {}

  std::size_t width() const { return projection_ ? projection_->entries.size() : left_width_ + right_width_; }

  // A matched pair, the left row cloned.
  Row pair(std::span<const Value> left, std::span<const Value> right) const {
    Row out;
    out.reserve(width());
    if (projection_ == nullptr) {
      out.insert(out.end(), left.begin(), left.end());
      out.insert(out.end(), right.begin(), right.end());
      return out;
    }
    for (const JoinProjection::Entry& e : projection_->entries) out.push_back(e.from_right ? right[e.index] : left[e.index]);
    return out;
  }

  // A matched pair (or, without `right`, the left row alone), the left row
  // consumed.
  Row pair_moving(Row& left, const Row* right) const {
    if (projection_ == nullptr) {
      if (right == nullptr) {
        left.resize(left_width_ + right_width_);
      } else {
        left.insert(left.end(), right->begin(), right->end());
      }
      return std::move(left);
    }
    const JoinProjection& p = *projection_;
    const std::size_t w = p.entries.size();
    if (p.left_prefix_ordered && left.capacity() >= w && left.capacity() <= 2 * w) {
      // Ascending left indices: each value moves to an earlier or the same place.
      for (std::size_t i = 0; i < p.left_count; ++i) {
        if (p.entries[i].index != i) left[i] = std::move(left[p.entries[i].index]);
      }
      left.resize(p.left_count);
      for (std::size_t i = p.left_count; i < w; ++i) {
        left.push_back(right == nullptr ? Value::null() : (*right)[p.entries[i].index]);
      }
      return std::move(left);
    }
    Row out;
    out.reserve(w);
    for (const JoinProjection::Entry& e : p.entries) {
      if (e.from_right) {
        out.push_back(right == nullptr ? Value::null() : (*right)[e.index]);
      } else {
        out.push_back(p.all_distinct ? std::move(left[e.index]) : left[e.index]);
      }
    }
    return out;
  }

  // A right row no left row matched.
  Row right_only(std::span<const Value> right) const {
    if (projection_ == nullptr) {
      Row out;
      out.reserve(width());
      out.resize(left_width_);
      out.insert(out.end(), right.begin(), right.end());
      return out;
    }
    Row out;
    out.reserve(width());
    for (const JoinProjection::Entry& e : projection_->entries) {
      out.push_back(e.from_right ? right[e.index] : Value::null());
    }
    return out;
  }

  // A full-width row (the left values, then the right ones) narrowed.
  Row narrow(Row full) const {
    if (projection_ == nullptr) return full;
    Row out;
    out.reserve(width());
    for (const JoinProjection::Entry& e : projection_->entries) {
      Value& v = full[e.from_right ? left_width_ + e.index : e.index];
      out.push_back(projection_->all_distinct ? std::move(v) : v);
    }
    return out;
  }

 private:
  const JoinProjection* projection_;
  std::size_t left_width_;
  std::size_t right_width_;
};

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
    for (const Row& r : right_) {
      ROZ_EX_CHECK(poll_.step());
      const Value& k = r[right_key_];
      if (!k.is_null() && k.kind() != ValueKind::Integer) return std::optional<std::vector<Row>>();
    }
    if (left_ascending && (type == JoinType::Inner || type == JoinType::Cross)) return merge(left);
    return hashed(left, type);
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

  std::expected<std::optional<std::vector<Row>>, SqlError> hashed(std::vector<Row>& left, JoinType type) {
    // Per key its first and last right row; `next` chains the rest in order.
    std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>, IntHash> chains;
    chains.reserve(right_.size());
    std::vector<std::size_t> next(right_.size(), kNone);
    for (std::size_t r = 0; r < right_.size(); ++r) {
      ROZ_EX_CHECK(poll_.step());
      const Value& k = right_[r][right_key_];
      if (k.is_null()) continue;
      auto [it, fresh] = chains.try_emplace(k.as_integer(), r, r);
      if (!fresh) {
        next[it->second.second] = r;
        it->second.second = r;
      }
    }
    const bool keep_left = type == JoinType::Left || type == JoinType::FullOuter;
    const bool keep_right = type == JoinType::Right || type == JoinType::FullOuter;
    std::vector<bool> matched(keep_right ? right_.size() : 0, false);
    std::vector<Row> out;
    out.reserve(left.size());
    for (Row& l : left) {
      ROZ_EX_CHECK(poll_.step());
      const Value& lk = l[left_key_];
      auto it = lk.is_null() || chains.empty() ? chains.end() : chains.find(lk.as_integer());
      if (it == chains.end()) {
        if (keep_left) out.push_back(make_.pair_moving(l, nullptr));
        continue;
      }
      for (std::size_t r = it->second.first; r != kNone;) {
        if (keep_right) matched[r] = true;
        const std::size_t following = next[r];
        out.push_back(following == kNone ? make_.pair_moving(l, &right_[r]) : make_.pair(l, right_[r]));
        r = following;
      }
    }
    if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right_, matched, make_, poll_, out));
    return std::optional<std::vector<Row>>(std::move(out));
  }

  const json::CancelFlag* poll_token() const { return poll_.token(); }

  std::span<const Row> right_;
  std::size_t left_key_;
  std::size_t right_key_;
  const JoinRows& make_;
  CancelPoll& poll_;
};

}  // namespace

std::expected<JoinKeyIndex, SqlError> JoinKeyIndex::build(std::span<const Row> rows, const JoinKeySpec& keys,
                                                         const json::CancelFlag* cancel) {
  CancelPoll poll(cancel);
  JoinKeyIndex index;
  index.kinds_.assign(keys.columns.size(), 0);
  index.rows_ = rows.size();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    auto hash = index.hash_of(rows[r], keys, false);
    if (!hash) continue;
    index.map_[*hash].push_back(r);
    for (std::size_t k = 0; k < keys.columns.size(); ++k) {
      index.kinds_[k] |= kind_bit(rows[r][keys.columns[k].build_position].kind());
    }
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  return index;
}

std::span<const std::size_t> JoinKeyIndex::candidates(std::span<const Value> probe, const JoinKeySpec& keys,
                                                       std::vector<std::size_t>& scratch) const {
  bool conflict = false;
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const Value& v = probe[keys.columns[k].probe_position];
    if (v.is_null()) return {};
    conflict = conflict || (conflicting_kinds(v.kind()) & kinds_[k]) != 0;
  }
  std::optional<std::uint64_t> hash;
  if (conflict) {
    bool read_as_column_kind = false;
    hash = cast_probe_hash(probe, keys, read_as_column_kind);
    if (!read_as_column_kind) {
      scratch.resize(rows_);
      for (std::size_t r = 0; r < rows_; ++r) scratch[r] = r;
      return scratch;
    }
  } else {
    hash = hash_of(probe, keys, true);
  }
  if (!hash) return {};
  if (auto it = map_.find(*hash); it != map_.end()) return it->second;
  return {};
}

std::optional<std::uint64_t> JoinKeyIndex::cast_probe_hash(std::span<const Value> probe, const JoinKeySpec& keys,
                                                           bool& read) const {
  ValueHasher hasher(keys.columns.size());
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const Value& v = probe[keys.columns[k].probe_position];
    const std::uint8_t collation = collation_at(keys.collations, k);
    if ((conflicting_kinds(v.kind()) & kinds_[k]) == 0) {
      collation_key_value(v, collation).hash(hasher);
      continue;
    }
    // The comparison reads an integer or a text against a date or a time as
    // that kind; a column holding one of them alone is probed so.
    const bool date = kinds_[k] == kind_bit(ValueKind::Date);
    if ((!date && kinds_[k] != kind_bit(ValueKind::Time)) ||
        (v.kind() != ValueKind::Integer && v.kind() != ValueKind::Text)) {
      read = false;
      return std::nullopt;
    }
    std::optional<Value> cast = cast_from_text(v, date ? ValueKind::Date : ValueKind::Time);
    if (!cast) {
      // Such a probe equals no value of the column.
      read = true;
      return std::nullopt;
    }
    collation_key_value(*cast, collation).hash(hasher);
  }
  read = true;
  return hasher.finish();
}

std::optional<std::uint64_t> JoinKeyIndex::hash_of(std::span<const Value> row, const JoinKeySpec& keys,
                                                   bool probe) const {
  ValueHasher hasher(keys.columns.size());
  for (std::size_t k = 0; k < keys.columns.size(); ++k) {
    const Value& v = row[probe ? keys.columns[k].probe_position : keys.columns[k].build_position];
    if (v.is_null()) return std::nullopt;
    collation_key_value(v, collation_at(keys.collations, k)).hash(hasher);
  }
  return hasher.finish();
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
  return spec;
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
    bool integers = true;
    bool ascending = true;
    std::optional<std::int64_t> last;
    for (const Row& l : left) {
      ROZ_EX_CHECK(poll.step());
      const Value& k = l[left_key];
      if (k.is_null()) continue;
      if (k.kind() != ValueKind::Integer) {
        integers = false;
        break;
      }
      ascending = ascending && (!last || *last < k.as_integer());
      last = k.as_integer();
    }
    if (integers) {
      IntegerKeyJoin join(right, left_key, keys.columns[0].build_position, make, poll);
      ROZ_EX_TRY(joined, join.run(left, clause.join_type, ascending));
      if (joined) {
        ROZ_EX_CHECK(check_cancel(cancel));
        return std::move(*joined);
      }
    }
  }
  ROZ_EX_TRY(index, JoinKeyIndex::build(right, keys, cancel));
  const JoinType type = clause.join_type;
  const bool keep_left = type == JoinType::Left || type == JoinType::FullOuter;
  const bool keep_right = type == JoinType::Right || type == JoinType::FullOuter;
  std::vector<bool> matched(keep_right ? right.size() : 0, false);
  const ColumnResolver resolver(combined);
  const Expr* condition = clause.on_clause && !keys.all_conjuncts_keyed ? &*clause.on_clause : nullptr;
  std::vector<Row> out;
  out.reserve(left.size());
  std::vector<std::size_t> scratch;
  for (Row& l : left) {
    ROZ_EX_CHECK(poll.step());
    const std::span<const std::size_t> candidates = index.candidates(l, keys, scratch);
    bool any = false;
    // The last accepted candidate, made once the next is known, so that the
    // left row is moved into its last output row.
    std::optional<std::size_t> pending;
    for (std::size_t r : candidates) {
      ROZ_EX_CHECK(poll.step());
      if (condition != nullptr) {
        Row row = JoinRows(nullptr, left_width, right_width).pair(l, right[r]);
        ROZ_EX_TRY(verdict, evaluate(*condition, EvalFrame(row_context(resolver, row, cancel), subqueries)));
        if (!condition_is_true(verdict)) continue;
        out.push_back(make.narrow(std::move(row)));
      } else {
        ROZ_EX_TRY(equal, keys_equal(l, right[r], keys));
        if (!equal) continue;
        if (pending) out.push_back(make.pair(l, right[*pending]));
        pending = r;
      }
      any = true;
      if (keep_right) matched[r] = true;
    }
    if (pending) {
      out.push_back(make.pair_moving(l, &right[*pending]));
    } else if (!any && keep_left) {
      out.push_back(make.pair_moving(l, nullptr));
    }
  }
  if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right, matched, make, poll, out));
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace roz::sql
