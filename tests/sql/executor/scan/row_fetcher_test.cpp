#include "sql/executor/scan/row_fetcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "page/branch_node.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/scan_fixture.h"
#include "sql/planner/access_path.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using namespace testing;

const TableSchema kTable = table_of("t", {column("id", ValueKind::Integer), column("s", ValueKind::Text)}, {0});

// Rows 0, 3, 6, ... with every 40th value long enough for an overflow
// chain, and every 7th row deleted again: a tree of three levels.
roz::test::OpenDb stored(int rows) {
  auto db = roz::test::create_db();
  auto w = roz::test::begin_write(*db.manager);
  create_table(w, kTable);
  for (int i = 0; i < rows; ++i) {
    const std::string text =
        i % 40 == 0 ? std::string(20000, static_cast<char>('a' + i % 26)) : "v" + std::to_string(i);
    write_row(w, kTable, {Value::integer(3 * i), Value::text(text)});
  }
  for (int i = 0; i < rows; i += 7) {
    EXPECT_TRUE(w.erase(txn::name_bytes("t"), stored_key(kTable, {Value::integer(3 * i), Value::null()})));
  }
  roz::test::commit(std::move(w));
  return db;
}

std::string outcome(const std::expected<std::optional<Bytes>, SqlError>& got) {
  if (!got) return "error: " + got.error().message();
  if (!*got) return "none";
  return std::string((*got)->begin(), (*got)->end());
}

// What one fetch per key gives, to the first error.
std::vector<std::string> one_at_a_time(txn::ReadTxn& r, const std::vector<std::vector<std::uint8_t>>& keys) {
  std::vector<std::string> out;
  auto rows = RowFetcher::open(r, "t");
  EXPECT_TRUE(rows.has_value());
  for (const auto& key : keys) {
    const auto got = rows->fetch(key);
    out.push_back(outcome(got));
    if (!got) break;
  }
  return out;
}

// The same keys in batches of random sizes.
std::vector<std::string> batched(txn::ReadTxn& r, const std::vector<std::vector<std::uint8_t>>& keys,
                                 std::mt19937_64& rng) {
  std::vector<std::string> out;
  auto rows = RowFetcher::open(r, "t");
  EXPECT_TRUE(rows.has_value());
  for (std::size_t start = 0; start < keys.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % RowFetcher::kBatch, keys.size() - start);
    std::vector<Bytes> batch;
    for (std::size_t i = 0; i < n; ++i) batch.emplace_back(keys[start + i]);
    rows->find_batch(batch);
    for (std::size_t i = 0; i < n; ++i) {
      const auto got = rows->batch_value(i);
      out.push_back(outcome(got));
      if (!got) return out;
    }
    start += n;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> random_keys(std::mt19937_64& rng, int rows) {
  std::vector<std::vector<std::uint8_t>> keys;
  const std::size_t n = rng() % 80;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t id = static_cast<std::int64_t>(rng() % (3 * rows + 10)) - 5;
    keys.push_back(stored_key(kTable, {Value::integer(id), Value::null()}));
  }
  if (rng() % 2 == 0) std::sort(keys.begin(), keys.end());
  return keys;
}

