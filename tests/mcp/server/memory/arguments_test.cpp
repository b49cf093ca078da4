#include "mcp/server/memory/arguments.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "mcp/mcp_fixture.h"
#include "mcp/server/memory/atom_args.h"
#include "mcp/server/memory/tool_error.h"

namespace roz::mcp {
namespace {

using test::json;

// Decodes {"ids": [...], "force": bool} the way a tool record does.
Decoded<std::vector<std::int64_t>> decode_ids_record(const JsonValue& args) {
  static constexpr std::array<std::string_view, 2> kFields = {"ids", "force"};
  std::optional<std::vector<std::int64_t>> ids;
  auto walked = decode_members(args.as_object(), kFields, [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
    if (i == 0) {
      auto d = decode_atom_ids(v, "ids");
      if (!d) return std::unexpected(d.error());
      ids = std::move(*d);
      return {};
    }
    auto b = bool_arg(v, "force");
    if (!b) return std::unexpected(b.error());
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!ids) return std::unexpected(missing_field("ids", "an array of atom ids"));
  return *ids;
}

// Every refusal names the argument, what it must be and what was given.
TEST(MemoryArguments, DecoderMessages) {
  const std::string id(kAtomId);
  struct Case {
    const char* args;
    std::string message;
  };
  const Case cases[] = {
      {R"({})", "ids must be an array of atom ids, got nothing"},
      {R"({"IDS":[1]})", "an argument must be `ids` or `force`, got `IDS`"},
      {R"({"force":"yes","zz":1})", R"(force must be true or false, got "yes")"},
      {R"({"force":null,"ids":[1]})", "force must be true or false, got null"},
      {R"({"ids":7})", "ids must be an array of atom ids, got 7"},
      {R"({"ids":null})", "ids must be an array of atom ids, got null"},
      {R"({"ids":{"a":1}})", "ids must be an array of atom ids, got an object"},
      {R"({"ids":["7"]})", "ids[0] must be " + id + R"(, got "7")"},
      {R"({"ids":[1,true]})", "ids[1] must be " + id + ", got true"},
      {R"({"ids":[1,2,[1]]})", "ids[2] must be " + id + ", got an array of 1 element"},
      {R"({"ids":[1.5]})", "ids[0] must be " + id + ", got 1.5"},
      {R"({"ids":[9007199254740992]})", "ids[0] must be " + id + ", got 9007199254740992"},
      {R"({"ids":[1e16]})", "ids[0] must be " + id + ", got 1e+16"},
      {R"({"ids":[123456789012345678901234567890]})", "ids[0] must be " + id + ", got 123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    auto got = decode_ids_record(json(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error(), c.message) << c.args;
  }
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_field("", "x", three), "an argument must be one of `a`, `b`, `c`, got `x`");
  EXPECT_EQ(unknown_field("atoms[2]", "x", three), "a member of atoms[2] must be one of `a`, `b`, `c`, got `x`");
  // A number is shown as the reader keeps it, its exponent signed.
  EXPECT_EQ(must_be("n", "a number", json("-0.5E3")), "n must be a number, got -0.5e+3");
}

// A record nested in the arguments, given as an object or as an array of
// its members in order.
TEST(MemoryArguments, NestedRecords) {
  static constexpr std::array<std::string_view, 3> kFields = {"src", "dst", "kind"};
  const std::string what = "after must be an object with `src`, `dst` and `kind`, or an array of those 3 in that order";
  auto decode = [&](std::string_view text) -> std::string {
    std::string seen;
    auto walked = decode_record(json(text), kFields, 3, "after", [&](std::size_t i, const JsonValue& v) -> Decoded<void> {
      if (i == 2) {
        auto s = string_arg(v, "after.kind");
        if (!s) return std::unexpected(s.error());
        seen += *s;
        return {};
      }
      auto id = safe_int_arg(v, "after." + std::string(kFields[i]), kAtomId);
      if (!id) return std::unexpected(id.error());
      seen += std::to_string(*id) + ",";
      return {};
    });
    return walked ? seen : walked.error();
  };
  struct Case {
    const char* value;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"dst":2,"kind":"causes","src":1})", "2,causes1,"},
      {R"([1,2,"causes"])", "1,2,causes"},
      {R"([1,2])", what + ", got an array of 2 elements"},
      {R"([1,2,"causes",4])", what + ", got an array of 4 elements"},
      {R"("1,2")", what + R"(, got "1,2")"},
      {R"([1,"2","causes"])", R"(after.dst must be an atom id (an integer from 1 to 9007199254740991), got "2")"},
      {R"({"kind":7})", "after.kind must be a string, got 7"},
      {R"({"x":1})", "a member of after must be one of `src`, `dst`, `kind`, got `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.value), c.outcome) << c.value;
}

// A caller's text is echoed cut to its first bytes with its length, never
// whole: a 9 MiB argument makes a short error.
TEST(MemoryArguments, EchoesAreCut) {
  const std::string huge(9437184, 'x');
  const std::string cut(kEchoBytes, 'x');
  const std::string tail = "... (9437184 bytes)";
  const std::array<std::string_view, 1> ids = {"ids"};
  EXPECT_EQ(decode_ids_record(json(R"({"ids":")" + huge + "\"}")).error(),
            "ids must be an array of atom ids, got \"" + cut + "\"" + tail);
  EXPECT_EQ(unknown_field("", huge, ids), "an argument must be `ids`, got `" + cut + "`" + tail);
  EXPECT_EQ(string_arg(JsonValue::number(std::string(9437184, '7')), "kind").error(),
            "kind must be a string, got " + std::string(kEchoBytes, '7') + tail);
  EXPECT_EQ(edge_kind_arg(huge).error(), "unknown edge kind '" + cut + "'" + tail);
  // Escaping cannot make the echo long again, and a cut never splits a character.
  const std::string controls(1500000, '\x01');
  EXPECT_LT(bool_arg(JsonValue::string(controls), "force").error().size(), 64u * 6 + 80);
  std::string wide = "a";
  for (int i = 0; i < 40; ++i) wide += "\u00e9";
  EXPECT_EQ(echo_prefix(wide).size(), 63u);
  EXPECT_EQ(unknown_field("", "IDS", ids), "an argument must be `ids`, got `IDS`");
}

TEST(MemoryArguments, SafeIntegers) {
  struct Case {
    const char* number;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"2.0", 2}, {"1e1", 10}, {"5e0", 5}, {"1e3", 1000}, {"-0.0", 0}, {"-0", 0},
      {"9007199254740991", 9007199254740991}, {"-9007199254740991", -9007199254740991},
      {"9007199254740991.0", 9007199254740991},
      {"9007199254740992", std::nullopt}, {"-9007199254740992", std::nullopt}, {"9007199254740993.0", std::nullopt},
      {"1.5", std::nullopt}, {"1e300", std::nullopt}, {"1e16", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = safe_int_arg(json(c.number), "n");
    EXPECT_EQ(got.has_value(), c.value.has_value()) << c.number;
    if (got && c.value) {
      EXPECT_EQ(*got, *c.value) << c.number;
    }
    if (!got) {
      EXPECT_EQ(got.error(), "n must be an integer from -9007199254740991 to 9007199254740991, got " +
                                 json(c.number).number_text())
          << c.number;
    }
    auto optional = optional_int_arg(json(c.number), "n", 1, kMaxSafeInteger, kAtomId);
    if (!optional) {
      EXPECT_EQ(optional.error(), "n must be " + std::string(kAtomId) + " or null, got " + json(c.number).number_text())
          << c.number;
    }
  }
  EXPECT_EQ(optional_int_arg(json("null"), "n").value(), std::nullopt);
  EXPECT_EQ(optional_int_arg(json(R"("5")"), "n").error(),
            R"(n must be an integer from -9007199254740991 to 9007199254740991 or null, got "5")");
  auto ids = decode_atom_ids(json("[2.0, 1e1, 2.0]"), "ids");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 10, 2}));
  // A ranged member refuses a value out of its range as one of the wrong
  // kind, with the value given.
  struct RangeCase {
    const char* number;
    std::optional<std::int64_t> value;
  };
  const RangeCase range_cases[] = {{"1", 1},           {"100", 100},        {"1e2", 100},         {"0", std::nullopt},
                                   {"101", std::nullopt}, {"-1", std::nullopt}, {"2.5", std::nullopt},
                                   {"4294967296", std::nullopt}, {"null", std::nullopt}};
  for (const auto& c : range_cases) {
    auto got = int_arg(json(c.number), "k", 1, 100);
    if (c.value) {
      EXPECT_EQ(got.value_or(-1), *c.value) << c.number;
    } else {
      EXPECT_EQ(got ? "" : got.error(), "k must be an integer from 1 to 100, got " + std::string(c.number)) << c.number;
    }
  }
  EXPECT_EQ(atom_id_arg(json("0"), "id").error(), "id must be " + std::string(kAtomId) + ", got 0");
  EXPECT_EQ(f32_arg(json("null"), "weight").error(), "weight must be a number, got null");
  // Finite numbers beyond the float range are said to be so, not "not finite".
  EXPECT_EQ(f32_arg(json("3.4028235e38"), "weight").value(), std::numeric_limits<float>::max());
  for (const char* beyond : {"3.5e38", "-1e39", "1e400"}) {
    EXPECT_EQ(f32_arg(json(beyond), "weights.semantic").error(),
              "weights.semantic must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got " +
                  json(beyond).number_text())
        << beyond;
  }
  EXPECT_EQ(optional_f32_arg(json("5e-1"), "importance").value(), 0.5f);
  EXPECT_EQ(optional_f32_arg(json("true"), "importance").error(), "importance must be a number or null, got true");
}

