#include "sql/fts/tsvector.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/fatal.h"
#include "sql/fts/fts_errors.h"
#include "sql/types/utf8.h"

namespace roz::sql::fts {

std::expected<TsVectorIter, SqlError> TsVectorIter::open(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(empty_tsvector());
  if (bytes.size() < kTsVectorHeaderBytes) return std::unexpected(truncated_tsvector_header());
  return TsVectorIter(bytes, platform::load_le<std::uint32_t>(bytes, 1));
}

std::expected<std::optional<TsVectorEntry>, SqlError> TsVectorIter::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  const std::size_t left = bytes_.size() - offset_;
  if (left < 2) return std::unexpected(truncated_tsvector_lex());
  const std::size_t length = platform::load_le<std::uint16_t>(bytes_, offset_);
  offset_ += 2;
  if (bytes_.size() - offset_ < length) return std::unexpected(truncated_lex_bytes());
  TsVectorEntry entry;
  entry.lexeme = std::string_view(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
  offset_ += length;
  if (bytes_.size() - offset_ < 2) return std::unexpected(truncated_pos_count());
  const std::size_t count = platform::load_le<std::uint16_t>(bytes_, offset_);
  offset_ += 2;
  if (bytes_.size() - offset_ < 2 * count) return std::unexpected(truncated_positions());
  entry.positions.resize(count);
  for (std::size_t i = 0; i < count; ++i) entry.positions[i] = platform::load_le<std::uint16_t>(bytes_, offset_ + 2 * i);
  offset_ += 2 * count;
  return entry;
}

std::optional<std::size_t> first_lexeme_not_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTsVectorHeaderBytes) return std::nullopt;
  std::uint32_t remaining = platform::load_le<std::uint32_t>(bytes, 1);
  std::size_t at = kTsVectorHeaderBytes;
  while (remaining-- > 0 && bytes.size() - at >= 2) {
    const std::size_t length = platform::load_le<std::uint16_t>(bytes, at);
    at += 2;
    if (bytes.size() - at < length) return std::nullopt;
    if (const auto bad = first_invalid_utf8(bytes.subspan(at, length))) return bad;
    at += length;
    if (bytes.size() - at < 2) return std::nullopt;
    const std::size_t positions = platform::load_le<std::uint16_t>(bytes, at);
    at += 2;
    if (bytes.size() - at < 2 * positions) return std::nullopt;
    at += 2 * positions;
  }
  return std::nullopt;
}

std::expected<DecodedTsVector, SqlError> decode_tsvector_entries(std::span<const std::uint8_t> bytes,
                                                                 const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(iter, TsVectorIter::open(bytes));
  DecodedTsVector out;
  out.position_overflow = iter.position_overflow();
  // The count is read from the value, so it bounds nothing: reserve only
  // what the bytes can hold (an entry takes at least 4 of them).
  out.entries.reserve(std::min<std::size_t>(iter.count(), (bytes.size() - kTsVectorHeaderBytes) / 4));
  while (true) {
    ROZ_FTS_CHECK(poll.step());
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) break;
    out.entries.push_back({std::string(entry->lexeme), std::move(entry->positions)});
  }
  ROZ_FTS_CHECK(poll.check());
  return out;
}

std::expected<void, SqlError> TsVectorBuilder::add_lexeme(std::string_view lexeme) {
  if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
  if (lexemes_.find(lexeme) == lexemes_.end()) lexemes_.emplace(std::string(lexeme), std::vector<std::uint16_t>{});
  return {};
}

std::expected<void, SqlError> TsVectorBuilder::add_position(std::string_view lexeme, std::uint16_t position,
                                                            std::uint8_t weight) {
  if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
  if (position == 0) {
    position_overflow_ = true;
    return {};
  }
  position = std::min(position, kMaxPosition);
  auto it = lexemes_.find(lexeme);
  if (it == lexemes_.end()) it = lexemes_.emplace(std::string(lexeme), std::vector<std::uint16_t>{}).first;
  std::vector<std::uint16_t>& words = it->second;
  if (words.size() >= kMaxPositionsPerLexeme) return {};
  // Ordered by position first, weight second: exactly the order of the
  // word with its weight moved below the position.
  const auto key = [](std::uint16_t word) { return (position_of(word) << 2) | weight_of(word); };
  const std::uint16_t word = position_word(position, weight & 3);
  const auto at = std::lower_bound(words.begin(), words.end(), word,
                                   [&](std::uint16_t a, std::uint16_t b) { return key(a) < key(b); });
  if (at != words.end() && *at == word) return {};
  words.insert(at, word);
  return {};
}

