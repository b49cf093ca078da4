#include "sql/executor/join.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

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

Row concat_rows(std::span<const Value> left, std::span<const Value> right) {
  Row out;
  out.reserve(left.size() + right.size());
  out.insert(out.end(), left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

// The right rows no left row matched, after NULLs of the left width.
std::expected<void, SqlError> append_unmatched_right(std::span<const Row> right, const std::vector<bool>& matched,
                                                     std::size_t left_width, CancelPoll& poll, std::vector<Row>& out) {
  for (std::size_t r = 0; r < right.size(); ++r) {
    ROZ_EX_CHECK(poll.step());
    if (matched[r]) continue;
    Row row(left_width);
    row.insert(row.end(), right[r].begin(), right[r].end());
    out.push_back(std::move(row));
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
  IntegerKeyJoin(std::span<const Row> right, std::size_t left_key, std::size_t right_key, CancelPoll& poll)
      : right_(right), left_key_(left_key), right_key_(right_key), poll_(poll) {}

  std::expected<std::optional<std::vector<Row>>, SqlError> run(std::vector<Row>& left, JoinType type,
                                                               bool left_ascending, std::size_t left_width,
                                                               std::size_t right_width) {
    for (const Row& r : right_) {
      ROZ_EX_CHECK(poll_.step());
      const Value& k = r[right_key_];
      if (!k.is_null() && k.kind() != ValueKind::Integer) return std::optional<std::vector<Row>>();
    }
    if (left_ascending && (type == JoinType::Inner || type == JoinType::Cross)) return merge(left);
    return hashed(left, type, left_width, right_width);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct IntHash {
    std::size_t operator()(std::int64_t k) const noexcept {
      const std::uint64_t h = static_cast<std::uint64_t>(k) * 0xf1357aea2e62a9c5ULL;
      return static_cast<std::size_t>((h << 26) | (h >> 38));
    }
  };

  // Every match of the left row in the given right order; the left row is
  // moved into its last output row.
  template <class Next>
  void emit(Row& l, std::size_t first, Next next, std::vector<Row>& out) {
    for (std::size_t r = first; r != kNone;) {
      const std::size_t following = next(r);
      if (following == kNone) {
        l.insert(l.end(), right_[r].begin(), right_[r].end());
        out.push_back(std::move(l));
      } else {
        out.push_back(concat_rows(l, right_[r]));
      }
      r = following;
    }
  }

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
        if (e + 1 < end) {
          out.push_back(concat_rows(l, r));
        } else {
          l.insert(l.end(), r.begin(), r.end());
          out.push_back(std::move(l));
        }
      }
      cursor = end;
    }
    return std::optional<std::vector<Row>>(std::move(out));
  }

  std::expected<std::optional<std::vector<Row>>, SqlError> hashed(std::vector<Row>& left, JoinType type,
                                                                  std::size_t left_width, std::size_t right_width) {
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
      auto it = lk.is_null() ? chains.end() : chains.find(lk.as_integer());
      if (it == chains.end()) {
        if (keep_left) {
          l.resize(left_width + right_width);
          out.push_back(std::move(l));
        }
        continue;
      }
      if (keep_right) {
        for (std::size_t r = it->second.first; r != kNone; r = next[r]) matched[r] = true;
      }
      emit(l, it->second.first, [&](std::size_t r) { return next[r]; }, out);
    }
    if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right_, matched, left_width, poll_, out));
    return std::optional<std::vector<Row>>(std::move(out));
  }

  const json::CancelFlag* poll_token() const { return poll_.token(); }

  std::span<const Row> right_;
  std::size_t left_key_;
  std::size_t right_key_;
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

std::expected<std::vector<Row>, SqlError> join_pair(std::vector<Row> left, std::span<const Row> right,
                                                    const JoinClause& clause, std::span<const ColumnDef> combined,
                                                    std::size_t left_width, std::size_t right_width,
                                                    const JoinKeySpec& keys, const json::CancelFlag* cancel,
                                                    const SlotSource* subqueries) {
  ROZ_EX_CHECK(check_cancel(cancel));
  CancelPoll poll(cancel);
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
      IntegerKeyJoin join(right, left_key, keys.columns[0].build_position, poll);
      ROZ_EX_TRY(joined, join.run(left, clause.join_type, ascending, left_width, right_width));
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
    for (std::size_t r : candidates) {
      ROZ_EX_CHECK(poll.step());
      bool accept = true;
      if (condition != nullptr) {
        Row row = concat_rows(l, right[r]);
        ROZ_EX_TRY(verdict, evaluate(*condition, EvalFrame(row_context(resolver, row, cancel), subqueries)));
        accept = condition_is_true(verdict);
        if (accept) out.push_back(std::move(row));
      } else {
        ROZ_EX_TRY(equal, keys_equal(l, right[r], keys));
        accept = equal;
        if (accept) out.push_back(concat_rows(l, right[r]));
      }
      if (!accept) continue;
      any = true;
      if (keep_right) matched[r] = true;
    }
    if (!any && keep_left) {
      l.resize(left_width + right_width);
      out.push_back(std::move(l));
    }
  }
  if (keep_right) ROZ_EX_CHECK(append_unmatched_right(right, matched, left_width, poll, out));
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace roz::sql
