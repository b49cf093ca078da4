#include "sql/fts/word_break.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "sql/fts/unicode_text.h"

namespace roz::sql::fts {

namespace {

enum class Wb : std::uint8_t {
  Other, CR, LF, Newline, Extend, ZWJ, RegionalIndicator, Format, Katakana, HebrewLetter, ALetter,
  SingleQuote, DoubleQuote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet, WSegSpace,
};

Wb word_break_of(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_WORD_BREAK)) {
    case U_WB_CR: return Wb::CR;
    case U_WB_LF: return Wb::LF;
    case U_WB_NEWLINE: return Wb::Newline;
    case U_WB_EXTEND: return Wb::Extend;
    case U_WB_ZWJ: return Wb::ZWJ;
    case U_WB_REGIONAL_INDICATOR: return Wb::RegionalIndicator;
    case U_WB_FORMAT: return Wb::Format;
    case U_WB_KATAKANA: return Wb::Katakana;
    case U_WB_HEBREW_LETTER: return Wb::HebrewLetter;
    case U_WB_ALETTER: return Wb::ALetter;
    case U_WB_SINGLE_QUOTE: return Wb::SingleQuote;
    case U_WB_DOUBLE_QUOTE: return Wb::DoubleQuote;
    case U_WB_MIDNUMLET: return Wb::MidNumLet;
    case U_WB_MIDLETTER: return Wb::MidLetter;
    case U_WB_MIDNUM: return Wb::MidNum;
    case U_WB_NUMERIC: return Wb::Numeric;
    case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
    case U_WB_WSEGSPACE: return Wb::WSegSpace;
    default: return Wb::Other;
  }
}

bool is_ignorable(Wb p) { return p == Wb::Extend || p == Wb::Format || p == Wb::ZWJ; }
bool is_newline(Wb p) { return p == Wb::CR || p == Wb::LF || p == Wb::Newline; }
bool is_ahletter(Wb p) { return p == Wb::ALetter || p == Wb::HebrewLetter; }
bool is_mid_letter(Wb p) { return p == Wb::MidLetter || p == Wb::MidNumLet || p == Wb::SingleQuote; }
bool is_mid_num(Wb p) { return p == Wb::MidNum || p == Wb::MidNumLet || p == Wb::SingleQuote; }

// ASCII text is the common case: its properties are read from ICU once.
struct AsciiProperties {
  Wb wb[128];
  bool pictographic[128];
  // No character attaches to another or pairs as a regional indicator: the
  // shortcut of ascii_word_segments holds.
  bool plain;
};

const AsciiProperties& ascii_properties() {
  static const AsciiProperties table = [] {
    AsciiProperties t{};
    t.plain = true;
    for (char32_t c = 0; c < 128; ++c) {
      t.wb[c] = word_break_of(c);
      if (is_ignorable(t.wb[c]) || t.wb[c] == Wb::RegionalIndicator) t.plain = false;
      t.pictographic[c] = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
    }
    return t;
  }();
  return table;
}

// WB5 to WB13b and WB999 between units l and r, with ll the unit before l
// and rr the one after r (Other past either end of the text).
bool breaks_between_units(Wb ll, Wb l, Wb r, Wb rr) {
  if (is_ahletter(l) && is_ahletter(r)) return false;                                  // WB5
  if (is_ahletter(l) && is_mid_letter(r) && is_ahletter(rr)) return false;             // WB6
  if (is_ahletter(ll) && is_mid_letter(l) && is_ahletter(r)) return false;             // WB7
  if (l == Wb::HebrewLetter && r == Wb::SingleQuote) return false;                     // WB7a
  if (l == Wb::HebrewLetter && r == Wb::DoubleQuote && rr == Wb::HebrewLetter) return false;  // WB7b
  if (ll == Wb::HebrewLetter && l == Wb::DoubleQuote && r == Wb::HebrewLetter) return false;  // WB7c
  if (l == Wb::Numeric && r == Wb::Numeric) return false;                              // WB8
  if (is_ahletter(l) && r == Wb::Numeric) return false;                                // WB9
  if (l == Wb::Numeric && is_ahletter(r)) return false;                                // WB10
  if (ll == Wb::Numeric && is_mid_num(l) && r == Wb::Numeric) return false;            // WB11
  if (l == Wb::Numeric && is_mid_num(r) && rr == Wb::Numeric) return false;            // WB12
  if (l == Wb::Katakana && r == Wb::Katakana) return false;                            // WB13
  if ((is_ahletter(l) || l == Wb::Numeric || l == Wb::Katakana || l == Wb::ExtendNumLet) &&
      r == Wb::ExtendNumLet) {
    return false;  // WB13a
  }
  if (l == Wb::ExtendNumLet && (is_ahletter(r) || r == Wb::Numeric || r == Wb::Katakana)) return false;  // WB13b
  return true;  // WB999
}

struct Char {
  std::size_t offset;
  Wb wb;
  bool pictographic;
  // WB4: the index of the character that an Extend, Format or ZWJ attaches
  // to (its own index for every other character, and for one that follows
  // the start of the text or a line break).
  std::size_t base;
  // For a base that is a regional indicator: the number of regional
  // indicator units in the run that ends with it.
  std::size_t ri_run;
};

