// Random SELECTs over a random table, run through the query entry (so
// through the fused paths where they apply: TOPK, the stream aggregate) and
// through a small model written here from the dialect's rules: three-valued
// WHERE, NULLs first under ASC and last under DESC, groups in ascending key
// order with the NULL group first, SUM of integers an integer, DISTINCT and
// the set operations keeping first occurrences in scan (key) order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/executor/executor_fixture.h"
#include "sql/executor/query_fixture.h"
#include "sql/schema/schema_builders.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

// One value of the model: NULL, an integer or a text.
struct Cell {
  bool null = true;
  bool text = false;
  std::int64_t i = 0;
  std::string s;
  friend bool operator==(const Cell&, const Cell&) = default;
};
using MRow = std::vector<Cell>;

Cell integer(std::int64_t v) { return {false, false, v, {}}; }
Cell word(std::string v) { return {false, true, 0, std::move(v)}; }

// Non-NULL values of one column compare as integers or as bytes.
int compare(const Cell& a, const Cell& b) {
  if (a.text) return a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
  return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
}

constexpr const char* kColumns[] = {"id", "a", "b", "s"};

struct Model {
  std::vector<MRow> rows;  // in key order
};

// A predicate: column OP constant, IS [NOT] NULL, and AND / OR / NOT of two.
struct Pred {
  enum Kind { Cmp, IsNull, NotNull, And, Or, Not } kind = Cmp;
  int column = 0;
  int op = 0;  // = <> < <= > >=
  Cell constant;
  std::vector<Pred> kids;
};

const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};

std::string sql_of(const Cell& c) {
  if (c.null) return "NULL";
  return c.text ? "'" + c.s + "'" : std::to_string(c.i);
}

std::string sql_of(const Pred& p) {
  switch (p.kind) {
    case Pred::Cmp: return std::string(kColumns[p.column]) + " " + kOps[p.op] + " " + sql_of(p.constant);
    case Pred::IsNull: return std::string(kColumns[p.column]) + " IS NULL";
    case Pred::NotNull: return std::string(kColumns[p.column]) + " IS NOT NULL";
    case Pred::And: return "(" + sql_of(p.kids[0]) + " AND " + sql_of(p.kids[1]) + ")";
    case Pred::Or: return "(" + sql_of(p.kids[0]) + " OR " + sql_of(p.kids[1]) + ")";
    case Pred::Not: return "NOT (" + sql_of(p.kids[0]) + ")";
  }
  return "";
}

// Three-valued: 0 false, 1 true, 2 unknown.
int truth(const Pred& p, const MRow& row) {
  switch (p.kind) {
    case Pred::Cmp: {
      const Cell& v = row[p.column];
      if (v.null || p.constant.null) return 2;
      const int c = compare(v, p.constant);
      const bool r[] = {c == 0, c != 0, c < 0, c <= 0, c > 0, c >= 0};
      return r[p.op] ? 1 : 0;
    }
    case Pred::IsNull: return row[p.column].null ? 1 : 0;
    case Pred::NotNull: return row[p.column].null ? 0 : 1;
    case Pred::And: {
      const int l = truth(p.kids[0], row), r = truth(p.kids[1], row);
      if (l == 0 || r == 0) return 0;
      return l == 1 && r == 1 ? 1 : 2;
    }
    case Pred::Or: {
      const int l = truth(p.kids[0], row), r = truth(p.kids[1], row);
      if (l == 1 || r == 1) return 1;
      return l == 0 && r == 0 ? 0 : 2;
    }
    case Pred::Not: {
      const int t = truth(p.kids[0], row);
      return t == 2 ? 2 : 1 - t;
    }
  }
  return 2;
}

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  Cell value_of(int column) {
    if (column == 0) return integer(pick(40));
    if (chance(20)) return {};
    if (column == 3) return word(std::string(1, "pqrP"[pick(4)]));
    return integer(column == 1 ? pick(5) : pick(7) - 3);
  }

  Pred pred(int depth = 0) {
    Pred p;
    const int k = depth < 2 ? pick(10) : pick(7);
    p.column = pick(4);
    if (k < 5) {
      p.kind = Pred::Cmp;
      p.op = pick(6);
      p.constant = chance(5) ? Cell{} : value_of(p.column == 0 ? 0 : p.column);
      if (p.constant.null && !chance(50)) p.constant = p.column == 3 ? word("q") : integer(1);
    } else if (k < 6) {
      p.kind = Pred::IsNull;
    } else if (k < 7) {
      p.kind = Pred::NotNull;
    } else {
      p.kind = k == 7 ? Pred::And : k == 8 ? Pred::Or : Pred::Not;
      p.kids.push_back(pred(depth + 1));
      if (p.kind != Pred::Not) p.kids.push_back(pred(depth + 1));
    }
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<MRow> filtered(const Model& m, const std::optional<Pred>& where) {
  std::vector<MRow> out;
  for (const MRow& r : m.rows) {
    if (!where || truth(*where, r) == 1) out.push_back(r);
  }
  return out;
}

struct Key {
  int column;
  bool desc;
  std::optional<bool> nulls_first;
};

void order(std::vector<MRow>& rows, const std::vector<Key>& keys) {
  std::stable_sort(rows.begin(), rows.end(), [&](const MRow& x, const MRow& y) {
    for (const Key& k : keys) {
      const Cell& a = x[k.column];
      const Cell& b = y[k.column];
      if (a.null || b.null) {
        if (a.null && b.null) continue;
        const bool first = k.nulls_first.value_or(!k.desc);
        return a.null ? first : !first;
      }
      int c = compare(a, b);
      if (k.desc) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
}

void cut(std::vector<MRow>& rows, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  if (offset) {
    const std::size_t o = static_cast<std::size_t>(std::max<std::int64_t>(*offset, 0));
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(o, rows.size())));
  }
  if (limit) rows.resize(std::min(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0))));
}

