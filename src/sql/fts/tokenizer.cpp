#include "sql/fts/tokenizer.h"

#include <algorithm>
#include <array>
#include <memory>

#include "sql/fts/english_stemmer.h"
#include "sql/fts/fts_errors.h"
#include "sql/fts/stop_words.h"
#include "sql/fts/text_search_config.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"

namespace roz::sql::fts {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

std::uint16_t position_of_token(std::size_t index) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(index + 1, kTokenPositionCap));
}

// What english makes of a word: a stop word, or its stem.
struct EnglishWord {
  std::string word;
  std::string stem;
  bool is_stop = false;
};

// Words repeat (a vocabulary is far smaller than a corpus), so each thread
// remembers recent words in a four-way set-associative table, replacing the
// least recently used of a set (two ways left one word in eight of a
// 5,000-word vocabulary missing, each miss a stem); longer words, which
// rarely repeat, are not kept.
class EnglishWordCache {
 public:
  const EnglishWord& lookup(std::string_view word) {
    if (word.size() > kMaxCachedBytes) {
      fill(scratch_, word);
      return scratch_;
    }
    std::uint64_t h = 14695981039346656037ull;
    for (char c : word) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
    h ^= h >> 29;
    const std::size_t set = h & (kSets - 1);
    // A set's tags share one cache line: only a matching tag reads its word.
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1;
    Set& ways = sets_[set];
    for (std::size_t way = 0; way < kWays; ++way) {
      if (ways.tags[way] == tag && slots_[kWays * set + way].word == word) {
        ways.touch(way);
        return slots_[kWays * set + way];
      }
    }
    const std::size_t oldest = ways.oldest();
    ways.touch(oldest);
    ways.tags[oldest] = tag;
    fill(slots_[kWays * set + oldest], word);
    return slots_[kWays * set + oldest];
  }

 private:
  static constexpr std::size_t kSets = 4096;
  static constexpr std::size_t kWays = 4;
  static constexpr std::size_t kMaxCachedBytes = 32;

  struct Set {
    std::array<std::uint32_t, kWays> tags{};  // 0: empty
    // Ages 0 (most recent) to kWays - 1, each once.
    std::array<std::uint8_t, kWays> ages{0, 1, 2, 3};

    void touch(std::size_t way) {
      for (std::uint8_t& age : ages) age = static_cast<std::uint8_t>(age + (age < ages[way]));
      ages[way] = 0;
    }
    std::size_t oldest() const {
      return static_cast<std::size_t>(std::find(ages.begin(), ages.end(), kWays - 1) - ages.begin());
    }
  };

  static void fill(EnglishWord& slot, std::string_view word) {
    slot.word.assign(word);
    slot.is_stop = is_stop_word(word);
    if (slot.is_stop) {
      slot.stem.clear();
    } else {
      slot.stem = english_stem(word);
    }
  }

  std::array<Set, kSets> sets_{};
  std::array<EnglishWord, kWays * kSets> slots_{};
  EnglishWord scratch_;
};

// Buffers above this size are released after a text, so that one large
// document does not leave a thread holding its size.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

std::expected<void, SqlError> tokenize_ascii(std::uint8_t config, std::string_view text, const CancelFlag* cancel,
                                             TokenList& out) {
  thread_local std::string lower;
  thread_local std::vector<std::string_view> segments;
  // On the heap: a thread's static storage lies within its stack, which a
  // thread may have made small.
  thread_local std::unique_ptr<EnglishWordCache> english;
  out.lexemes.clear();
  out.tokens.clear();
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  lower.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  ascii_word_segments(lower, segments);
  FtsPoll word_poll(cancel);
  std::expected<void, SqlError> result;
  for (std::string_view word : segments) {
    if (auto stepped = word_poll.step(); !stepped) {
      result = std::unexpected(std::move(stepped.error()));
      break;
    }
    if (!has_word_character(word)) continue;
    TokenList::Ref token;
    std::string_view lexeme = word;
    if (config != kTsConfigSimple) {
      if (english == nullptr) english = std::make_unique<EnglishWordCache>();
      const EnglishWord& english_word = english->lookup(word);
      token.is_stop = english_word.is_stop;
      lexeme = english_word.is_stop ? std::string_view() : std::string_view(english_word.stem);
      if (!token.is_stop && lexeme.empty()) continue;
    }
    if (lexeme.size() > kMaxLexemeBytes) {
      result = std::unexpected(lexeme_too_long(lexeme.size()));
      break;
    }
    token.offset = static_cast<std::uint32_t>(out.lexemes.size());
    token.length = static_cast<std::uint32_t>(lexeme.size());
    token.position = position_of_token(out.tokens.size());
    out.lexemes.append(lexeme);
    out.tokens.push_back(token);
  }
  if (lower.capacity() > kKeptBufferBytes) lower = std::string();
  if (segments.capacity() > kKeptBufferBytes) segments = std::vector<std::string_view>();
  if (!result) return result;
  return poll.check();
}

}  // namespace

std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector_general(std::uint8_t config, std::string_view text,
                                                                         const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(normalized, normalize_nfkc_polled(text, poll));
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(lower, lower_case_full_polled(normalized, poll));
  ROZ_FTS_CHECK(poll.check());
  std::vector<Token> tokens;
  FtsPoll word_poll(cancel);
  for (std::string_view word : word_segments(lower)) {
    ROZ_FTS_CHECK(word_poll.step());
    if (word.empty() || !has_word_character(word)) continue;
    Token token;
    if (config == kTsConfigSimple) {
      token.text = std::string(word);
    } else if (is_stop_word(word)) {
      token.is_stop = true;
    } else {
      token.text = english_stem(word);
      if (token.text.empty()) continue;
    }
    if (token.text.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(token.text.size()));
    token.position = position_of_token(tokens.size());
    tokens.push_back(std::move(token));
  }
  ROZ_FTS_CHECK(poll.check());
  return tokens;
}

std::expected<void, SqlError> tokenize_into(std::uint8_t config, std::string_view text, const CancelFlag* cancel,
                                            TokenList& out) {
  if (is_ascii(text)) return tokenize_ascii(config, text, cancel, out);
  ROZ_FTS_TRY(tokens, tokenize_to_tsvector_general(config, text, cancel));
  out.lexemes.clear();
  out.tokens.clear();
  for (const Token& token : tokens) {
    out.tokens.push_back({static_cast<std::uint32_t>(out.lexemes.size()), static_cast<std::uint32_t>(token.text.size()),
                          token.position, token.is_stop});
    out.lexemes.append(token.text);
  }
  return {};
}

std::expected<std::vector<Token>, SqlError> tokenize_to_tsvector(std::uint8_t config, std::string_view text,
                                                                 const CancelFlag* cancel) {
  if (!is_ascii(text)) return tokenize_to_tsvector_general(config, text, cancel);
  TokenList list;
  ROZ_FTS_CHECK(tokenize_ascii(config, text, cancel, list));
  std::vector<Token> tokens;
  tokens.reserve(list.tokens.size());
  for (const TokenList::Ref& token : list.tokens) {
    tokens.push_back({std::string(list.lexeme(token)), token.position, token.is_stop});
  }
  return tokens;
}

}  // namespace roz::sql::fts
