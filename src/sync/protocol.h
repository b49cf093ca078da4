// Sync messages: the seventeen typed messages two databases exchange, their
// plaintext frame (type u8, payload length u32 LE, payload) and the checked
// decoder. Integers are little-endian except the node id of Hello and
// HelloAck. Every list count is compared with the bytes present and a cap
// of one million before anything is reserved, so a forged count cannot
// force a large allocation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace roz::sync {

inline constexpr std::size_t kMaxFrameSize = 67108864;
inline constexpr std::uint32_t kMaxListLength = 1000000;
inline constexpr std::size_t kMaxNameLength = 2048;
inline constexpr std::size_t MAX_SYNC_KEY_LEN = 2048;
inline constexpr std::size_t kMaxDigestChildren = 1013;
inline constexpr std::size_t SYNC_VALUE_LIMIT = 67106766;
inline constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;
using Hash = std::array<std::uint8_t, 28>;
using ByteString = std::vector<std::uint8_t>;

struct PageDigest {
  std::uint32_t page_id = 0;
  std::uint16_t page_type = 0;
  Hash hash{};
  std::vector<std::uint32_t> children;
  friend bool operator==(const PageDigest&, const PageDigest&) = default;
};

struct DiffEntry {
  ByteString key;
  ByteString value;
  std::uint8_t value_type = 0;
  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

struct TableInfo {
  ByteString name;
  std::uint32_t root_page = 0;
  Hash root_hash{};
  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

namespace msg {
struct Hello { std::uint64_t node_id = 0; std::uint32_t root_page = 0; Hash root_hash{}; bool crdt_aware = false; };
struct HelloAck {
  std::uint64_t node_id = 0; std::uint32_t root_page = 0; Hash root_hash{}; bool in_sync = false; bool crdt_aware = false;
};
struct DigestRequest { std::vector<std::uint32_t> pages; };
struct DigestResponse { std::vector<PageDigest> digests; };
struct EntriesRequest { std::vector<std::uint32_t> pages; };
struct EntriesResponse { std::vector<DiffEntry> entries; };
struct PatchData { ByteString patch; };
struct PatchAck { std::uint64_t applied = 0; std::uint64_t skipped = 0; std::uint64_t unchanged = 0; };
struct Done {};
struct Error { std::string text; };
struct PullRequest {};
struct PullResponse { std::uint32_t root_page = 0; Hash root_hash{}; };
struct TableListRequest { bool crdt_aware = false; };
struct TableListResponse { std::vector<TableInfo> tables; };
struct TableSyncBegin { ByteString name; std::uint32_t root_page = 0; Hash root_hash{}; };
struct TableSyncEnd { ByteString name; };
// From a listener at work on a push (applying a patch, committing), so
// that the pusher, waiting for its answer, does not take it for a silent
// peer. A peer that predates it refuses it as an unknown type (22).
struct Progress {};
}  // namespace msg

using SyncMessage = std::variant<msg::Hello, msg::HelloAck, msg::DigestRequest, msg::DigestResponse,
                                 msg::EntriesRequest, msg::EntriesResponse, msg::PatchData, msg::PatchAck, msg::Done,
                                 msg::Error, msg::PullRequest, msg::PullResponse, msg::TableListRequest,
                                 msg::TableListResponse, msg::TableSyncBegin, msg::TableSyncEnd, msg::Progress>;

class ProtocolError {
 public:
  enum class Kind {
    Truncated, UnknownType, CountExceeded, CapacityOverflow, LengthOverflow, LengthMismatch, InvalidPageType,
    InvalidValueType, MessageTooLarge, ValueNeedsStreaming, InvalidLength, InvalidBool,
  };
  Kind kind;
  std::string name;  // the structure named in the text, when the variant has one
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  std::string message() const;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

std::expected<ByteString, ProtocolError> encode(const SyncMessage& message);
std::expected<SyncMessage, ProtocolError> decode(std::span<const std::uint8_t> frame);
// A patch is up to 64 MiB, so it is never copied into or out of a frame:
// the head of a PatchData frame, which the patch's own bytes follow on the
// wire, and a decode that keeps a PatchData frame's bytes as its patch.
std::expected<std::array<std::uint8_t, 5>, ProtocolError> patch_data_head(std::size_t patch_len);
std::expected<SyncMessage, ProtocolError> decode(ByteString&& frame);
std::string message_name(const SyncMessage& message);

}  // namespace roz::sync
