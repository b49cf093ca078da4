#include "sql/schema/schema_format.h"

#include <gtest/gtest.h>

#include <string>

#include "schema_builders.h"
#include "sql/stmt/render.h"

namespace roz::sql {
namespace {

using namespace testing;

// version, table "t", columns id INTEGER NOT NULL and doc (type tag), key (id).
ByteBuilder prefix(std::uint8_t version, std::uint8_t doc_tag = 2, std::string_view doc_name = "doc") {
  ByteBuilder b;
  b.u8(version).s16("t").u16(2);
  b.s16("id").u8(4).u8(0).u16(0);
  b.s16(doc_name).u8(doc_tag).u8(1).u16(1);
  b.u16(1).u16(0);
  return b;
}

// Sections 5 to 15 of a table with one index "i" on doc and nothing else.
ByteBuilder one_index_through_collations(std::uint8_t version, std::uint8_t doc_tag = 2) {
  ByteBuilder b = prefix(version, doc_tag);
  b.u16(1).s16("i").u16(1).u16(1).u8(0);  // the index
  b.u8(0).u8(0);                          // no DEFAULT or CHECK
  b.u16(0).u16(0).u16(0);                 // no table checks, foreign keys, dropped slots
  b.u8(0).u8(0);                          // not generated
  b.u8(0);                                // no predicate
  b.u8(0).u8(0);                          // column collations
  b.u16(1).u8(0);                         // key collations
  return b;
}

std::vector<std::uint8_t> with_tail(ByteBuilder b, std::initializer_list<std::uint8_t> tail) {
  for (std::uint8_t x : tail) b.u8(x);
  return b.get();
}

// Whether the parsed tree is the parse of `sql`.
bool parses_as(const ExprPtr& e, std::string_view sql) { return e && render(*e) == render(*expr_of(sql)); }

TEST(SchemaFormat, OldVersionsLoadWithDefaults) {
  // Version 1: name, columns, primary key.
  auto v1 = decode_table_schema(prefix(1).get());
  ASSERT_TRUE(v1.has_value()) << v1.error().message();
  EXPECT_EQ(v1->name, "t");
  ASSERT_EQ(v1->columns().size(), 2u);
  EXPECT_FALSE(v1->columns()[0].nullable);
  EXPECT_EQ(v1->columns()[1].data_type, DataType(ValueKind::Text));
  EXPECT_EQ(v1->primary_key(), (std::vector<std::uint16_t>{0}));
  EXPECT_TRUE(v1->indexes.empty());
  EXPECT_EQ(v1->columns()[1].collation, Collation::Binary);
  EXPECT_FALSE(v1->columns()[1].generated_kind.has_value());
  EXPECT_FALSE(v1->strict);

  // Version 3 ends after the foreign keys: actions NO ACTION, flags false.
  ByteBuilder v3 = prefix(3);
  v3.u16(0);                                       // no indexes
  v3.u8(0).u8(1).s16("'x'");                       // doc DEFAULT 'x'
  v3.u16(1).u16(0).s16("id > 0");                  // an unnamed table CHECK
  v3.u16(1).s16("fk_p").u16(1).u16(1).s16("p").u16(1).s16("id");
  auto t3 = decode_table_schema(v3.get());
  ASSERT_TRUE(t3.has_value()) << t3.error().message();
  EXPECT_EQ(t3->columns()[1].default_sql, "'x'");
  EXPECT_TRUE(parses_as(t3->columns()[1].default_expr, "'x'"));
  ASSERT_EQ(t3->check_constraints.size(), 1u);
  EXPECT_FALSE(t3->check_constraints[0].name.has_value());
  ASSERT_EQ(t3->foreign_keys.size(), 1u);
  const ForeignKeyConstraint& fk3 = t3->foreign_keys[0];
  EXPECT_EQ(fk3.name, "fk_p");
  EXPECT_EQ(fk3.columns, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(fk3.foreign_table, "p");
  EXPECT_EQ(fk3.referred_columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(fk3.on_delete, ForeignKeyAction::NoAction);
  EXPECT_EQ(fk3.on_update, ForeignKeyAction::NoAction);
  EXPECT_FALSE(fk3.deferrable || fk3.initially_deferred);

  // Version 6 adds the foreign-key actions.
  ByteBuilder v6 = prefix(6);
  v6.u16(0).u8(0).u8(0).u16(0);
  v6.u16(1).u16(0).u16(1).u16(1).s16("p").u16(1).s16("id");
  v6.u16(0).u8(0).u8(0);  // no dropped slots, not generated
  v6.u8(2).u8(3);         // ON DELETE CASCADE ON UPDATE SET NULL
  auto t6 = decode_table_schema(v6.get());
  ASSERT_TRUE(t6.has_value()) << t6.error().message();
  EXPECT_FALSE(t6->foreign_keys[0].name.has_value());
  EXPECT_EQ(t6->foreign_keys[0].on_delete, ForeignKeyAction::Cascade);
  EXPECT_EQ(t6->foreign_keys[0].on_update, ForeignKeyAction::SetNull);

  // Version 9: the strict byte is optional after the index kinds.
  auto v9 = decode_table_schema(with_tail(one_index_through_collations(9), {0}));
  ASSERT_TRUE(v9.has_value()) << v9.error().message();
  EXPECT_FALSE(v9->strict);
  EXPECT_TRUE(v9->indexes[0].kind.is_btree());
  auto v9_strict = decode_table_schema(with_tail(one_index_through_collations(9), {0, 1}));
  ASSERT_TRUE(v9_strict.has_value());
  EXPECT_TRUE(v9_strict->strict);
}

TEST(SchemaFormat, PredicateFlagsAndExpressionKeys) {
  // Two indexes: the first stores predicate flag 2 (no predicate, nothing
  // follows), the second flag 1 and its text. The second index has two keys,
  // the first an expression; an expression entry for key 7 is ignored.
  ByteBuilder b = prefix(14);
  b.u16(2);
  b.s16("i").u16(1).u16(1).u8(0);
  b.s16("j").u16(2).u16(0xFFFF).u16(1).u8(1);
  b.u8(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(0);
  b.u8(2);
  b.u8(1).s32("doc IS NOT NULL");
  b.u8(0).u8(1);                   // doc collates NOCASE
  b.u16(1).u8(0);                  // i
  b.u16(3).u8(0).u8(2).u8(1);      // j: the expression key's entry and the extra one are ignored
  b.u8(0).u8(0);                   // both B-trees
  b.u8(0);                         // not strict
  b.u16(0);                        // i: no expression keys
  b.u16(2).u16(0).s32("lower(doc)").u16(7).s32("doc || 'x'");
  b.u16(0).u16(0);                 // no ANN filter columns
  auto t = decode_table_schema(b.get());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_EQ(t->indexes.size(), 2u);
  EXPECT_FALSE(t->indexes[0].predicate_sql.has_value());
  EXPECT_EQ(t->indexes[1].predicate_sql, "doc IS NOT NULL");
  EXPECT_TRUE(parses_as(t->indexes[1].predicate_expr, "doc IS NOT NULL"));
  const auto& keys = t->indexes[1].keys;
  ASSERT_EQ(keys.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<IndexKeyExpression>(keys[0]));
  EXPECT_EQ(std::get<IndexKeyExpression>(keys[0]).sql, "lower(doc)");
  EXPECT_TRUE(parses_as(std::get<IndexKeyExpression>(keys[0]).expr, "lower(doc)"));
  EXPECT_EQ(std::get<IndexKeyColumn>(keys[1]).position, 1);
  EXPECT_EQ(std::get<IndexKeyColumn>(keys[1]).collation, Collation::Rtrim);
  EXPECT_EQ(t->columns()[1].collation, Collation::NoCase);
}

TEST(SchemaFormat, RefusedValues) {
  auto kinds = [](std::uint8_t version, std::initializer_list<std::uint8_t> tail, std::uint8_t doc_tag = 2) {
    return with_tail(one_index_through_collations(version, doc_tag), tail);
  };
  const std::vector<std::uint8_t> v1 = prefix(1).get();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "invalid schema version"},
      {"version 0", {0, 0, 0}, "invalid schema version"},
      {"version 16", {16, 0, 0}, "invalid schema version"},
      {"two bytes", {1, 0}, "truncated schema metadata"},
      {"truncated key list", std::vector<std::uint8_t>(v1.begin(), v1.end() - 3),
       "truncated schema metadata"},
      {"type tag 16", prefix(1, 16).get(), "unknown data type tag"},
      {"GIN without opclass", kinds(9, {1}, 11), "GIN index missing opclass tag"},
      {"FTS without configuration", kinds(9, {2}), "FTS index missing config_id"},
      {"ANN without metric", kinds(9, {3}, 15), "ANN index missing metric tag"},
      {"index kind 4", kinds(9, {4}), "unknown IndexKind tag"},
      {"GIN opclass 2", kinds(9, {1, 2}, 11), "unknown GIN opclass tag"},
      {"ANN metric 3", kinds(9, {3, 3}, 15), "unknown ANN metric tag"},
      {"version 12 ending after the kinds", kinds(12, {0}), "truncated schema metadata"},
      {"short expression-key entry", kinds(12, {0, 0, 1, 0, 0, 0, 5}), "truncated index expression key"},
      {"short expression-key text", kinds(12, {0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'a'}), "truncated expression-key SQL"},
      {"short ANN filter list", kinds(14, {3, 0, 0, 0, 0, 2, 0, 1, 0}, 15), "truncated ANN filter columns"},
      {"version 14 without the strict byte", kinds(14, {0}), "truncated schema metadata"},
  };
  for (const Case& c : cases) {
    auto t = decode_table_schema(c.bytes);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error().message(), std::string("invalid value: ") + c.message) << c.what;
  }

  // Tags checked as they are read, in sections that need a longer value.
  auto tagged = [](std::uint8_t generated, std::uint8_t on_delete, std::uint8_t on_update, std::uint8_t collation) {
    ByteBuilder b = prefix(7);
    b.u16(0).u8(0).u8(0).u16(0);
    b.u16(1).u16(0).u16(1).u16(1).s16("p").u16(1).s16("id");
    b.u16(0).u8(0).u8(generated);
    if (generated != 0) b.s32("id + 1");
    b.u8(on_delete).u8(on_update).u8(0).u8(collation);
    return b.get();
  };
  const Case tags[] = {
      {"generated tag 3", tagged(3, 0, 0, 0), "unknown GENERATED kind tag"},
      {"on_delete 5", tagged(0, 5, 0, 0), "unknown FK on_delete tag"},
      {"on_update 5", tagged(0, 0, 5, 0), "unknown FK on_update tag"},
      {"collation 4", tagged(2, 0, 0, 4), "unknown collation tag"},
  };
  for (const Case& c : tags) {
    auto t = decode_table_schema(c.bytes);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error().message(), std::string("invalid value: ") + c.message) << c.what;
  }
  ASSERT_TRUE(decode_table_schema(tagged(2, 4, 4, 3)).has_value());

