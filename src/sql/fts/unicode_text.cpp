#include "sql/fts/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "platform/fatal.h"
#include "platform/out_of_memory.h"
#include "platform/per_thread.h"

namespace roz::sql::fts {

namespace {

// ICU says when it could not allocate; that is memory run out, never a
// broken invariant.
void check_icu(UErrorCode status, const char* invariant, std::string_view doing) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw platform::OutOfMemory({"out of memory while ", doing});
  platform::check(U_SUCCESS(status), invariant);
}

const icu::Normalizer2& nfkc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    check_icu(status, "normalize_nfkc: the NFKC data of ICU should load", "loading the NFKC data");
    platform::check(n != nullptr, "normalize_nfkc: the NFKC data of ICU should load");
    return n;
  }();
  return *instance;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A case map is not safe to share between threads while in use; each
// thread keeps its own.
UCaseMap* root_case_map() {
  thread_local constinit platform::PerThread<std::unique_ptr<UCaseMap, CaseMapCloser>> map_cell;
  std::unique_ptr<UCaseMap, CaseMapCloser>& map = map_cell.get();
  if (map == nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> made(ucasemap_open("root", 0, &status));
    check_icu(status, "lower_case_full: the ICU case map should open", "making a case map");
    platform::check(made != nullptr, "lower_case_full: the ICU case map should open");
    map = std::move(made);
  }
  return map.get();
}

}  // namespace

namespace {

// Texts are normalised and lower-cased in pieces of about this many bytes,
// so that ICU's 32-bit lengths hold however far a piece expands (NFKC can
// grow a text eighteenfold) and a long text reads the flag between pieces.
constexpr std::size_t kPieceBytes = 1 << 16;

// The end of the piece that starts at `start`: the first character from
// kPieceBytes on for which `cut_before` holds, else the end of the text.
template <class CutBefore>
std::size_t piece_end(std::string_view text, std::size_t start, CutBefore cut_before) {
  if (text.size() - start <= kPieceBytes) return text.size();
  std::size_t pos = start + kPieceBytes;
  while (pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) ++pos;
  while (pos < text.size()) {
    const DecodedChar d = decode_utf8_at(text, pos);
    if (cut_before(d.c)) return pos;
    pos += d.length;
  }
  return pos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

// ASCII is its own NFKC form, and its full lower case is the ASCII one.
void normalize_piece(std::string_view piece, std::string& out) {
  if (is_ascii(piece)) {
    out.append(piece);
    return;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  nfkc().normalizeUTF8(0, icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())), sink, nullptr,
                       status);
  check_icu(status, "normalize_nfkc: ICU should normalise any text", "normalising a text");
}

void lower_piece(std::string_view piece, std::string& out) {
  if (is_ascii(piece)) {
    for (char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  const std::size_t base = out.size();
  out.resize(base + piece.size() + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        ucasemap_utf8ToLower(root_case_map(), out.data() + base, static_cast<std::int32_t>(out.size() - base),
                             piece.data(), static_cast<std::int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(base + static_cast<std::size_t>(length));
      continue;
    }
    check_icu(status, "lower_case_full: ICU should lower-case any text", "lower-casing a text");
    out.resize(base + static_cast<std::size_t>(length));
    return;
  }
  // The second attempt has the exact length the first one reported, so it
  // cannot overflow again, whatever the text.
  platform::fatal("lower_case_full: the measured length should suffice");
}

}  // namespace

std::expected<std::string, SqlError> normalize_nfkc_polled(std::string_view text, FtsPoll& poll) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    ROZ_FTS_CHECK(poll.check());
    const std::size_t end =
        piece_end(text, start, [](char32_t c) { return nfkc().hasBoundaryBefore(static_cast<UChar32>(c)); });
    normalize_piece(text.substr(start, end - start), out);
    start = end;
  }
  return out;
}

std::expected<std::string, SqlError> lower_case_full_polled(std::string_view text, FtsPoll& poll) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    ROZ_FTS_CHECK(poll.check());
    // A space is neither cased nor case-ignorable, so no context of the
    // case mapping (the final sigma) reaches across it.
    const std::size_t end = piece_end(text, start, [](char32_t c) { return c == U' ' || c == U'\n'; });
    lower_piece(text.substr(start, end - start), out);
    start = end;
  }
  return out;
}

std::string normalize_nfkc(std::string_view text) {
  FtsPoll none;
  return *normalize_nfkc_polled(text, none);
}

std::string lower_case_full(std::string_view text) {
  FtsPoll none;
  return *lower_case_full_polled(text, none);
}

bool is_word_character(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_word_character(std::string_view text) {
  static const auto ascii_word = [] {
    std::array<bool, 128> word{};
    for (char32_t c = 0; c < 128; ++c) word[c] = is_word_character(c);
    return word;
  }();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    if (byte < 0x80) {
      if (ascii_word[byte]) return true;
      ++pos;
      continue;
    }
    const DecodedChar d = decode_utf8_at(text, pos);
    if (is_word_character(d.c)) return true;
    pos += d.length;
  }
  return false;
}

DecodedChar decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  const auto used = static_cast<std::size_t>(i) - pos;
  if (c < 0) return {U'\uFFFD', used == 0 ? 1 : used};
  return {static_cast<char32_t>(c), used};
}

}  // namespace roz::sql::fts