std::vector<MRow> project(const std::vector<MRow>& rows, const std::vector<int>& columns) {
  std::vector<MRow> out;
  for (const MRow& r : rows) {
    MRow p;
    for (int c : columns) p.push_back(r[c]);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<MRow> distinct(const std::vector<MRow>& rows) {
  std::vector<MRow> out;
  for (const MRow& r : rows) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::string show(const Cell& c) {
  if (c.null) return "NULL";
  return c.text ? "'" + c.s + "'" : std::to_string(c.i);
}

std::string show(const std::vector<std::string>& names, const std::vector<MRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  out += ": ";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r) out += "; ";
    for (std::size_t i = 0; i < rows[r].size(); ++i) out += (i ? ", " : "") + show(rows[r][i]);
  }
  return out;
}

std::vector<int> some_columns(Generator& g) {
  std::vector<int> cols;
  for (int c = 0; c < 4; ++c) {
    if (g.chance(45)) cols.push_back(c);
  }
  if (cols.empty()) cols.push_back(g.pick(4));
  if (g.chance(30)) std::reverse(cols.begin(), cols.end());
  return cols;
}

std::vector<std::string> names_of(const std::vector<int>& cols) {
  std::vector<std::string> names;
  for (int c : cols) names.push_back(kColumns[c]);
  return names;
}

std::string list_of(const std::vector<int>& cols) {
  std::string out;
  for (std::size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + std::string(kColumns[cols[i]]);
  return out;
}

struct Query {
  std::string sql;
  std::string expected;
};

std::string where_sql(const std::optional<Pred>& where) { return where ? " WHERE " + sql_of(*where) : ""; }

// SELECT cols FROM d [WHERE] [ORDER BY ..., id] [LIMIT [OFFSET]], or with
// DISTINCT ordered by its output columns.
Query filter_query(Generator& g, const Model& m) {
  const std::vector<int> cols = some_columns(g);
  std::optional<Pred> where;
  if (g.chance(80)) where = g.pred();
  const bool dist = g.chance(25);
  std::vector<MRow> rows = filtered(m, where);
  std::string sql = "SELECT " + std::string(dist ? "DISTINCT " : "") + list_of(cols) + " FROM d" + where_sql(where);
  std::vector<Key> keys;
  const bool ordered = g.chance(70);
  if (ordered) {
    // Over the input columns; DISTINCT orders by its own columns only.
    const std::vector<int> candidates = dist ? cols : std::vector<int>{0, 1, 2, 3};
    const int n = 1 + g.pick(static_cast<int>(candidates.size()));
    for (int i = 0; i < n; ++i) {
      Key k{candidates[g.pick(static_cast<int>(candidates.size()))], g.chance(40), std::nullopt};
      if (g.chance(25)) k.nulls_first = g.chance(50);
      keys.push_back(k);
    }
    // ORDER BY id alone takes the fused TOPK path when there is a LIMIT.
    if (!dist && g.chance(25)) keys.clear();
    if (!dist) keys.push_back({0, g.chance(30), std::nullopt});
    if (dist) {
      for (int c : cols) keys.push_back({c, false, std::nullopt});
    }
  }
  auto order_sql = [&](const std::vector<Key>& ks, const std::vector<int>* output) {
    std::string out;
    for (std::size_t i = 0; i < ks.size(); ++i) {
      std::string term = kColumns[ks[i].column];
      if (output != nullptr && g.chance(30)) {
        term = std::to_string(std::find(output->begin(), output->end(), ks[i].column) - output->begin() + 1);
      }
      out += (i ? ", " : "") + term + (ks[i].desc ? " DESC" : "");
      if (ks[i].nulls_first) out += *ks[i].nulls_first ? " NULLS FIRST" : " NULLS LAST";
    }
    return out;
  };
  std::optional<std::int64_t> limit, offset;
  if (ordered && g.chance(60)) {
    limit = g.pick(8) - 1;
    if (g.chance(50)) offset = g.pick(6) - 1;
  }
  if (dist) {
    rows = distinct(project(rows, cols));
    std::vector<Key> out_keys;
    for (const Key& k : keys) {
      out_keys.push_back({static_cast<int>(std::find(cols.begin(), cols.end(), k.column) - cols.begin()), k.desc,
                          k.nulls_first});
    }
    if (ordered) {
      order(rows, out_keys);
      sql += " ORDER BY " + order_sql(keys, &cols);
    }
  } else {
    if (ordered) {
      order(rows, keys);
      sql += " ORDER BY " + order_sql(keys, nullptr);
    }
  }
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  if (offset) sql += " OFFSET " + std::to_string(*offset);
  cut(rows, limit, offset);
  if (!dist) rows = project(rows, cols);
  return {sql, show(names_of(cols), rows)};
}

// COUNT(*), COUNT(x), SUM(x), MIN(x) and MAX(x) over the rows.
MRow aggregates_of(const std::vector<MRow>& rows, int x) {
  std::int64_t count = 0, sum = 0;
  Cell lo, hi;
  for (const MRow& r : rows) {
    const Cell& v = r[x];
    if (v.null) continue;
    ++count;
    sum += v.i;
    if (lo.null || v.i < lo.i) lo = v;
    if (hi.null || v.i > hi.i) hi = v;
  }
  return {integer(static_cast<std::int64_t>(rows.size())), integer(count), count ? integer(sum) : Cell{}, lo, hi};
}

// SELECT g, COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x) FROM d [WHERE] GROUP
// BY g [HAVING COUNT(*) > k] [ORDER BY g DESC].
Query group_query(Generator& g, const Model& m) {
  const int key = 1 + g.pick(3);
  const int x = 1 + g.pick(2);
  std::optional<Pred> where;
  if (g.chance(60)) where = g.pred();
  const int having = g.chance(40) ? g.pick(4) : -1;  // HAVING COUNT(*) > having
  const bool desc = g.chance(30);
  std::vector<MRow> rows = filtered(m, where);
  std::vector<std::pair<Cell, std::vector<MRow>>> groups;
  for (const MRow& r : rows) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == r[key]; });
    if (it == groups.end()) {
      groups.push_back({r[key], {r}});
    } else {
      it->second.push_back(r);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& l, const auto& r) {
    if (l.first.null || r.first.null) return l.first.null && !r.first.null;
    return compare(l.first, r.first) < 0;
  });
  if (desc) {
    // DESC puts the NULL group last and reverses the rest.
    std::stable_sort(groups.begin(), groups.end(), [&](const auto& l, const auto& r) {
      if (l.first.null || r.first.null) return !l.first.null && r.first.null;
      return compare(l.first, r.first) > 0;
    });
  }
  std::vector<MRow> out;
  for (const auto& [k, members] : groups) {
    if (having >= 0 && static_cast<int>(members.size()) <= having) continue;
    MRow row = aggregates_of(members, x);
    row.insert(row.begin(), k);
    out.push_back(std::move(row));
  }
  const std::string g_name = kColumns[key];
  const std::string x_name = kColumns[x];
  std::string sql = "SELECT " + g_name + ", COUNT(*), COUNT(" + x_name + "), SUM(" + x_name + "), MIN(" + x_name +
                    "), MAX(" + x_name + ") FROM d" + where_sql(where) + " GROUP BY " + g_name;
  if (having >= 0) sql += " HAVING COUNT(*) > " + std::to_string(having);
  if (desc) sql += " ORDER BY " + g_name + " DESC";
  return {sql, show({g_name, "COUNT(*)", "COUNT(" + x_name + ")", "SUM(" + x_name + ")", "MIN(" + x_name + ")",
                     "MAX(" + x_name + ")"},
                    out)};
}

