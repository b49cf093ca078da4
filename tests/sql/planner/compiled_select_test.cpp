// Cached SELECT plans against the general query path: for random tables,
// statements and parameters, a plan (its compiled body, or the general path
// it falls back to) and its result cache give exactly what the general
// executor gives; the result cache's keys, invalidation and bypasses; which
// statements get which body.
#include "sql/planner/compiled_select.h"

#include <gtest/gtest.h>

#include <random>

#include "core/database.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/query/query.h"
#include "sql/executor/scan_fixture.h"
#include "sql/frontend/parse_statement.h"
#include "sql/schema/schema_cache.h"
#include "support/catalog_fixture.h"
#include "support/seed.h"
#include "txn/read_counters.h"

namespace roz::sql {
namespace {

using namespace testing;

std::string shown_result(const std::expected<ExecutionResult, SqlError>& result) {
  if (!result) return "ERROR " + result.error().message();
  const QueryResult* rows = result->query_result();
  if (rows == nullptr) return "no rows";
  std::string out;
  for (const std::string& name : rows->columns) out += name + ",";
  out += ":";
  for (const Row& row : rows->rows) out += " (" + shown(row) + ")";
  return out;
}

class PlanDb {
 public:
  PlanDb() : db_(roz::test::memory_database()) {}

  void create(const TableSchema& table, const std::vector<Row>& rows) {
    roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) {
      ASSERT_TRUE(save_table_schema(w, table).has_value());
      create_table(w, table);
      for (const Row& row : rows) write_row(w, table, row);
      fill_indexes(w, table);
    });
    reload();
  }
  void insert(const TableSchema& table, const Row& row) {
    roz::test::write_catalog(*db_, [&](txn::WriteTxn& w) { write_row(w, table, row); });
  }
  void reload() {
    txn::ReadTxn r = db_->begin_read();
    auto loaded = load_catalog(*db_, r);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    cache_.emplace(std::move(*loaded));
  }

  SchemaCache& schema() { return *cache_; }
  core::Database& database() { return *db_; }

  std::string general(const SelectQuery& query, std::span<const Value> params) {
    StatementCells cells;
    cells.set_parameters(params);
    txn::ReadTxn r = db_->begin_read();
    QueryContext context(r, *cache_);
    return shown_result(execute_query(context, query, CteBindings{}));
  }
  std::string cached(const CachedPlan& plan, const Statement& statement, std::span<const Value> params,
                     txn::ReadTxn* read = nullptr) {
    StatementCells cells;
    cells.set_parameters(params);
    std::optional<txn::ReadTxn> own;
    if (read == nullptr) read = &own.emplace(db_->begin_read());
    ExecContext context{*db_, *cache_, nullptr, read, nullptr, params, 0};
    return shown_result(plan.execute(context, statement));
  }

 private:
  std::shared_ptr<core::Database> db_;
  std::optional<SchemaCache> cache_;
};

Statement parsed(std::string_view sql) {
  auto statement = parse_statement(sql, false);
  EXPECT_TRUE(statement.has_value()) << sql;
  return std::move(*statement);
}

TableSchema table_t() {
  return table_of("t",
                  {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("b", ValueKind::Text),
                   column("r", ValueKind::Real)},
                  {0}, {index_on("ix_a", {"1"}), index_on("ix_ab", {"1", "2"}), index_on("ux_r", {"3"}, true)});
}

// A composite key whose first column is INTEGER.
TableSchema table_c() {
  return table_of("c", {column("k1", ValueKind::Integer), column("k2", ValueKind::Text), column("v", ValueKind::Integer)},
                  {0, 1}, {index_on("ix_v", {"2"})});
}

Value maybe_null(std::mt19937_64& rng, Value v) { return rng() % 8 == 0 ? Value::null() : std::move(v); }

