#include "txn/compaction.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "io/file_header.h"
#include "io/frame.h"
#include "page/overflow.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "txn/hash_feed.h"
#include "txn/overflow_verify.h"
#include "txn/verified_walk.h"
#include "txn/writer_claim.h"

namespace roz::txn {

namespace {

using copy::ChainWalk;
using copy::ChainWalkState;
using copy::Digest;
using copy::LeafCellRef;
using copy::PageSet;
using io::CommitSlot;
using io::PageId;
using io::StorageError;
using page::Page;
using page::PageType;
template <typename T>
using Result = std::expected<T, StorageError>;
using Hash = std::array<std::uint8_t, page::kPageHashSize>;

std::unexpected<StorageError> corrupted() { return std::unexpected(StorageError(StorageError::DatabaseCorrupted{})); }

struct SlotTable {
  std::uint64_t count;
  PageId root;
  std::uint16_t depth;
};

class Compaction {
 public:
  Compaction(TxnManager& manager, CommitSlot slot)
      : m_(manager), s_(std::move(slot)), hw_(s_.high_water_mark) {}

  Result<void> run(io::StorageIo& dest) {
    for (const auto& e : s_.named_tables) {
      if (e.root == 0 && e.depth == 0) continue;
      if (!slot_tables_.try_emplace(e.name_hash, SlotTable{e.count(), e.root, e.depth}).second) return corrupted();
    }

    if (auto r = renumber_tree(s_.root); !r) return r;
    std::vector<PageId> catalog_only;
    const bool has_catalog = s_.catalog_root != io::kInvalidPageId;
    if (has_catalog) {
      PageSet seen;
      auto tables = copy::list_catalog_tables(m_, s_.catalog_root, hw_, seen);
      if (!tables) return std::unexpected(tables.error());
      for (const auto& t : *tables) {
        catalog_hashes_.insert(t.name_hash);
        if (!slot_tables_.contains(t.name_hash)) catalog_only.push_back(t.root);
      }
      if (auto r = renumber_tree(s_.catalog_root); !r) return r;
      if (auto r = copy::collect_catalog_leaves(m_, s_.catalog_root, hw_, catalog_leaves_); !r) return r;
      for (const PageId root : catalog_only) {
        if (auto r = renumber_tree(root); !r) return r;
      }
    }
    for (const auto& e : s_.named_tables) {
      if (e.root == 0 && e.depth == 0) continue;
      if (auto r = renumber_tree(e.root); !r) return r;
    }

    auto root_hash = subtree_hash(s_.root);
    if (!root_hash) return std::unexpected(root_hash.error());
    if (has_catalog) {
      if (auto h = subtree_hash(s_.catalog_root); !h) return std::unexpected(h.error());
    }
    for (const PageId root : catalog_only) {
      if (auto h = subtree_hash(root); !h) return std::unexpected(h.error());
    }
    for (const auto& e : s_.named_tables) {
      if (e.root == 0 && e.depth == 0) continue;
      if (auto h = subtree_hash(e.root); !h) return std::unexpected(h.error());
    }

    if (auto r = write_pages(dest); !r) return r;
    if (auto r = write_header(dest, *root_hash); !r) return r;
    return dest.sync();
  }

 private:
  Result<void> number(PageId id) {
    if (next_ == io::kInvalidPageId) return corrupted();
    renumbered_.emplace(id, next_++);
    sources_.push_back(id);
    return {};
  }

  Result<PageId> new_id(PageId source) const {
    const auto it = renumbered_.find(source);
    if (it == renumbered_.end()) return std::unexpected(StorageError::PageOutOfBounds{source});
    return it->second;
  }

  Result<void> renumber_tree(PageId root) {
    if (renumbered_.contains(root)) return {};
    copy::TreeWalkHooks hooks;
    hooks.skip = [&](PageId id) { return renumbered_.contains(id); };
    hooks.on_read = [&](PageId id) { return number(id); };
    hooks.on_leaf = [&](PageId id, const Page& leaf, std::span<const LeafCellRef> cells,
                        PageSet& visited) -> Result<void> {
      ChainWalkState state;
      state.visited = &visited;
      state.page_action = [&](PageId p) -> Result<void> {
        if (renumbered_.contains(p)) return {};
        return number(p);
      };
      for (const auto& c : cells) {
        if (c.type != page::ValueType::Overflow) continue;
        auto d = copy::verify_overflow_chain(m_, id, c.value(leaf), hw_, ChainWalk::Renumbering, state);
        if (!d) return std::unexpected(d.error());
      }
      return {};
    };
    return copy::verified_tree_walk(m_, root, hw_, hooks);
  }

