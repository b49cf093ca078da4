#include "sql/schema/catalog_entries.h"

#include <gtest/gtest.h>

#include "schema_builders.h"
#include "sql/stmt/render.h"
#include "support/txn_fixture.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

using namespace testing;

TriggerDef sample_trigger() {
  TriggerDef t;
  t.name = "Audit_Trg";
  t.timing = TriggerTiming::InsteadOf;
  t.events = {TriggerEvent::Insert{}, TriggerEvent::Update{{"a", "b"}}, TriggerEvent::Update{}, TriggerEvent::Delete{}};
  t.target = "orders";
  t.granularity = TriggerGranularity::ForEachStatement;
  t.referencing = TransitionTables{std::string("new_rows"), std::nullopt};
  t.when_sql = "NEW.a > 0";
  t.body_sql = "INSERT INTO log VALUES (1)";
  t.enabled = false;
  t.created_at = -1234567;
  return t;
}

TEST(CatalogEntries, RoundTrips) {
  const TriggerDef trigger = sample_trigger();
  auto bytes = encode_trigger(trigger);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_trigger(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->name, trigger.name);
  EXPECT_EQ(back->timing, TriggerTiming::InsteadOf);
  ASSERT_EQ(back->events.size(), 4u);
  EXPECT_EQ(render(back->events[1]), render(trigger.events[1]));
  EXPECT_TRUE(back->events[2].get_if<TriggerEvent::Update>()->columns.empty());
  EXPECT_TRUE(back->events[3].is<TriggerEvent::Delete>());
  EXPECT_EQ(back->target, "orders");
  EXPECT_EQ(back->granularity, TriggerGranularity::ForEachStatement);
  EXPECT_EQ(back->referencing->new_table_alias, "new_rows");
  EXPECT_FALSE(back->referencing->old_table_alias.has_value());
  EXPECT_EQ(back->when_sql, "NEW.a > 0");
  EXPECT_EQ(back->body_sql, trigger.body_sql);
  EXPECT_FALSE(back->enabled);
  EXPECT_EQ(back->created_at, -1234567);

  const ViewDef view{"v", "SELECT a, b FROM t", {"x", "y"}};
  auto v = decode_view_entry(*encode_view_entry(view));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->name, "v");
  EXPECT_EQ(v->sql, view.sql);
  EXPECT_EQ(v->column_aliases, view.column_aliases);

  const MatviewDef matview{"mv", "SELECT 1", "__mv_backing", 99, true};
  auto m = decode_matview_entry(*encode_matview_entry(matview));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->select_sql, "SELECT 1");
  EXPECT_EQ(m->backing_table, "__mv_backing");
  EXPECT_EQ(m->created_at, 99);
  EXPECT_TRUE(m->populated);
}

TEST(CatalogEntries, StoredBytes) {
  TriggerDef t;
  t.name = "g";
  t.events = {TriggerEvent::Update{}};
  t.target = "t";
  t.referencing = TransitionTables{std::string("n"), std::nullopt};
  t.body_sql = "b";
  ByteBuilder expected;
  expected.u8(1).s16("g").u8(0).u16(1).u8(2).u16(0).s16("t").u8(0);
  expected.u8(1).s16("n").u16(0);  // REFERENCING with only NEW TABLE
  expected.u8(0).s32("b").u8(1).u64(0);
  EXPECT_EQ(*encode_trigger(t), expected.get());

  // An enabled byte of 7 reads as enabled; bytes after the last field are ignored.
  ByteBuilder seven;
  seven.u8(1).s16("g").u8(0).u16(1).u8(0).s16("t").u8(0).u8(0).u8(0).s32("b").u8(7).u64(5).u8(0xEE);
  auto enabled = decode_trigger(seven.get());
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->enabled);
  EXPECT_EQ(enabled->created_at, 5);
}

template <auto Decode>
std::expected<void, SqlError> outcome(std::span<const std::uint8_t> bytes) {
  auto decoded = Decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

TEST(CatalogEntries, RefusedValues) {
  const std::vector<std::uint8_t> body = *encode_trigger(sample_trigger());
  auto tag_at = [&body](std::size_t offset, std::uint8_t tag) {
    std::vector<std::uint8_t> b = body;
    b[offset] = tag;
    return b;
  };
  const std::size_t timing = 1 + 2 + 9;  // after the version and the name
  const std::size_t first_event = timing + 1 + 2;
  ByteBuilder after_body;
  after_body.u8(1).s16("g").u8(0).u16(1).u8(0).s16("t").u8(0).u8(0).u8(0).s32("b");
  ByteBuilder bad_granularity;
  bad_granularity.u8(1).s16("g").u8(0).u16(1).u8(0).s16("t").u8(2);
  struct Case {
    const char* what;
    std::expected<void, SqlError> (*decode)(std::span<const std::uint8_t>);
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  constexpr auto trigger = &outcome<decode_trigger>;
  constexpr auto view = &outcome<decode_view_entry>;
  constexpr auto matview = &outcome<decode_matview_entry>;
  const Case cases[] = {
      {"empty trigger", trigger, {}, "invalid trigger definition version"},
      {"trigger version 2", trigger, {2, 0, 0}, "invalid trigger definition version"},
      {"view version 2", view, {2, 0, 0, 0}, "invalid view definition version"},
      {"matview version 0", matview, {0, 0, 0}, "invalid matview definition version"},
      {"two bytes", view, {1, 0}, "truncated schema metadata"},
      {"timing 3", trigger, tag_at(timing, 3), "invalid trigger timing tag"},
      {"event tag 3", trigger, tag_at(first_event, 3), "invalid trigger event tag"},
      {"granularity 2", trigger, bad_granularity.get(), "invalid trigger granularity tag"},
      {"trigger ending after its body", trigger, after_body.get(), "truncated schema metadata"},
      {"view without aliases count", view, ByteBuilder().u8(1).s16("v").s32("q").get(), "truncated schema metadata"},
  };
  for (const Case& c : cases) {
    auto r = c.decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.message) << c.what;
  }
}

TEST(CatalogEntries, StoreCreatesTheTableAndReplaces) {
  auto db = roz::test::create_db();
  txn::WriteTxn w = roz::test::begin_write(*db.manager);
  TriggerDef t = sample_trigger();
  ASSERT_TRUE(store_trigger(w, t).has_value());
  t.enabled = true;
  ASSERT_TRUE(store_trigger(w, t).has_value());
  const MatviewDef mv{"MV", "SELECT 1", "mv_rows", 1, false};
  ASSERT_TRUE(store_matview(w, mv).has_value());
  roz::test::commit(std::move(w));

  auto triggers = roz::test::dump_table(*db.manager, kTriggersCatalogTable);
  ASSERT_EQ(triggers.size(), 1u);
  ASSERT_EQ(triggers.begin()->first, "audit_trg");
  const std::string& stored = triggers.begin()->second;
  auto back = decode_trigger(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->enabled);
  EXPECT_EQ(roz::test::dump_table(*db.manager, kMatviewsCatalogTable).begin()->first, "mv");
}

}  // namespace
}  // namespace roz::sql