// SELECT COUNT(*), COUNT(x), SUM(x), MIN(x), MAX(x) FROM d [WHERE], which
// the stream aggregate answers.
Query aggregate_query(Generator& g, const Model& m) {
  const int x = 1 + g.pick(2);
  std::optional<Pred> where;
  if (g.chance(70)) where = g.pred();
  const std::string n = kColumns[x];
  const std::string sql = "SELECT COUNT(*), COUNT(" + n + "), SUM(" + n + "), MIN(" + n + "), MAX(" + n +
                          ") FROM d" + where_sql(where);
  return {sql, show({"COUNT(*)", "COUNT(" + n + ")", "SUM(" + n + ")", "MIN(" + n + ")", "MAX(" + n + ")"},
                    {aggregates_of(filtered(m, where), x)})};
}

// (SELECT c FROM d WHERE p) op [ALL] (SELECT c FROM d WHERE q).
Query set_query(Generator& g, const Model& m) {
  const std::vector<int> cols = some_columns(g);
  const std::optional<Pred> p = g.pred();
  const std::optional<Pred> q = g.pred();
  const int op = g.pick(3);
  const bool all = g.chance(50);
  const std::vector<MRow> left = project(filtered(m, p), cols);
  const std::vector<MRow> right = project(filtered(m, q), cols);
  std::vector<MRow> out;
  if (op == 0) {
    out = left;
    out.insert(out.end(), right.begin(), right.end());
    if (!all) out = distinct(out);
  } else if (all) {
    std::vector<MRow> pool = right;
    for (const MRow& r : left) {
      auto it = std::find(pool.begin(), pool.end(), r);
      const bool matched = it != pool.end();
      if (matched) pool.erase(it);
      if (matched == (op == 1)) out.push_back(r);
    }
  } else {
    for (const MRow& r : distinct(left)) {
      const bool in_right = std::find(right.begin(), right.end(), r) != right.end();
      if (in_right == (op == 1)) out.push_back(r);
    }
  }
  const char* names[] = {"UNION", "INTERSECT", "EXCEPT"};
  const std::string sql = "SELECT " + list_of(cols) + " FROM d" + where_sql(p) + " " + names[op] +
                          (all ? " ALL" : "") + " SELECT " + list_of(cols) + " FROM d" + where_sql(q);
  return {sql, show(names_of(cols), out)};
}

