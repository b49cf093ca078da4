#include "sql/executor/dml/copy_step.h"

#include <gtest/gtest.h>

#include "sql/schema/schema_builders.h"
#include "sql/schema/stored_row.h"

namespace roz::sql::testing {
namespace {

const DataType kInt = ValueKind::Integer;
const DataType kText = ValueKind::Text;

// The batch's entries decoded with the target's schema, or the step's error.
struct Copied {
  std::vector<std::string> rows;
  std::vector<bool> kept;  // the entry's bytes are the source's own
  std::string error;
};

Copied copy(const TableSchema& source, const TableSchema& target,
            const std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& entries) {
  const CopyColumnPlan plan = copy_column_plan(target.value_columns(), target);
  CopyBatch batch;
  CopyContext context(plan, source, target, batch, nullptr);
  Copied out;
  for (const auto& [key, value] : entries) {
    if (!copy_source_row(context, key, value)) break;
  }
  if (context.error) out.error = context.error->message();
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    auto row = decode_table_row(target, batch.key(i), batch.value(i), nullptr);
    out.rows.push_back(row ? shown(*row) : row.error().message());
    const auto& original = entries[i];
    out.kept.push_back(std::equal(batch.key(i).begin(), batch.key(i).end(), original.first.begin(), original.first.end()) &&
                       std::equal(batch.value(i).begin(), batch.value(i).end(), original.second.begin(),
                                  original.second.end()));
  }
  return out;
}

TEST(CopyStep, KeepsValidBytesAndReencodesTheRest) {
  const TableSchema s = table_of("s", {column("id", kInt, false), column("a", kText), column("n", kInt)}, {0});
  const TableSchema t = table_of("t", {column("id", kInt, false), column("a", kText), column("n", kInt)}, {0});
  const TableSchema strict_not_null =
      table_of("u", {column("id", kInt, false), column("a", kText), column("n", kInt, false)}, {0});
  const TableSchema wider = table_of("w", {column("id", kInt, false), column("a", kText), column("n", ValueKind::Real)}, {0});
  const TableSchema defaulted =
      table_of("s", {column("id", kInt, false), column("a", kText), with_default(column("n", kInt), "7")}, {0});
  const auto entry = [](std::int64_t id, std::vector<Value> slots) {
    return std::pair{key_of({Value::integer(id)}), row_of(std::move(slots))};
  };
  const auto full = entry(1, {Value::text("x"), Value::integer(2)});
  const auto with_null = entry(2, {Value::text("y"), Value::null()});
  const auto older = entry(3, {Value::text("z")});  // written before n was added

  Copied same = copy(s, t, {full, with_null});
  EXPECT_EQ(same.rows, (std::vector<std::string>{"1, 'x', 2", "2, 'y', NULL"}));
  EXPECT_EQ(same.kept, (std::vector<bool>{true, true}));

  Copied old = copy(defaulted, t, {older, full});
  EXPECT_EQ(old.rows, (std::vector<std::string>{"3, 'z', 7", "1, 'x', 2"}));
  EXPECT_EQ(old.kept, (std::vector<bool>{false, true}));

  Copied converted = copy(s, wider, {full});
  EXPECT_EQ(converted.rows, (std::vector<std::string>{"1, 'x', 2.0"}));
  EXPECT_EQ(converted.kept, (std::vector<bool>{false}));

  Copied refused = copy(s, strict_not_null, {full, with_null});
  EXPECT_EQ(refused.error, "NOT NULL constraint failed: n");
  EXPECT_EQ(refused.rows.size(), 1u);

  Copied damaged = copy(s, t, {{key_of({Value::integer(4)}), {0x01}}});
  EXPECT_EQ(damaged.error, "invalid value: row data too short");
}

TEST(CopyStep, BatchFillsAtItsEntryLimit) {
  const TableSchema s = table_of("s", {column("id", kInt, false), column("a", kText)}, {0});
  const CopyColumnPlan plan = copy_column_plan(s.value_columns(), s);
  CopyBatch batch;
  CopyContext context(plan, s, s, batch, nullptr);
  const std::vector<std::uint8_t> value = row_of({Value::text("v")});
  std::size_t i = 0;
  for (; i < 10000; ++i) {
    if (!copy_source_row(context, key_of({Value::integer(static_cast<std::int64_t>(i))}), value)) break;
  }
  EXPECT_FALSE(context.error.has_value());
  EXPECT_EQ(i + 1, kCopyBatchEntries);
  EXPECT_EQ(batch.entries.size(), kCopyBatchEntries);
  EXPECT_EQ(batch.resume_key, key_of({Value::integer(static_cast<std::int64_t>(i))}));
}

}  // namespace
}  // namespace roz::sql::testing
