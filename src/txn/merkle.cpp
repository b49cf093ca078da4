#include "txn/merkle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::txn::merkle {

namespace {

using io::StorageError;
using page::Page;
using page::PageType;

Hash truncate(const platform::Blake3Digest& digest) {
  Hash h;
  std::copy_n(digest.begin(), h.size(), h.begin());
  return h;
}

Hash stored(const Page& page) {
  Hash h;
  const auto field = page.page_hash();
  std::copy(field.begin(), field.end(), h.begin());
  return h;
}

bool is_zero(const Hash& h) { return h == kZeroHash; }

void feed_le32(platform::Blake3Hasher& hasher, std::uint32_t v) {
  std::uint8_t b[4];
  platform::store_le<std::uint32_t>(b, 0, v);
  hasher.update(std::span<const std::uint8_t>(b, 4));
}

}  // namespace

Result<Hash> leaf_hash(const Page& leaf, std::size_t first, std::size_t end, const buffer::PageMap& pages,
                       const CleanHashSource& clean) {
  platform::Blake3Hasher hasher;
  for (std::size_t i = first; i < end; ++i) {
    const auto cell = page::leaf_node::cell_at(leaf, i);
    if (cell.key.size() > 0xFFFF) return std::unexpected(StorageError::DatabaseCorrupted{});
    std::uint8_t head[2];
    platform::store_le<std::uint16_t>(head, 0, static_cast<std::uint16_t>(cell.key.size()));
    hasher.update(std::span<const std::uint8_t>(head, 2));
    hasher.update(cell.key);
    const std::uint8_t type = static_cast<std::uint8_t>(cell.value_type);
    hasher.update(std::span<const std::uint8_t>(&type, 1));
    if (cell.value_type == page::ValueType::Overflow) {
      if (cell.value.size() != page::leaf_node::kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            "overflow reference has " + std::to_string(cell.value.size()) + " bytes instead of 8"});
      }
      const auto ref = page::leaf_node::read_overflow_ref(cell.value);
      feed_le32(hasher, ref.total_length);
      Hash digest;
      if (const Page* head_page = pages.find(ref.first_page)) {
        digest = stored(*head_page);
      } else {
        auto got = clean(ref.first_page);
        if (!got) return std::unexpected(got.error());
        digest = *got;
      }
      if (is_zero(digest)) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            "overflow head " + io::page_id_display(ref.first_page) + " has no payload digest"});
      }
      hasher.update(digest);
      continue;
    }
    if (cell.value.size() > 0xFFFFFFFFu) return std::unexpected(StorageError::DatabaseCorrupted{});
    feed_le32(hasher, static_cast<std::uint32_t>(cell.value.size()));
    hasher.update(cell.value);
  }
  return truncate(hasher.finalize());
}

Result<Hash> subtree_hash(buffer::PageMap& pages, PageId id, io::TxnId dirty_threshold, const CleanHashSource& clean) {
  const Page* p = pages.find(id);
  if (p == nullptr) return clean(id);
  if (p->txn_id() < dirty_threshold) return stored(*p);

  Hash hash = kZeroHash;
  const std::uint16_t type = p->page_type_raw();
  if (type == static_cast<std::uint16_t>(PageType::Branch)) {
    // The children are read before recursing: the recursion may replace
    // entries of the map, but never this page's.
    std::vector<PageId> children;
    const std::size_t n = p->cell_count();
    children.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) children.push_back(page::branch_node::cell_at(*p, i).child);
    if (p->right_child() != io::kInvalidPageId) children.push_back(p->right_child());
    platform::Blake3Hasher hasher;
    bool any_zero = false;
    for (PageId child : children) {
      auto h = subtree_hash(pages, child, dirty_threshold, clean);
      if (!h) return std::unexpected(h.error());
      if (is_zero(*h)) {
        any_zero = true;
      } else {
        hasher.update(*h);
      }
    }
    if (!any_zero) hash = truncate(hasher.finalize());
  } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
    auto h = leaf_hash(*p, 0, p->cell_count(), pages, clean);
    if (!h) return std::unexpected(h.error());
    hash = *h;
  }
  if (!pages.contains(id)) platform::fatal("subtree_hash: rewritten page stays in the page map");
  pages.mutable_page(id).set_page_hash(hash);
  return hash;
}

}  // namespace roz::txn::merkle
