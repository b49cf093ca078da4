// The order in which a FROM list is joined: the greedy rule over
// estimates, then whole queries. Random FROM lists (two to seven tables,
// chains and stars of equalities, filters that leave many rows, one or
// none, with and without indexes) in every order of the list, or a sample
// of them, against the JOIN ... ON form and against the list joined as
// written with its WHERE after the last join; FROM items holding outer
// joins against the items joined apart; long chains answered at
// once; and joins whose product would not fit in memory answered under an
// address-space cap, a LIMIT over one of them too.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sql/planner/join_order.h"
#include "support/connection_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

TEST(JoinOrder, GreedyRule) {
  struct Case {
    const char* what;
    JoinOrderGraph graph;
    std::vector<std::size_t> expected;
  };
  const auto link = [](std::size_t a, std::size_t b, double share) { return JoinOrderLink{{a, b}, share}; };
  const Case cases[] = {
      {"a chain starts at its smallest table and follows the links",
       {{{0}, {1}, {2}, {3}}, {100, 100, 2, 100}, {false, false, false, false},
        {link(0, 1, 0.01), link(1, 2, 0.01), link(2, 3, 0.01)}, false},
       {2, 1, 0, 3}},
      {"a linked table comes before a smaller one no condition reaches",
       {{{0}, {1}, {2}}, {50, 1000, 3}, {false, false, false}, {link(0, 1, 0.001)}, false},
       {0, 1, 2}},
      {"a group whose joins work hard runs before single tables are crossed in, a one-row table first",
       {{{0}, {1}, {2}, {3}, {4}}, {1, 9, 128, 8, 113}, {false, false, false, false, false},
        {link(2, 4, 1.0 / 128), link(4, 3, 1.0 / 113)}, false},
       {0, 3, 4, 2, 1}},
      {"an item with a LEFT join of its own keeps its rows and runs first",
       {{{0}, {1, 2}}, {5, 100, 1}, {false, false, true}, {link(1, 2, 0.01)}, false},
       {1, 0}},
      {"a fixed list keeps the written order",
       {{{0}, {1}, {2}}, {100, 100, 1}, {false, false, false}, {link(1, 2, 0.01)}, true},
       {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_join_order(c.graph), c.expected) << c.what;
}

class FromListTest : public test::ConnectionFixture {
 protected:
  void TearDown() override { set_join_planning(true); }

  // The rows sorted, as text; `planned` false joins the list as written.
  std::vector<std::string> rows(const std::string& sql, bool planned = true) {
    set_join_planning(planned);
    // A text of its own, so that no run is answered from another's cache.
    std::vector<std::string> out = row_lines(sql + (planned ? " /* planned */" : " /* written */"));
    set_join_planning(true);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Tables t0 .. t(n-1) (id, a, b, c) of 2 to 8 rows with values 0 to 4
  // and NULLs, some with an index on a; their sizes.
  std::vector<std::size_t> make_tables(std::size_t n, std::mt19937_64& rng) {
    auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string t = "t" + std::to_string(i);
      exec("DROP TABLE IF EXISTS " + t);
      exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c INTEGER)");
      sizes.push_back(2 + pick(7));
      for (std::size_t r = 0; r < sizes.back(); ++r) {
        std::string row = "INSERT INTO " + t + " VALUES (" + std::to_string(r);
        for (int col = 0; col < 3; ++col) row += pick(8) == 0 ? ", NULL" : ", " + std::to_string(pick(5));
        exec(row + ")");
      }
      if (pick(2) == 0) exec("CREATE INDEX " + t + "_a ON " + t + " (a)");
    }
    return sizes;
  }
};

// Tables t0 .. t(k-1) (id, a, b, c) with small values and NULLs; a query
// links each table to an earlier one by an equality (a chain or a star),
// some tables filtered, sometimes one condition that is no equality, and
// sometimes one table LEFT JOINed to the table before it, in its item.
struct RandomList {
  std::size_t tables = 0;
  std::vector<std::size_t> sizes;
  std::vector<std::string> links;   // links[i]: the condition joining t(i+1) to an earlier table
  std::vector<std::string> filters;
  std::string extra;                // a condition between two tables that is no key
  std::optional<std::size_t> left;  // the table joined by LEFT JOIN ON its link

  std::string ids() const {
    std::string out;
    for (std::size_t i = 0; i < tables; ++i) out += (i ? ", t" : "t") + std::to_string(i) + ".id";
    return out;
  }
  std::string where(const std::vector<std::string>& parts) const {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? " WHERE " : " AND ") + p;
    return out;
  }
  std::string join_on() const {
    std::string sql = "SELECT " + ids() + " FROM t0";
    for (std::size_t i = 1; i < tables; ++i) {
      sql += (left == i ? " LEFT JOIN t" : " JOIN t") + std::to_string(i) + " ON " + links[i - 1];
    }
    std::vector<std::string> rest = filters;
    if (!extra.empty()) rest.push_back(extra);
    return sql + where(rest);
  }
  // `order` holds every table but `left`, which follows the table before it.
  std::string listed(const std::vector<std::size_t>& order, const std::string& select) const {
    std::string sql = "SELECT " + select + " FROM ";
    for (std::size_t k = 0; k < order.size(); ++k) {
      sql += (k ? ", t" : "t") + std::to_string(order[k]);
      if (left && order[k] + 1 == *left) sql += " LEFT JOIN t" + std::to_string(*left) + " ON " + links[*left - 1];
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (left != i + 1) parts.push_back(links[i]);
    }
    parts.insert(parts.end(), filters.begin(), filters.end());
    if (!extra.empty()) parts.push_back(extra);
    return sql + where(parts);
  }
};