Value parameter(std::mt19937_64& rng) {
  switch (rng() % 10) {
    case 0: return Value::null();
    case 1: return Value::real(static_cast<double>(rng() % 20) + (rng() % 2 ? 0.5 : 0.0));
    case 2: return Value::text(std::string(1, static_cast<char>('a' + rng() % 4)));
    default: return Value::integer(static_cast<std::int64_t>(rng() % 24) - 2);
  }
}

struct Shape {
  const char* sql;
  int parameters;
  const char* body;  // "single", "compound", "join" or "general"
};

const Shape kShapes[] = {
    {"SELECT * FROM t WHERE id = $1", 1, "single"},
    {"SELECT a, b FROM t WHERE id = $1 AND a > $2", 2, "single"},
    {"SELECT b, a FROM t WHERE $1 = id", 1, "single"},
    {"SELECT id, a FROM t WHERE a = $1", 1, "single"},
    {"SELECT a, b, id FROM t WHERE a = $1 AND b > $2", 2, "single"},
    {"SELECT id, a, a FROM t WHERE a = $1 AND id > $2", 2, "single"},
    {"SELECT r, id FROM t WHERE r = $1", 1, "single"},
    {"SELECT r FROM t WHERE r > $1 AND r <= $2", 2, "single"},
    {"SELECT a + 1, CASE WHEN b IS NULL THEN 0 ELSE a END FROM t WHERE id > $1", 1, "single"},
    {"SELECT * FROM t WHERE b = $1 OR a < $2", 2, "single"},
    {"SELECT id FROM t WHERE id BETWEEN $1 AND $2", 2, "single"},
    {"SELECT * FROM c WHERE k1 = $1 AND k2 = $2", 2, "single"},
    {"SELECT v, k2 FROM c WHERE k2 = $1 AND k1 = $2", 2, "single"},
    {"SELECT v FROM c WHERE k1 = $1", 1, "single"},
    {"SELECT k1, v FROM c WHERE v = $1", 1, "single"},
    {"SELECT a FROM t UNION SELECT v FROM c", 0, "compound"},
    {"SELECT a, b FROM t UNION ALL SELECT v, k2 FROM c", 0, "compound"},
    {"SELECT a FROM t INTERSECT SELECT v FROM c", 0, "compound"},
    {"SELECT a FROM t EXCEPT ALL SELECT v FROM c", 0, "compound"},
    {"SELECT * FROM c INTERSECT ALL SELECT * FROM c", 0, "compound"},
    {"SELECT * FROM t JOIN c ON t.a = c.v WHERE t.id = $1", 1, "join"},
    {"SELECT t.id, c.k2 FROM t LEFT JOIN c ON c.k1 = t.a WHERE t.id = $1 AND c.v > $2", 2, "join"},
    {"SELECT t.a, c.v FROM c RIGHT JOIN t ON t.a = c.v WHERE c.k1 = $1", 1, "join"},
    {"SELECT count(*), sum(c.v) FROM t JOIN c ON t.a = c.k1 WHERE t.id = $1", 1, "join"},
    {"SELECT * FROM t AS x JOIN c AS y ON x.a = y.v WHERE x.id = $1 ORDER BY y.k2, y.k1", 1, "join"},
    {"SELECT * FROM t JOIN t AS u ON t.id = u.a WHERE t.id = $1", 1, "join"},
    {"SELECT v, id FROM c JOIN t ON c.v = t.a WHERE k1 = $1 AND k2 = $2", 2, "join"},
    {"SELECT * FROM c FULL JOIN t ON c.v = t.a WHERE t.id > $1", 1, "join"},
    {"SELECT a FROM t WHERE a > $1 ORDER BY a DESC, id LIMIT 3", 1, "general"},
    {"SELECT count(*), sum(a) FROM t WHERE a < $1", 1, "general"},
    {"SELECT a FROM t", 0, "general"},
    {"SELECT a FROM t UNION SELECT v FROM c ORDER BY 1 LIMIT 4", 0, "general"},
};