// Batches of keys present, deleted, absent, beyond either end, repeated,
// sorted or not, with overflow values among them, under a read budget that
// runs out part way or none, and over trees with one damaged page (a leaf,
// or a branch that many keys of a batch descend through: its type, or a
// child past the file's end): the values, charges and the first error are
// those of one fetch per key.
TEST(RowFetcher, BatchesAnswerAsOneFetchPerKey) {
  const std::uint64_t seed = roz::test::storage_seed("RowFetcher.BatchesAnswerAsOneFetchPerKey");
  std::mt19937_64 rng(seed);
  const int rows = roz::test::kSanitizedBuild ? 3000 : 12000;
  auto db = stored(rows);
  // The middle path from the root: its pages, the leaf last.
  std::vector<io::PageId> middle;
  {
    txn::ReadTxn r = db.manager->begin_read();
    io::PageId id = r.table(txn::name_bytes("t"))->root;
    const auto branch = static_cast<std::uint16_t>(page::PageType::Branch);
    middle.push_back(id);
    for (const page::Page* pg = *r.fetch_page(id); pg->page_type_raw() == branch; pg = *r.fetch_page(id)) {
      id = page::branch_node::child_at(*pg, pg->cell_count() / 2);
      middle.push_back(id);
    }
  }
  ASSERT_GE(middle.size(), 2u);
  const io::PageId low_branch = middle[middle.size() - 2];
  const auto unknown_type = [](page::Page& p) { p.set_page_type(static_cast<page::PageType>(77)); };
  const auto child_past_the_end = [](page::Page& p) { page::branch_node::set_child(p, p.cell_count() / 3, 0x7FFFFFF0); };
  const struct {
    io::PageId page;
    std::function<void(page::Page&)> edit;
  } damages[] = {
      {middle.back(), unknown_type},
      {low_branch, unknown_type},
      {low_branch, child_past_the_end},
  };
  std::vector<roz::test::OpenDb> damaged;
  for (const auto& damage : damages) {
    damaged.push_back(roz::test::reopen_db(db.io->current_image()));
    roz::test::rewrite_page(*damaged.back().io, damage.page, damage.edit);
  }
  int errors = 0;
  for (int round = 0; round < roz::test::rounds(300); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    auto& manager = round % 2 == 1 ? *damaged[(round / 2) % damaged.size()].manager : *db.manager;
    const auto keys = random_keys(rng, rows);
    txn::ReadTxn single = manager.begin_read();
    txn::ReadTxn grouped = manager.begin_read();
    if (rng() % 3 == 0) {
      const std::uint64_t total = rng() % 300, per_value = rng() % 2 == 0 ? 30000 : 8;
      single.set_read_budget(std::make_shared<txn::ReadBudget>(total, per_value));
      grouped.set_read_budget(std::make_shared<txn::ReadBudget>(total, per_value));
    }
    const auto want = one_at_a_time(single, keys);
    EXPECT_EQ(batched(grouped, keys, rng), want);
    if (single.read_budget()) {
      EXPECT_EQ(grouped.read_budget()->remaining(), single.read_budget()->remaining());
    }
    errors += !want.empty() && want.back().starts_with("error");
  }
  EXPECT_GT(errors, roz::test::rounds(300) / 20);
}

// A snapshot's walks over a key range, over an index range with its rows
// fetched by key, over the whole table and backwards, after a writer has
// rewritten every row, added more and committed: each reads the rows as of
// the snapshot, and none leaves a page it passed in the snapshot's page map.
TEST(SnapshotWalks, ReadTheSnapshotAndKeepNoPages) {
  const TableSchema t =
      table_of("w", {column("id", ValueKind::Integer), column("a", ValueKind::Integer), column("s", ValueKind::Text)},
               {0}, {index_on("ix_a", {"1"})});
  const int n = 1500;
  const auto row_of = [](int i, const std::string& tag) {
    return Row{Value::integer(i), Value::integer(i % 13), Value::text(tag + std::to_string(i) + std::string(200, 'x'))};
  };
  auto db = roz::test::create_db();
  {
    auto w = roz::test::begin_write(*db.manager);
    create_table(w, t);
    for (int i = 0; i < n; ++i) write_row(w, t, row_of(i, "old"));
    fill_indexes(w, t);
    roz::test::commit(std::move(w));
  }
  txn::ReadTxn r = db.manager->begin_read();
  auto want = rows_where(r, t, nullptr);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(want->size(), static_cast<std::size_t>(n));
  {
    auto w = roz::test::begin_write(*db.manager);
    for (int i = 0; i < n + 300; ++i) write_row(w, t, row_of(i, "new"));
    roz::test::commit(std::move(w));
  }
  const std::size_t kept = r.kept_pages();
  for (const char* text : {"id >= 0", "a >= 0", "s >= ''"}) {
    SCOPED_TRACE(text);
    const Expr where = where_of(text);
    AccessPath path = plan_table_access(t, &where, false);
    const std::string path_text = shown(path);
    EXPECT_FALSE(path_text.starts_with("FullScan") && text[0] != 's') << path_text;
    auto got = scan_table(r, t, &where, std::nullopt, std::move(path));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(row_texts(got->rows), row_texts(*want)) << path_text;
    EXPECT_EQ(r.kept_pages(), kept) << path_text;
  }
  std::vector<std::string> backward;
  auto walked = leaf_walk_backward(r, "w", std::nullopt, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    auto row = decode_table_row(t, key, value, nullptr);
    if (!row) return std::unexpected(row.error());
    backward.push_back(shown(*row));
    return true;
  });
  ASSERT_TRUE(walked.has_value());
  std::sort(backward.begin(), backward.end());
  EXPECT_EQ(backward, row_texts(*want));
  EXPECT_EQ(r.kept_pages(), kept);
}

}  // namespace
}  // namespace roz::sql