class Rules {
 public:
  explicit Rules(std::string_view text) {
    const AsciiProperties& ascii = ascii_properties();
    chars_.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
      const auto byte = static_cast<std::uint8_t>(text[pos]);
      const DecodedChar d = byte < 0x80 ? DecodedChar{byte, 1} : decode_utf8_at(text, pos);
      const std::size_t i = chars_.size();
      Char c{pos, d.c < 0x80 ? ascii.wb[d.c] : word_break_of(d.c),
             d.c < 0x80 ? ascii.pictographic[d.c]
                        : u_hasBinaryProperty(static_cast<UChar32>(d.c), UCHAR_EXTENDED_PICTOGRAPHIC) != 0,
             i, 0};
      if (is_ignorable(c.wb) && i > 0 && !is_newline(chars_[i - 1].wb)) c.base = chars_[i - 1].base;
      if (c.base == i && c.wb == Wb::RegionalIndicator) {
        const Wb before = i > 0 ? wb_of_unit(i - 1) : Wb::Other;
        c.ri_run = 1 + (before == Wb::RegionalIndicator ? chars_[chars_[i - 1].base].ri_run : 0);
      }
      chars_.push_back(c);
      pos += d.length;
    }
  }

  std::size_t size() const { return chars_.size(); }
  std::size_t offset(std::size_t i) const { return chars_[i].offset; }

  // Whether the text breaks between characters i - 1 and i (0 < i < size).
  bool breaks_before(std::size_t i) const {
    const Wb a = chars_[i - 1].wb;
    const Wb b = chars_[i].wb;
    if (a == Wb::CR && b == Wb::LF) return false;                 // WB3
    if (is_newline(a) || is_newline(b)) return true;               // WB3a, WB3b
    if (a == Wb::ZWJ && chars_[i].pictographic) return false;      // WB3c
    if (a == Wb::WSegSpace && b == Wb::WSegSpace) return false;    // WB3d
    if (is_ignorable(b)) return false;                             // WB4
    const std::size_t left = chars_[i - 1].base;
    const Wb l = chars_[left].wb;
    if (l == Wb::RegionalIndicator && b == Wb::RegionalIndicator) {
      return chars_[left].ri_run % 2 == 0;  // WB15, WB16: pairs only
    }
    return breaks_between_units(left > 0 ? wb_of_unit(left - 1) : Wb::Other, l, b, wb_after(i));
  }

 private:
  // The property of the unit (base and its attached characters) that
  // character i belongs to.
  Wb wb_of_unit(std::size_t i) const { return chars_[chars_[i].base].wb; }

  // The property of the next unit after character i, skipping what attaches
  // to i; Other at the end of the text.
  Wb wb_after(std::size_t i) const {
    for (std::size_t j = i + 1; j < chars_.size(); ++j) {
      if (chars_[j].base != chars_[i].base) return chars_[j].wb;
    }
    return Wb::Other;
  }

  std::vector<Char> chars_;
};

}  // namespace

std::vector<std::size_t> word_boundaries(std::string_view text) {
  const Rules rules(text);
  std::vector<std::size_t> out{0};
  for (std::size_t i = 1; i < rules.size(); ++i) {
    if (rules.breaks_before(i)) out.push_back(rules.offset(i));
  }
  if (!text.empty()) out.push_back(text.size());
  return out;
}

void ascii_word_segments(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  const AsciiProperties& ascii = ascii_properties();
  if (!ascii.plain) {
    out = word_segments(text);
    return;
  }
  // No ASCII character attaches to another (WB4) or is a regional
  // indicator, so every character is its own unit and only WB3 to WB3d and
  // the rules between units remain.
  const auto wb = [&](std::size_t i) { return ascii.wb[static_cast<std::uint8_t>(text[i])]; };
  std::size_t start = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const Wb a = wb(i - 1);
    const Wb b = wb(i);
    bool breaks;
    if ((is_ahletter(a) && b == Wb::WSegSpace) || (a == Wb::WSegSpace && is_ahletter(b))) {
      breaks = true;  // a word's edge at a space: no rule joins a letter and a space (WB999)
    } else if (a == Wb::CR && b == Wb::LF) {
      breaks = false;  // WB3
    } else if (is_newline(a) || is_newline(b)) {
      breaks = true;  // WB3a, WB3b
    } else if (a == Wb::WSegSpace && b == Wb::WSegSpace) {
      breaks = false;  // WB3d
    } else {
      breaks = breaks_between_units(i >= 2 ? wb(i - 2) : Wb::Other, a, b, i + 1 < text.size() ? wb(i + 1) : Wb::Other);
    }
    if (breaks) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (!text.empty()) out.push_back(text.substr(start));
}

std::vector<std::string_view> word_segments(std::string_view text) {
  const std::vector<std::size_t> bounds = word_boundaries(text);
  std::vector<std::string_view> out;
  out.reserve(bounds.size());
  for (std::size_t k = 1; k < bounds.size(); ++k) out.push_back(text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]));
  return out;
}

}  // namespace roz::sql::fts