TEST(CompiledSelect, AgreesWithTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("CompiledSelect");
  std::mt19937_64 rng(seed);
  for (int round = 0; round < roz::test::rounds(4); ++round) {
    PlanDb db;
    std::vector<Row> t_rows;
    for (int i = 0; i < 40 + static_cast<int>(rng() % 80); ++i) {
      static const char* kTexts[] = {"a", "b", "c", "d", "ab", ""};
      t_rows.push_back({Value::integer(i - 3), maybe_null(rng, Value::integer(static_cast<std::int64_t>(rng() % 12))),
                        maybe_null(rng, Value::text(kTexts[rng() % 6])), Value::real(i * 0.5)});
    }
    db.create(table_t(), t_rows);
    std::vector<Row> c_rows;
    for (int i = 0; i < 30; ++i) {
      c_rows.push_back({Value::integer(i / 3), Value::text(std::string(1, static_cast<char>('a' + i % 3))),
                        maybe_null(rng, Value::integer(static_cast<std::int64_t>(rng() % 12)))});
    }
    db.create(table_c(), c_rows);
    for (const Shape& shape : kShapes) {
      const Statement statement = parsed(shape.sql);
      const auto& query = *statement.get_if<SelectQuery>();
      auto plan = build_select_plan(db.schema(), query);
      ASSERT_NE(plan, nullptr) << shape.sql;
      const std::string body = plan->has_single_table() ? "single"
                               : plan->has_compound()   ? "compound"
                               : plan->has_join()       ? "join"
                                                        : "general";
      EXPECT_EQ(body, shape.body) << shape.sql;
      for (int run = 0; run < 6; ++run) {
        std::vector<Value> params;
        for (int p = 0; p < shape.parameters; ++p) params.push_back(parameter(rng));
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + shape.sql + " with (" + shown(params) + ")");
        const std::string want = db.general(query, params);
        EXPECT_EQ(db.cached(*plan, statement, params), want);
        EXPECT_EQ(db.cached(*plan, statement, params), want) << "from the result cache";
      }
    }
  }
}

TEST(CompiledSelect, ResultCacheKeysAndInvalidation) {
  PlanDb db;
  const TableSchema t = table_t();
  std::vector<Row> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({Value::integer(i), Value::integer(i % 5), Value::text("x"), Value::real(i)});
  db.create(t, rows);
  const Statement statement = parsed("SELECT id FROM t WHERE a + 0 = $1");
  auto plan = build_select_plan(db.schema(), *statement.get_if<SelectQuery>());
  ASSERT_TRUE(plan && plan->time_independent());
  auto visited = [&](const Value& param) {
    auto scope = txn::read_counters::register_scope(db.database().manager());
    const std::vector<Value> params{param};
    db.cached(*plan, statement, params);
    return scope.value();
  };
  EXPECT_GT(visited(Value::integer(1)), 0u);
  EXPECT_EQ(visited(Value::integer(1)), 0u) << "same parameters, no commit: served from the cache";
  EXPECT_GT(visited(Value::real(1.0)), 0u) << "1.0 is another key than 1";
  EXPECT_GT(visited(Value::integer(1)), 0u) << "the entry now holds 1.0";
  EXPECT_EQ(visited(Value::integer(1)), 0u);
  db.insert(t, {Value::integer(100), Value::integer(1), Value::text("y"), Value::real(100)});
  EXPECT_GT(visited(Value::integer(1)), 0u) << "a commit invalidates";
  const std::vector<Value> one{Value::integer(1)};
  EXPECT_NE(db.cached(*plan, statement, one).find("(100)"), std::string::npos);

  // A failed run leaves the stored result in place.
  txn::ReadTxn r = db.database().begin_read();
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  r.set_cancel_token(token);
  const std::vector<Value> two{Value::integer(2)};
  EXPECT_EQ(db.cached(*plan, statement, two, &r), "ERROR the operation was cancelled");
  EXPECT_EQ(visited(Value::integer(1)), 0u);

  // Inside the write transaction the plan reads the transaction's own rows
  // and stores nothing.
  {
    auto w = db.database().begin_write();
    ASSERT_TRUE(w.has_value());
    write_row(*w, t, {Value::integer(200), Value::integer(1), Value::text("w"), Value::real(200)});
    StatementCells cells;
    cells.set_parameters(one);
    ExecContext context{db.database(), db.schema(), &*w, nullptr, nullptr, one, 0};
    auto seen = plan->execute(context, statement);
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(shown_result(seen).find("(200)"), std::string::npos);
  }
  EXPECT_EQ(db.cached(*plan, statement, one).find("(200)"), std::string::npos);

  // NOW() is never cached.
  const Statement now = parsed("SELECT id, now() FROM t WHERE id = $1");
  auto timed = build_select_plan(db.schema(), *now.get_if<SelectQuery>());
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->time_independent());
  EXPECT_TRUE(timed->uses_transaction_timestamp());
}

