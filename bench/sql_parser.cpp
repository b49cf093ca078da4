// Statements parsed per second: short client statements, long definitions
// (view and trigger bodies are parsed again each time they are used), and
// a mix. Also the print-and-reparse round of a stored view body, and the
// whole front end (parse, conversion, scope check) for both kinds of text,
// and nested text, whose cost must grow with its length only.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench_help.h"
#include "sql/frontend/parse_statement.h"
#include "sql/frontend/statement_syntax.h"
#include "sql/parser/parser.h"
#include "sql/parser/printer.h"

namespace {

using namespace roz::sql;

const std::vector<std::string>& short_statements() {
  static const std::vector<std::string> list = {
      "SELECT 1",
      "SELECT id, name FROM memory_regions WHERE name = $1",
      "INSERT INTO memory_meta (key, value) VALUES ($1, $2)",
      "UPDATE t SET access_count = access_count + 1, accessed_at = $2 WHERE id = $1",
      "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2",
      "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1",
      "BEGIN",
      "COMMIT",
      "SELECT id, embedding <=> $1 AS d FROM atoms WHERE region_id = $2 ORDER BY d LIMIT 10",
  };
  return list;
}

std::string long_view() {
  std::string s =
      "CREATE VIEW recent AS WITH ranked AS (SELECT a.id, a.kind, a.score * exp(-0.1 * extract(epoch FROM now() - "
      "a.created_at)) AS s, row_number() OVER (PARTITION BY a.kind ORDER BY a.score DESC NULLS LAST) AS rn FROM "
      "atoms AS a LEFT JOIN memory_edges AS e ON e.src_id = a.id AND e.kind IN ('causes', 'refines', 'precedes') "
      "WHERE a.region_id = 1 AND (a.expires_at IS NULL OR a.expires_at > now()) AND a.payload @> '{\"k\": 1}' "
      "GROUP BY a.id, a.kind, a.score, a.created_at HAVING count(e.dst_id) >= 0) SELECT id, kind, s, CASE WHEN "
      "rn = 1 THEN 'top' WHEN rn <= 5 THEN 'high' ELSE 'rest' END AS tier FROM ranked WHERE rn <= 100";
  for (int i = 0; i < 10; ++i) s += " UNION ALL SELECT id, kind, s, 'x' FROM ranked WHERE rn = " + std::to_string(i);
  return s;
}

const std::vector<std::string>& long_statements() {
  static const std::vector<std::string> list = {
      long_view(),
      "CREATE TABLE IF NOT EXISTS memory_atoms_1 (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT "
      "NULL,embedding VECTOR(384) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,confidence "
      "REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT "
      "NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
      "CREATE TRIGGER audit AFTER UPDATE OF price, qty ON items FOR EACH ROW WHEN (NEW.price <> OLD.price) BEGIN "
      "INSERT INTO log (item, old_price, new_price, at) VALUES (NEW.id, OLD.price, NEW.price, now()); UPDATE stats "
      "SET changes = changes + 1 WHERE item = NEW.id; DELETE FROM cache WHERE key = 'item:' || NEW.id; END",
  };
  return list;
}

void parse_all(benchmark::State& state, const std::vector<std::string>& list) {
  std::size_t bytes = 0;
  for (const auto& s : list) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = parser::parse_sql(s, parser::kestrix_dialect());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ParseShort(benchmark::State& state) { parse_all(state, short_statements()); }
void BM_ParseLong(benchmark::State& state) { parse_all(state, long_statements()); }

void BM_ParseMix(benchmark::State& state) {
  std::vector<std::string> mix;
  for (int i = 0; i < 10; ++i) mix.insert(mix.end(), short_statements().begin(), short_statements().end());
  mix.insert(mix.end(), long_statements().begin(), long_statements().end());
  parse_all(state, mix);
}

// The whole statement path before conversion: hand-parsed check, pre-pass, parse.
void BM_StatementSyntaxMix(benchmark::State& state) {
  const auto& list = short_statements();
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = parse_statement_syntax(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

// A view body is stored as printed text and parsed again when used.
void BM_PrintAndReparseViewBody(benchmark::State& state) {
  auto parsed = parser::parse_sql(long_view(), parser::kestrix_dialect());
  const auto& view = parsed->front().as<parser::CreateView>();
  for (auto _ : state) {
    std::string text = parser::to_sql(*view.query);
    auto again = parser::parse_sql(text, parser::kestrix_dialect());
    benchmark::DoNotOptimize(again);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Text to checked engine statements, as the statement cache does on a miss.
void BM_ParseStatementShort(benchmark::State& state) {
  const auto& list = short_statements();
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = parse_statement(s, false);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

// A stored view body and the other long definitions read again.
void BM_ParseStatementLong(benchmark::State& state) {
  auto parsed = parser::parse_sql(long_view(), parser::kestrix_dialect());
  std::vector<std::string> list = {parser::to_sql(*parsed->front().as<parser::CreateView>().query)};
  list.insert(list.end(), long_statements().begin() + 1, long_statements().end());
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = parse_statement(s, true);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

// Nested shapes that once made the parser read a text again at every level
// (three to four times the work per level): runs of parentheses before
// SELECT or FROM, subqueries as operands, joins of derived tables, special
// forms read as calls. Through the statement syntax path, so that a text
// the system dialect rejects is parsed a second time by the generic one.
// Bytes per second must stay level across the nesting depths.
std::vector<std::string> nested_statements(int n) {
  auto repeat = [](std::string_view s, int k) {
    std::string out;
    for (int i = 0; i < k; ++i) out += s;
    return out;
  };
  std::string select_runs = "SELECT";
  std::string from_runs = "SELECT";
  for (int i = 0; i < n; ++i) {
    select_runs += i % 4 == 3 ? "(SELECT" : "(";
    from_runs += i % 3 == 2 ? "(FROM" : "(";
  }
  return {
      select_runs,
      from_runs,
      "SELECT " + repeat("(", n - 1) + "(SELECT 1)" + repeat(" + 1)", n - 1),
      "SELECT * FROM " + repeat("(", n - 1) + "(SELECT 1)" + repeat(" AS a JOIN b ON true)", n - 1),
      "SELECT " + repeat("ceil(", n) + "x, y" + repeat(")", n),
      "SELECT " + repeat("position(", n) + "a = b" + repeat(")", n),
  };
}

void BM_ParseNested(benchmark::State& state) {
  auto list = nested_statements(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& s : list) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = parse_statement_syntax(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ParseShort);
BENCHMARK(BM_ParseLong);
BENCHMARK(BM_ParseMix);
BENCHMARK(BM_StatementSyntaxMix);
BENCHMARK(BM_PrintAndReparseViewBody);
BENCHMARK(BM_ParseStatementShort);
BENCHMARK(BM_ParseStatementLong);
BENCHMARK(BM_ParseNested)->Arg(10)->Arg(20)->Arg(50);

}  // namespace

int main(int argc, char** argv) {
  return roz::bench::benchmark_main(
      argc, argv, "Statements parsed per second, the reparse of stored view bodies and the whole front end.");
}
