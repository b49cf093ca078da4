#include "txn/integrity/issue.h"

#include <cstdio>

namespace roz::txn::integrity {

namespace {

using I = IntegrityIssue;

constexpr std::string_view kKindNames[] = {
    "commit_slot_checksum_mismatch",
    "commit_slot_mac_mismatch",
    "commit_slot_downgrade",
    "commit_slot_unknown_format",
    "commit_slot_unknown_merkle_scheme",
    "page_read_failed",
    "page_tampered",
    "checksum_mismatch",
    "page_id_mismatch",
    "page_transaction_out_of_bounds",
    "reachable_page_out_of_bounds",
    "tree_depth_mismatch",
    "page_merkle_mismatch",
    "slot_merkle_root_mismatch",
    "page_count_metadata_mismatch",
    "key_order_violation",
    "key_range_violation",
    "malformed_page",
    "malformed_overflow_reference",
    "overflow_length_out_of_bounds",
    "overflow_page_data_length_out_of_bounds",
    "overflow_chain_length_mismatch",
    "overflow_chain_page_count_out_of_bounds",
    "overflow_digest_mismatch",
    "duplicate_page_ref",
    "entry_count_mismatch",
    "named_table_entry_count_mismatch",
    "malformed_table_descriptor",
    "invalid_table_descriptor",
    "named_table_hash_collision",
    "duplicate_named_table_slot_hash",
    "invalid_page_type",
    "pending_free_entry_count_out_of_bounds",
    "pending_free_page_out_of_bounds",
    "pending_free_entry_out_of_bounds",
    "pending_free_transaction_out_of_bounds",
    "duplicate_pending_free_entry",
    "pending_free_entry_still_reachable",
    "row_decode_failed",
    "foreign_key_parent_missing",
    "newer_commit_slot_not_selected",
};
static_assert(std::size(kKindNames) == IntegrityIssue::kKindCount);

constexpr char kHex[] = "0123456789abcdef";

// Builds one message from literal pieces and rendered fields.
class Text {
 public:
  Text& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Text& num(std::uint64_t v) {
    out_.append(std::to_string(v));
    return *this;
  }
  Text& page(PageId p) {
    out_.append("page:").append(std::to_string(p));
    return *this;
  }
  Text& txn(TxnId t) {
    out_.append("txn:").append(std::to_string(t));
    return *this;
  }
  Text& hash(const Hash& h) {
    for (const std::uint8_t b : h) {
      out_.push_back(kHex[b >> 4]);
      out_.push_back(kHex[b & 15]);
    }
    return *this;
  }
  Text& name_hash(std::uint32_t h) {
    char buf[11];
    std::snprintf(buf, sizeof buf, "0x%08x", h);
    out_.append(buf);
    return *this;
  }
  Text& name(const Name& n) {
    out_.push_back('`');
    escaped(n);
    out_.push_back('`');
    return *this;
  }
  Text& key(std::string_view k) {
    out_.push_back('(');
    escaped(k);
    out_.push_back(')');
    return *this;
  }
  Text& value_type(std::uint8_t t) {
    out_.append(t == 0 ? "Inline" : t == 1 ? "Overflow" : t == 2 ? "Tombstone" : std::to_string(t));
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  template <class Bytes>
  void escaped(const Bytes& bytes) {
    for (const auto c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      if (b == '\\' || b == '`') {
        out_.push_back('\\');
        out_.push_back(static_cast<char>(b));
      } else if (b < 0x20 || b > 0x7E) {
        out_.append("\\x");
        out_.push_back(kHex[b >> 4]);
        out_.push_back(kHex[b & 15]);
      } else {
        out_.push_back(static_cast<char>(b));
      }
    }
  }

  std::string out_;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view IntegrityIssue::kind_name() const { return kKindNames[value_.index()]; }

bool IntegrityIssue::is_tampered() const {
  const std::size_t i = value_.index();
  return i <= 4 || i == 6 || i == 7;
}

std::string IntegrityIssue::message() const {
  Text t;
  std::visit(
      Overloaded{
          [&](const I::CommitSlotChecksumMismatch& v) {
            t << "commit slot ";
            t.num(v.slot) << " failed its checksum; its write was torn or altered";
          },
          [&](const I::CommitSlotMacMismatch& v) {
            t << "commit slot ";
            t.num(v.slot) << " failed its authentication tag; its contents were altered";
          },
          [&](const I::CommitSlotDowngrade& v) {
            t << "commit slot ";
            t.num(v.slot) << " uses the legacy format after V1 became mandatory";
          },
          [&](const I::CommitSlotUnknownFormat& v) {
            t << "commit slot ";
            t.num(v.slot) << " has an unrecognized format marker";
          },
          [&](const I::CommitSlotUnknownMerkleScheme& v) {
            t << "commit slot ";
            t.num(v.slot) << " has an unrecognized Merkle-scheme marker";
          },
          [&](const I::PageReadFailed& v) { t.page(v.page) << " could not be read: " << v.text; },
          [&](const I::PageTampered& v) { t.page(v.page) << " failed its authentication tag; contents were altered"; },
          [&](const I::ChecksumMismatch& v) {
            t.page(v.page) << " failed its checksum; contents were altered or a write was torn";
          },
          [&](const I::PageIdMismatch& v) {
            t << "physical ";
            t.page(v.page) << " embeds the different id ";
            t.page(v.embedded);
          },
          [&](const I::PageTransactionOutOfBounds& v) {
            t.page(v.page) << " belongs to future ";
            t.txn(v.page_txn) << ", beyond commit ";
            t.txn(v.commit_txn);
          },
          [&](const I::ReachablePageOutOfBounds& v) {
            t << "reachable ";
            t.page(v.page) << " lies beyond commit high-water mark ";
            t.num(v.high_water_mark);
          },
          [&](const I::TreeDepthMismatch& v) {
            t << "tree at ";
            t.page(v.root) << " records walk capacity ";
            t.num(v.recorded_depth) << ", but ";
            t.page(v.deepest_leaf) << " requires depth ";
            t.num(v.depth);
          },
          [&](const I::PageMerkleMismatch& v) {
            t.page(v.page) << " stores Merkle hash ";
            t.hash(v.stored) << ", but its contents recompute to ";
            t.hash(v.computed);
          },
          [&](const I::SlotMerkleRootMismatch& v) {
            t << "commit slot stores Merkle root ";
            t.hash(v.stored) << ", but the default tree recomputes to ";
            t.hash(v.computed);
          },
          [&](const I::PageCountMetadataMismatch& v) {
            t << "commit slot records total_pages ";
            t.num(v.total_pages) << ", but high_water_mark is ";
            t.num(v.high_water_mark);
          },
          [&](const I::KeyOrderViolation& v) {
            t.page(v.page) << " has keys out of order at index ";
            t.num(v.index);
          },
          [&](const I::KeyRangeViolation& v) {
            t.page(v.page) << " has a key outside its parent range at index ";
            t.num(v.index);
          },
          [&](const I::MalformedPage& v) { t.page(v.page) << " has malformed cell metadata: " << v.detail; },
          [&](const I::MalformedOverflowReference& v) {
            t.page(v.page) << " cell ";
            t.num(v.cell) << " stores ";
            t.num(v.length) << " overflow-reference bytes; exactly 8 are required";
          },
          [&](const I::OverflowLengthOutOfBounds& v) {
            t.page(v.page) << " cell ";
            t.num(v.cell) << " declares an overflow value of ";
            t.num(v.declared) << " bytes; the maximum is ";
            t.num(v.maximum);
          },
          [&](const I::OverflowPageDataLengthOutOfBounds& v) {
            t.page(v.page) << " declares ";
            t.num(v.length) << " overflow-data bytes; at most ";
            t.num(v.maximum) << " fit in one page";
          },
          [&](const I::OverflowChainLengthMismatch& v) {
            t << "overflow chain at ";
            t.page(v.head) << " declares ";
            t.num(v.declared) << " bytes but contains ";
            t.num(v.found);
          },
          [&](const I::OverflowChainPageCountOutOfBounds& v) {
            t << "overflow chain at ";
            t.page(v.head) << " uses ";
            t.num(v.used) << " pages; at most ";
            t.num(v.allowed) << " are valid for its declared length";
          },
          [&](const I::OverflowDigestMismatch& v) {
            t << "overflow chain at ";
            if (v.stored == Hash{}) {
              t.page(v.head) << " has no payload digest; its payload recomputes to ";
            } else {
              t.page(v.head) << " stores payload digest ";
              t.hash(v.stored) << ", but its payload recomputes to ";
            }
            t.hash(v.computed);
          },
          [&](const I::DuplicatePageRef& v) { t.page(v.page) << " is reachable by more than one path"; },
          [&](const I::EntryCountMismatch& v) {
            t << "the commit slot records ";
            t.num(v.recorded) << " entries but the tree holds ";
            t.num(v.found);
          },
          [&](const I::NamedTableEntryCountMismatch& v) {
            t << "named table ";
            if (v.name) {
              t.name(*v.name);
            } else {
              t << "with no catalog name";
            }
            t << " (hash ";
            t.name_hash(v.name_hash) << ") records ";
            t.num(v.recorded) << " entries but its tree holds ";
            t.num(v.found);
          },
          [&](const I::MalformedTableDescriptor& v) {
            t.page(v.page) << " uses ";
            t.value_type(v.value_type) << " with ";
            t.num(v.length) << " bytes for table descriptor ";
            t.name(v.name) << "; an Inline value of exactly ";
            t.num(20) << " bytes is required";
          },
          [&](const I::InvalidTableDescriptor& v) {
            t.page(v.page) << " has an invalid descriptor for table ";
            t.name(v.name) << ": " << v.detail;
          },
          [&](const I::NamedTableHashCollision& v) {
            t << "named tables ";
            t.name(v.first) << " and ";
            t.name(v.later) << " share slot hash ";
            t.name_hash(v.name_hash);
          },
          [&](const I::DuplicateNamedTableSlotHash& v) {
            t << "named-table slot entries ";
            t.num(v.first) << " and ";
            t.num(v.repeat) << " repeat hash ";
            t.name_hash(v.name_hash);
          },
          [&](const I::InvalidPageType& v) { t.page(v.page) << " is not a " << v.expected << " page"; },
          [&](const I::PendingFreeEntryCountOutOfBounds& v) {
            t.page(v.page) << " records ";
            t.num(v.count) << " pending-free entries, but at most ";
            t.num(v.maximum) << " fit in one page";
          },
          [&](const I::PendingFreePageOutOfBounds& v) {
            t << "pending-free chain page ";
            t.page(v.page) << " lies beyond high-water mark ";
            t.num(v.high_water_mark);
          },
          [&](const I::PendingFreeEntryOutOfBounds& v) {
            t.page(v.page) << " pending-free entry ";
            t.num(v.index) << " names ";
            t.page(v.named) << ", beyond high-water mark ";
            t.num(v.high_water_mark);
          },
          [&](const I::PendingFreeTransactionOutOfBounds& v) {
            t.page(v.page) << " pending-free entry ";
            t.num(v.index) << " was freed at ";
            t.txn(v.freed_at) << ", outside committed range ";
            t.txn(1) << "..=";
            t.txn(v.commit_txn);
          },
          [&](const I::DuplicatePendingFreeEntry& v) {
            t << "pending-free page ";
            t.page(v.page) << " is listed by both ";
            t.page(v.first_listed_by) << " and ";
            t.page(v.listed_again_by);
          },
          [&](const I::PendingFreeEntryStillReachable& v) {
            t << "pending-free page ";
            t.page(v.page) << " is still reachable in the same commit";
          },
          [&](const I::RowDecodeFailed& v) {
            t << "row ";
            t.key(v.key) << " of table ";
            t.name(v.table) << " cannot be decoded: " << v.text;
          },
          [&](const I::ForeignKeyParentMissing& v) {
            t << "a foreign key of table ";
            t.name(v.table) << " references table '" << v.parent
                            << "', which does not exist; drop the table, or its referencing column, to remove it";
          },
          [&](const I::NewerCommitSlotNotSelected& v) {
            t << "the database file's header selects commit slot ";
            t.num(v.slot) << " (";
            t.txn(v.selected_txn) << "), but commit slot ";
            t.num(1 - v.slot) << " holds a newer authentic commit (";
            t.txn(v.newer_txn) << "), as a damaged selector byte (header byte 20) or a power loss after a commit in "
                                  "sync_mode normal or off leaves it; this open uses ";
            if (v.newer_in_use) {
              t.txn(v.newer_txn) << ", and its next write makes the header select it";
            } else {
              t.txn(v.selected_txn) << ", and its next write discards ";
              t.txn(v.newer_txn) << " (an open in sync_mode full uses it instead)";
            }
          },
      },
      value_);
  return t.take();
}

}  // namespace roz::txn::integrity
