#include "sql/fts/tokenizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/per_thread.h"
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
  std::string_view stem;
  bool is_stop = false;
};

// Words repeat (a vocabulary is far smaller than a corpus), so each thread
// remembers recent words. A set is one cache line of two 32-byte ways, each
// holding its word and stem inline, so a lookup reads one line (a tag line
// beside out-of-line strings cost two misses a word); the older way of a set
// is replaced. Words over 15 bytes or stems over 13, which rarely repeat,
// are not kept.
class EnglishWordCache {
 public:
  // Asks for the line of the word's set ahead of its lookup, so that the
  // misses of a text's words overlap.
  void prefetch(std::string_view word) const {
    if (word.size() <= kMaxWordBytes) __builtin_prefetch(&sets_[set_of(key_of(word))]);
  }

  EnglishWord lookup(std::string_view word) {
    if (word.size() > kMaxWordBytes) return uncached(word);
    const Key key = key_of(word);
    Set& set = sets_[set_of(key)];
    for (std::size_t way = 0; way < 2; ++way) {
      Way& w = set.ways[way];
      if (w.lo == key.lo && w.hi == key.hi) {
        set.ways[0].older = static_cast<std::uint8_t>(1 - way);
        return w.english();
      }
    }
    const bool is_stop = is_stop_word(word);
    const std::string stem = is_stop ? std::string() : english_stem(word);
    if (stem.size() > kMaxStemBytes) {
      scratch_ = stem;
      return {scratch_, false};
    }
    const std::size_t way = set.ways[0].older;
    set.ways[0].older = static_cast<std::uint8_t>(1 - way);
    Way& w = set.ways[way];
    w.lo = key.lo;
    w.hi = key.hi;
    w.is_stop = is_stop;
    w.stem_len = static_cast<std::uint8_t>(stem.size());
    std::memcpy(w.stem.data(), stem.data(), stem.size());
    return w.english();
  }

 private:
  static constexpr std::size_t kSets = 8192;
  static constexpr std::size_t kMaxWordBytes = 15;
  static constexpr std::size_t kMaxStemBytes = 13;

  // The word as a way stores it: its length, then its bytes, zero-padded,
  // built in registers (bytes stored one by one and read back as words
  // would stall the read).
  struct Key {
    std::uint64_t lo;
    std::uint64_t hi;
  };
  static Key key_of(std::string_view word) {
    Key key{word.size(), 0};
    for (std::size_t i = 0; i < word.size(); ++i) {
      const std::uint64_t byte = static_cast<std::uint8_t>(word[i]);
      if (i < 7) {
        key.lo |= byte << (8 * (i + 1));
      } else {
        key.hi |= byte << (8 * (i - 7));
      }
    }
    return key;
  }
  static std::size_t set_of(const Key& key) {
    const unsigned __int128 m =
        static_cast<unsigned __int128>(key.lo ^ 0x9E3779B97F4A7C15ull) * (key.hi ^ 0xD6E8FEB86659FD93ull);
    const std::uint64_t h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
    return (h ^ (h >> 29)) & (kSets - 1);
  }

  struct Way {
    // The word's key; both zero when empty.
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::uint8_t stem_len = 0;
    bool is_stop = false;
    std::array<char, kMaxStemBytes> stem{};
    std::uint8_t older = 0;  // in the set's first way: the way to replace next

    EnglishWord english() const { return {std::string_view(stem.data(), stem_len), is_stop}; }
  };
  struct alignas(64) Set {
    Way ways[2];
  };
  static_assert(sizeof(Set) == 64);

  EnglishWord uncached(std::string_view word) {
    if (is_stop_word(word)) return {{}, true};
    scratch_ = english_stem(word);
    return {scratch_, false};
  }

  std::array<Set, kSets> sets_{};
  std::string scratch_;
};

// Buffers above this size are released after a text, so that one large
// document does not leave a thread holding its size.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

std::expected<void, SqlError> tokenize_ascii(std::uint8_t config, std::string_view text, const CancelFlag* cancel,
                                             TokenList& out) {
  thread_local constinit platform::PerThread<std::string> lower_cell;
  thread_local constinit platform::PerThread<std::vector<std::string_view>> segments_cell;
  // Made on first use only: the simple configuration has no use for it.
  thread_local constinit platform::PerThread<std::unique_ptr<EnglishWordCache>> english_cell;
  std::string& lower = lower_cell.get();
  std::vector<std::string_view>& segments = segments_cell.get();
  std::unique_ptr<EnglishWordCache>& english = english_cell.get();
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
  if (config != kTsConfigSimple) {
    if (english == nullptr) english = std::make_unique<EnglishWordCache>();
    for (std::string_view word : segments) english->prefetch(word);
  }
  FtsPoll word_poll(cancel);
  std::expected<void, SqlError> result;
  for (std::string_view word : segments) {
    if (auto stepped = word_poll.step(); !stepped) {
      result = std::unexpected(std::move(stepped.error()));
      break;
    }
    // Segments are never empty; one that starts with a letter is a word.
    if (const char first = word.front(); (first < 'a' || first > 'z') && !has_word_character(word)) continue;
    TokenList::Ref token;
    std::string_view lexeme = word;
    if (config != kTsConfigSimple) {
      const EnglishWord english_word = english->lookup(word);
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
