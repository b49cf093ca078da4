#include "mem/keyword.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "mem/byte_order.h"
#include "platform/secret.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"

namespace roz::mem {
namespace {

Status interrupted() { return std::unexpected(MemoryError::interrupted()); }

// The word-break classes of the ASCII bytes that matter for words; every
// other byte breaks.
enum class AsciiClass : std::uint8_t { Other, Letter, Digit, Underscore, MidLetter, MidNumLet, MidNum };

constexpr AsciiClass ascii_class(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return AsciiClass::Letter;
  if (c >= '0' && c <= '9') return AsciiClass::Digit;
  switch (c) {
    case '_': return AsciiClass::Underscore;
    case ':': return AsciiClass::MidLetter;
    case '.':
    case '\'': return AsciiClass::MidNumLet;
    case ',':
    case ';': return AsciiClass::MidNum;
    default: return AsciiClass::Other;
  }
}

constexpr bool is_word(AsciiClass c) {
  return c == AsciiClass::Letter || c == AsciiClass::Digit || c == AsciiClass::Underscore;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The word boundaries of an ASCII text, which are those of the Unicode
// rules restricted to ASCII: letters, digits and underscores never break
// among themselves; a colon, full stop or apostrophe joins two letters; a
// comma, semicolon, full stop or apostrophe joins two digits. Calls
// `visit(start, length, has_alphanumeric)` for every word run.
template <typename Visit>
void for_each_ascii_word(std::string_view text, Visit&& visit) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_word(ascii_class(text[i]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool alphanumeric = false;
    while (i < n) {
      const AsciiClass c = ascii_class(text[i]);
      if (is_word(c)) {
        alphanumeric = alphanumeric || c != AsciiClass::Underscore;
        ++i;
        continue;
      }
      if (i + 1 >= n) break;
      const AsciiClass before = ascii_class(text[i - 1]);
      const AsciiClass after = ascii_class(text[i + 1]);
      const bool letters = before == AsciiClass::Letter && after == AsciiClass::Letter &&
                           (c == AsciiClass::MidLetter || c == AsciiClass::MidNumLet);
      const bool digits = before == AsciiClass::Digit && after == AsciiClass::Digit &&
                          (c == AsciiClass::MidNum || c == AsciiClass::MidNumLet);
      if (!letters && !digits) break;
      ++i;
    }
    if (!visit(start, i - start, alphanumeric)) return;
  }
}

// Calls `visit(token)` for each token of the text, with the token in a
// buffer that is wiped after each call and reused; a false return from
// `visit` stops the walk. Pure ASCII takes the fast path, which gives the
// same tokens as the Unicode segmenter.
template <typename Visit>
void for_each_token(std::string_view text, Visit&& visit) {
  std::string token;
  if (is_ascii(text)) {
    for_each_ascii_word(text, [&](std::size_t start, std::size_t length, bool alphanumeric) {
      if (!alphanumeric) return true;
      token.resize(length);
      for (std::size_t k = 0; k < length; ++k) {
        const char c = text[start + k];
        token[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      const bool more = visit(token);
      platform::secure_wipe(token.data(), token.size());
      return more;
    });
    wipe_string(token);
    return;
  }
  for (const std::string_view segment : sql::fts::word_segments(text)) {
    if (!sql::fts::has_word_character(segment)) continue;
    token = sql::fts::lower_case_full(segment);
    const bool more = visit(token);
    wipe_string(token);
    if (!more) return;
  }
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The query's terms in an open-addressed table keyed by their bytes. A
// word is looked up by its ASCII lower case, computed while hashing, so an
// ASCII text is scored without copying a token; a token that is already
// lower-cased (the Unicode path, which maps every A-Z) hashes the same.
class KeywordCounter::Table {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit Table(std::span<const std::string> terms) : terms_(terms) {
    std::size_t size = 8;
    while (size < terms.size() * 2) size *= 2;
    slots_.assign(size, kNone);
    mask_ = size - 1;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      std::size_t at = hash_lowered(terms[t]) & mask_;
      while (slots_[at] != kNone) {
        if (terms[slots_[at]] == terms[t]) break;
        at = (at + 1) & mask_;
      }
      if (slots_[at] == kNone) slots_[at] = t;
    }
  }

  std::size_t size() const { return terms_.size(); }

  // The term equal to the ASCII lower case of `word`, or kNone.
  std::size_t find_lowered(std::string_view word) const {
    for (std::size_t at = hash_lowered(word) & mask_;; at = (at + 1) & mask_) {
      const std::size_t t = slots_[at];
      if (t == kNone) return kNone;
      if (equal_lowered(word, terms_[t])) return t;
    }
  }

 private:
  static std::uint64_t hash_lowered(std::string_view word) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : word) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }
  static bool equal_lowered(std::string_view word, std::string_view term) {
    if (word.size() != term.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (ascii_lower(word[i]) != term[i]) return false;
    }
    return true;
  }

  std::span<const std::string> terms_;
  std::vector<std::size_t> slots_;
  std::size_t mask_ = 0;
};

namespace {

// Calls `visit(term)` for each token of the text, with the index of the
// query term it equals (Table::kNone for none); a false return stops
// the walk. An ASCII text is matched in place; any other is tokenised
// into a buffer that is wiped after each token.
template <typename Visit>
void for_each_term(std::string_view text, const KeywordCounter::Table& table, Visit&& visit) {
  if (is_ascii(text)) {
    for_each_ascii_word(text, [&](std::size_t start, std::size_t length, bool alphanumeric) {
      if (!alphanumeric) return true;
      return visit(table.find_lowered(text.substr(start, length)));
    });
    return;
  }
  for_each_token(text, [&](const std::string& tok) { return visit(table.find_lowered(tok)); });
}

}  // namespace

QueryTerms::~QueryTerms() {
  for (std::string& term : terms_) wipe_string(term);
}

std::vector<std::string> keyword_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](const std::string& token) {
    tokens.push_back(token);
    return true;
  });
  return tokens;
}

