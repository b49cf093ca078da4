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
      auto d = decode_atom_ids(v);
      if (!d) return std::unexpected(d.error());
      ids = std::move(*d);
      return {};
    }
    auto b = bool_arg(v);
    if (!b) return std::unexpected(b.error());
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!ids) return std::unexpected(missing_field("ids"));
  return *ids;
}

TEST(MemoryArguments, DecoderMessages) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `ids`"},
      {R"({"IDS":[1]})", "unknown field `IDS`, expected `ids` or `force`"},
      {R"({"force":"yes","zz":1})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"force":null,"ids":[1]})", "invalid type: unit value, expected a boolean"},
      {R"({"ids":7})", "invalid type: number, expected a sequence"},
      {R"({"ids":null})", "invalid type: unit value, expected a sequence"},
      {R"({"ids":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"ids":["7"]})", R"(invalid type: string "7", expected a JSON number)"},
      {R"({"ids":[true]})", "invalid type: boolean `true`, expected a JSON number"},
      {R"({"ids":[[1]]})", "invalid type: sequence, expected a JSON number"},
      {R"({"ids":[1.5]})", "expected an integer"},
      {R"({"ids":[9007199254740992]})", "expected an integer"},
      {R"({"ids":[1e16]})", "expected an integer"},
      {R"({"ids":[123456789012345678901234567890]})", "expected an integer"},
  };
  for (const auto& c : cases) {
    auto got = decode_ids_record(json(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error(), c.message) << c.args;
  }
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("lfu", std::span(three).first(1)), "unknown variant `lfu`, expected `a`");
  EXPECT_EQ(invalid_length(1, "struct EdgeCursorArgs with 3 elements"),
            "invalid length 1, expected struct EdgeCursorArgs with 3 elements");
  EXPECT_EQ(invalid_type(json("7"), "a string", true), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(invalid_type(json("7.5"), "a string", true), "invalid type: floating point `7.5`, expected a string");
}

// A caller's text is echoed cut to its first bytes with its length, never
// whole: a 9 MiB argument makes a short error.
TEST(MemoryArguments, EchoesAreCut) {
  const std::string huge(9437184, 'x');
  const std::string cut(kEchoBytes, 'x');
  const std::string tail = "... (9437184 bytes)";
  const std::array<std::string_view, 1> ids = {"ids"};
  EXPECT_EQ(decode_ids_record(json(R"({"ids":")" + huge + "\"}")).error(),
            "invalid type: string \"" + cut + "\"" + tail + ", expected a sequence");
  EXPECT_EQ(unknown_field(huge, ids), "unknown field `" + cut + "`" + tail + ", expected `ids`");
  EXPECT_EQ(unknown_variant(huge, ids), "unknown variant `" + cut + "`" + tail + ", expected `ids`");
  EXPECT_EQ(invalid_type(JsonValue::number(std::string(9437184, '7')), "a string", true),
            "invalid type: integer `" + std::string(kEchoBytes, '7') + "`" + tail + ", expected a string");
  EXPECT_EQ(edge_kind_arg(huge).error(), "unknown edge kind '" + cut + "'" + tail);
  // Escaping cannot make the echo long again, and a cut never splits a character.
  const std::string controls(1500000, '\x01');
  EXPECT_LT(invalid_type(JsonValue::string(controls), "a sequence").size(), 64u * 6 + 80);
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
    auto got = safe_int_arg(json(c.number));
    EXPECT_EQ(got.has_value(), c.value.has_value()) << c.number;
    if (got && c.value) {
      EXPECT_EQ(*got, *c.value) << c.number;
    }
    if (!got) {
      EXPECT_EQ(got.error(), "expected an integer") << c.number;
    }
    auto optional = optional_safe_int_arg(json(c.number));
    if (!optional) {
      EXPECT_EQ(optional.error(), "expected an integer or null") << c.number;
    }
  }
  EXPECT_EQ(optional_safe_int_arg(json("null")).value(), std::nullopt);
  EXPECT_EQ(optional_safe_int_arg(json(R"("5")")).error(), R"(invalid type: string "5", expected a JSON number)");
  auto ids = decode_atom_ids(json("[2.0, 1e1, 2.0]"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{2, 10, 2}));
  EXPECT_EQ(f32_arg(json("null")).error(), "invalid type: unit value, expected f32");
  EXPECT_TRUE(std::isinf(f32_arg(json("1e39")).value()));
  EXPECT_EQ(optional_f32_arg(json("5e-1")).value(), 0.5f);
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
      {R"({"text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"text":"a","immutable":null})", "invalid type: unit value, expected a boolean"},
      {R"({"text":"a","importance":"high"})", R"(invalid type: string "high", expected f32)"},
      {R"({"text":"a","created_at":2.5})", "expected an integer or null"},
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
    auto args = decode_atom_args(json(c.members).as_object());
    std::string message = args ? "" : args.error();
    if (args) {
      auto input = atom_args_to_input(*args);
      if (!input) message = input.error();
    }
    EXPECT_EQ(message, c.message) << c.members;
  }
  auto input = atom_args_to_input(*decode_atom_args(json(R"({"text":" a ","payload":null})").as_object()));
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
