// Chain heads: where the agent audit chain of one memory region was last
// seen whole, kept in the database's audit log. The log lies outside the
// region and outside the database file, and its entries are authenticated
// under a key no SQL reaches, so a chain cut back later (its newest check
// deleted or forgotten, or the file replaced by an older copy) is told by
// the next chain check, which no longer finds the head recorded here.
//
// A head is recorded as an "integrity check performed" entry whose detail
// starts with a tag of its own, so a log that holds them is read and
// verified by every build, and an earlier build shows such an entry with
// its detail undecoded. Detail: "KXCH", version 1, the region id, the head
// atom id and the number of checks (u64 little-endian each), the head's
// 32-byte hash, the region name (u16 length and bytes).
//
// The newest record of a region is the one with the highest head atom id
// among the entries that authenticate, from every generation; a head
// rotated away with its generation is no longer known.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/storage_error.h"

namespace roz::core {

class Database;

struct ChainHeadRecord {
  std::uint64_t region_id = 0;
  std::string region;
  std::uint64_t atom_id = 0;
  std::uint64_t checks = 0;
  std::string this_hash;  // 64 lower-case hexadecimal characters
  friend bool operator==(const ChainHeadRecord&, const ChainHeadRecord&) = default;
};

// None for a hash that is not 64 hex characters or a name over 65535 bytes.
std::optional<std::vector<std::uint8_t>> encode_chain_head(const ChainHeadRecord& head);
// None for a detail that is no chain-head record.
std::optional<ChainHeadRecord> decode_chain_head(std::span<const std::uint8_t> detail);

// The newest record of each region id in the audit log of `database`;
// empty without an audit log.
std::expected<std::map<std::uint64_t, ChainHeadRecord>, io::StorageError> read_chain_heads(Database& database);

// Appends `head` to the audit log of `database`; nothing without a log.
std::expected<void, io::StorageError> record_chain_head(Database& database, const ChainHeadRecord& head);

}  // namespace roz::core
