#include "txn/backup.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

#include "io/file_header.h"
#include "io/frame.h"
#include "txn/overflow_verify.h"
#include "txn/pending_free.h"
#include "txn/verified_walk.h"
#include "txn/writer_claim.h"

namespace roz::txn {

namespace {

using copy::ChainWalk;
using copy::ChainWalkState;
using copy::LeafCellRef;
using copy::PageSet;
using io::CommitSlot;
using io::PageId;
using io::StorageError;
using page::Page;
template <typename T>
using Result = std::expected<T, StorageError>;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

Result<void> collect_live_pages(TxnManager& m, PageId root, std::uint32_t hw, PageSet& live) {
  copy::TreeWalkHooks hooks;
  hooks.skip = [&](PageId id) { return live.contains(id); };
  hooks.on_read = [&](PageId id) -> Result<void> {
    live.insert(id);
    return {};
  };
  hooks.on_leaf = [&](PageId id, const Page& leaf, std::span<const LeafCellRef> cells, PageSet& visited) -> Result<void> {
    ChainWalkState state;
    state.visited = &visited;
    state.page_action = [&](PageId p) -> Result<void> {
      live.insert(p);
      return {};
    };
    for (const auto& c : cells) {
      if (c.type != page::ValueType::Overflow) continue;
      if (auto d = copy::verify_overflow_chain(m, id, c.value(leaf), hw, ChainWalk::Collecting, state); !d) {
        return std::unexpected(d.error());
      }
    }
    return {};
  };
  return copy::verified_tree_walk(m, root, hw, hooks);
}

Result<void> collect_pending_free_chain(TxnManager& m, PageId head, std::uint32_t hw, PageSet& live) {
  PageSet chain;
  auto body = std::make_unique<Page>();
  for (PageId p = head; p != io::kInvalidPageId;) {
    if (!chain.insert(p).second || !live.insert(p).second) return corrupted();
    if (auto r = copy::read_verified_page(m, p, hw, *body); !r) return r;
    const std::uint16_t type = body->page_type_raw();
    if (type != static_cast<std::uint16_t>(page::PageType::PendingFree)) {
      return std::unexpected(StorageError::InvalidPageType{type, p});
    }
    if (platform::load_le<std::uint32_t>(body->bytes(), pending_free::kCountOffset) > pending_free::kMaxEntries) {
      return corrupted();
    }
    p = body->right_child();
  }
  return {};
}

}  // namespace

std::expected<void, io::StorageError> backup_into(const WriterClaim& claim, io::StorageIo& dest) {
  TxnManager& manager = claim.manager();
  const CommitSlot s = manager.commit_slot();
  const std::uint32_t hw = s.high_water_mark;

  PageSet live;
  if (auto r = collect_live_pages(manager, s.root, hw, live); !r) return r;
  if (s.catalog_root != io::kInvalidPageId) {
    auto tables = copy::list_catalog_tables(manager, s.catalog_root, hw, live);
    if (!tables) return std::unexpected(tables.error());
    // A slot entry with a tree supersedes the table's catalog descriptor,
    // whose root may name pages freed (and reused) since: only the slot's
    // tree is part of the committed state.
    std::unordered_set<std::uint32_t> in_slot;
    for (const auto& e : s.named_tables) {
      if (e.root != 0 || e.depth != 0) in_slot.insert(e.name_hash);
    }
    for (const auto& t : *tables) {
      if (in_slot.contains(t.name_hash)) continue;
      if (auto r = collect_live_pages(manager, t.root, hw, live); !r) return r;
    }
  }
  for (const auto& e : s.named_tables) {
    if (e.root == 0 && e.depth == 0) continue;
    if (auto r = collect_live_pages(manager, e.root, hw, live); !r) return r;
  }
  if (s.pending_free_head != io::kInvalidPageId) {
    if (auto r = collect_pending_free_chain(manager, s.pending_free_head, hw, live); !r) return r;
  }

  std::array<std::uint8_t, io::kFileHeaderSize> raw;
  if (auto r = manager.io().read_at(0, raw); !r) return r;
  auto header = io::FileHeader::decode(raw);
  if (!header) return std::unexpected(header.error());
  CommitSlot sealed = s;
  manager.seal_slot(sealed);
  header->slots[0] = sealed;
  header->slots[1] = sealed;
  header->selector = 0;

  // Every page below the high-water mark has its frame, live or not, so
  // that a copy shorter than that can only have been cut short (the open
  // refuses it); the pages the pending-free chain lists wait there to be
  // reused.
  if (auto r = dest.set_len(io::frame_offset(hw)); !r) return r;
  if (auto r = dest.write_at(0, header->encode()); !r) return r;
  std::vector<PageId> order(live.begin(), live.end());
  std::sort(order.begin(), order.end());
  std::array<std::uint8_t, io::kFrameSize> frame;
  for (const PageId id : order) {
    if (auto r = manager.io().read_page(io::frame_offset(id), frame); !r) return r;
    if (auto r = dest.write_at(io::frame_offset(id), frame); !r) return r;
  }
  return dest.sync();
}

}  // namespace roz::txn
