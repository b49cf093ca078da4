// Random and mutated inputs for the decoders, the tsquery parser and the
// operations over them: nothing may crash, fail an invariant or differ
// between the polled and the flagless forms. Longer runs (under the
// sanitizers) repeat the binary: --gtest_repeat=N --gtest_filter='FtsFuzz*'.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/headline.h"
#include "sql/fts/query_matching.h"
#include "sql/fts/ranking.h"
#include "sql/fts/set_weight.h"
#include "sql/fts/text_search_functions.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"
#include "support/seed.h"

namespace roz::sql::fts {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes mutate(Bytes bytes, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = bytes.empty() ? 0 : rng() % bytes.size();
    switch (rng() % 5) {
      case 0:
        if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: bytes.resize(at); break;
      case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng() % 6)); break;
      default:
        if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return bytes;
}

std::string random_query_text(std::mt19937_64& rng) {
  static const char* const pieces[] = {"a", "cat", "Cats", "the", "'new york'", "'", "(", ")", "!", "&", "|",
                                       "<->", "<2>", "<", ">", "-", ":", "*", "A", "b", " ", "\t", "0",
                                       "16384", "\xC3\xA9", "\xFF", "_", "''", ":*AB", "<65536>"};
  std::string out;
  const std::size_t n = rng() % 24;
  for (std::size_t k = 0; k < n; ++k) out += pieces[rng() % std::size(pieces)];
  return out;
}

std::string random_document(std::mt19937_64& rng) {
  static const char* const words[] = {"cat", "cats", "the", "Dog", "running", "\xC3\x89" "COLE", "3.14", "don't",
                                      "\xEF\xAC\x81", " ", "  ", ", ", "-", "\xCE\xA3", "\xF0\x9F\x87\xAB",
                                      "\xE2\x80\x8D", "\xCC\x81", "\r\n", "a.b"};
  std::string out;
  const std::size_t n = rng() % 30;
  for (std::size_t k = 0; k < n; ++k) out += words[rng() % std::size(words)];
  return out;
}

Bytes random_tsvector(std::mt19937_64& rng) {
  TsVectorBuilder builder;
  static const char* const lexemes[] = {"a", "ab", "abc", "b", "cat", "catalog", "dog", ""};
  const std::size_t n = rng() % 8;
  for (std::size_t k = 0; k < n; ++k) {
    const char* lexeme = lexemes[rng() % std::size(lexemes)];
    if (rng() % 4 == 0) {
      EXPECT_TRUE(builder.add_lexeme(lexeme).has_value());
    } else {
      const auto position = static_cast<std::uint16_t>(rng() % 20 == 0 ? rng() : rng() % 12);
      EXPECT_TRUE(builder.add_position(lexeme, position, static_cast<std::uint8_t>(rng() % 4)).has_value());
    }
  }
  return encode_tsvector(std::move(builder));
}

Bytes random_tsquery(std::mt19937_64& rng) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto tree = parse_tsquery(random_query_text(rng), nullptr);
    if (tree) return *encode_tsquery_bytes(**tree, nullptr);
  }
  return *encode_tsquery_bytes(*TsQueryNode::lexeme("a"), nullptr);
}

// The same call with a clear flag and without one gives the same outcome.
template <class F>
void same_with_and_without_flag(F call) {
  const CancelFlag clear{false};
  auto plain = call(nullptr);
  auto polled = call(&clear);
  ASSERT_EQ(plain.has_value(), polled.has_value());
  if (plain) {
    EXPECT_TRUE(plain->eq(*polled));
  } else {
    EXPECT_EQ(plain.error().message(), polled.error().message());
  }
}

TEST(FtsFuzz, StoredForms) {
  std::mt19937_64 rng(test::storage_seed("FtsFuzz.StoredForms"));
  for (int round = 0; round < test::rounds(3000); ++round) {
    const bool pristine = rng() % 3 == 0;
    const Bytes vector = pristine ? random_tsvector(rng) : mutate(random_tsvector(rng), rng);
    const Bytes query = rng() % 3 == 0 ? random_tsquery(rng) : mutate(random_tsquery(rng), rng);
    // A tsquery that decodes writes back to the same bytes (the prefix byte
    // keeps only its flag bit) and decodes to the same tree.
    if (auto tree = decode_tsquery(query)) {
      auto again = encode_tsquery_bytes(**tree, nullptr);
      ASSERT_TRUE(again.has_value());
      auto back = decode_tsquery(*again);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(**back == **tree);
      EXPECT_EQ(again->size(), query.size());
      (void)format_tsquery_node(**tree);
      auto count = count_query_nodes(**tree, nullptr);
      EXPECT_TRUE(count.has_value());
    }
    (void)format_tsquery(query);
    same_with_and_without_flag([&](const CancelFlag* f) { return match_tsquery(vector, query, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return rank_tsvector(vector, query, 63, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return rank_cover_density(vector, query, 63, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return tsvector_concat(vector, vector, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return tsvector_length(vector, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return set_weight_all(vector, 3, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return build_headline(1, "cats and a dog", query, f); });
    if (pristine) {
      // What a builder wrote reads back in ascending lexeme order.
      auto decoded = decode_tsvector_entries(vector, nullptr);
      ASSERT_TRUE(decoded.has_value());
      for (std::size_t k = 1; k < decoded->entries.size(); ++k) {
        EXPECT_LT(decoded->entries[k - 1].lexeme, decoded->entries[k].lexeme);
      }
    }
  }
}

TEST(FtsFuzz, QueryTextAndDocuments) {
  std::mt19937_64 rng(test::storage_seed("FtsFuzz.QueryTextAndDocuments"));
  for (int round = 0; round < test::rounds(3000); ++round) {
    const std::string text = random_query_text(rng);
    auto tree = parse_tsquery(text, nullptr);
    if (tree) {
      EXPECT_TRUE(check_tsquery_limits(**tree).has_value()) << text;
      for (std::uint8_t config : {0, 1}) {
        auto normalized = normalize_tsquery(**tree, config, nullptr);
        if (normalized) {
          EXPECT_TRUE(encode_tsquery(**normalized, nullptr).has_value()) << text;
        }
      }
    }
    same_with_and_without_flag([&](const CancelFlag* f) { return to_tsquery(1, text, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return websearch_to_tsquery(1, text, f); });
    const std::string document = random_document(rng);
    const auto config = static_cast<std::uint8_t>(rng() % 2);
    same_with_and_without_flag([&](const CancelFlag* f) { return to_tsvector(config, document, f); });
    same_with_and_without_flag([&](const CancelFlag* f) { return phraseto_tsquery(1, document, f); });
    auto vector = to_tsvector(1, document, nullptr);
    ASSERT_TRUE(vector.has_value());
    // A document satisfies the plain and the phrase query made of its own
    // words, when it has some: without them the query is the empty one,
    // which matches nothing.
    if (auto query = plainto_tsquery(1, document, nullptr); query && !is_empty_tsquery(query->as_bytes())) {
      auto matched = match_tsquery(vector->as_bytes(), query->as_bytes(), nullptr);
      ASSERT_TRUE(matched.has_value());
      EXPECT_TRUE(matched->as_boolean()) << document;
    }
    if (auto query = phraseto_tsquery(1, document, nullptr); query && !is_empty_tsquery(query->as_bytes())) {
      auto matched = match_tsquery(vector->as_bytes(), query->as_bytes(), nullptr);
      ASSERT_TRUE(matched.has_value());
      EXPECT_TRUE(matched->as_boolean()) << document;
    }
  }
}

}  // namespace
}  // namespace roz::sql::fts
