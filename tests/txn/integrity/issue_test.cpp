#include "txn/integrity/issue.h"

#include <gtest/gtest.h>

#include <set>

namespace roz::txn::integrity {
namespace {

using I = IntegrityIssue;

Hash filled(std::uint8_t first, std::uint8_t rest) {
  Hash h;
  h.fill(rest);
  h[0] = first;
  return h;
}

Name name(std::string_view s) { return Name(s.begin(), s.end()); }

TEST(IntegrityIssue, EveryKindHasItsNameMessageAndClass) {
  const Hash a = filled(0xab, 0x01);
  const Hash b = filled(0x0f, 0xe0);
  std::string ha = "ab";
  std::string hb = "0f";
  for (int i = 0; i < 27; ++i) {
    ha += "01";
    hb += "e0";
  }
  struct Case {
    IntegrityIssue issue;
    std::string_view kind;
    std::string message;
    bool tampered;
  };
  const std::vector<Case> cases = {
      {I::CommitSlotChecksumMismatch{1}, "commit_slot_checksum_mismatch",
       "commit slot 1 failed its checksum; its write was torn or altered", true},
      {I::CommitSlotMacMismatch{0}, "commit_slot_mac_mismatch",
       "commit slot 0 failed its authentication tag; its contents were altered", true},
      {I::CommitSlotDowngrade{1}, "commit_slot_downgrade",
       "commit slot 1 uses the legacy format after V1 became mandatory", true},
      {I::CommitSlotUnknownFormat{0}, "commit_slot_unknown_format", "commit slot 0 has an unrecognized format marker",
       true},
      {I::CommitSlotUnknownMerkleScheme{1}, "commit_slot_unknown_merkle_scheme",
       "commit slot 1 has an unrecognized Merkle-scheme marker", true},
      {I::PageReadFailed{3, "I/O error: read past end of memory"}, "page_read_failed",
       "page:3 could not be read: I/O error: read past end of memory", false},
      {I::PageTampered{7}, "page_tampered", "page:7 failed its authentication tag; contents were altered", true},
      {I::ChecksumMismatch{8}, "checksum_mismatch",
       "page:8 failed its checksum; contents were altered or a write was torn", true},
      {I::PageIdMismatch{4, 9}, "page_id_mismatch", "physical page:4 embeds the different id page:9", false},
      {I::PageTransactionOutOfBounds{4, 12, 10}, "page_transaction_out_of_bounds",
       "page:4 belongs to future txn:12, beyond commit txn:10", false},
      {I::ReachablePageOutOfBounds{90, 40}, "reachable_page_out_of_bounds",
       "reachable page:90 lies beyond commit high-water mark 40", false},
      {I::TreeDepthMismatch{2, 1, 17, 3}, "tree_depth_mismatch",
       "tree at page:2 records walk capacity 1, but page:17 requires depth 3", false},
      {I::PageMerkleMismatch{5, a, b}, "page_merkle_mismatch",
       "page:5 stores Merkle hash " + ha + ", but its contents recompute to " + hb, false},
      {I::SlotMerkleRootMismatch{a, b}, "slot_merkle_root_mismatch",
       "commit slot stores Merkle root " + ha + ", but the default tree recomputes to " + hb, false},
      {I::PageCountMetadataMismatch{41, 40}, "page_count_metadata_mismatch",
       "commit slot records total_pages 41, but high_water_mark is 40", false},
      {I::KeyOrderViolation{6, 3}, "key_order_violation", "page:6 has keys out of order at index 3", false},
      {I::KeyRangeViolation{6, 0}, "key_range_violation", "page:6 has a key outside its parent range at index 0",
       false},
      {I::MalformedPage{6, detail::kLeafCellsOverlap}, "malformed_page",
       "page:6 has malformed cell metadata: leaf cells overlap", false},
      {I::MalformedOverflowReference{6, 2, 7}, "malformed_overflow_reference",
       "page:6 cell 2 stores 7 overflow-reference bytes; exactly 8 are required", false},
      {I::OverflowLengthOutOfBounds{6, 2, 1073741825, kMaxOverflowValue}, "overflow_length_out_of_bounds",
       "page:6 cell 2 declares an overflow value of 1073741825 bytes; the maximum is 1073741824", false},
      {I::OverflowPageDataLengthOutOfBounds{11, 8093, kMaxOverflowPageData}, "overflow_page_data_length_out_of_bounds",
       "page:11 declares 8093 overflow-data bytes; at most 8092 fit in one page", false},
      {I::OverflowChainLengthMismatch{11, 9000, 8092}, "overflow_chain_length_mismatch",
       "overflow chain at page:11 declares 9000 bytes but contains 8092", false},
      {I::OverflowChainPageCountOutOfBounds{11, 3, 2}, "overflow_chain_page_count_out_of_bounds",
       "overflow chain at page:11 uses 3 pages; at most 2 are valid for its declared length", false},
      {I::OverflowDigestMismatch{11, a, b}, "overflow_digest_mismatch",
       "overflow chain at page:11 stores payload digest " + ha + ", but its payload recomputes to " + hb, false},
      {I::OverflowDigestMismatch{11, Hash{}, b}, "overflow_digest_mismatch",
       "overflow chain at page:11 has no payload digest; its payload recomputes to " + hb, false},
      {I::DuplicatePageRef{13}, "duplicate_page_ref", "page:13 is reachable by more than one path", false},
      {I::EntryCountMismatch{5, 4}, "entry_count_mismatch", "the commit slot records 5 entries but the tree holds 4",
       false},
      {I::NamedTableEntryCountMismatch{name("a`b\\c\n\xc3\xa9"), 31, 5, 4}, "named_table_entry_count_mismatch",
       "named table `a\\`b\\\\c\\x0a\\xc3\\xa9` (hash 0x0000001f) records 5 entries but its tree holds 4", false},
      {I::NamedTableEntryCountMismatch{std::nullopt, 0xdeadbeef, 5, 4}, "named_table_entry_count_mismatch",
       "named table with no catalog name (hash 0xdeadbeef) records 5 entries but its tree holds 4", false},
      {I::MalformedTableDescriptor{3, 1, 8, name("t")}, "malformed_table_descriptor",
       "page:3 uses Overflow with 8 bytes for table descriptor `t`; an Inline value of exactly 20 bytes is required",
       false},
      {I::InvalidTableDescriptor{3, name("t"), detail::kDepthZero}, "invalid_table_descriptor",
       "page:3 has an invalid descriptor for table `t`: tree depth is zero", false},
      {I::NamedTableHashCollision{name("x"), name("y"), 0x1234}, "named_table_hash_collision",
       "named tables `x` and `y` share slot hash 0x00001234", false},
      {I::DuplicateNamedTableSlotHash{0, 2, 0x1234}, "duplicate_named_table_slot_hash",
       "named-table slot entries 0 and 2 repeat hash 0x00001234", false},
      {I::InvalidPageType{9, detail::kCatalogPage}, "invalid_page_type", "page:9 is not a Leaf or Branch (catalog) page",
       false},
      {I::PendingFreeEntryCountOutOfBounds{9, 675, kMaxPendingFreeEntries}, "pending_free_entry_count_out_of_bounds",
       "page:9 records 675 pending-free entries, but at most 674 fit in one page", false},
      {I::PendingFreePageOutOfBounds{50, 40}, "pending_free_page_out_of_bounds",
       "pending-free chain page page:50 lies beyond high-water mark 40", false},
      {I::PendingFreeEntryOutOfBounds{9, 2, 50, 40}, "pending_free_entry_out_of_bounds",
       "page:9 pending-free entry 2 names page:50, beyond high-water mark 40", false},
      {I::PendingFreeTransactionOutOfBounds{9, 2, 0, 12}, "pending_free_transaction_out_of_bounds",
       "page:9 pending-free entry 2 was freed at txn:0, outside committed range txn:1..=txn:12", false},
      {I::DuplicatePendingFreeEntry{20, 9, 10}, "duplicate_pending_free_entry",
       "pending-free page page:20 is listed by both page:9 and page:10", false},
      {I::PendingFreeEntryStillReachable{20}, "pending_free_entry_still_reachable",
       "pending-free page page:20 is still reachable in the same commit", false},
      {I::RowDecodeFailed{name("a`b"), "'x\n', 2", "invalid value: invalid UTF-8 in column"}, "row_decode_failed",
       "row ('x\\x0a', 2) of table `a\\`b` cannot be decoded: invalid value: invalid UTF-8 in column", false},
      {I::ForeignKeyParentMissing{name("oc"), "tt"}, "foreign_key_parent_missing",
       "a foreign key of table `oc` references table 'tt', which does not exist; drop the table, or its referencing "
       "column, to remove it",
       false},
      {I::NewerCommitSlotNotSelected{0, 6, 7, false}, "newer_commit_slot_not_selected",
       "the database file's header selects commit slot 0 (txn:6), but commit slot 1 holds a newer authentic commit "
       "(txn:7), as a damaged selector byte (header byte 20) or a power loss after a commit in sync_mode normal or "
       "off leaves it; this open uses txn:6, and its next write discards txn:7 (an open in sync_mode full uses it "
       "instead)",
       false},
      {I::NewerCommitSlotNotSelected{1, 6, 7, true}, "newer_commit_slot_not_selected",
       "the database file's header selects commit slot 1 (txn:6), but commit slot 0 holds a newer authentic commit "
       "(txn:7), as a damaged selector byte (header byte 20) or a power loss after a commit in sync_mode normal or "
       "off leaves it; this open uses txn:7, and its next write makes the header select it",
       false},
  };
  std::set<std::size_t> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.issue.kind_name(), c.kind);
    EXPECT_EQ(c.issue.message(), c.message);
    EXPECT_EQ(c.issue.is_tampered(), c.tampered);
    covered.insert(c.issue.index());
  }
  EXPECT_EQ(covered.size(), IntegrityIssue::kKindCount);
}

}  // namespace
}  // namespace roz::txn::integrity
