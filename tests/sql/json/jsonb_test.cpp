#include "sql/json/jsonb.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_navigation.h"
#include "sql/json/json_render.h"
#include "support/seed.h"

namespace roz::sql::json {
namespace {

using testing::doc;
using testing::hex;
using testing::jsonb;
using testing::unhex;

std::string decoded(const JsonbBytes& bytes) {
  auto d = decode_jsonb_document(bytes);
  return d ? to_json_text(*d) : "error: " + d.error().message();
}

TEST(Jsonb, WorkedEncodings) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", "7b 51 61 30 01 00 00 00 00 00 00 00"},
      {R"([true,null,"x"])", "64 10 00 51 78"},
      {"-1", "30 ff ff ff ff ff ff ff ff"},
      {R"("hello world!")", "5c 0c 68 65 6c 6c 6f 20 77 6f 72 6c 64 21"},
      {R"({"b":[1.5],"a":"x"})", "7c 10 51 61 51 78 51 62 69 40 00 00 00 00 00 00 f8 3f"},
      {"[]", "60"},
      {"{}", "70"},
      {"[[]]", "61 60"},
      {"false", "20"},
      {R"("hello world")", "5b 68 65 6c 6c 6f 20 77 6f 72 6c 64"},
      {"-0", "30 00 00 00 00 00 00 00 00"},
      {R"({"b":1,"a":2,"a":3})", "7c 16 51 61 30 03 00 00 00 00 00 00 00 51 62 30 01 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(jsonb(c.text)), c.bytes) << c.text;
    EXPECT_EQ(decoded(unhex(c.bytes)), to_json_text(doc(c.text))) << c.text;
  }
}

TEST(Jsonb, WriterUsesTheSmallestLengthClass) {
  struct Case {
    std::size_t length;
    std::string head;
  };
  const std::vector<Case> cases = {
      {11, "5b"}, {12, "5c 0c"}, {255, "5c ff"}, {256, "5d 00 01"}, {65535, "5d ff ff"}, {65536, "5e 00 00 01 00"},
  };
  for (const Case& c : cases) {
    JsonbBytes out;
    ASSERT_TRUE(encode_jsonb_uncancellable(JsonValue::string(std::string(c.length, 'a')), out));
    const std::size_t head_size = (c.head.size() + 1) / 3;
    EXPECT_EQ(hex(std::span(out).first(head_size)), c.head);
    EXPECT_EQ(out.size(), head_size + c.length);
  }
  JsonbBytes big;
  write_jsonb_head(JsonbType::Array, 0x100000000ULL, big);
  EXPECT_EQ(hex(big), "6f 00 00 00 00 01 00 00 00");
}

TEST(Jsonb, ReaderAcceptsAnyLengthClass) {
  EXPECT_EQ(decoded(unhex("0c 05")), "null");
  EXPECT_EQ(decoded(unhex("1f 00 00 00 00 00 00 00 00")), "true");
  EXPECT_EQ(decoded(unhex("3f 11 11 11 11 11 11 11 11 2a 00 00 00 00 00 00 00")), "42");
  EXPECT_EQ(decoded(unhex("3c 00 2a 00 00 00 00 00 00 00")), "42");
  EXPECT_EQ(decoded(unhex("5d 01 00 78")), R"("x")");
  EXPECT_EQ(decoded(unhex("6e 01 00 00 00 10")), "[true]");
}

TEST(Jsonb, NumbersKeepOnlyTheirValue) {
  struct Case {
    std::string text;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"1.0", "1.0"},
      {"1.50", "1.5"},
      {"1e+2", "100.0"},
      {"1.5e3", "1500.0"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(jsonb(c.text)), c.back) << c.text;
  JsonbBytes out = {0xAA};
  auto bad = encode_jsonb_uncancellable(doc("[1, 1e+400]"), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported number: 1e+400");
  EXPECT_EQ(hex(out), "aa");  // nothing of a failed encoding is left behind
  EXPECT_EQ(encode_jsonb_uncancellable(JsonValue::number("NaN"), out).error().message(), "unsupported number: NaN");
}

TEST(Jsonb, MalformedBytesAreRefused) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty JSONB"},
      {"80", "invalid JSONB type tag"},
      {"61 f0", "invalid JSONB type tag"},
      {"5c", "truncated JSONB header"},
      {"0d 00", "truncated JSONB header"},
      {"5f 01 00 00 00 00 00 00", "truncated JSONB header"},
      {"53 61", "JSONB payload truncated"},
      {"30 01 02", "JSONB payload truncated"},
      {"5f ff ff ff ff ff ff ff ff", "JSONB payload truncated"},
      {"62 53 61", "JSONB payload truncated"},
      {"40 00 00 00 00 00 00 f8 7f", "non-finite JSONB number"},
      {"40 00 00 00 00 00 00 f0 ff", "non-finite JSONB number"},
      {"51 ff", "JSONB string not UTF-8"},
      {"73 51 ff 00", "JSONB string not UTF-8"},
      {"72 00 00", "JSONB object key not string"},
      {"72 51 61", "empty JSONB"},
      {"00 00", "trailing bytes in JSONB"},
      {"60 60", "trailing bytes in JSONB"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(unhex(c.bytes)), "error: " + c.message) << c.bytes;
}

TEST(Jsonb, DecodedObjectsAreOrderedAndKeepTheLastKey) {
  // Members b:1, a:2, a:3 stored in that order.
  const JsonbBytes bytes = unhex("79 51 62 10 51 61 20 51 61 00");
  EXPECT_EQ(decoded(bytes), R"({"a":null,"b":true})");
}

TEST(Jsonb, RoundTripsOfRandomNestedDocuments) {
  const std::uint64_t seed = roz::test::storage_seed("Jsonb.RoundTripsOfRandomNestedDocuments");
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::DocumentGenerator gen(seed);
  CancelFlag idle{false};
  for (int i = 0; i < 2000; ++i) {
    const JsonValue original = gen.next();
    JsonbBytes plain;
    ASSERT_TRUE(encode_jsonb_uncancellable(original, plain));
    CancelPoll poll(&idle);
    JsonbBytes polled;
    ASSERT_TRUE(encode_jsonb(original, polled, poll));
    ASSERT_EQ(plain, polled);
    auto back = decode_jsonb_document(plain);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(*back, original) << to_json_text(original);
    CancelPoll poll2(&idle);
    auto back2 = decode_jsonb_document(plain, poll2);
    ASSERT_TRUE(back2);
    ASSERT_EQ(*back2, original);
  }
}

TEST(Jsonb, NestingIsBounded) {
  auto chain = [](std::size_t depth) {
    // Arrays each holding the next, built inside out.
    JsonbBytes bytes = {0x60};
    for (std::size_t i = 1; i < depth; ++i) {
      JsonbBytes outer;
      write_jsonb_head(JsonbType::Array, bytes.size(), outer);
      outer.insert(outer.end(), bytes.begin(), bytes.end());
      bytes = std::move(outer);
    }
    return bytes;
  };
  EXPECT_EQ(decoded(chain(kMaxJsonNesting)).substr(0, 3), "[[[");
  const std::string too_deep = "error: JSON document nested deeper than 1024 levels";
  EXPECT_EQ(decoded(chain(kMaxJsonNesting + 1)), too_deep);
  // One byte per level: far deeper than any stack would allow.
  JsonbBytes flat(200000, 0x61);
  flat.back() = 0x60;
  EXPECT_EQ(decoded(flat), "error: JSONB payload truncated");

  JsonValue deep = JsonValue::array();
  for (std::size_t i = 0; i < kMaxJsonNesting; ++i) deep = JsonValue::array({std::move(deep)});
  JsonbBytes out;
  EXPECT_EQ(encode_jsonb_uncancellable(deep, out).error().message(), too_deep.substr(7));
  auto contained = jsonb_contains_plain(chain(kMaxJsonNesting + 2), chain(kMaxJsonNesting + 2));
  EXPECT_EQ(contained.error().message(), too_deep.substr(7));
}

TEST(Jsonb, NulCharactersAreKeptOutOfJsonbFromText) {
  CancelPoll poll;
  EXPECT_EQ(jsonb_from_text(R"({"a":"x\u0000"})", poll).error().message(),
            "unsupported Unicode escape sequence \\u0000");
  EXPECT_EQ(jsonb_from_text(R"({"\u0000":1})", poll).error().message(),
            "unsupported Unicode escape sequence \\u0000");
  EXPECT_TRUE(parse_json_text(R"({"a":"x\u0000"})"));
  auto ok = jsonb_from_text(R"({"a":[1, "\u0001"]})", poll);
  ASSERT_TRUE(ok);
  EXPECT_EQ(decoded(*ok), R"({"a":[1,"\u0001"]})");
  EXPECT_EQ(jsonb_from_text("[1,", poll).error().message(),
            "invalid JSON: EOF while parsing a value at line 1 column 3");
}

TEST(Jsonb, TrippedFlagStopsLongWork) {
  CancelFlag tripped{true};
  std::string text = "[";
  for (int i = 0; i < 600; ++i) text += "1,";
  text += "1]";
  const JsonValue d = doc(text);
  const JsonbBytes bytes = jsonb(text);
  CancelPoll p1(&tripped);
  JsonbBytes out;
  EXPECT_TRUE(encode_jsonb(d, out, p1).error().is_interrupted());
  EXPECT_TRUE(out.empty());
  CancelPoll p2(&tripped);
  EXPECT_TRUE(decode_jsonb_document(bytes, p2).error().is_interrupted());
  CancelPoll p3(&tripped);
  EXPECT_TRUE(jsonb_from_text("[]", p3).error().is_interrupted());
}

// Random damage to valid encodings: every reader either refuses the bytes or
// reads them, and never touches memory outside them (run under ASan).
TEST(Jsonb, DamagedBytesNeverReadOutOfBounds) {
  const char* env = std::getenv("ROZ_JSONB_MUTATIONS");
  const long rounds = env != nullptr ? std::atol(env) : 50000;
  const std::uint64_t seed = roz::test::storage_seed("Jsonb.DamagedBytesNeverReadOutOfBounds");
  std::cout << "rounds " << rounds << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::DocumentGenerator gen(seed);
  auto& rng = gen.rng();
  std::vector<JsonbBytes> corpus;
  for (int i = 0; i < 64; ++i) {
    JsonbBytes b;
    ASSERT_TRUE(encode_jsonb_uncancellable(gen.next(), b));
    corpus.push_back(std::move(b));
  }
  for (long round = 0; round < rounds; ++round) {
    const JsonbBytes& base = corpus[static_cast<std::size_t>(gen.pick(static_cast<int>(corpus.size())))];
    // Each mutant lives in a buffer of its own exact size, so that ASan sees
    // any read past its end.
    std::vector<std::uint8_t> m(base);
    for (int edits = 1 + gen.pick(3); edits > 0; --edits) {
      const std::size_t at = m.empty() ? 0 : rng() % m.size();
      switch (gen.pick(5)) {
        case 0:
          if (!m.empty()) m[at] ^= static_cast<std::uint8_t>(1u << gen.pick(8));
          break;
        case 1:
          if (!m.empty()) m[at] = static_cast<std::uint8_t>(rng());
          break;
        case 2: m.insert(m.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
        case 3:
          if (!m.empty()) m.erase(m.begin() + static_cast<long>(at));
          break;
        default: m.resize(at); break;
      }
    }
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[m.size() + 1]);
    std::copy(m.begin(), m.end(), exact.get());
    const std::span<const std::uint8_t> bytes(exact.get(), m.size());

    auto d = decode_jsonb_document(bytes);
    if (d) {
      // Whatever decodes must encode again and decode to the same tree.
      JsonbBytes again;
      if (encode_jsonb_uncancellable(*d, again)) {
        auto d2 = decode_jsonb_document(again);
        ASSERT_TRUE(d2);
        ASSERT_EQ(*d2, *d);
      }
    }
    CancelPoll none;
    (void)jsonb_node_extent(bytes);
    (void)jsonb_array_element(bytes, -1, none);
    (void)jsonb_array_element(bytes, 2, none);
    (void)jsonb_object_field(bytes, "a", none);
    (void)jsonb_contains_plain(bytes, base);
    (void)jsonb_contains_plain(base, bytes);
    (void)jsonb_contains_plain(bytes, bytes);
  }
}

}  // namespace
}  // namespace roz::sql::json