TEST(MemoryArguments, AtomIdListChecks) {
  std::vector<std::int64_t> thousand(1000);
  for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_FALSE(validate_atom_ids(thousand));
  auto too_many = thousand;
  too_many.push_back(0);
  too_many.push_back(0);
  struct Case {
    std::vector<std::int64_t> ids;
    const char* message;
  };
  const Case cases[] = {
      {{}, "ids must not be empty"},
      {too_many, "ids must contain at most 1000 entries"},
      {{3, 0}, "atom ids must be positive integers"},
      {{3, 3}, "atom ids must not contain duplicates"},
      {{0, 0}, "atom ids must be positive integers"},
      {{-5}, "atom ids must be positive integers"},
  };
  for (const auto& c : cases) {
    auto error = validate_atom_ids(c.ids);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->kind, McpToolError::Kind::InvalidArguments);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(MemoryArguments, AtomFields) {
  struct Case {
    const char* members;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"kind":"x"})", "atoms[3].text must be a string, got nothing"},
      {R"({"text":7})", "atoms[3].text must be a string, got 7"},
      {R"({"text":"a","immutable":null})", "atoms[3].immutable must be true or false, got null"},
      {R"({"text":"a","importance":"high"})", R"(atoms[3].importance must be a number or null, got "high")"},
      {R"({"text":"a","created_at":2.5})",
       "atoms[3].created_at must be an integer from -9007199254740991 to 9007199254740991 or null, got 2.5"},
      {R"({"text":"   "})", "atoms[3].text must not be empty"},
      {R"({"text":"   ","kind":" "})", "atoms[3].text must not be empty"},
      {R"({"text":"a","kind":""})", "atoms[3].kind must not be empty"},
      {R"({"text":"a","importance":1e39})",
       "atoms[3].importance must be a number within the 32-bit float range (magnitude at most 3.4028235e38) or null, "
       "got 1e+39"},
      {R"({"text":"a","confidence":1.0000001})", "atoms[3].confidence must be a number from 0 to 1 or null, got 1.0000001"},
      {R"({"text":"a","confidence":-0.5})", "atoms[3].confidence must be a number from 0 to 1 or null, got -0.5"},
      {R"({"text":"a","expires_at":-5})",
       "atoms[3].expires_at must be an integer from 0 to 9007199254740991 or null, got -5"},
      {R"({"text":"a","bogus":1})",
       "a member of atoms[3] must be one of `text`, `kind`, `payload`, `importance`, `confidence`, `expires_at`, "
       "`created_at`, `immutable`, `idempotency_key`, got `bogus`"},
      {R"({"text":"a","created_at":-5,"expires_at":null,"confidence":1,"importance":null,"idempotency_key":1})", ""},
  };
  static constexpr std::array<std::string_view, 1> kOthers = {"idempotency_key"};
  for (const auto& c : cases) {
    auto args = decode_atom_args(json(c.members).as_object(), "atoms[3]", kOthers);
    std::string message = args ? "" : args.error();
    if (args) {
      auto input = atom_args_to_input(*args, "atoms[3]");
      if (!input) message = input.error();
    }
    EXPECT_EQ(message, c.message) << c.members;
  }
  auto input = atom_args_to_input(*decode_atom_args(json(R"({"text":" a ","payload":null})").as_object(), "", {}), "");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->text, " a ");
  EXPECT_EQ(input->kind, "fact");
  EXPECT_TRUE(input->payload.is_null());
  EXPECT_EQ(input->score, 0.0f);
  EXPECT_EQ(input->confidence, 1.0f);
  EXPECT_FALSE(input->immutable || input->created_at || input->expires_at);

  std::string two_byte_256;
  for (int i = 0; i < 256; ++i) two_byte_256 += "\xC3\xA9";
  EXPECT_FALSE(check_idempotency_key(two_byte_256));
  EXPECT_EQ(check_idempotency_key(two_byte_256 + "x"), "idempotency_key must be at most 256 characters");
  EXPECT_EQ(check_idempotency_key("   "), "idempotency_key must not be empty");
}

