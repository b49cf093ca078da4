// IntegrityIssue: one finding of the integrity check.
//
// A tagged union of 41 kinds; the tag (the variant index) is the kind's
// number and the order is part of the contract. Every kind has a stable
// name that callers match on, typed fields, one fixed English message built
// from them, and a tamper class: true when the finding means the bytes on
// disk were altered (failed authentication or checksums of slots and pages,
// unrecognised slot markers, a slot-format downgrade), false when something
// is unreadable or inconsistent. Messages are made here and nowhere else.
//
// In messages a page shows as "page:N", a transaction as "txn:N", a hash as
// 56 lowercase hex digits, a name hash as "0x" and 8 hex digits, and a
// table name between backquotes with backslash, backquote and bytes outside
// 0x20..0x7E escaped (a row's key likewise, between parentheses).
//
// Two kinds are not found by the page walk: the row pass that a layer able
// to decode rows runs after it (Database::integrity_check) reports a stored
// row that does not decode, by its table and its key as text, and a
// foreign key whose parent table is missing. The last kind compares the two
// commit slots with the header's selector.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/ids.h"

namespace roz::txn::integrity {

using io::PageId;
using io::TxnId;
using Hash = std::array<std::uint8_t, 28>;
using Name = std::vector<std::uint8_t>;

// The fixed detail texts some findings carry.
namespace detail {
inline constexpr std::string_view kPointerArrayExceedsBody = "cell pointer array exceeds the page body";
inline constexpr std::string_view kCellAreaOverlapsPointers = "cell area start overlaps the cell pointer array";
inline constexpr std::string_view kCellOffsetOutsideArea = "cell offset lies outside the cell area";
inline constexpr std::string_view kBranchHeaderExceedsBody = "branch cell header exceeds the page body";
inline constexpr std::string_view kBranchKeyExceedsBody = "branch cell key exceeds the page body";
inline constexpr std::string_view kBranchCellsOverlap = "branch cells overlap";
inline constexpr std::string_view kLeafHeaderExceedsBody = "leaf cell header exceeds the page body";
inline constexpr std::string_view kLeafKeyExceedsBody = "leaf cell key exceeds the page body";
inline constexpr std::string_view kLeafValueExceedsBody = "leaf cell value exceeds the page body";
inline constexpr std::string_view kLeafValueTypeInvalid = "leaf cell value type is invalid";
inline constexpr std::string_view kLeafCellsOverlap = "leaf cells overlap";
inline constexpr std::string_view kLiveCellsExceedSpace = "live cells exceed usable page space";
inline constexpr std::string_view kFreeSpaceMismatch = "free-space accounting does not match live cells";
inline constexpr std::string_view kBranchChildInvalid = "branch child reference is invalid";
inline constexpr std::string_view kBranchRightChildInvalid = "branch right-child reference is invalid";

inline constexpr std::string_view kRootInvalid = "root page is invalid";
inline constexpr std::string_view kRootBeyondHighWater = "root page lies beyond the commit high-water mark";
inline constexpr std::string_view kDepthZero = "tree depth is zero";

inline constexpr std::string_view kTreePage = "Leaf or Branch";
inline constexpr std::string_view kCatalogPage = "Leaf or Branch (catalog)";
inline constexpr std::string_view kOverflowPage = "Overflow";
inline constexpr std::string_view kPendingFreePage = "PendingFree";
}  // namespace detail

inline constexpr std::uint64_t kMaxOverflowValue = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxOverflowPageData = 8092;
inline constexpr std::uint64_t kMaxPendingFreeEntries = 674;

class IntegrityIssue {
 public:
  struct CommitSlotChecksumMismatch { std::uint64_t slot; };
  struct CommitSlotMacMismatch { std::uint64_t slot; };
  struct CommitSlotDowngrade { std::uint64_t slot; };
  struct CommitSlotUnknownFormat { std::uint64_t slot; };
  struct CommitSlotUnknownMerkleScheme { std::uint64_t slot; };
  struct PageReadFailed { PageId page; std::string text; };
  struct PageTampered { PageId page; };
  struct ChecksumMismatch { PageId page; };
  struct PageIdMismatch { PageId page; PageId embedded; };
  struct PageTransactionOutOfBounds { PageId page; TxnId page_txn; TxnId commit_txn; };
  struct ReachablePageOutOfBounds { PageId page; std::uint32_t high_water_mark; };
  struct TreeDepthMismatch { PageId root; std::uint16_t recorded_depth; PageId deepest_leaf; std::uint32_t depth; };
  struct PageMerkleMismatch { PageId page; Hash stored; Hash computed; };
  struct SlotMerkleRootMismatch { Hash stored; Hash computed; };
  struct PageCountMetadataMismatch { std::uint32_t total_pages; std::uint32_t high_water_mark; };
  struct KeyOrderViolation { PageId page; std::uint64_t index; };
  struct KeyRangeViolation { PageId page; std::uint64_t index; };
  struct MalformedPage { PageId page; std::string_view detail; };
  struct MalformedOverflowReference { PageId page; std::uint64_t cell; std::uint64_t length; };
  struct OverflowLengthOutOfBounds { PageId page; std::uint64_t cell; std::uint32_t declared; std::uint64_t maximum; };
  struct OverflowPageDataLengthOutOfBounds { PageId page; std::uint32_t length; std::uint64_t maximum; };
  struct OverflowChainLengthMismatch { PageId head; std::uint32_t declared; std::uint64_t found; };
  struct OverflowChainPageCountOutOfBounds { PageId head; std::uint64_t used; std::uint64_t allowed; };
  struct OverflowDigestMismatch { PageId head; Hash stored; Hash computed; };
  struct DuplicatePageRef { PageId page; };
  struct EntryCountMismatch { std::uint64_t recorded; std::uint64_t found; };
  struct NamedTableEntryCountMismatch {
    std::optional<Name> name;
    std::uint32_t name_hash;
    std::uint64_t recorded;
    std::uint64_t found;
  };
  struct MalformedTableDescriptor { PageId page; std::uint8_t value_type; std::uint64_t length; Name name; };
  struct InvalidTableDescriptor { PageId page; Name name; std::string_view detail; };
  struct NamedTableHashCollision { Name first; Name later; std::uint32_t name_hash; };
  struct DuplicateNamedTableSlotHash { std::uint64_t first; std::uint64_t repeat; std::uint32_t name_hash; };
  struct InvalidPageType { PageId page; std::string_view expected; };
  struct PendingFreeEntryCountOutOfBounds { PageId page; std::uint32_t count; std::uint64_t maximum; };
  struct PendingFreePageOutOfBounds { PageId page; std::uint32_t high_water_mark; };
  struct PendingFreeEntryOutOfBounds { PageId page; std::uint64_t index; PageId named; std::uint32_t high_water_mark; };
  struct PendingFreeTransactionOutOfBounds { PageId page; std::uint64_t index; TxnId freed_at; TxnId commit_txn; };
  struct DuplicatePendingFreeEntry { PageId page; PageId first_listed_by; PageId listed_again_by; };
  struct PendingFreeEntryStillReachable { PageId page; };
  // `key`: the row's key values, or its key bytes when those do not decode;
  // `text`: the decoding error.
  struct RowDecodeFailed { Name table; std::string key; std::string text; };
  // A foreign key of `table` whose parent table `parent` the catalog does
  // not hold (an older build let a table reference a TEMP table).
  struct ForeignKeyParentMissing { Name table; std::string parent; };
  // The header's selector names commit slot `slot` (`selected_txn`) with no
  // commit in progress while the other slot holds a newer authentic commit
  // (`newer_txn`); `newer_in_use`: the open database uses the newer one.
  struct NewerCommitSlotNotSelected {
    std::uint64_t slot;
    TxnId selected_txn;
    TxnId newer_txn;
    bool newer_in_use;
  };