// Every order of `order` (sorted) when it has at most `all_up_to`
// entries, else `samples` shuffles of it.
std::vector<std::vector<std::size_t>> orders_of(std::vector<std::size_t> order, std::size_t all_up_to, int samples,
                                                std::mt19937_64& rng) {
  std::vector<std::vector<std::size_t>> out;
  if (order.size() <= all_up_to) {
    do out.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    return out;
  }
  for (int i = 0; i < samples; ++i) {
    std::shuffle(order.begin(), order.end(), rng);
    out.push_back(order);
  }
  return out;
}

TEST_F(FromListTest, EveryOrderAgreesWithTheJoinOnForm) {
  const std::uint64_t seed = test::storage_seed("FromListTest.EveryOrderAgreesWithTheJoinOnForm");
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string columns[] = {"a", "b", "c"};
  for (int round = 0; round < test::rounds(12); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    RandomList list;
    list.tables = 2 + pick(6);
    list.sizes = make_tables(list.tables, rng);
    const bool star = pick(3) == 0;
    if (pick(3) == 0) list.left = 1 + pick(list.tables - 1);
    for (std::size_t i = 1; i < list.tables; ++i) {
      const std::size_t to = list.left == i ? i - 1 : star ? 0 : pick(i);
      list.links.push_back("t" + std::to_string(i) + "." + columns[pick(3)] + " = t" + std::to_string(to) + "." +
                           columns[pick(3)]);
    }
    for (std::size_t i = 0; i < list.tables; ++i) {
      const std::string t = "t" + std::to_string(i);
      switch (pick(6)) {
        case 0:
          list.filters.push_back(t + ".c IN (" + std::to_string(pick(5)) + ", " + std::to_string(pick(5)) + ")");
          break;
        case 1: list.filters.push_back(t + ".id = " + std::to_string(pick(4))); break;
        case 2: list.filters.push_back(t + ".b < " + std::to_string(pick(5))); break;
        case 3: list.filters.push_back(t + ".a IS NULL"); break;
        default: break;
      }
    }
    if (list.tables > 2 && pick(2) == 0) list.extra = "t0.c <= t" + std::to_string(list.tables - 1) + ".c + 1";

    const std::vector<std::string> expected = rows(list.join_on());
    ASSERT_FALSE(!expected.empty() && expected.front().starts_with("ERROR")) << expected.front();
    std::size_t product = 1;
    for (std::size_t size : list.sizes) product *= size;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < list.tables; ++i) {
      if (list.left != i) order.push_back(i);
    }
    // Every order up to five tables, a sample past them.
    const std::vector<std::vector<std::size_t>> orders = orders_of(order, 5, 16, rng);
    for (const std::vector<std::size_t>& o : orders) {
      const std::string sql = list.listed(o, list.ids());
      ASSERT_EQ(rows(sql), expected) << sql;
    }
    // The list as written, WHERE after the whole product, where that is small;
    // * keeps the written order of the columns.
    if (product <= 20000) {
      const std::string sql = list.listed(orders[pick(orders.size())], "*");
      EXPECT_EQ(rows(sql), rows(sql, false)) << sql;
      EXPECT_EQ(rows(list.listed(orders.front(), list.ids()), false), expected);
    }
  }
}

