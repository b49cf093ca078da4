#include "txn/integrity/check.h"

#include <algorithm>
#include <array>

#include "io/file_header.h"
#include "txn/integrity/walk.h"
#include "txn/writer_claim.h"

namespace roz::txn::integrity {

namespace {

using I = IntegrityIssue;
using io::CommitSlot;
using io::StorageError;

std::unexpected<StorageError> interrupted() { return std::unexpected(StorageError(StorageError::Interrupted{})); }

}  // namespace

std::uint64_t IntegrityReport::tampered_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(findings.begin(), findings.end(), [](const IntegrityIssue& f) { return f.is_tampered(); }));
}

std::expected<IntegrityReport, io::StorageError> check(TxnManager& manager, const buffer::CancelToken* cancel,
                                                      WriterPatience patience) {
  if (buffer::is_cancelled(cancel)) return interrupted();
  auto claim = WriterClaim::take(manager, cancel, patience);
  if (!claim) return std::unexpected(claim.error());

  std::array<std::uint8_t, io::kFileHeaderSize> raw;
  if (auto r = manager.io().read_at(0, raw); !r) return std::unexpected(r.error());
  auto header = io::FileHeader::decode(raw);
  if (!header) return std::unexpected(header.error());

  const bool v1_mandatory = manager.v1_required() || (header->v1_required & 1) != 0;
  const std::uint64_t active = header->selector & io::kSelectorActiveSlot;
  IntegrityReport report;
  bool walked = false;
  bool sound[2] = {false, false};
  for (const std::uint64_t index : {active, 1 - active}) {
    if (buffer::is_cancelled(cancel)) return interrupted();
    const CommitSlot& slot = header->slots[index];
    const bool format_known = slot.format != io::SlotFormat::Unrecognized;
    const bool scheme_known = slot.merkle_scheme != io::MerkleScheme::Unrecognized;
    const bool checksum_sound = format_known && scheme_known && slot.verify_checksum();
    const bool tag_sound = !(slot.format == io::SlotFormat::V1 && scheme_known) || manager.slot_tag_valid(slot);
    const bool downgrade = v1_mandatory && slot.format == io::SlotFormat::Legacy && checksum_sound;

    if (!format_known) {
      report.findings.push_back(I::CommitSlotUnknownFormat{index});
    } else if (!scheme_known) {
      report.findings.push_back(I::CommitSlotUnknownMerkleScheme{index});
    } else if (!checksum_sound) {
      report.findings.push_back(I::CommitSlotChecksumMismatch{index});
    }
    if (!tag_sound) report.findings.push_back(I::CommitSlotMacMismatch{index});
    if (downgrade) {
      report.findings.push_back(I::CommitSlotDowngrade{index});
      continue;
    }
    if (!format_known || !scheme_known || !checksum_sound || !tag_sound) continue;
    sound[index] = true;
    if (slot.txn_id == 0) continue;
    if (slot.total_pages != slot.high_water_mark) {
      report.findings.push_back(I::PageCountMetadataMismatch{slot.total_pages, slot.high_water_mark});
    }
    // One commit is walked: the active one, or the one open falls back to
    // when the active slot fails. Once the active commit is durable the
    // protocol may reuse the pages the commit before it freed, so the
    // inactive commit's tree is no longer promised to be intact.
    if (walked) continue;
    walked = true;
    if (auto r = verify_commit(manager, slot, report.findings, report.pages_checked, cancel); !r) {
      return std::unexpected(r.error());
    }
  }
  // The selector names the older of two authentic commits with no commit
  // in progress, and the newer one is whole: the open ignored it (or, with
  // the header changed since, uses it), and the first write settles it, so
  // it is told while it can be. A newer commit that does not check out is
  // what a power loss leaves of a commit it cut short, lost to nobody.
  const std::uint64_t other = 1 - active;
  const TxnId selected_txn = header->slots[active].txn_id;
  const TxnId newer_txn = header->slots[other].txn_id;
  if (sound[active] && sound[other] && newer_txn > selected_txn &&
      (header->selector & io::kSelectorCommitInProgress) == 0) {
    std::vector<IntegrityIssue> newer_findings;
    if (auto r = verify_commit(manager, header->slots[other], newer_findings, report.pages_checked, cancel); !r) {
      return std::unexpected(r.error());
    }
    if (newer_findings.empty()) {
      report.findings.push_back(
          I::NewerCommitSlotNotSelected{active, selected_txn, newer_txn, manager.commit_slot().txn_id == newer_txn});
    }
  }
  if (buffer::is_cancelled(cancel)) return interrupted();
  return report;
}

}  // namespace roz::txn::integrity
