#include "mcp/server/memory/arguments.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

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
  if (!ids) return std::unexpected(missing_field("ids"));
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
      {R"({})", "missing field `ids`"},
      {R"({"IDS":[1]})", "unknown field `IDS`, expected `ids` or `force`"},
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
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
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
      {R"({"x":1})", "unknown field `x`, expected one of `src`, `dst`, `kind`"},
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
  EXPECT_EQ(unknown_field(huge, ids), "unknown field `" + cut + "`" + tail + ", expected `ids`");
  EXPECT_EQ(string_arg(JsonValue::number(std::string(9437184, '7')), "kind").error(),
            "kind must be a string, got " + std::string(kEchoBytes, '7') + tail);
  EXPECT_EQ(edge_kind_arg(huge).error(), "unknown edge kind '" + cut + "'" + tail);
  // Escaping cannot make the echo long again, and a cut never splits a character.
  const std::string controls(1500000, '\x01');
  EXPECT_LT(bool_arg(JsonValue::string(controls), "force").error().size(), 64u * 6 + 80);
  std::string wide = "a";
  for (int i = 0; i < 40; ++i) wide += "\u00e9";
  EXPECT_EQ(echo_prefix(wide).size(), 63u);
  EXPECT_EQ(unknown_field("IDS", ids), "unknown field `IDS`, expected `ids`");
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
    auto optional = optional_safe_int_arg(json(c.number), "n", kAtomId);
    if (!optional) {
      EXPECT_EQ(optional.error(), "n must be " + std::string(kAtomId) + " or null, got " + json(c.number).number_text())
          << c.number;
    }
  }
  EXPECT_EQ(optional_safe_int_arg(json("null"), "n").value(), std::nullopt);
  EXPECT_EQ(optional_safe_int_arg(json(R"("5")"), "n").error(),
            R"(n must be an integer from -9007199254740991 to 9007199254740991 or null, got "5")");
  auto ids = decode_atom_ids(json("[2.0, 1e1, 2.0]"), "ids");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 10, 2}));
  // An unsigned 32-bit member says its own range, though it takes the whole
  // u32 range here and leaves the narrower check to the tool.
  struct U32Case {
    const char* number;
    std::optional<std::int64_t> value;
  };
  const U32Case u32_cases[] = {{"0", 0}, {"101", 101}, {"4294967295", 4294967295LL}, {"-1", std::nullopt},
                               {"4294967296", std::nullopt}, {"2.5", std::nullopt}, {"null", std::nullopt}};
  for (const auto& c : u32_cases) {
    auto got = u32_arg(json(c.number), "k", 1, 100);
    if (c.value) {
      EXPECT_EQ(got.value_or(-1), *c.value) << c.number;
    } else {
      EXPECT_EQ(got ? "" : got.error(), "k must be an integer from 1 to 100, got " + std::string(c.number)) << c.number;
    }
  }
  EXPECT_EQ(f32_arg(json("null"), "weight").error(), "weight must be a number, got null");
  EXPECT_TRUE(std::isinf(f32_arg(json("1e39"), "weight").value()));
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
      {R"({"kind":"x"})", "missing field `text`"},
      {R"({"text":7})", "atoms[3].text must be a string, got 7"},
      {R"({"text":"a","immutable":null})", "atoms[3].immutable must be true or false, got null"},
      {R"({"text":"a","importance":"high"})", R"(atoms[3].importance must be a number or null, got "high")"},
      {R"({"text":"a","created_at":2.5})",
       "atoms[3].created_at must be an integer from -9007199254740991 to 9007199254740991 or null, got 2.5"},
      {R"({"text":"   "})", "text must not be empty"},
      {R"({"text":"   ","kind":" "})", "text must not be empty"},
      {R"({"text":"a","kind":""})", "kind must not be empty"},
      {R"({"text":"a","importance":1e39})", "importance must be finite"},
      {R"({"text":"a","confidence":1.0000001})", "confidence must be finite and between 0 and 1"},
      {R"({"text":"a","confidence":-0.5})", "confidence must be finite and between 0 and 1"},
      {R"({"text":"a","expires_at":-5})", "expires_at must be non-negative"},
      {R"({"text":"a","created_at":-5,"expires_at":null,"confidence":1,"importance":null,"other":1})", ""},
  };
  for (const auto& c : cases) {
    auto args = decode_atom_args(json(c.members).as_object(), "atoms[3].");
    std::string message = args ? "" : args.error();
    if (args) {
      auto input = atom_args_to_input(*args);
      if (!input) message = input.error();
    }
    EXPECT_EQ(message, c.message) << c.members;
  }
  auto input = atom_args_to_input(*decode_atom_args(json(R"({"text":" a ","payload":null})").as_object(), ""));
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