// FROM items that hold joins of every kind: tables t0 .. t(n-1) in items
// of one to three, each later table of an item joined to an earlier one of
// it by JOIN, LEFT, RIGHT, FULL or CROSS JOIN, the items linked and
// filtered by WHERE conditions (some on NULL-extended columns). The list
// in every order of its items, planned and as written, against the same
// query over the items joined apart, each a derived table of its own.
struct OuterItems {
  std::vector<std::vector<std::size_t>> items;  // the tables of each item
  std::vector<std::string> item_joins;          // each item as written, after FROM
  std::vector<std::string> conditions;          // WHERE conjuncts; "{i.c}" is column c of ti

  // A condition with its references as `column` names them.
  template <class Column>
  static std::string render(const std::string& text, Column&& column) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      if (text[at] != '{') {
        out += text[at++];
        continue;
      }
      const std::size_t dot = text.find('.', at);
      const std::size_t end = text.find('}', at);
      out += column(std::stoul(text.substr(at + 1, dot - at - 1)), text.substr(dot + 1, end - dot - 1));
      at = end + 1;
    }
    return out;
  }
  std::string where(const std::function<std::string(std::size_t, const std::string&)>& column) const {
    std::string out;
    for (const std::string& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + render(c, column);
    return out;
  }
  std::size_t tables() const {
    std::size_t n = 0;
    for (const auto& item : items) n += item.size();
    return n;
  }
  // The list with its items in `order`.
  std::string listed(const std::vector<std::size_t>& order) const {
    std::string sql = "SELECT ";
    for (std::size_t t = 0; t < tables(); ++t) sql += (t ? ", t" : "t") + std::to_string(t) + ".id";
    sql += " FROM ";
    for (std::size_t k = 0; k < order.size(); ++k) sql += (k ? ", " : "") + item_joins[order[k]];
    return sql + where([](std::size_t t, const std::string& c) { return "t" + std::to_string(t) + "." + c; });
  }
  // Each item a derived table gi of the columns ti_c of its tables.
  std::string apart() const {
    std::vector<std::size_t> item_of(tables());
    std::string from;
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string select;
      for (std::size_t t : items[i]) {
        item_of[t] = i;
        for (const char* c : {"id", "a", "b", "c"}) {
          const std::string name = "t" + std::to_string(t) + "_" + c;
          select += (select.empty() ? "" : ", ") + std::string("t") + std::to_string(t) + "." + c + " AS " + name;
        }
      }
      from += (i ? ", (SELECT " : "(SELECT ") + select + " FROM " + item_joins[i] + ") g" + std::to_string(i);
    }
    const auto column = [&](std::size_t t, const std::string& c) {
      return "g" + std::to_string(item_of[t]) + ".t" + std::to_string(t) + "_" + c;
    };
    std::string sql = "SELECT ";
    for (std::size_t t = 0; t < tables(); ++t) sql += (t ? ", " : "") + column(t, "id");
    return sql + " FROM " + from + where(column);
  }
};