  // A stored text that no longer parses is quoted.
  ByteBuilder broken = prefix(3);
  broken.u16(0).u8(0).u8(1).s16("1 +").u16(0).u16(0);
  EXPECT_EQ(decode_table_schema(broken.get()).error().message(),
            "invalid value: cannot parse DEFAULT expression: 1 +");
}

TEST(SchemaFormat, InvalidUtf8ReadsAsReplacement) {
  auto t = decode_table_schema(prefix(1, 2, "d\xff").get());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->columns()[1].name, "d\xEF\xBF\xBD");
}

TableSchema rich_table() {
  std::vector<ColumnDef> columns = {
      column("id", ValueKind::Integer, false),
      with_check(with_default(collated(column("name", ValueKind::Text), Collation::NoCase), "'anon'"),
                 "length(name) > 0", "name_len"),
      with_check(column("qty", ValueKind::Integer), "qty >= 0"),
      generated(column("twice", ValueKind::Integer), "qty * 2"),
      generated(column("label", ValueKind::Text), "name || '!'", GeneratedKind::Stored),
      column("doc", ValueKind::Jsonb),
      column("body", ValueKind::Text),
      column("v", DataType::vector(3)),
      column("span", ValueKind::Interval),
  };
  std::vector<IndexDef> indexes = {
      collated_key(index_on("by_name", {"1", "2"}, true), 0, Collation::NoCase),
      partial(index_on("by_expr", {"expr:lower(name)", "0"}), "qty > 0"),
  };
  IndexDef gin = index_on("docs", {"5"});
  gin.kind = IndexKind::gin(GinOpClass::JsonbPathOps);
  IndexDef fts = index_on("texts", {"6"});
  fts.kind = IndexKind::fts(IndexKind::kFtsEnglish);
  IndexDef ann = index_on("near", {"7"});
  ann.kind = IndexKind::ann(AnnMetric::Cosine);
  ann.ann_filter_cols = {2, 1};
  indexes.push_back(gin);
  indexes.push_back(fts);
  indexes.push_back(ann);
  TableSchema t = table_of("items", std::move(columns), {0}, std::move(indexes), {3});
  t.check_constraints.push_back({std::string("positive"), expr_of("qty < 1000"), "qty < 1000"});
  t.check_constraints.push_back({std::nullopt, expr_of("id > 0"), "id > 0"});
  ForeignKeyConstraint fk;
  fk.name = "fk_owner";
  fk.columns = {1, 2};
  fk.foreign_table = "owners";
  fk.referred_columns = {"name", "qty"};
  fk.on_delete = ForeignKeyAction::SetDefault;
  fk.on_update = ForeignKeyAction::Restrict;
  fk.deferrable = true;
  fk.initially_deferred = true;
  t.foreign_keys.push_back(fk);
  t.strict = true;
  return t;
}