// A joined table is kept for the later runs of a generation only when the
// join read it whole: one read by the keys of a few left rows is read so at
// every run, never copied whole; one read whole is copied once and then read
// from the copy.
TEST(CompiledSelect, AJoinKeepsOnlyTheTablesItReadsWhole) {
  PlanDb db;
  const TableSchema t = table_t();
  std::vector<Row> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({Value::integer(i), Value::integer(i % 5), Value::text("x"), Value::real(i)});
  db.create(t, rows);
  std::vector<Row> links;
  for (int i = 0; i < 8; ++i) {
    links.push_back({Value::integer(i % 4), Value::text(std::string(1, static_cast<char>('a' + i))), Value::integer(i * 37)});
  }
  db.create(table_c(), links);
  const auto visits = [&](const char* sql) {
    const Statement statement = parsed(sql);
    auto plan = build_select_plan(db.schema(), *statement.get_if<SelectQuery>());
    EXPECT_TRUE(plan && plan->has_join()) << sql;
    std::vector<std::uint64_t> seen;
    // Other parameters each run, so that no run is served a stored result.
    for (int k = 0; k < 4 && plan; ++k) {
      auto scope = txn::read_counters::register_scope(db.database().manager());
      const std::vector<Value> params{Value::integer(k)};
      EXPECT_EQ(db.cached(*plan, statement, params).rfind("ERROR", 0), std::string::npos);
      seen.push_back(scope.value());
    }
    return seen;
  };
  for (std::uint64_t n : visits("SELECT c.k2, t.a FROM c JOIN t ON t.id = c.v WHERE c.k1 = $1")) {
    EXPECT_LT(n, 40u) << "t is read by the keys c names, never copied whole";
  }
  const auto whole = visits("SELECT c.k2, t.id FROM c JOIN t ON t.b = c.k2 WHERE c.k1 = $1");
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_GE(whole[0], 400u);
  EXPECT_GE(whole[1], 400u) << "the second run of the generation copies t";
  EXPECT_LT(whole[2], 40u) << "later runs read the copy";
  EXPECT_LT(whole[3], 40u);
}