  using Value = std::variant<
      CommitSlotChecksumMismatch, CommitSlotMacMismatch, CommitSlotDowngrade, CommitSlotUnknownFormat,
      CommitSlotUnknownMerkleScheme, PageReadFailed, PageTampered, ChecksumMismatch, PageIdMismatch,
      PageTransactionOutOfBounds, ReachablePageOutOfBounds, TreeDepthMismatch, PageMerkleMismatch,
      SlotMerkleRootMismatch, PageCountMetadataMismatch, KeyOrderViolation, KeyRangeViolation, MalformedPage,
      MalformedOverflowReference, OverflowLengthOutOfBounds, OverflowPageDataLengthOutOfBounds,
      OverflowChainLengthMismatch, OverflowChainPageCountOutOfBounds, OverflowDigestMismatch, DuplicatePageRef,
      EntryCountMismatch, NamedTableEntryCountMismatch, MalformedTableDescriptor, InvalidTableDescriptor,
      NamedTableHashCollision, DuplicateNamedTableSlotHash, InvalidPageType, PendingFreeEntryCountOutOfBounds,
      PendingFreePageOutOfBounds, PendingFreeEntryOutOfBounds, PendingFreeTransactionOutOfBounds,
      DuplicatePendingFreeEntry, PendingFreeEntryStillReachable, RowDecodeFailed,
      ForeignKeyParentMissing, NewerCommitSlotNotSelected>;

  static constexpr std::size_t kKindCount = std::variant_size_v<Value>;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  IntegrityIssue(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  template <typename V>
  bool is() const { return std::holds_alternative<V>(value_); }
  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value_); }
  const Value& value() const { return value_; }
  std::size_t index() const { return value_.index(); }

  std::string_view kind_name() const;
  std::string message() const;
  bool is_tampered() const;

 private:
  Value value_;
};

}  // namespace roz::txn::integrity