namespace {

std::size_t encoded_size(const std::map<std::string, std::vector<std::uint16_t>, std::less<>>& lexemes) {
  std::size_t size = kTsVectorHeaderBytes;
  for (const auto& [lexeme, words] : lexemes) size += 4 + lexeme.size() + 2 * words.size();
  return size;
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_header(std::vector<std::uint8_t>& out, bool overflow, std::size_t count) {
  out.push_back(overflow ? 1 : 0);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
}

}  // namespace

std::vector<std::uint8_t> encode_tsvector(TsVectorBuilder&& builder) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_size(builder.lexemes_));
  put_header(out, builder.position_overflow_, builder.lexemes_.size());
  for (const auto& [lexeme, words] : builder.lexemes_) {
    platform::check(lexeme.size() <= kMaxLexemeBytes, "FTS lexeme exceeds 65,535 bytes");
    put_u16(out, lexeme.size());
    out.insert(out.end(), lexeme.begin(), lexeme.end());
    put_u16(out, words.size());
    for (std::uint16_t word : words) put_u16(out, word);
  }
  builder.lexemes_.clear();
  return out;
}

std::expected<std::vector<std::uint8_t>, SqlError> encode_tsvector_cancellable(TsVectorBuilder&& builder,
                                                                               const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  std::vector<std::uint8_t> out;
  out.reserve(encoded_size(builder.lexemes_));
  put_header(out, builder.position_overflow_, builder.lexemes_.size());
  for (const auto& [lexeme, words] : builder.lexemes_) {
    ROZ_FTS_CHECK(poll.step());
    if (lexeme.size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme.size()));
    put_u16(out, lexeme.size());
    out.insert(out.end(), lexeme.begin(), lexeme.end());
    put_u16(out, words.size());
    for (std::uint16_t word : words) {
      ROZ_FTS_CHECK(poll.step());
      put_u16(out, word);
    }
  }
  ROZ_FTS_CHECK(poll.check());
  builder.lexemes_.clear();
  return out;
}

std::expected<Value, SqlError> tsvector_value(TsVectorBuilder&& builder, const CancelFlag* cancel) {
  if (cancel == nullptr) return Value::tsvector(encode_tsvector(std::move(builder)));
  ROZ_FTS_TRY(bytes, encode_tsvector_cancellable(std::move(builder), cancel));
  return Value::tsvector(bytes);
}

std::expected<Value, SqlError> tsvector_concat(std::span<const std::uint8_t> left,
                                               std::span<const std::uint8_t> right, const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(left_iter, TsVectorIter::open(left));
  ROZ_FTS_TRY(right_iter, TsVectorIter::open(right));
  TsVectorBuilder builder;
  // The right operand's text follows the left's, so its positions continue
  // after the left's largest one; past the limit they stop at the last
  // position, as the words of long documents do.
  std::uint16_t left_end = 0;
  std::uint16_t shift = 0;
  for (TsVectorIter* iter : {&left_iter, &right_iter}) {
    while (true) {
      ROZ_FTS_CHECK(poll.step());
      ROZ_FTS_TRY(entry, iter->next());
      if (!entry) break;
      if (entry->positions.empty()) {
        ROZ_FTS_CHECK(builder.add_lexeme(entry->lexeme));
        continue;
      }
      for (const std::uint16_t word : entry->positions) {
        ROZ_FTS_CHECK(poll.step());
        std::uint16_t position = position_of(word);
        if (iter == &left_iter) left_end = std::max(left_end, position);
        if (position != 0) position = static_cast<std::uint16_t>(std::min(position + shift, +kMaxPosition));
        ROZ_FTS_CHECK(builder.add_position(entry->lexeme, position, weight_of(word)));
      }
    }
    shift = left_end;
  }
  return tsvector_value(std::move(builder), cancel);
}

std::expected<Value, SqlError> tsvector_length(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) {
  FtsPoll poll(cancel);
  ROZ_FTS_CHECK(poll.check());
  ROZ_FTS_TRY(iter, TsVectorIter::open(bytes));
  std::int64_t count = 0;
  while (true) {
    ROZ_FTS_CHECK(poll.step());
    ROZ_FTS_TRY(entry, iter.next());
    if (!entry) break;
    ++count;
  }
  return Value::integer(count);
}

}  // namespace roz::sql::fts
