#include "core/chain_heads.h"

#include <array>

#include "core/audit_log.h"
#include "core/database.h"
#include "platform/bytes.h"

namespace roz::core {

namespace {

constexpr std::array<std::uint8_t, 4> kTag = {'K', 'X', 'C', 'H'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kFixed = kTag.size() + 1 + 3 * 8 + 32 + 2;

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_chain_head(const ChainHeadRecord& head) {
  if (head.this_hash.size() != 64 || head.region.size() > 0xFFFF) return std::nullopt;
  std::vector<std::uint8_t> out(kFixed + head.region.size());
  std::copy(kTag.begin(), kTag.end(), out.begin());
  out[4] = kVersion;
  platform::store_le<std::uint64_t>(out, 5, head.region_id);
  platform::store_le<std::uint64_t>(out, 13, head.atom_id);
  platform::store_le<std::uint64_t>(out, 21, head.checks);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto hi = hex_digit(head.this_hash[2 * i]);
    const auto lo = hex_digit(head.this_hash[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    out[29 + i] = static_cast<std::uint8_t>(*hi << 4 | *lo);
  }
  platform::store_le<std::uint16_t>(out, 61, static_cast<std::uint16_t>(head.region.size()));
  std::copy(head.region.begin(), head.region.end(), out.begin() + static_cast<std::ptrdiff_t>(kFixed));
  return out;
}

std::optional<ChainHeadRecord> decode_chain_head(std::span<const std::uint8_t> detail) {
  if (detail.size() < kFixed || !std::equal(kTag.begin(), kTag.end(), detail.begin()) || detail[4] != kVersion) {
    return std::nullopt;
  }
  const std::size_t name_len = platform::load_le<std::uint16_t>(detail, 61);
  if (detail.size() != kFixed + name_len) return std::nullopt;
  ChainHeadRecord head;
  head.region_id = platform::load_le<std::uint64_t>(detail, 5);
  head.atom_id = platform::load_le<std::uint64_t>(detail, 13);
  head.checks = platform::load_le<std::uint64_t>(detail, 21);
  constexpr char kHex[] = "0123456789abcdef";
  head.this_hash.reserve(64);
  for (std::size_t i = 0; i < 32; ++i) {
    head.this_hash.push_back(kHex[detail[29 + i] >> 4]);
    head.this_hash.push_back(kHex[detail[29 + i] & 0xF]);
  }
  head.region.assign(detail.begin() + static_cast<std::ptrdiff_t>(kFixed), detail.end());
  return head;
}

std::expected<std::map<std::uint64_t, ChainHeadRecord>, io::StorageError> read_chain_heads(Database& database) {
  std::map<std::uint64_t, ChainHeadRecord> heads;
  AuditLog* log = database.audit_log();
  if (log == nullptr) return heads;
  auto opened = log->open_history(database.path());
  if (!opened) return std::unexpected(opened.error());
  const platform::SecretKey& key = opened->second;
  for (const AuditSegment& segment : opened->first.segments) {
    // Only what authenticates counts: a segment is read up to its first
    // entry whose MAC does not follow.
    audit::Tip tip = segment.header.chain_start();
    for (std::uint64_t offset = audit::kHeaderSize; offset < segment.length;) {
      auto entry = audit::read_entry(database.file_system(), segment.fd.get(), offset, segment.length);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry || !audit::verify_entry_mac(key.bytes(), tip, (*entry)->mac_input, (*entry)->mac)) break;
      const audit::AuditEntry& e = **entry;
      if (static_cast<AuditEvent>(e.kind()) == AuditEvent::IntegrityCheckPerformed) {
        if (auto head = decode_chain_head(e.detail())) {
          auto [at, added] = heads.try_emplace(head->region_id, *head);
          if (!added && head->atom_id >= at->second.atom_id) at->second = std::move(*head);
        }
      }
      tip = e.mac;
      offset = e.end_offset;
    }
  }
  return heads;
}

std::expected<void, io::StorageError> record_chain_head(Database& database, const ChainHeadRecord& head) {
  auto detail = encode_chain_head(head);
  if (!detail) return std::unexpected(io::StorageError::io(io::IoErrorKind::InvalidInput, "chain head is malformed"));
  return database.audit_event(AuditEvent::IntegrityCheckPerformed, *detail);
}

}  // namespace roz::core
