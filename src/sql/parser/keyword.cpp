#include "sql/parser/keyword.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace roz::sql::parser {
namespace {

constexpr std::string_view spelling(std::string_view name) {
  return name.ends_with('_') ? name.substr(0, name.size() - 1) : name;
}

constexpr std::array kNames = {
#define ROZ_SQL_KEYWORD_NAME(name) spelling(#name),
    ROZ_SQL_KEYWORDS(ROZ_SQL_KEYWORD_NAME)
#undef ROZ_SQL_KEYWORD_NAME
};

// No keyword is longer than this; longer words are never keywords.
constexpr std::size_t kMaxKeywordLength = 24;

// Every word of a statement is looked up, so the table is hashed: open
// addressing over the upper-cased spelling, built once.
class KeywordTable {
 public:
  KeywordTable() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      std::size_t slot = hash(kNames[i]) & kMask;
      while (slots_[slot] != 0) slot = (slot + 1) & kMask;
      slots_[slot] = static_cast<std::uint16_t>(i + 1);
    }
  }

  Keyword find(std::string_view upper) const {
    std::size_t slot = hash(upper) & kMask;
    while (std::uint16_t entry = slots_[slot]) {
      if (kNames[entry - 1] == upper) return static_cast<Keyword>(entry);
      slot = (slot + 1) & kMask;
    }
    return Keyword::None;
  }

 private:
  static constexpr std::size_t kSlots = 2048;  // a power of two, well above the keyword count
  static constexpr std::size_t kMask = kSlots - 1;
  static std::size_t hash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  std::array<std::uint16_t, kSlots> slots_{};
};

}  // namespace

Keyword lookup_keyword(std::string_view word) {
  if (word.empty() || word.size() > kMaxKeywordLength) return Keyword::None;
  char upper[kMaxKeywordLength];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static const KeywordTable table;
  return table.find(std::string_view(upper, word.size()));
}


std::string_view keyword_text(Keyword keyword) {
  if (keyword == Keyword::None) return {};
  return kNames[static_cast<std::size_t>(keyword) - 1];
}

bool is_reserved(Keyword keyword) {
  switch (keyword) {
    case Keyword::ALL: case Keyword::ANALYSE: case Keyword::ANALYZE: case Keyword::AND:
    case Keyword::ANY: case Keyword::ARRAY: case Keyword::AS: case Keyword::ASC:
    case Keyword::ASYMMETRIC: case Keyword::BOTH: case Keyword::CASE: case Keyword::CAST:
    case Keyword::CHECK: case Keyword::COLLATE: case Keyword::COLUMN: case Keyword::CONSTRAINT:
    case Keyword::CREATE: case Keyword::CURRENT_CATALOG: case Keyword::CURRENT_DATE:
    case Keyword::CURRENT_ROLE: case Keyword::CURRENT_TIME: case Keyword::CURRENT_TIMESTAMP:
    case Keyword::CURRENT_USER: case Keyword::DEFAULT: case Keyword::DEFERRABLE:
    case Keyword::DESC: case Keyword::DISTINCT: case Keyword::DO: case Keyword::ELSE:
    case Keyword::END: case Keyword::EXCEPT: case Keyword::FALSE: case Keyword::FETCH:
    case Keyword::FOR: case Keyword::FOREIGN: case Keyword::FROM: case Keyword::GRANT:
    case Keyword::GROUP: case Keyword::HAVING: case Keyword::IN: case Keyword::INITIALLY:
    case Keyword::INTERSECT: case Keyword::INTO: case Keyword::LATERAL: case Keyword::LEADING:
    case Keyword::LIMIT: case Keyword::LOCALTIME: case Keyword::LOCALTIMESTAMP:
    case Keyword::NOT: case Keyword::NULL_: case Keyword::OFFSET: case Keyword::ON:
    case Keyword::ONLY: case Keyword::OR: case Keyword::ORDER: case Keyword::PLACING:
    case Keyword::PRIMARY: case Keyword::REFERENCES: case Keyword::RETURNING:
    case Keyword::SELECT: case Keyword::SESSION_USER: case Keyword::SOME:
    case Keyword::SYMMETRIC: case Keyword::TABLE: case Keyword::THEN: case Keyword::TO:
    case Keyword::TRAILING: case Keyword::TRUE: case Keyword::UNION: case Keyword::UNIQUE:
    case Keyword::USER: case Keyword::USING: case Keyword::VARIADIC: case Keyword::WHEN:
    case Keyword::WHERE: case Keyword::WINDOW: case Keyword::WITH:
      return true;
    default:
      return false;
  }
}

bool keyword_list_is_sorted() { return std::is_sorted(kNames.begin(), kNames.end()) &&
                                        std::adjacent_find(kNames.begin(), kNames.end()) == kNames.end(); }

}  // namespace roz::sql::parser
