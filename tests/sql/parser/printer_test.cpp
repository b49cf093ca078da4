#include "sql/parser/printer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/parser/parser.h"
#include "support/seed.h"

namespace roz::sql::parser {
namespace {

struct Parsed {
  std::vector<Statement> statements;
  bool generic = false;
};

// The system dialect first, the generic one as the second chance.
std::optional<Parsed> parse_either(std::string_view sql) {
  if (auto r = parse_sql(sql, kestrix_dialect())) return Parsed{std::move(*r), false};
  if (auto r = parse_sql(sql, generic_dialect())) return Parsed{std::move(*r), true};
  return std::nullopt;
}

std::vector<std::string> corpus() {
  std::ifstream in(std::string(ROZ_TEST_DATA_DIR) + "/sql_parser/corpus.sql");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("--")) lines.push_back(line);
  }
  return lines;
}

TEST(Printer, CorpusPrintsToTextThatParsesToTheSameTree) {
  auto lines = corpus();
  ASSERT_FALSE(lines.empty());
  for (const auto& sql : lines) {
    auto first = parse_either(sql);
    ASSERT_TRUE(first) << sql << ": " << parse_sql(sql, kestrix_dialect()).error().to_string();
    for (const auto& statement : first->statements) {
      std::string printed = to_sql(statement);
      // Text of the system dialect prints as text of the system dialect.
      auto again = parse_sql(printed, first->generic ? generic_dialect() : kestrix_dialect());
      ASSERT_TRUE(again) << sql << "\nprinted: " << printed << "\n" << again.error().to_string();
      ASSERT_EQ(again->size(), 1u) << printed;
      EXPECT_TRUE(again->front() == statement) << sql << "\nprinted: " << printed;
      EXPECT_EQ(to_sql(again->front()), printed);
    }
  }
}

TEST(Printer, WritesOneCanonicalSpelling) {
  struct Case {
    const char* sql;
    const char* printed;
  };
  const Case cases[] = {
      {"select a b, \"C\" from t x left outer join u on x.a=u.a", "SELECT a AS b, \"C\" FROM t AS x LEFT JOIN u ON x.a = u.a"},
      {"select - -5, -(a), +x, not(b), ~ 1", "SELECT - -5, -(a), +x, NOT (b), ~1"},
      {"select e'a\\nb''c', 'it''s', $q$x$q$", "SELECT E'a\\nb\\'c', 'it''s', $q$x$q$"},
      {"select x::int, cast(y as varchar(3)), z::vector(3)", "SELECT x::INT, CAST(y AS VARCHAR(3)), z::vector(3)"},
      {"select count(distinct a) filter(where a>0) over (partition by b order by c desc)",
       "SELECT count(DISTINCT a) FILTER (WHERE a > 0) OVER (PARTITION BY b ORDER BY c DESC)"},
      {"select a from t limit 5 offset 2", "SELECT a FROM t LIMIT 5 OFFSET 2"},
      {"select a from t offset 2 limit 5", "SELECT a FROM t LIMIT 5 OFFSET 2"},
      {"select * from t where a notnull and b isnull", "SELECT * FROM t WHERE a IS NOT NULL AND b IS NULL"},
      {"insert into t values (1) on conflict(k) do update set v=excluded.v",
       "INSERT INTO t VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v"},
      // Statements known only by their words keep the words as written.
      {"grant select,insert on t to u", "grant select, insert on t to u"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sql(c.sql, kestrix_dialect());
    ASSERT_TRUE(parsed) << c.sql;
    EXPECT_EQ(to_sql(parsed->front()), c.printed);
  }
  // The generic dialect's comma form is stored, and printed, as LIMIT ... OFFSET.
  auto limit = parse_sql("SELECT a FROM t LIMIT 2, 5", generic_dialect());
  ASSERT_TRUE(limit);
  EXPECT_EQ(to_sql(limit->front()), "SELECT a FROM t LIMIT 5 OFFSET 2");
}

TEST(Printer, LongChainsPrintWithoutRecursion) {
  std::string sql = "SELECT a";
  for (int i = 0; i < 100000; ++i) sql += " + a";
  sql += " FROM t WHERE x = 0";
  for (int i = 0; i < 20000; ++i) sql += " OR x::INT[1] IS NULL";
  auto parsed = parse_sql(sql, kestrix_dialect());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_sql(parsed->front()), sql);
  std::string unions = "SELECT 1";
  for (int i = 0; i < 20000; ++i) unions += " UNION ALL SELECT 1";
  auto u = parse_sql(unions, kestrix_dialect());
  ASSERT_TRUE(u);
  EXPECT_EQ(to_sql(u->front()), unions);
}

