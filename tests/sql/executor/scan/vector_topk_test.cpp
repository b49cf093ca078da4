#include "sql/executor/scan/vector_topk.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "sql/eval/binary_ops.h"
#include "sql/executor/scan_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

TableSchema embeddings() {
  return table_of("e", {column("id", ValueKind::Integer), column("emb", DataType::vector(4)),
                        column("tag", ValueKind::Integer)},
                  {0});
}

struct Db {
  roz::test::OpenDb db;
  std::vector<Row> rows;
};

Db embeddings_db(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Db out{roz::test::create_db(), {}};
  const TableSchema t = embeddings();
  auto w = begin_write(*out.db.manager);
  create_table(w, t);
  for (int i = 0; i < 300; ++i) {
    float v[4];
    // Few distinct components, so that equal distances occur.
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
    Row row{Value::integer(i), rng() % 11 == 0 ? Value::null() : Value::vector(v),
            Value::integer(static_cast<std::int64_t>(rng() % 3))};
    write_row(w, t, row);
    out.rows.push_back(std::move(row));
  }
  commit(std::move(w));
  return out;
}

std::int64_t order_bits(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

TEST(VectorTopk, EqualsBruteForceForEveryMetric) {
  const std::uint64_t seed = roz::test::storage_seed("VectorTopk");
  Db db = embeddings_db(seed);
  const TableSchema t = embeddings();
  const float query_components[] = {1, 0, -1, 2};
  const Value query = Value::vector(query_components);
  struct Metric {
    const char* op;
    VectorMetric metric;
  };
  for (const Metric& m : {Metric{"<->", VectorMetric::L2}, Metric{"<#>", VectorMetric::NegativeInner},
                          Metric{"<=>", VectorMetric::Cosine}}) {
    for (const char* where : {"", " WHERE tag = 1"}) {
      for (const char* nulls : {"", " NULLS FIRST"}) {
        const std::string sql = std::string("SELECT id FROM e") + where + " ORDER BY emb " + m.op +
                                " CAST('[1, 0, -1, 2]' AS VECTOR(4))" + nulls + " LIMIT 10 OFFSET 5";
        SCOPED_TRACE(sql);
        // Brute force: (distance in total order, walk order), NULL last
        // unless NULLS FIRST.
        std::vector<std::pair<std::int64_t, std::int64_t>> ranked;
        for (const Row& row : db.rows) {
          if (*where && row[2].as_integer() != 1) continue;
          auto d = vector_distance(row[1], query, m.metric);
          ASSERT_TRUE(d.has_value());
          const double inf = std::numeric_limits<double>::infinity();
          const std::int64_t key = d->is_null() ? order_bits(*nulls ? -inf : inf) : order_bits(d->as_real());
          ranked.emplace_back(key, row[0].as_integer());
        }
        std::sort(ranked.begin(), ranked.end());
        std::vector<std::string> want;
        for (std::size_t i = 5; i < 15 && i < ranked.size(); ++i) want.push_back(std::to_string(ranked[i].second));

        const SelectStmt select = select_of(sql);
        auto plan = plan_vector_topk(select, t);
        ASSERT_TRUE(plan.has_value() && plan->has_value());
        txn::ReadTxn r = db.db.manager->begin_read();
        auto token = std::make_shared<buffer::CancelToken>();
        r.set_cancel_token(token);
        auto got = execute_vector_topk(**plan, r, t, select);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->columns, (std::vector<std::string>{"id"}));
        std::vector<std::string> ids;
        for (const Row& row : got->rows) ids.push_back(shown(row));
        EXPECT_EQ(ids, want);
        auto w = begin_write(*db.db.manager);
        auto written = execute_vector_topk(**plan, w, t, select);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->rows.size(), got->rows.size());
      }
    }
  }
}

TEST(VectorTopk, ShapesErrorsAndCuts) {
  const TableSchema t = table_of("e", {column("id", ValueKind::Integer), column("Emb", DataType::vector(2)),
                                       column("text_emb", ValueKind::Text)},
                                 {0});
  struct Case {
    const char* sql;
    bool recognised;
  };
  const Case cases[] = {
      {"SELECT id FROM e ORDER BY EMB <-> $1 LIMIT 3", true},
      {"SELECT id FROM e ORDER BY emb <=> $1 NULLS FIRST LIMIT 3 OFFSET -2", true},
      {"SELECT id FROM e ORDER BY emb <-> $1 DESC LIMIT 3", false},
      {"SELECT id FROM e ORDER BY emb <-> $1, id LIMIT 3", false},
      {"SELECT id FROM e ORDER BY emb <-> $1", false},
      {"SELECT id FROM e ORDER BY emb <-> $1 LIMIT 0", false},
      {"SELECT DISTINCT id FROM e ORDER BY emb <-> $1 LIMIT 3", false},
      {"SELECT id FROM e GROUP BY id ORDER BY emb <-> $1 LIMIT 3", false},
      {"SELECT id FROM e ORDER BY $1 <-> emb LIMIT 3", false},
      {"SELECT id FROM e ORDER BY e.emb <-> $1 LIMIT 3", false},
      {"SELECT id FROM e ORDER BY text_emb <-> $1 LIMIT 3", false},
  };
  for (const Case& c : cases) {
    auto plan = plan_vector_topk(select_of(c.sql), t);
    ASSERT_TRUE(plan.has_value()) << c.sql;
    EXPECT_EQ(plan->has_value(), c.recognised) << c.sql;
  }
  EXPECT_EQ(plan_vector_topk(select_of("SELECT id FROM e ORDER BY emb <-> $1 LIMIT NULL"), t).error().message(),
            "type mismatch: expected INTEGER, got NULL");

  auto db = roz::test::create_db();
  auto w = begin_write(*db.manager);
  create_table(w, t);
  const float one[] = {1, 0};
  const float three[] = {3, 0};
  write_row(w, t, {Value::integer(1), Value::vector(one), Value::null()});
  write_row(w, t, {Value::integer(2), Value::null(), Value::null()});
  write_row(w, t, {Value::integer(3), Value::vector(three), Value::null()});
  auto run = [&](const char* sql) {
    const SelectStmt select = select_of(sql);
    return execute_vector_topk(**plan_vector_topk(select, t), w, t, select);
  };
  auto ids = [](const std::expected<QueryResult, SqlError>& r) {
    std::string out;
    for (const Row& row : r->rows) out += shown(row) + " ";
    return out;
  };
  EXPECT_EQ(ids(run("SELECT id FROM e ORDER BY emb <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 3")), "1 3 2 ");
  EXPECT_EQ(ids(run("SELECT id FROM e ORDER BY emb <-> CAST('[0, 0]' AS VECTOR(2)) NULLS FIRST LIMIT 2 OFFSET 1")),
            "1 3 ");
  EXPECT_EQ(ids(run("SELECT id FROM e ORDER BY emb <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 2 OFFSET 5")), "");
  EXPECT_EQ(ids(run("SELECT id FROM e WHERE id > 5 ORDER BY emb <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 2")), "");
  EXPECT_EQ(run("SELECT id FROM e ORDER BY emb <-> CAST('[0, 0, 0]' AS VECTOR(3)) LIMIT 2").error().message(),
            "invalid value: vector dimension mismatch: 2 vs 3");
}

}  // namespace
}  // namespace roz::sql
