#include "sql/fts/inverted_entries.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/per_thread.h"
#include "sql/fts/fts_errors.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsvector.h"
#include "sql/json/gin_terms.h"
#include "sql/stmt/ddl.h"

namespace roz::sql::fts {

namespace {

using Result = std::expected<void, SqlError>;

// Buffers kept per thread are released once a value has grown them past
// this.
constexpr std::size_t kKeptBufferBytes = std::size_t{1} << 20;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Exactly what to_tsvector's builder keeps of the text: a lexeme's
// positions within 1 to 16383, at most 255 of them, the smallest; tokens
// come in ascending positions, each position once up to the last one, which
// every later word shares, so sorting the occurrences by lexeme, stably,
// gives every lexeme's words in order, repeats only at the end.
Result text_entries(std::uint8_t config, std::string_view text, FtsPoll& poll, InvertedEntryList& entries) {
  thread_local constinit platform::PerThread<TokenList> tokens_cell;
  TokenList& tokens = tokens_cell.get();
  ROZ_FTS_CHECK(tokenize_into(config, text, poll.flag(), tokens));
  // 16 bytes, so the sort moves little. `head` is the lexeme's first 8
  // bytes, big-endian and zero-padded: with equal heads, two lexemes of at
  // most 8 bytes are ordered by their lengths (the shorter is the other's
  // prefix) and equal when the lengths are, so only longer ones read bytes.
  struct Occurrence {
    std::uint64_t head;
    std::uint32_t offset;
    std::uint16_t length;
    std::uint16_t position;
  };
  const std::string_view all = tokens.lexemes;
  const auto lexeme_of = [all](const Occurrence& o) { return all.substr(o.offset, o.length); };
  thread_local constinit platform::PerThread<std::vector<Occurrence>> occurrences_cell;
  std::vector<Occurrence>& occurrences = occurrences_cell.get();
  occurrences.clear();
  for (const TokenList::Ref& token : tokens.tokens) {
    ROZ_FTS_CHECK(poll.step());
    if (token.is_stop || token.length == 0) continue;
    if (token.length > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(token.length));
    if (token.position == 0) continue;
    const std::string_view lexeme = tokens.lexeme(token);
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(lexeme.size(), 8); ++i) {
      head |= std::uint64_t{static_cast<std::uint8_t>(lexeme[i])} << (56 - 8 * i);
    }
    occurrences.push_back({head, token.offset, static_cast<std::uint16_t>(token.length), token.position});
  }
  // Positions arrive ascending (those past the last storable one share it),
  // so ordering by lexeme then position is the stable order by lexeme.
  std::sort(occurrences.begin(), occurrences.end(), [&lexeme_of](const Occurrence& a, const Occurrence& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.length > 8 || b.length > 8) {
      if (const int c = lexeme_of(a).compare(lexeme_of(b)); c != 0) return c < 0;
    } else if (a.length != b.length) {
      return a.length < b.length;
    }
    return a.position < b.position;
  });
  const auto same = [&lexeme_of](const Occurrence& a, const Occurrence& b) {
    return a.head == b.head && a.length == b.length && (a.length <= 8 || lexeme_of(a) == lexeme_of(b));
  };
  thread_local constinit platform::PerThread<std::vector<std::uint16_t>> words_cell;
  std::vector<std::uint16_t>& words = words_cell.get();
  for (std::size_t i = 0; i < occurrences.size();) {
    ROZ_FTS_CHECK(poll.step());
    const Occurrence first = occurrences[i];
    words.clear();
    for (; i < occurrences.size() && same(occurrences[i], first); ++i) {
      const std::uint16_t word = position_word(std::min(occurrences[i].position, kMaxPosition), 0);
      if (words.size() < kMaxPositionsPerLexeme && (words.empty() || words.back() != word)) words.push_back(word);
    }
    entries.add_words(bytes_of(lexeme_of(first)), words);
  }
  if (tokens.lexemes.capacity() > kKeptBufferBytes) tokens = TokenList();
  return {};
}