TEST_F(FromListTest, OuterJoinItemsAgreeWithTheItemsJoinedApart) {
  const std::uint64_t seed = test::storage_seed("FromListTest.OuterJoinItemsAgreeWithTheItemsJoinedApart");
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string columns[] = {"a", "b", "c"};
  // Outer joins twice as often as the others.
  const char* const kinds[] = {" JOIN ",       " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN ",
                               " RIGHT JOIN ", " FULL JOIN ", " CROSS JOIN "};
  const auto ref = [&](std::size_t t) { return "{" + std::to_string(t) + "." + columns[pick(3)] + "}"; };
  const auto named = [](const std::string& text) {
    return OuterItems::render(text, [](std::size_t t, const std::string& c) { return "t" + std::to_string(t) + "." + c; });
  };
  for (int round = 0; round < test::rounds(20); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::size_t n = 3 + pick(4);
    make_tables(n, rng);
    OuterItems list;
    for (std::size_t t = 0; t < n;) {
      // Two items at least.
      const std::size_t size = std::min(t == 0 ? n - 1 : n - t, 1 + pick(3));
      std::vector<std::size_t> item;
      std::string text = "t" + std::to_string(t);
      for (std::size_t k = 0; k < size; ++k, ++t) {
        item.push_back(t);
        if (k == 0) continue;
        const std::size_t kind = pick(7);
        text += kinds[kind] + std::string("t") + std::to_string(t);
        if (kind == 6) continue;
        const std::size_t to = item[pick(k)];
        std::string on = ref(t) + " = " + ref(to);
        if (pick(3) == 0) on += " AND " + ref(pick(2) ? t : to) + " <> 2";
        text += " ON " + named(on);
      }
      list.items.push_back(std::move(item));
      list.item_joins.push_back(std::move(text));
    }
    // Links from later items to earlier ones, and filters, some of which
    // keep or drop NULL-extended rows.
    for (std::size_t i = 1; i < list.items.size(); ++i) {
      if (pick(4) == 0) continue;
      const std::size_t from = list.items[i][pick(list.items[i].size())];
      const auto& earlier = list.items[pick(i)];
      const std::size_t to = earlier[pick(earlier.size())];
      list.conditions.push_back(pick(4) == 0 ? "(" + ref(from) + " = " + ref(to) + " OR {" + std::to_string(from) +
                                                   ".id} IS NULL)"
                                             : ref(from) + " = " + ref(to));
    }
    for (std::size_t t = 0; t < n; ++t) {
      const std::string id = "{" + std::to_string(t) + ".id}";
      switch (pick(10)) {
        case 0: list.conditions.push_back(id + " IS NULL"); break;
        case 1: list.conditions.push_back(id + " IS NOT NULL"); break;
        case 2: list.conditions.push_back(ref(t) + " < " + std::to_string(1 + pick(4))); break;
        case 3: list.conditions.push_back(ref(t) + " IS NULL"); break;
        default: break;
      }
    }

    const std::vector<std::string> expected = rows(list.apart());
    ASSERT_FALSE(!expected.empty() && expected.front().starts_with("ERROR")) << list.apart() << ": " << expected.front();
    std::vector<std::size_t> order(list.items.size());
    std::iota(order.begin(), order.end(), 0);
    const std::string written = list.listed(order);
    EXPECT_EQ(rows(written, false), expected) << written;
    // Every order up to four items, a sample past them.
    const std::vector<std::vector<std::size_t>> orders = orders_of(order, 4, 12, rng);
    for (const std::vector<std::size_t>& o : orders) {
      const std::string sql = list.listed(o);
      ASSERT_EQ(rows(sql), expected) << sql;
    }
  }
}

