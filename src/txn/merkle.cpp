#include "txn/merkle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "platform/fatal.h"
#include "platform/per_thread.h"
#include "txn/merkle_leaves.h"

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

static_assert(sizeof(Hash) == page::kPageHashSize, "hashes lie back to back in a vector");

// The input is staged whole so that the hasher can take several chunks in
// one pass; it is at most a page plus 20 bytes per overflow cell. Bytes are
// placed through a pointer into a buffer kept per thread: growing a vector
// a field at a time cost more than the hash itself.
std::vector<std::uint8_t>& staging() {
  thread_local constinit platform::PerThread<std::vector<std::uint8_t>> input;
  return input.get();
}

// Appends the hash input of cells [first, end) of a leaf to `input` after
// its first `used` bytes; the new count of bytes used.
Result<std::size_t> stage_leaf(const Page& leaf, std::size_t first, std::size_t end, const buffer::PageMap& pages,
                               const CleanHashSource& clean, std::vector<std::uint8_t>& input, std::size_t used) {
  const auto room = [&](std::size_t more) {
    if (input.size() - used < more) input.resize(std::max(2 * input.size(), used + more));
    return input.data() + used;
  };
  for (std::size_t i = first; i < end; ++i) {
    // A cell is key length (u16), value length (u32), key, type, value;
    // its input is key length, key, type, value length, then the value or,
    // for an overflow value, the chain's total length and payload digest.
    const std::size_t offset = leaf.cell_pointer(i);
    const auto header = leaf.slice(offset, page::leaf_node::kCellHeaderSize);
    const std::size_t key_len = platform::load_le<std::uint16_t>(header, 0);
    const std::size_t value_len = platform::load_le<std::uint32_t>(header, 2);
    const std::uint8_t* cell =
        leaf.slice(offset, page::leaf_node::kCellHeaderSize + key_len + 1 + value_len).data();
    const std::uint8_t* key = cell + page::leaf_node::kCellHeaderSize;
    const std::uint8_t raw_type = key[key_len];
    const std::uint8_t* value = key + key_len + 1;
    // A stored type byte of 3 or more reads as Inline, as cell_at reads it.
    const std::uint8_t type = raw_type <= 2 ? raw_type : static_cast<std::uint8_t>(page::ValueType::Inline);
    const bool overflow = type == static_cast<std::uint8_t>(page::ValueType::Overflow);
    std::uint8_t* out = room(7 + key_len + (overflow ? kZeroHash.size() : value_len));
    std::memcpy(out, cell, 2);
    std::memcpy(out + 2, key, key_len);
    out += 2 + key_len;
    *out++ = type;
    if (overflow) {
      if (value_len != page::leaf_node::kOverflowRefSize) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            "overflow reference has " + std::to_string(value_len) + " bytes instead of 8"});
      }
      const auto ref = page::leaf_node::read_overflow_ref(std::span<const std::uint8_t>(value, value_len));
      platform::store_le<std::uint32_t>(std::span<std::uint8_t>(out, 4), 0, ref.total_length);
      Hash digest;
      if (const Page* head_page = pages.find(ref.first_page)) {
        digest = stored(*head_page);
      } else {
        const PageId head = ref.first_page;
        if (auto got = clean(std::span<const PageId>(&head, 1), std::span<Hash>(&digest, 1)); !got) {
          return std::unexpected(got.error());
        }
      }
      if (is_zero(digest)) {
        return std::unexpected(StorageError::CorruptOverflowChain{
            "overflow head " + io::page_id_display(ref.first_page) + " has no payload digest"});
      }
      std::memcpy(out + 4, digest.data(), digest.size());
      used = static_cast<std::size_t>(out + 4 + digest.size() - input.data());
      continue;
    }
    std::memcpy(out, cell + 2, 4);
    std::memcpy(out + 4, value, value_len);
    used = static_cast<std::size_t>(out + 4 + value_len - input.data());
  }
  return used;
}

}  // namespace

Result<Hash> leaf_hash(const Page& leaf, std::size_t first, std::size_t end, const buffer::PageMap& pages,
                       const CleanHashSource& clean) {
  std::vector<std::uint8_t>& input = staging();
  auto used = stage_leaf(leaf, first, end, pages, clean, input, 0);
  if (!used) return std::unexpected(used.error());
  return truncate(platform::blake3(std::span<const std::uint8_t>(input.data(), *used)));
}

Result<void> hash_leaves(std::span<Page* const> leaves, const buffer::PageMap& pages, const CleanHashSource& clean) {
  std::vector<std::uint8_t>& input = staging();
  thread_local constinit platform::PerThread<std::vector<std::size_t>> ends_cell;
  thread_local constinit platform::PerThread<std::vector<std::span<const std::uint8_t>>> messages_cell;
  thread_local constinit platform::PerThread<std::vector<platform::Blake3Digest>> digests_cell;
  std::vector<std::size_t>& ends = ends_cell.get();
  std::vector<std::span<const std::uint8_t>>& messages = messages_cell.get();
  std::vector<platform::Blake3Digest>& digests = digests_cell.get();
  ends.clear();
  std::size_t used = 0;
  for (Page* leaf : leaves) {
    auto staged = stage_leaf(*leaf, 0, leaf->cell_count(), pages, clean, input, used);
    if (!staged) return std::unexpected(staged.error());
    used = *staged;
    ends.push_back(used);
  }
  // The spans are taken once the buffer has stopped growing.
  messages.clear();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    messages.emplace_back(input.data() + start, ends[i] - start);
  }
  digests.resize(messages.size());
  platform::blake3_each(messages, digests);
  for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i]->set_page_hash(truncate(digests[i]));
  return {};
}