TEST(MemoryArguments, EngineErrorMapping) {
  using mem::MemoryError;
  using Kind = McpToolError::Kind;
  struct Case {
    MemoryError error;
    Kind kind;
  };
  const Case cases[] = {
      {MemoryError::RegionNotFound{"r"}, Kind::Failed},
      {MemoryError::LinkCycle{1, 2}, Kind::Failed},
      {MemoryError::IdempotencyConflict{4}, Kind::Failed},
      {MemoryError::ReadLimitExceeded{10, 5, 5}, Kind::Failed},
      {MemoryError::WorkLimitExceeded{5, "edges"}, Kind::Failed},
      {MemoryError::interrupted(), Kind::Failed},
      {MemoryError::from_storage(io::StorageError::RegionInUse{3}), Kind::Failed},
      {MemoryError::from_storage(io::StorageError::AtomInUse{3}), Kind::Failed},
      {MemoryError::from_storage(io::StorageError::ReopenRequired{}), Kind::Internal},
      {MemoryError::invalid("bad"), Kind::Internal},
      {MemoryError::EmbeddingBackend{"down"}, Kind::Internal},
      // A cancellation or a busy resource is a refusal whichever layer wraps it.
      {MemoryError::from_sql(sql::SqlError::interrupted()), Kind::Failed},
      {MemoryError::from_sql(sql::SqlError::storage(io::StorageError::RegionInUse{3})), Kind::Failed},
      {MemoryError::from_sql(sql::SqlError::storage(io::StorageError::AtomInUse{3})), Kind::Failed},
      {MemoryError::EmbeddingBackend{std::nullopt}, Kind::Failed},
      {MemoryError::from_sql(sql::SqlError::parse("bad")), Kind::Internal},
      {MemoryError::from_sql(sql::SqlError::storage(io::StorageError::DatabaseCorrupted{})), Kind::Internal},
  };
  for (const auto& c : cases) {
    auto mapped = memory_error_to_tool_error(c.error);
    EXPECT_EQ(mapped.kind, c.kind) << c.error.message();
    EXPECT_EQ(mapped.message, c.error.message());
  }
  EXPECT_EQ(memory_error_to_tool_error(MemoryError::interrupted()).message, "the operation was cancelled");
}

}  // namespace
}  // namespace roz::mcp