QueryTerms query_terms(const std::optional<std::string>& text) {
  if (!text) return QueryTerms();
  std::vector<std::string> tokens = keyword_tokens(*text);
  if (tokens.size() >= 2) {
    std::ranges::stable_sort(tokens, byte_order_less);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (kept > 0 && tokens[i] == tokens[kept - 1]) {
        wipe_string(tokens[i]);
        continue;
      }
      if (kept != i) {
        std::swap(tokens[kept], tokens[i]);
      }
      ++kept;
    }
    for (std::size_t i = kept; i < tokens.size(); ++i) wipe_string(tokens[i]);
    tokens.resize(kept);
  }
  return QueryTerms(std::move(tokens));
}

KeywordCounter::KeywordCounter(const QueryTerms& terms) : table_(std::make_unique<Table>(terms.terms())) {}

KeywordCounter::~KeywordCounter() = default;

bool KeywordCounter::has_terms() const { return table_->size() > 0; }

Result<KeywordCounts> KeywordCounter::count(std::string_view text, const buffer::SharedCancelToken& token) const {
  KeywordCounts out;
  bool stopped = false;
  for_each_term(text, *table_, [&](std::size_t term) {
    if (out.length % 64 == 0 && buffer::is_cancelled(token)) {
      stopped = true;
      return false;
    }
    ++out.length;
    if (term != Table::kNone) {
      const auto position = static_cast<std::uint32_t>(term);
      auto own = std::find_if(out.terms.begin(), out.terms.end(),
                              [&](const KeywordCounts::Term& t) { return t.term == position; });
      if (own == out.terms.end()) {
        out.terms.push_back({position, 1});
      } else {
        ++own->count;
      }
    }
    return true;
  });
  if (stopped) return std::unexpected(MemoryError::interrupted());
  return out;
}

Status score_counted_keywords(std::span<RecallCandidate> candidates, std::span<const KeywordCounts> counts,
                              std::size_t term_count, const buffer::SharedCancelToken& token) {
  if (candidates.empty() || term_count == 0) return {};
  const float n = static_cast<float>(candidates.size());
  float total = 0.0f;
  for (const KeywordCounts& c : counts) total += static_cast<float>(c.length);
  const float avgdl = std::max(total / n, 1.0f);

  std::vector<std::uint64_t> df(term_count, 0);
  for (const KeywordCounts& c : counts) {
    for (const KeywordCounts::Term& t : c.terms) ++df[t.term];
  }
  std::vector<float> idf(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    if (buffer::is_cancelled(token)) return interrupted();
    const float dff = static_cast<float>(df[t]);
    idf[t] = std::log((n - dff + 0.5f) / (dff + 0.5f) + 1.0f);
  }
  std::vector<KeywordCounts::Term> ordered;
  for (std::size_t d = 0; d < candidates.size() && d < counts.size(); ++d) {
    if (buffer::is_cancelled(token)) return interrupted();
    // Terms in term order, as the sum is taken.
    ordered.assign(counts[d].terms.begin(), counts[d].terms.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const KeywordCounts::Term& a, const KeywordCounts::Term& b) { return a.term < b.term; });
    const float length = static_cast<float>(counts[d].length);
    float score = 0.0f;
    for (const KeywordCounts::Term& t : ordered) {
      const float tf = static_cast<float>(t.count);
      score += idf[t.term] * (tf * 2.2f) / ((length * 0.75f / avgdl + 0.25f) * 1.2f + tf);
    }
    candidates[d].keyword_score = score;
  }
  if (buffer::is_cancelled(token)) return interrupted();
  return {};
}

Status score_keywords(std::span<RecallCandidate> candidates, const QueryTerms& query, const buffer::SharedCancelToken& token) {
  if (candidates.empty() || query.terms().empty()) return {};
  const KeywordCounter counter(query);
  std::vector<KeywordCounts> counts;
  counts.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto counted = counter.count(c.text, token);
    if (!counted) return std::unexpected(std::move(counted.error()));
    counts.push_back(std::move(*counted));
  }
  return score_counted_keywords(candidates, counts, query.terms().size(), token);
}

}  // namespace roz::mem