const char* const kFragments[] = {
    " ", "(", ")", ",", ";", "'", "\"", "`", "$$", "$1", "$a$", "--", "/*", "*/", "[", "]", ".", "::", ":",
    "-", "+", "*", "<", "#>", "@@", "_tz", "=>", "NOT", "NULL", "AND", "OR", "SELECT", "FROM", "WHERE",
    "CASE", "WHEN", "END", "BEGIN", "IN", "IS", "BETWEEN", "COLLATE", "INTERVAL", "'x'", "E'\\n'", "1_0",
    "1e", ".5", "ARRAY[", "ANY (", "OVER (", "AS", "WITH", "UNION", "DEFAULT", "ON", "JOIN", "\xC3\xA9",
    "\xFF", "\n", "ROW(", "TABLE", "VALUES", "EXPLAIN", "CREATE", "TRIGGER", "!", "~", "|/", "x",
    "/*+", "U&\"", "UESCAPE '!'", "X'", "ceil(", "position(", "((SELECT 1)",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t pos = pick(s.size() + 1);
    switch (rng() % 5) {
      case 0: s.insert(pos, kFragments[pick(std::size(kFragments))]); break;
      case 1: s.erase(pos, 1 + pick(8)); break;
      case 2: {
        std::size_t len = pick(s.size() - pos + 1);
        s.insert(pick(s.size() + 1), s.substr(pos, len));
        break;
      }
      case 3: s.resize(pos); break;
      default:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(32 + pick(95));
    }
  }
  return s;
}

// Random mutation of the corpus: every mutant fails with an error or
// parses, and what parses prints back to the same tree. Short by default;
// ROZ_FUZZ_ITERATIONS sets a longer run and ROZ_TEST_SEED replays one.
TEST(Printer, MutatedCorpusNeverCrashesAndPrintsBackFaithfully) {
  auto lines = corpus();
  ASSERT_FALSE(lines.empty());
  const std::uint64_t seed = roz::test::storage_seed("Printer.MutatedCorpusNeverCrashesAndPrintsBackFaithfully");
  long iterations = 4000;
  if (const char* n = std::getenv("ROZ_FUZZ_ITERATIONS")) iterations = std::strtol(n, nullptr, 10);
  std::printf("%ld iterations\n", iterations);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < iterations; ++i) {
    std::string sql = mutate(lines[rng() % lines.size()], rng);
    for (const Dialect* d : {&kestrix_dialect(), &generic_dialect()}) {
      auto parsed = parse_sql(sql, *d);
      if (!parsed) {
        EXPECT_FALSE(parsed.error().message.empty());
        continue;
      }
      for (const auto& statement : *parsed) {
        std::string printed = to_sql(statement);
        auto again = parse_sql(printed, *d);
        ASSERT_TRUE(again) << "seed " << seed << "\ninput: " << sql << "\nprinted: " << printed << "\n"
                           << again.error().to_string();
        ASSERT_EQ(again->size(), 1u) << "seed " << seed << "\ninput: " << sql << "\nprinted: " << printed;
        ASSERT_TRUE(again->front() == statement) << "seed " << seed << "\ninput: " << sql << "\nprinted: " << printed;
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql::parser