  Result<Hash> leaf_hash(const Page& leaf) {
    auto cells = copy::leaf_cells_checked(leaf);
    if (!cells) return std::unexpected(cells.error());
    platform::Blake3Hasher h;
    ChainWalkState state;
    state.digests = &digests_;
    for (const auto& c : *cells) {
      feed_le<std::uint16_t>(h, static_cast<std::uint16_t>(c.key_length));
      h.update(c.key(leaf));
      const std::uint8_t type = static_cast<std::uint8_t>(c.type);
      h.update(std::span<const std::uint8_t>(&type, 1));
      const auto value = c.value(leaf);
      if (c.type != page::ValueType::Overflow) {
        feed_le<std::uint32_t>(h, c.value_length);
        h.update(value);
        continue;
      }
      if (value.size() != page::leaf_node::kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            "overflow reference has " + std::to_string(value.size()) + " bytes instead of 8"});
      }
      feed_le<std::uint32_t>(h, platform::load_le<std::uint32_t>(value, 4));
      auto digest = copy::verify_overflow_chain(m_, io::kInvalidPageId, value, hw_, ChainWalk::Hashing, state);
      if (!digest) return std::unexpected(digest.error());
      h.update(*digest);
    }
    return first28(h.finalize());
  }

  Result<Hash> subtree_hash(PageId id) {
    if (const auto it = tree_hashes_.find(id); it != tree_hashes_.end()) return it->second;
    if (!in_progress_.insert(id).second) return corrupted();
    auto body = std::make_unique<Page>();
    if (auto r = copy::read_verified_page(m_, id, hw_, *body); !r) return std::unexpected(r.error());
    Hash hash;
    const std::uint16_t type = body->page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      auto cells = copy::branch_cells_checked(*body);
      if (!cells) return std::unexpected(cells.error());
      const PageId right = body->right_child();
      if (right == io::kInvalidPageId) return corrupted();
      platform::Blake3Hasher h;
      for (const auto& c : *cells) {
        auto child = subtree_hash(c.child);
        if (!child) return std::unexpected(child.error());
        h.update(*child);
      }
      auto last = subtree_hash(right);
      if (!last) return std::unexpected(last.error());
      h.update(*last);
      hash = first28(h.finalize());
    } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      // A catalog leaf is hashed as it will be stored: with its descriptors
      // naming the new roots.
      if (catalog_leaves_.contains(id)) {
        if (auto r = rewrite_refs(*body, id); !r) return std::unexpected(r.error());
      }
      auto h = leaf_hash(*body);
      if (!h) return std::unexpected(h.error());
      hash = *h;
    } else {
      return std::unexpected(StorageError::InvalidPageType{type, id});
    }
    in_progress_.erase(id);
    tree_hashes_.emplace(id, hash);
    return hash;
  }

  Result<void> replace_u32(Page& p, std::size_t offset) {
    auto id = new_id(platform::load_le<std::uint32_t>(p.bytes(), offset));
    if (!id) return std::unexpected(id.error());
    platform::store_le<std::uint32_t>(p.bytes(), offset, *id);
    return {};
  }

  Result<void> rewrite_refs(Page& p, PageId source) {
    auto self = new_id(source);
    if (!self) return std::unexpected(self.error());
    p.set_page_id(*self);
    const std::uint16_t type = p.page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      auto cells = copy::branch_cells_checked(p);
      if (!cells) return std::unexpected(cells.error());
      for (const auto& c : *cells) {
        if (auto r = replace_u32(p, c.offset); !r) return r;
      }
      if (p.right_child() == io::kInvalidPageId) return corrupted();
      return replace_u32(p, page::kRightChildOffset);
    }
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      auto cells = copy::leaf_cells_checked(p);
      if (!cells) return std::unexpected(cells.error());
      for (const auto& c : *cells) {
        if (c.type != page::ValueType::Overflow) continue;
        if (c.value_length != page::leaf_node::kOverflowRefSize) {
          return std::unexpected(StorageError::CorruptOverflowChain{"overflow reference on page " +
                                                                    std::to_string(source) + " has " +
                                                                    std::to_string(c.value_length) +
                                                                    " bytes instead of 8"});
        }
        if (auto r = replace_u32(p, c.value_offset); !r) return r;
      }
      if (!catalog_leaves_.contains(source)) return {};
      for (const auto& c : *cells) {
        if (c.type == page::ValueType::Tombstone) continue;
        if (c.type != page::ValueType::Inline || c.value_length != 20) return corrupted();
        const std::size_t at = c.value_offset;
        if (platform::load_le<std::uint32_t>(p.bytes(), at) == io::kInvalidPageId) return corrupted();
        const auto slot = slot_tables_.find(io::table_name_hash(c.key(p)));
        if (slot == slot_tables_.end()) {
          if (auto r = replace_u32(p, at); !r) return r;
          continue;
        }
        auto root = new_id(slot->second.root);
        if (!root) return std::unexpected(root.error());
        platform::store_le<std::uint32_t>(p.bytes(), at, *root);
        platform::store_le<std::uint64_t>(p.bytes(), at + 4, slot->second.count & ~io::kStaleBit);
        platform::store_le<std::uint16_t>(p.bytes(), at + 12, slot->second.depth);
      }
      return {};
    }
    if (type == static_cast<std::uint16_t>(PageType::Overflow)) {
      if (page::overflow::next_page(p) == 0) return {};
      return replace_u32(p, page::kRightChildOffset);
    }
    return std::unexpected(StorageError::InvalidPageType{type, source});
  }

  Result<void> write_pages(io::StorageIo& dest) {
    if (auto r = dest.set_len(io::frame_offset(next_)); !r) return r;
    auto body = std::make_unique<Page>();
    std::array<std::uint8_t, io::kFrameSize> frame;
    for (PageId target = 0; target < next_; ++target) {
      const PageId source = sources_[target];
      if (auto r = copy::read_verified_page(m_, source, hw_, *body); !r) return r;
      if (auto r = rewrite_refs(*body, source); !r) return r;
      if (const auto t = tree_hashes_.find(source); t != tree_hashes_.end()) {
        body->set_page_hash(t->second);
      } else if (const auto d = digests_.find(source); d != digests_.end()) {
        body->set_page_hash(d->second);
      }
      body->update_checksum();
      m_.cipher().encrypt_page(target, body->bytes(), frame);
      if (auto r = dest.write_at(io::frame_offset(target), frame); !r) return r;
    }
    return {};
  }

  Result<std::vector<io::NamedTableEntry>> copied_entries() const {
    std::vector<io::NamedTableEntry> out;
    out.reserve(s_.named_tables.size());
    for (const auto& e : s_.named_tables) {
      const std::uint64_t count = e.entry_count & ~io::kStaleBit;
      if (catalog_hashes_.contains(e.name_hash) || (e.root == 0 && e.depth == 0)) {
        out.push_back({count, e.name_hash, 0, 0});
        continue;
      }
      auto root = new_id(e.root);
      if (!root) return std::unexpected(root.error());
      out.push_back({count | io::kStaleBit, e.name_hash, *root, e.depth});
    }
    return out;
  }

  Result<void> write_header(io::StorageIo& dest, const Hash& root_hash) {
    std::array<std::uint8_t, io::kFileHeaderSize> raw;
    if (auto r = m_.io().read_at(0, raw); !r) return r;
    auto header = io::FileHeader::decode(raw);
    if (!header) return std::unexpected(header.error());
    auto entries = copied_entries();
    if (!entries) return std::unexpected(entries.error());
    auto root = new_id(s_.root);
    if (!root) return std::unexpected(root.error());

    CommitSlot slot;
    slot.txn_id = s_.txn_id;
    slot.root = *root;
    slot.tree_depth = s_.tree_depth;
    slot.merkle_scheme = io::MerkleScheme::Merkle;
    slot.entry_count = s_.entry_count;
    slot.catalog_root = io::kInvalidPageId;
    if (s_.catalog_root != io::kInvalidPageId) {
      auto catalog = new_id(s_.catalog_root);
      if (!catalog) return std::unexpected(catalog.error());
      slot.catalog_root = *catalog;
    }
    slot.total_pages = next_;
    slot.high_water_mark = next_;
    slot.pending_free_head = io::kInvalidPageId;
    slot.page_tag_domain = s_.page_tag_domain;
    slot.key_check_value = s_.key_check_value;
    slot.merkle_root = root_hash;
    slot.named_tables = std::move(*entries);
    m_.seal_slot(slot);

    header->slots[0] = slot;
    header->slots[1] = slot;
    header->selector = 0;
    return dest.write_at(0, header->encode());
  }

  TxnManager& m_;
  const CommitSlot s_;
  const std::uint32_t hw_;
  std::unordered_map<std::uint32_t, SlotTable> slot_tables_;
  std::unordered_set<std::uint32_t> catalog_hashes_;
  PageSet catalog_leaves_;
  std::unordered_map<PageId, PageId> renumbered_;
  // Source id of every new id, in numbering order.
  std::vector<PageId> sources_;
  PageId next_ = 0;
  std::unordered_map<PageId, Hash> tree_hashes_;
  copy::DigestMap digests_;
  PageSet in_progress_;
};

}  // namespace

std::expected<void, io::StorageError> compact_into(const WriterClaim& claim, io::StorageIo& dest) {
  TxnManager& manager = claim.manager();
  Compaction compaction(manager, manager.commit_slot());
  return compaction.run(dest);
}

}  // namespace roz::txn