namespace {

std::vector<PageId> children_of(const Page& branch) {
  std::vector<PageId> children;
  const std::size_t n = branch.cell_count();
  children.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) children.push_back(page::branch_node::cell_at(branch, i).child);
  if (branch.right_child() != io::kInvalidPageId) children.push_back(branch.right_child());
  return children;
}

}  // namespace

PreparedHashes PreparedHashes::prepare(const buffer::PageMap& pages, std::span<const PageId> rewritten,
                                       io::TxnId dirty_threshold) {
  PreparedHashes prepared(pages);
  for (PageId id : rewritten) {
    const Page* p = pages.find(id);
    if (p == nullptr || p->txn_id() < dirty_threshold) continue;
    const std::uint16_t type = p->page_type_raw();
    if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      prepared.leaves_.insert(id);
    } else if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      prepared.branches_.push_back(id);
    }
  }
  return prepared;
}

Result<void> PreparedHashes::gather(const CleanHashSource& clean) {
  for (PageId id : branches_) {
    const Page* branch = pages_->find(id);
    // branches_ lists pages found in this map by prepare(); nothing removes
    // pages from it between the two.
    if (branch == nullptr) platform::fatal("PreparedHashes::gather: a prepared branch stays in the page map");
    branch_start_.emplace(id, clean_ids_.size());
    for (PageId child : children_of(*branch)) {
      if (!pages_->contains(child)) clean_ids_.push_back(child);
    }
  }
  clean_.resize(clean_ids_.size());
  if (clean_ids_.empty()) return {};
  return clean(clean_ids_, clean_);
}

Result<void> hash_leaf(Page& leaf, const buffer::PageMap& pages, const CleanHashSource& clean) {
  auto h = leaf_hash(leaf, 0, leaf.cell_count(), pages, clean);
  if (!h) return std::unexpected(h.error());
  leaf.set_page_hash(*h);
  return {};
}

const Hash* PreparedHashes::clean_children(PageId id) const {
  const auto it = branch_start_.find(id);
  return it == branch_start_.end() ? nullptr : clean_.data() + it->second;
}

Result<Hash> subtree_hash(buffer::PageMap& pages, PageId id, io::TxnId dirty_threshold, const CleanHashSource& clean,
                          const PreparedHashes* prepared) {
  const Page* p = pages.find(id);
  if (p == nullptr) {
    Hash h;
    if (auto got = clean(std::span<const PageId>(&id, 1), std::span<Hash>(&h, 1)); !got) {
      return std::unexpected(got.error());
    }
    return h;
  }
  if (p->txn_id() < dirty_threshold) return stored(*p);
  if (prepared != nullptr && prepared->leaf_listed(id)) return stored(*p);

  Hash hash = kZeroHash;
  const std::uint16_t type = p->page_type_raw();
  if (type == static_cast<std::uint16_t>(PageType::Branch)) {
    // The children are read before recursing: the recursion may replace
    // entries of the map, but never this page's.
    const std::vector<PageId> children = children_of(*p);
    const Hash* gathered = prepared != nullptr ? prepared->clean_children(id) : nullptr;
    std::vector<Hash> hashes(children.size());
    std::vector<PageId> clean_ids;
    std::vector<std::size_t> clean_at;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (pages.contains(children[i])) {
        auto h = subtree_hash(pages, children[i], dirty_threshold, clean, prepared);
        if (!h) return std::unexpected(h.error());
        hashes[i] = *h;
      } else if (gathered != nullptr) {
        hashes[i] = *gathered++;
      } else {
        clean_ids.push_back(children[i]);
        clean_at.push_back(i);
      }
    }
    if (!clean_ids.empty()) {
      std::vector<Hash> got(clean_ids.size());
      if (auto c = clean(clean_ids, got); !c) return std::unexpected(c.error());
      for (std::size_t j = 0; j < clean_ids.size(); ++j) hashes[clean_at[j]] = got[j];
    }
    const bool any_zero = std::any_of(hashes.begin(), hashes.end(), [](const Hash& h) { return is_zero(h); });
    if (!any_zero) {
      hash = truncate(platform::blake3(
          std::span<const std::uint8_t>(hashes.empty() ? nullptr : hashes.front().data(), hashes.size() * kZeroHash.size())));
    }
  } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
    auto h = leaf_hash(*p, 0, p->cell_count(), pages, clean);
    if (!h) return std::unexpected(h.error());
    hash = *h;
  }
  // The page was found in the map at the top of this call; the recursion
  // replaces only its children's entries.
  if (!pages.contains(id)) platform::fatal("subtree_hash: rewritten page stays in the page map");
  pages.mutable_page(id).set_page_hash(hash);
  return hash;
}

}  // namespace roz::txn::merkle
