// Inverted-index entries: what one row's indexed value contributes to a
// full-text or GIN index.
//
// An entry is an entry key and an entry value. Full-text (kind 1, parameter
// the text-search configuration, 0 simple or 1 english): the key is a lexeme,
// the value its distinct position words, 2 bytes each, little-endian. GIN
// (kind 0, parameter the operator class): the key is a GIN term
// (sql/json/gin_terms.h), the value empty. Every other kind has no entries.
// A value's entries come in ascending unsigned byte order of their keys,
// each key once; NULL and a value without lexemes or terms have none.
//
// Positions of a TEXT value are exactly those its tsvector holds (weight D,
// at most 255 per lexeme, none past 16383, so a lexeme seen only beyond
// that has no entry), which keeps answers read from the index equal to
// those of @@ on the document. Words of a TSVECTOR value keep their weights.
// Either way the words ascend by (position, weight), as the phrase search
// over posting positions requires.
//
// In the index's B-tree an entry is stored under entry key, the separator
// 0x1F and the row's primary key in the key encoding (`fts_index_key`), so
// the entries of one term are adjacent, ordered by row key, and found under
// the posting prefix term + 0x1F; removing a row deletes the keys of the
// entries its old value gives. Lexemes made from text never hold 0x1F.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

inline constexpr std::uint8_t kInvertedKeySeparator = 0x1F;

struct InvertedEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;

  bool operator==(const InvertedEntry&) const = default;
};

// A value's entries in storage that a caller reuses from value to value:
// keys and values one after another in one buffer.
class InvertedEntryList {
 public:
  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  std::span<const std::uint8_t> key(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes_).subspan(refs_[i].key_offset, refs_[i].key_length);
  }
  std::span<const std::uint8_t> value(std::size_t i) const {
    return std::span<const std::uint8_t>(bytes_).subspan(refs_[i].key_offset + refs_[i].key_length,
                                                         refs_[i].value_length);
  }

  void clear();
  // Gives the storage back once it has grown past `bytes`, so that one large
  // value does not leave its size to a list kept for small ones.
  void release_over(std::size_t bytes);
  void add(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // An entry whose value is the words, little-endian.
  void add_words(std::span<const std::uint8_t> key, std::span<const std::uint16_t> words);

 private:
  struct Ref {
    std::size_t key_offset;
    std::size_t key_length;
    std::size_t value_length;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Ref> refs_;
};

// Full-text: the flag is read on entry, then the configuration is checked
// ("unknown FTS config_id: {}" for 2 or more, also for NULL), then the type
// ("FTS index requires TEXT or TSVECTOR, got {}"); tokeniser and tsvector
// errors pass through. GIN: the errors of `jsonb_gin_keys`. With a flag it
// is read before every 256th token, tsvector entry, lexeme or term and after
// the last.
std::expected<std::vector<InvertedEntry>, SqlError> update_fts_index(const Value& value, std::uint8_t kind,
                                                                     std::uint8_t param, const CancelFlag* cancel);

// update_fts_index into `out` (replaced; unspecified on an error).
std::expected<void, SqlError> update_fts_index_into(const Value& value, std::uint8_t kind, std::uint8_t param,
                                                    const CancelFlag* cancel, InvertedEntryList& out);

// entry key + 0x1F + row key, in one allocation.
std::vector<std::uint8_t> fts_index_key(std::span<const std::uint8_t> entry_key, std::span<const std::uint8_t> row_key);

// term + 0x1F: every stored entry of the term, and no other, starts with it.
std::vector<std::uint8_t> posting_prefix(std::span<const std::uint8_t> term);

}  // namespace roz::sql::fts
