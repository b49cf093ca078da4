#include "sql/executor/write/auto_key.h"

#include <limits>
#include <vector>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/value_tags.h"
#include "txn/named_tables.h"

namespace roz::sql {
namespace {

// The smallest INTEGER key at or above `from`; none when there is none.
std::expected<std::optional<std::int64_t>, SqlError> first_key_from(txn::WriteTxn& txn, std::string_view table,
                                                                    std::int64_t from) {
  std::vector<std::uint8_t> start;
  encode_key_integer(kTagInteger, from, start);
  std::optional<std::int64_t> found;
  std::optional<SqlError> bad;
  auto walked = txn.for_each_from(txn::name_bytes(table), start,
                                  [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t>)
                                      -> std::expected<bool, io::StorageError> {
                                    auto decoded = decode_key_value(key);
                                    if (!decoded || decoded->value.kind() != ValueKind::Integer) {
                                      bad = SqlError::internal_fault("a non-INTEGER key under an INTEGER key");
                                    } else {
                                      found = decoded->value.as_integer();
                                    }
                                    return false;
                                  });
  if (!walked) return std::unexpected(SqlError::storage(std::move(walked.error())));
  if (bad) return std::unexpected(std::move(*bad));
  return found;
}

// The largest key at or above `low`, given that one exists.
std::expected<std::int64_t, SqlError> largest_key_from(txn::WriteTxn& txn, std::string_view table,
                                                       std::int64_t low) {
  std::int64_t high = std::numeric_limits<std::int64_t>::max();
  while (low < high) {
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const auto mid = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + span / 2 + span % 2);
    auto found = first_key_from(txn, table, mid);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      low = **found;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

}  // namespace

std::expected<std::int64_t, SqlError> AutoKey::next(txn::WriteTxn& txn, std::string_view table) {
  std::optional<std::int64_t> largest;
  if (floor_) {
    largest = *floor_;
    if (*floor_ < std::numeric_limits<std::int64_t>::max()) {
      auto above = first_key_from(txn, table, *floor_ + 1);
      if (!above) return std::unexpected(std::move(above.error()));
      if (*above) {
        auto top = largest_key_from(txn, table, **above);
        if (!top) return std::unexpected(std::move(top.error()));
        largest = *top;
      }
    }
  } else {
    auto lowest = first_key_from(txn, table, std::numeric_limits<std::int64_t>::min());
    if (!lowest) return std::unexpected(std::move(lowest.error()));
    if (*lowest) {
      auto top = largest_key_from(txn, table, **lowest);
      if (!top) return std::unexpected(std::move(top.error()));
      largest = *top;
    }
  }
  if (largest && *largest == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(SqlError::integer_overflow());
  }
  const std::int64_t key = largest ? *largest + 1 : 1;
  floor_ = key;
  return key;
}

}  // namespace roz::sql