Value value_of(const Cell& c) {
  if (c.null) return Value::null();
  return c.text ? Value::text(c.s) : Value::integer(c.i);
}

TEST(SelectDifferential, RandomQueriesAgreeWithTheModel) {
  const std::uint64_t seed = roz::test::storage_seed("SelectDifferential");
  Generator g(seed);
  Model m;
  std::map<std::int64_t, MRow> by_id;
  for (int i = 0; i < 30; ++i) {
    MRow r;
    for (int c = 0; c < 4; ++c) r.push_back(g.value_of(c));
    by_id.emplace(r[0].i, std::move(r));
  }
  std::vector<Row> stored;
  for (auto& [id, r] : by_id) {
    m.rows.push_back(r);
    Row row;
    for (const Cell& c : r) row.push_back(value_of(c));
    stored.push_back(std::move(row));
  }
  testing::QueryDb db;
  db.create(testing::table_of("d",
                              {testing::column("id", ValueKind::Integer), testing::column("a", ValueKind::Integer),
                               testing::column("b", ValueKind::Integer), testing::column("s", ValueKind::Text)},
                              {0}),
            stored);
  const int n = roz::test::rounds(400);
  for (int i = 0; i < n; ++i) {
    const int kind = g.pick(10);
    const Query q = kind < 5   ? filter_query(g, m)
                    : kind < 7 ? group_query(g, m)
                    : kind < 8 ? aggregate_query(g, m)
                               : set_query(g, m);
    ASSERT_EQ(db.run(q.sql), q.expected) << q.sql << "\nseed " << seed;
  }
}

}  // namespace
}  // namespace roz::sql