TEST(CompiledSelect, ResultCacheAdmissionBounds) {
  const auto result_of = [](std::size_t rows, std::size_t text_bytes) {
    QueryResult result{{"a"}, {}};
    for (std::size_t i = 0; i < rows; ++i) result.rows.push_back({Value::text(std::string(text_bytes, 'x'))});
    return result;
  };
  struct Case {
    std::size_t rows;
    std::size_t text_bytes;
    bool stored;
  };
  for (const Case& c : {Case{2340, 24, true}, Case{2341, 1, false}, Case{1, 131072 - 25 - 56, true},
                        Case{1, 131072 - 25 - 56 + 1, false}, Case{1, 200000, false}}) {
    ResultCacheSlot slot;
    slot.admit(7, {}, result_of(c.rows, c.text_bytes));
    EXPECT_EQ(slot.lookup(7, {}).has_value(), c.stored) << c.rows << " rows of " << c.text_bytes << " bytes";
  }
  // A refused generation is not tried again until the generation moves.
  ResultCacheSlot slot;
  slot.admit(3, {}, result_of(1, 200000));
  slot.admit(3, {}, result_of(1, 1));
  EXPECT_FALSE(slot.lookup(3, {}).has_value());
  slot.admit(4, {}, result_of(1, 1));
  EXPECT_TRUE(slot.lookup(4, {}).has_value());
  EXPECT_FALSE(slot.lookup(5, {}).has_value());

  struct Identity {
    Value a;
    Value b;
    bool same;
  };
  const float v1[] = {1.0f, -0.0f};
  const float v2[] = {1.0f, 0.0f};
  for (const Identity& c : {Identity{Value::integer(1), Value::real(1.0), false},
                            Identity{Value::real(0.0), Value::real(-0.0), false},
                            Identity{Value::real(std::nan("")), Value::real(std::nan("")), true},
                            Identity{Value::vector(v1), Value::vector(v2), false},
                            Identity{Value::array(std::vector<Value>{Value::integer(1)}),
                                     Value::array(std::vector<Value>{Value::real(1.0)}), false},
                            Identity{Value::text("a"), Value::text("a"), true}}) {
    EXPECT_EQ(parameters_identical(c.a, c.b), c.same) << shown(std::vector<Value>{c.a, c.b});
  }
}

TEST(CompiledSelect, WhichStatementsGetWhichPlan) {
  PlanDb db;
  TableSchema timed = table_of("d", {column("id", ValueKind::Integer),
                                     with_default(column("at", ValueKind::Timestamp), "now()")},
                               {0});
  db.create(table_t(), {});
  db.create(timed, {});
  struct Case {
    const char* sql;
    const char* plan;  // "none", "general", "single", "compound"
  };
  for (const Case& c : {
           Case{"SELECT * FROM t WHERE id = 1", "single"},
           Case{"SELECT a, row_number() OVER () FROM t", "general"},
           Case{"SELECT now(), row_number() OVER () FROM t", "none"},
           Case{"SELECT a FROM t WHERE a IN (SELECT id FROM t)", "general"},
           Case{"WITH q AS (SELECT * FROM t) SELECT * FROM q", "general"},
           Case{"WITH q AS (SELECT now()) SELECT * FROM q", "none"},
           Case{"SELECT id FROM d WHERE id = 1", "single"},
           Case{"SELECT id FROM d UNION SELECT id FROM t", "none"},
           Case{"SELECT a FROM t UNION SELECT id FROM t", "compound"},
           Case{"SELECT a FROM t UNION SELECT id, a FROM t", "general"},
           Case{"SELECT a FROM t WHERE a > 1 UNION SELECT id FROM t", "general"},
       }) {
    const Statement statement = parsed(c.sql);
    auto plan = build_select_plan(db.schema(), *statement.get_if<SelectQuery>());
    const std::string got = !plan                     ? "none"
                            : plan->has_single_table() ? "single"
                            : plan->has_compound()     ? "compound"
                                                       : "general";
    EXPECT_EQ(got, c.plan) << c.sql;
  }
  EXPECT_EQ(build_cached_plan(db.schema(), parsed("EXPLAIN SELECT 1")), nullptr);
  const Statement select = parsed("SELECT 1");
  auto plan = build_select_plan(db.schema(), *select.get_if<SelectQuery>());
  ASSERT_TRUE(plan);
  EXPECT_EQ(db.cached(*plan, parsed("DELETE FROM t"), {}), "ERROR unsupported: CompiledSelect received non-SELECT statement");
}

}  // namespace
}  // namespace roz::sql