// Table c<i> holds ids 0..9 and `next`, a permutation of them; the chain
// c0.next = c1.id, c1.next = c2.id, ... keeps one row per row of c0.
TEST_F(FromListTest, LongChainsAnswerAtOnce) {
  const std::uint64_t seed = test::storage_seed("FromListTest.LongChainsAnswerAtOnce");
  std::mt19937_64 rng(seed);
  for (std::size_t n : {20, 64}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " tables");
    std::vector<std::string> conditions;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string t = "c" + std::to_string(i);
      exec("DROP TABLE IF EXISTS " + t);
      exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, next INTEGER)");
      std::vector<int> next(10);
      std::iota(next.begin(), next.end(), 0);
      std::shuffle(next.begin(), next.end(), rng);
      std::string insert = "INSERT INTO " + t + " VALUES ";
      for (int r = 0; r < 10; ++r) {
        insert += (r ? ", (" : "(") + std::to_string(r) + ", " + std::to_string(next[r]) + ")";
      }
      exec(insert);
      if (i + 1 < n) conditions.push_back(t + ".next = c" + std::to_string(i + 1) + ".id");
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(conditions.begin(), conditions.end(), rng);
    std::string from;
    for (std::size_t k = 0; k < n; ++k) from += (k ? ", c" : "c") + std::to_string(order[k]);
    std::string where;
    for (const std::string& c : conditions) where += (where.empty() ? " WHERE " : " AND ") + c;
    EXPECT_EQ(rows("SELECT count(*), count(DISTINCT c0.id) FROM " + from + where), std::vector<std::string>{"10|10|"});
    const std::vector<std::string> cut = rows("SELECT * FROM " + from + where + " LIMIT 3");
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(cut[0].begin(), cut[0].end(), '|')), 2 * n);
  }
}

// The address space this process maps now, from /proc/self/status.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) {
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
    }
  }
  return 0;
}

// Three tables of 2,000 rows, whose product is eight billion rows: the
// joins keep only what their conditions pass, and a LIMIT over a join whose
// every pair matches stops at once, all within 384 MiB more than the
// process holds, where the list joined as written runs out of memory.
TEST_F(FromListTest, JoinsBeyondMemoryAnswerUnderACap) {
  if (test::kSanitizedBuild) GTEST_SKIP() << "the sanitizers map far more than the cap allows";
  exec("CREATE TABLE x (id INTEGER PRIMARY KEY, a INTEGER, k INTEGER)");
  exec("CREATE TABLE y (id INTEGER PRIMARY KEY, a INTEGER, k INTEGER)");
  exec("CREATE TABLE z (id INTEGER PRIMARY KEY, b INTEGER, x INTEGER, k INTEGER)");
  std::string pairs;
  std::string triples;
  for (int n = 0; n < 2000; ++n) {
    const std::string id = (n ? ", (" : "(") + std::to_string(n);
    pairs += id + ", " + std::to_string(n * 7 % 2000) + ", 1)";
    triples += id + ", " + std::to_string(n * 13 % 2000) + ", " + std::to_string(n % 10) + ", 1)";
  }
  exec("INSERT INTO x VALUES " + pairs);
  exec("INSERT INTO y VALUES " + pairs);
  exec("INSERT INTO z VALUES " + triples);
  const std::vector<std::string> expected = {"200|"};
  // In a child process, whose address space is capped.
  const auto capped = [&] {
    const rlimit cap{mapped_bytes() + (std::size_t{384} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
    const bool ok = rows("SELECT count(*) FROM x, y, z WHERE x.id = y.a AND y.id = z.b AND z.x = 1") == expected &&
                    rows("SELECT count(*) FROM z, x, y WHERE z.x = 1 AND y.id = z.b AND x.id = y.a") == expected &&
                    rows("SELECT x.id, y.id, z.id FROM x, y, z WHERE x.k = y.k AND y.k = z.k LIMIT 5").size() == 5;
    // The cap is one the product does not fit in: running out of memory is
    // reported by what ran out.
    try {
      rows("SELECT count(*) FROM x, y, z WHERE x.id = y.a AND y.id = z.b AND z.x = 1", false);
    } catch (const std::exception& e) {
      return ok && std::string(e.what()) == "out of memory while building a join result" ? 0 : 3;
    }
    return 4;
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(capped()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace roz::sql
