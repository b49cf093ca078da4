// The fused single-table paths (direct projection, DISTINCT scan, stream
// GROUP BY, stream aggregate) against the general path (the table scan and
// the pipeline) on the same random table, in a read snapshot and inside the
// write transaction; and their walks over a damaged tree.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "page/branch_node.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/scan/direct_projection.h"
#include "sql/executor/scan/distinct_scan.h"
#include "sql/executor/scan/entry_projection.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/stream_aggregate.h"
#include "sql/executor/scan/stream_group_by.h"
#include "sql/executor/scan_fixture.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;
using roz::test::begin_write;
using roz::test::commit;

// d and e were added after the older rows were written: those rows hold
// four slots, d reads its DEFAULT and e NULL.
const TableSchema& random_table() {
  static const TableSchema t = table_of(
      "t",
      {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("r", ValueKind::Real),
       collated(column("s", ValueKind::Text), Collation::NoCase), column("b", ValueKind::Boolean),
       with_default(column("d", ValueKind::Integer), "7"), column("e", ValueKind::Text)},
      {0});
  return t;
}
constexpr std::size_t kOldWidth = 4;

Row random_row(std::mt19937_64& random, std::int64_t id) {
  auto maybe = [&](Value v) { return random() % 5 == 0 ? Value() : std::move(v); };
  const char* words[] = {"x", "X", "y", "Yy", "z"};
  return {Value::integer(id),
          maybe(Value::integer(static_cast<std::int64_t>(random() % 6) - 2)),
          maybe(Value::real(static_cast<double>(random() % 40) / 4.0)),
          maybe(Value::text(words[random() % 5])),
          maybe(Value::boolean(random() % 2 == 0)),
          maybe(Value::integer(static_cast<std::int64_t>(random() % 3))),
          maybe(Value::text(words[random() % 5]))};
}

std::string text_of(const std::expected<QueryResult, SqlError>& r) {
  if (!r) return "ERROR " + r.error().message();
  std::string out;
  for (const std::string& c : r->columns) out += c + "|";
  for (const Row& row : r->rows) out += "\n" + shown(row);
  return out;
}

std::expected<QueryResult, SqlError> general(txn::ReadTxn& r, const TableSchema& t, const SelectStmt& s) {
  const Expr* where = s.where_clause ? &*s.where_clause : nullptr;
  auto scanned = scan_table(r, t, where, std::nullopt, plan_table_access(t, where, true));
  if (!scanned) return std::unexpected(scanned.error());
  const PipelineContext pipeline{t.columns(), s, t.columns().size(), nullptr, nullptr, nullptr, scanned->where_applied};
  return run_select_pipeline(std::move(scanned->rows), pipeline);
}

// The fused answer in either transaction; an error when no fused path
// takes the statement.
template <class Txn>
std::expected<QueryResult, SqlError> fused(Txn& txn, const TableSchema& t, const SelectStmt& s) {
  auto projected = execute_direct_projection(txn, s, t);
  if (!projected) return std::unexpected(projected.error());
  if (*projected) return std::move(**projected);
  if constexpr (std::is_same_v<Txn, txn::ReadTxn>) {
    auto distinct = execute_distinct_scan(txn, s, t);
    if (!distinct) return std::unexpected(distinct.error());
    if (*distinct) return std::move(**distinct);
  }
  auto group = plan_stream_group_by(s, t);
  if (!group) return std::unexpected(group.error());
  if (*group) return execute_stream_group_by(txn, t, **group);
  auto aggregate = plan_stream_aggregate(s, t, nullptr);
  if (!aggregate) return std::unexpected(aggregate.error());
  if (*aggregate) return execute_stream_aggregate(txn, s, t, **aggregate);
  return std::unexpected(SqlError::internal_fault("no fused path"));
}

TEST(FusedPaths, EqualTheGeneralPath) {
  const std::uint64_t seed = roz::test::storage_seed("FusedPaths.EqualTheGeneralPath");
  std::mt19937_64 random(seed);
  const TableSchema& t = random_table();
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  auto w = begin_write(*db.manager);
  create_table(w, t);
  std::set<std::int64_t> ids;
  const int n = roz::test::rounds(1200);
  while (ids.size() < static_cast<std::size_t>(n)) ids.insert(static_cast<std::int64_t>(random() % (4 * n)));
  for (std::int64_t id : ids) write_row(w, t, random_row(random, id), random() % 3 == 0 ? kOldWidth : SIZE_MAX);
  commit(std::move(w));

  const char* queries[] = {
      "SELECT * FROM t",
      "SELECT id, a, r FROM t",
      "SELECT s, id, e FROM t",
      "SELECT b, d, d, a FROM t",
      "SELECT e FROM t",
      "SELECT a + d, upper(s), id FROM t",
      "SELECT DISTINCT a FROM t",
      "SELECT DISTINCT s, d FROM t",
      "SELECT DISTINCT b, e FROM t LIMIT 4 OFFSET 1",
      "SELECT a, count(*), sum(r), min(s), max(s), avg(a), count(e) FROM t GROUP BY a",
      "SELECT d, sum(a), max(r) FROM t WHERE a > 0 GROUP BY d ORDER BY d DESC",
      "SELECT id, count(*) FROM t GROUP BY id",
      "SELECT count(*), sum(a), min(s), max(r), avg(d), count(e) FROM t",
      "SELECT sum(d), min(e) FROM t WHERE r < 4",
  };
  txn::ReadTxn r = db.manager->begin_read();
  for (const char* sql : queries) {
    SCOPED_TRACE(sql);
    const SelectStmt s = select_of(sql);
    const std::string expected = text_of(general(r, t, s));
    ASSERT_EQ(expected.find("ERROR"), std::string::npos) << expected;
    EXPECT_EQ(text_of(fused(r, t, s)), expected) << "seed " << seed;
    if (s.distinct) continue;  // the DISTINCT scan has no write form
    auto write = begin_write(*db.manager);
    EXPECT_EQ(text_of(fused(write, t, s)), expected) << "seed " << seed;
  }
  auto token = std::make_shared<buffer::CancelToken>();
  r.set_cancel_token(token);
  token->cancel();
  for (const char* sql : {"SELECT a FROM t", "SELECT DISTINCT a FROM t", "SELECT a, count(*) FROM t GROUP BY a"}) {
    EXPECT_EQ(text_of(fused(r, t, select_of(sql))), "ERROR the operation was cancelled") << sql;
  }
}