// Words are ordered by (position, weight): the phrase search merges them by
// position.
Result tsvector_entries(std::span<const std::uint8_t> bytes, FtsPoll& poll, InvertedEntryList& entries) {
  ROZ_FTS_TRY(iter, TsVectorIter::open(bytes));
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> lexemes;
  while (true) {
    ROZ_FTS_CHECK(poll.step());
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) break;
    auto it = lexemes.find(entry->lexeme);
    if (it == lexemes.end()) it = lexemes.emplace(std::string(entry->lexeme), std::vector<std::uint16_t>{}).first;
    it->second.insert(it->second.end(), entry->positions.begin(), entry->positions.end());
  }
  const auto order = [](std::uint16_t w) { return (position_of(w) << 2) | weight_of(w); };
  for (auto& [lexeme, words] : lexemes) {
    ROZ_FTS_CHECK(poll.step());
    std::sort(words.begin(), words.end(), [&](std::uint16_t a, std::uint16_t b) { return order(a) < order(b); });
    words.erase(std::unique(words.begin(), words.end()), words.end());
    entries.add_words(bytes_of(lexeme), words);
  }
  return {};
}

Result full_text_entries(const Value& value, std::uint8_t config, FtsPoll& poll, InvertedEntryList& entries) {
  ROZ_FTS_CHECK(poll.check());
  if (config > IndexKind::kFtsEnglish) return std::unexpected(unknown_fts_config(config));
  switch (value.kind()) {
    case ValueKind::Null: return {};
    case ValueKind::Text: return text_entries(config, value.as_text(), poll, entries);
    case ValueKind::TsVector: return tsvector_entries(value.as_bytes(), poll, entries);
    default: return std::unexpected(fts_index_type(value.data_type().to_string()));
  }
}

Result gin_entries(const Value& value, std::uint8_t op_class, FtsPoll& poll, InvertedEntryList& entries) {
  ROZ_FTS_TRY(keys, json::jsonb_gin_keys(value, op_class, poll.flag()));
  for (const json::GinTerm& key : keys) {
    ROZ_FTS_CHECK(poll.step());
    entries.add(key, {});
  }
  return {};
}

}  // namespace

void InvertedEntryList::clear() {
  bytes_.clear();
  refs_.clear();
}

void InvertedEntryList::release_over(std::size_t bytes) {
  if (bytes_.capacity() + refs_.capacity() * sizeof(Ref) > bytes) *this = InvertedEntryList();
}

void InvertedEntryList::add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  refs_.push_back({bytes_.size(), key.size(), value.size()});
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void InvertedEntryList::add_words(std::span<const std::uint8_t> key, std::span<const std::uint16_t> words) {
  const std::size_t at = bytes_.size();
  refs_.push_back({at, key.size(), words.size() * 2});
  bytes_.resize(at + key.size() + words.size() * 2);
  std::uint8_t* out = bytes_.data() + at;
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  for (std::uint16_t w : words) {
    *out++ = static_cast<std::uint8_t>(w);
    *out++ = static_cast<std::uint8_t>(w >> 8);
  }
}

Result update_fts_index_into(const Value& value, std::uint8_t kind, std::uint8_t param, const CancelFlag* cancel,
                             InvertedEntryList& out) {
  out.clear();
  FtsPoll poll(cancel);
  switch (kind) {
    case IndexKind::kGinTag: ROZ_FTS_CHECK(gin_entries(value, param, poll, out)); break;
    case IndexKind::kFtsTag: ROZ_FTS_CHECK(full_text_entries(value, param, poll, out)); break;
    default: return {};
  }
  return poll.check();
}

std::expected<std::vector<InvertedEntry>, SqlError> update_fts_index(const Value& value, std::uint8_t kind,
                                                                     std::uint8_t param, const CancelFlag* cancel) {
  InvertedEntryList list;
  ROZ_FTS_CHECK(update_fts_index_into(value, kind, param, cancel, list));
  std::vector<InvertedEntry> entries;
  entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto key = list.key(i);
    const auto value_bytes = list.value(i);
    entries.push_back({{key.begin(), key.end()}, {value_bytes.begin(), value_bytes.end()}});
  }
  return entries;
}

std::vector<std::uint8_t> fts_index_key(std::span<const std::uint8_t> entry_key,
                                        std::span<const std::uint8_t> row_key) {
  std::vector<std::uint8_t> key;
  key.reserve(entry_key.size() + 1 + row_key.size());
  key.insert(key.end(), entry_key.begin(), entry_key.end());
  key.push_back(kInvertedKeySeparator);
  key.insert(key.end(), row_key.begin(), row_key.end());
  return key;
}

std::vector<std::uint8_t> posting_prefix(std::span<const std::uint8_t> term) { return fts_index_key(term, {}); }

}  // namespace roz::sql::fts
