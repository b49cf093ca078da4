#include "sql/executor/order/encoded_sort.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "sql/executor/row_set.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

struct Entry {
  std::uint64_t prefix;  // the key's first 8 bytes past the common prefix, big-endian, zero-padded
  std::uint64_t offset;  // of those bytes in the arena
  std::uint32_t length;  // of the key past the common prefix
  std::uint32_t row;
};

constexpr std::size_t kArenaBudget = std::size_t{64} << 20;

bool encodable(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Text:
    case ValueKind::Blob: return true;
    default: return false;
  }
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v, std::uint8_t flip) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) ^ flip));
}

void put_escaped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes, std::uint8_t flip) {
  for (const std::uint8_t b : bytes) {
    if (b <= 1) {
      out.push_back(static_cast<std::uint8_t>(0x01 ^ flip));
      out.push_back(static_cast<std::uint8_t>((b + 1) ^ flip));
    } else {
      out.push_back(static_cast<std::uint8_t>(b ^ flip));
    }
  }
  out.push_back(flip);
}

std::uint64_t real_bits(double d) {
  if (d == 0.0) d = 0.0;
  const std::uint64_t bits = std::isnan(d) ? 0x7FF8000000000000ull : std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// Appends one non-NULL value's bytes (without the marker).
void put_value(std::vector<std::uint8_t>& out, const Value& v, std::uint8_t collation, std::uint8_t flip,
               std::string& scratch) {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  switch (v.kind()) {
    case ValueKind::Integer: put_u64(out, static_cast<std::uint64_t>(v.as_integer()) ^ kSign, flip); return;
    case ValueKind::Time: put_u64(out, static_cast<std::uint64_t>(v.as_time()) ^ kSign, flip); return;
    case ValueKind::Timestamp: put_u64(out, static_cast<std::uint64_t>(v.as_timestamp()) ^ kSign, flip); return;
    case ValueKind::Date:
      put_u64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date())) ^ kSign, flip);
      return;
    case ValueKind::Real: put_u64(out, real_bits(v.as_real()), flip); return;
    case ValueKind::Boolean: out.push_back(static_cast<std::uint8_t>((v.as_boolean() ? 1 : 0) ^ flip)); return;
    case ValueKind::Text: {
      const std::string_view folded = collation_fold_text(v.as_text(), collation, scratch);
      put_escaped(out, std::span(reinterpret_cast<const std::uint8_t*>(folded.data()), folded.size()), flip);
      return;
    }
    default: put_escaped(out, v.as_bytes(), flip); return;
  }
}

std::uint64_t load_prefix(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? p[i] : 0);
  return v;
}

// `at(r, i)`: row r's value of item i.
template <class At>
std::optional<std::expected<Permutation, SqlError>> encoded_sort(std::size_t n, At at,
                                                                 std::span<const OrderByItem> items,
                                                                 std::span<const std::uint8_t> collations,
                                                                 const json::CancelFlag* token) {
  using Result = std::expected<Permutation, SqlError>;
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::vector<ValueKind> kinds(items.size(), ValueKind::Null);
  std::vector<std::uint8_t> arena;
  std::vector<std::uint64_t> ends;  // of each row's key in the arena
  ends.reserve(n);
  std::string scratch;
  for (std::size_t r = 0; r < n; ++r) {
    if (auto cancelled = check_cancel_at(token, r); !cancelled) return Result(std::unexpected(cancelled.error()));
    for (std::size_t i = 0; i < items.size(); ++i) {
      const OrderByItem& item = items[i];
      const Value& v = at(r, i);
      if (v.is_null()) {
        arena.push_back(effective_nulls_first(item) ? 0x00 : 0x02);
        continue;
      }
      if (v.kind() != kinds[i]) {
        if (kinds[i] != ValueKind::Null || !encodable(v.kind())) return std::nullopt;
        kinds[i] = v.kind();
      }
      arena.push_back(0x01);
      put_value(arena, v, collation_at(collations, i), item.descending ? 0xFF : 0x00, scratch);
    }
    ends.push_back(arena.size());
    // Long keys would copy the rows' text once more: such sorts compare in place.
    if (arena.size() > kArenaBudget + 32 * n) return std::nullopt;
  }
  // Bytes every key shares need no comparison.
  std::size_t common = n == 0 ? 0 : ends[0];
  for (std::size_t r = 1; r < n && common > 0; ++r) {
    const std::uint64_t start = ends[r - 1];
    const std::size_t limit = std::min<std::size_t>(common, ends[r] - start);
    std::size_t same = 0;
    while (same < limit && arena[same] == arena[start + same]) ++same;
    common = same;
  }
  std::vector<Entry> entries;
  entries.reserve(n);
  std::uint64_t start = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t length = ends[r] - start - common;
    if (length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const std::uint64_t offset = start + common;
    entries.push_back({load_prefix(arena.data() + offset, static_cast<std::size_t>(length)), offset,
                       static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(r)});
    start = ends[r];
  }
  const std::uint8_t* bytes = arena.data();
  auto less = [bytes](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (a.length > 8 && b.length > 8) {
      const int c = std::memcmp(bytes + a.offset + 8, bytes + b.offset + 8, std::min(a.length, b.length) - 8);
      if (c != 0) return c < 0;
    }
    if (a.length != b.length) return a.length < b.length;
    return a.row < b.row;
  };
  if (auto sorted = sort_entries_in_runs(entries, less, token); !sorted) return Result(std::unexpected(sorted.error()));
  Permutation permutation;
  permutation.reserve(n);
  for (const Entry& e : entries) permutation.push_back(e.row);
  return Result(std::move(permutation));
}

}  // namespace

std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_columns(std::span<const Row> rows,
                                                                           std::span<const std::size_t> positions,
                                                                           std::span<const OrderByItem> items,
                                                                           std::span<const std::uint8_t> collations,
                                                                           const json::CancelFlag* token) {
  if (positions.size() != items.size()) return std::nullopt;
  for (const Row& row : rows) {
    for (const std::size_t p : positions) {
      if (p >= row.size()) return std::nullopt;
    }
  }
  return encoded_sort(
      rows.size(), [&](std::size_t r, std::size_t i) -> const Value& { return rows[r][positions[i]]; }, items,
      collations, token);
}

std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_keys(std::span<const SortKey> keys,
                                                                        std::span<const OrderByItem> items,
                                                                        std::span<const std::uint8_t> collations,
                                                                        const json::CancelFlag* token) {
  for (const SortKey& key : keys) {
    if (key.size() != items.size()) return std::nullopt;
  }
  return encoded_sort(
      keys.size(), [&](std::size_t r, std::size_t i) -> const Value& { return keys[r][i]; }, items, collations,
      token);
}

std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_matrix(std::span<const Value> keys,
                                                                          std::span<const OrderByItem> items,
                                                                          std::span<const std::uint8_t> collations,
                                                                          const json::CancelFlag* token) {
  const std::size_t width = items.size();
  if (width == 0 || keys.size() % width != 0) return std::nullopt;
  return encoded_sort(
      keys.size() / width, [&](std::size_t r, std::size_t i) -> const Value& { return keys[r * width + i]; }, items,
      collations, token);
}

}  // namespace roz::sql