// A row in the current layout is read at fixed offsets; one whose masked
// column is NULL, or that is older than the layout, is read slot by slot,
// with the same result.
TEST(FusedPaths, EntryProjectionFallsBackForRowsOffTheLayout) {
  // d and s were added later; rows of two slots predate them.
  const TableSchema t = table_of("t",
                                 {column("id", ValueKind::Integer), column("a", ValueKind::Integer),
                                  column("r", ValueKind::Real), with_default(column("d", ValueKind::Integer), "7"),
                                  column("s", ValueKind::Text)},
                                 {0});
  const SelectStmt s = select_of("SELECT r, id, s, d FROM t");
  const std::optional<EntryProjectionPlan> plan = plan_entry_projection(s.columns, t);
  ASSERT_TRUE(plan.has_value());
  const auto* list = std::get_if<EntryProjectionPlan::ColumnList>(&plan->node);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->fixed.has_value());
  EXPECT_EQ(list->fixed->slots.size(), 3u);
  struct Case {
    const char* name;
    Row row;
    std::size_t width;
    const char* expected;
  };
  const Case cases[] = {
      {"current layout", {Value::integer(5), Value::integer(1), Value::real(2.5), Value::integer(3), Value::text("q")},
       SIZE_MAX, "2.5, 5, 'q', 3"},
      {"masked column NULL", {Value::integer(5), Value(), Value::real(2.5), Value::integer(3), Value::text("q")},
       SIZE_MAX, "2.5, 5, 'q', 3"},
      {"selected column NULL", {Value::integer(5), Value::integer(1), Value::real(2.5), Value::integer(3), Value()},
       SIZE_MAX, "2.5, 5, NULL, 3"},
      {"older row", {Value::integer(5), Value::integer(1), Value::real(2.5), Value(), Value()}, 2,
       "2.5, 5, NULL, 7"},
      {"all NULL", {Value::integer(-5), Value(), Value(), Value(), Value()}, SIZE_MAX, "NULL, -5, NULL, NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row buffer;
    auto row = decode_projected_entry(*plan, t, stored_key(t, c.row), stored_value(t, c.row, c.width), buffer, nullptr);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(shown(*row), c.expected);
  }
  const std::uint8_t text_key[] = {0x02, 'k', 0x00};
  const std::uint8_t short_row[] = {0x01};
  const std::uint8_t cut_bitmap[] = {0x10, 0x80};
  const Row row{Value::integer(1), Value(), Value(), Value(), Value(), Value(), Value()};
  const std::vector<std::uint8_t> key = stored_key(t, row);
  struct Bad {
    Bytes key;
    Bytes value;
    const char* message;
  };
  const Bad refused[] = {
      {Bytes(text_key), Bytes(short_row), "invalid value: not an integer key"},
      {Bytes(key), Bytes(short_row), "invalid value: row data too short"},
      {Bytes(key), Bytes(cut_bitmap), "invalid value: truncated null bitmap"},
  };
  for (const Bad& b : refused) {
    Row buffer;
    auto got = decode_projected_entry(*plan, t, b.key, b.value, buffer, nullptr);
    ASSERT_FALSE(got.has_value()) << b.message;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

// A tree whose root names one child twice is a corrupt database to every
// walk of the whole table.
TEST(FusedPaths, PageReachedTwiceIsCorrupt) {
  const TableSchema& t = random_table();
  auto db = roz::test::create_db(txn::SyncMode::Normal, 4096);
  auto w = begin_write(*db.manager);
  create_table(w, t);
  std::mt19937_64 random(1);
  for (std::int64_t id = 0; id < 2000; ++id) write_row(w, t, random_row(random, id));
  commit(std::move(w));
  io::PageId root = 0;
  {
    txn::ReadTxn probe = db.manager->begin_read();
    root = probe.table(txn::name_bytes("t"))->root;
    const page::Page* p = *probe.fetch_page(root);
    ASSERT_EQ(p->page_type_raw(), static_cast<std::uint16_t>(page::PageType::Branch));
    ASSERT_GE(p->cell_count(), 1u);
    const io::PageId first = page::branch_node::child_at(*p, 0);
    roz::test::rewrite_page(*db.io, root, [&](page::Page& page) { page.set_right_child(first); });
  }
  auto damaged = roz::test::reopen_db(db.io->current_image());
  txn::ReadTxn r = damaged.manager->begin_read();
  for (const char* sql : {"SELECT a, s FROM t", "SELECT DISTINCT a FROM t", "SELECT a, count(*) FROM t GROUP BY a"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(text_of(fused(r, t, select_of(sql))), "ERROR storage error: database file is corrupted");
  }
}

}  // namespace
}  // namespace roz::sql