TEST(SchemaFormat, RoundTrip) {
  const TableSchema t = rich_table();
  auto bytes = encode_table_schema(t);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ((*bytes)[0], 14);
  auto back = decode_table_schema(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto again = encode_table_schema(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);

  EXPECT_TRUE(back->strict);
  EXPECT_EQ(back->dropped_positions(), (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(back->columns()[1].check_name, "name_len");
  EXPECT_TRUE(parses_as(back->columns()[3].generated_expr, "qty * 2"));
  EXPECT_EQ(back->columns()[3].generated_kind, GeneratedKind::Virtual);
  EXPECT_EQ(back->columns()[4].generated_kind, GeneratedKind::Stored);
  EXPECT_EQ(back->columns()[7].data_type, DataType::vector(3));
  EXPECT_EQ(back->columns()[8].collation, Collation::IntervalLength);
  EXPECT_EQ(back->indexes[2].kind, IndexKind::gin(GinOpClass::JsonbPathOps));
  EXPECT_EQ(back->indexes[3].kind, IndexKind::fts(IndexKind::kFtsEnglish));
  EXPECT_EQ(back->indexes[4].kind, IndexKind::ann(AnnMetric::Cosine));
  EXPECT_EQ(back->indexes[4].ann_filter_cols, (std::vector<std::uint16_t>{2, 1}));
  EXPECT_EQ(std::get<IndexKeyColumn>(back->indexes[0].keys[0]).collation, Collation::NoCase);
  EXPECT_EQ(std::get<IndexKeyExpression>(back->indexes[1].keys[0]).sql, "lower(name)");
  EXPECT_EQ(back->foreign_keys[0].on_delete, ForeignKeyAction::SetDefault);
  EXPECT_TRUE(back->foreign_keys[0].initially_deferred);
  EXPECT_FALSE(back->check_constraints[1].name.has_value());
}

TEST(SchemaFormat, WriterLimits) {
  // A DEFAULT text of 65535 bytes is kept; one byte more is refused.
  const std::string longest = "'" + std::string(65533, 'x') + "'";
  TableSchema t = table_of("t", {column("id", ValueKind::Integer), with_default(column("s", ValueKind::Text), longest)},
                           {0});
  auto bytes = encode_table_schema(t);
  ASSERT_TRUE(bytes.has_value());
  auto back = decode_table_schema(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->columns()[1].default_sql->size(), 65535u);
  TableSchema too_long = table_of(
      "t", {column("id", ValueKind::Integer), with_default(column("s", ValueKind::Text), longest + " ")}, {0});
  EXPECT_EQ(encode_table_schema(too_long).error().message(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");

  // An empty CHECK name is written with length 0 and reads back absent.
  TableSchema named = table_of("t", {column("id", ValueKind::Integer), with_check(column("q", ValueKind::Integer),
                                                                                   "q > 0", "")},
                               {0});
  EXPECT_FALSE(decode_table_schema(*encode_table_schema(named))->columns()[1].check_name.has_value());

  // Run-time bindings cannot be stored.
  TableSchema bound = table_of("t", {column("id", ValueKind::Integer), column("q", ValueKind::Integer)}, {0});
  bound.check_constraints.push_back(
      {std::nullopt, std::make_shared<const Expr>(Expr::InputRef{0, std::nullopt}), "q"});
  EXPECT_EQ(encode_table_schema(bound).error().message(),
            "invalid value: runtime-bound columns cannot be stored in schema definitions");

  // The layout is validated: 32768 physical slots do not fit a row.
  std::vector<ColumnDef> wide{column("id", ValueKind::Integer)};
  for (int i = 0; i < 32768; ++i) wide.push_back(column("c" + std::to_string(i), ValueKind::Integer));
  EXPECT_EQ(encode_table_schema(table_of("w", std::move(wide), {0})).error().message(),
            "invalid value: encoded row exceeds 32767 physical columns");
}

}  // namespace
}  // namespace roz::sql
