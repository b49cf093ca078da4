#include "txn/merkle.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "support/page_fixtures.h"
#include "support/seed.h"
#include "txn/merkle_leaves.h"

namespace roz::txn::merkle {
namespace {

using buffer::PageMap;
using page::Page;
using page::PageType;
using page::ValueType;
using test::bytes_of;

Hash first28(std::span<const std::uint8_t> input) {
  const auto d = platform::blake3(input);
  Hash h;
  std::copy_n(d.begin(), h.size(), h.begin());
  return h;
}

Hash stored(const Page& p) {
  Hash h;
  std::copy(p.page_hash().begin(), p.page_hash().end(), h.begin());
  return h;
}

const CleanHashSource kNoClean = [](std::span<const PageId> ids, std::span<Hash>) -> Result<void> {
  ADD_FAILURE() << "unexpected clean page " << ids[0];
  return {};
};

Page leaf_with(PageId id, io::TxnId txn, std::initializer_list<std::pair<const char*, const char*>> cells) {
  Page p(id, PageType::Leaf, txn);
  for (const auto& [k, v] : cells) {
    EXPECT_TRUE(page::leaf_node::insert_at(p, p.cell_count(), bytes_of(k), ValueType::Inline, bytes_of(v)));
  }
  return p;
}

TEST(Merkle, LeafHashCoversContentNotLayout) {
  PageMap pages;
  const std::uint8_t input[] = {1, 0, 'a', 0, 1, 0, 0, 0, 'b'};
  pages.put(3, leaf_with(3, 5, {{"a", "b"}}));
  EXPECT_EQ(*subtree_hash(pages, 3, 5, kNoClean), first28(input));
  EXPECT_EQ(stored(*pages.find(3)), first28(input));

  // Same cells, another id, writer and cell placement (a hole left by a
  // deleted cell).
  Page other = leaf_with(9, 7, {{"zz", "filler"}, {"a", "b"}});
  page::leaf_node::delete_at(other, 0);
  pages.put(9, other);
  EXPECT_EQ(*subtree_hash(pages, 9, 7, kNoClean), first28(input));

  // Empty leaves and branches without children hash the empty input.
  Page branch(4, PageType::Branch, 5);
  branch.set_right_child(io::kInvalidPageId);
  pages.put(4, branch);
  pages.put(5, Page(5, PageType::Leaf, 5));
  EXPECT_EQ(*subtree_hash(pages, 4, 5, kNoClean), first28({}));
  EXPECT_EQ(*subtree_hash(pages, 5, 5, kNoClean), first28({}));
  EXPECT_NE(first28({}), kZeroHash);
}

TEST(Merkle, BranchHashesItsChildrenAndOnlyRewrittenPagesAreVisited) {
  PageMap pages;
  pages.put(1, leaf_with(1, 3, {{"a", "1"}}));
  Page clean_leaf = leaf_with(2, 2, {{"n", "2"}});
  Hash planted{};
  planted.fill(0x5A);
  clean_leaf.set_page_hash(planted);
  pages.put(2, clean_leaf);  // read only: its stored hash counts as is
  Page root(10, PageType::Branch, 3);
  ASSERT_TRUE(page::branch_node::insert_separator(root, 0, 1, bytes_of("m"), 2));
  pages.put(10, root);
  const Hash h1 = *subtree_hash(pages, 1, 3, kNoClean);

  std::array<std::uint8_t, 56> input;
  std::copy(h1.begin(), h1.end(), input.begin());
  std::copy(planted.begin(), planted.end(), input.begin() + 28);
  EXPECT_EQ(*subtree_hash(pages, 10, 3, kNoClean), first28(input));
  EXPECT_EQ(stored(*pages.find(2)), planted);

  // A child outside the map comes from the clean source; a zero child
  // hash makes the branch and its rewritten ancestors hash to zero.
  pages.erase(2);
  Page top(11, PageType::Branch, 3);
  ASSERT_TRUE(page::branch_node::insert_separator(top, 0, 10, bytes_of("x"), 1));
  pages.put(11, top);
  int asked = 0;
  const CleanHashSource zero_clean = [&](std::span<const PageId> ids, std::span<Hash> out) -> Result<void> {
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], 2u);
    ++asked;
    out[0] = kZeroHash;
    return {};
  };
  EXPECT_EQ(*subtree_hash(pages, 11, 3, zero_clean), kZeroHash);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stored(*pages.find(10)), kZeroHash);

  // A right child of 0xFFFFFFFF adds nothing.
  Page single(12, PageType::Branch, 3);
  ASSERT_TRUE(page::branch_node::insert_separator(single, 0, 1, bytes_of("m"), 0));
  single.set_right_child(io::kInvalidPageId);
  pages.put(12, single);
  EXPECT_EQ(*subtree_hash(pages, 12, 3, kNoClean), first28(h1));
}

TEST(Merkle, OverflowValuesHashLengthAndDigest) {
  std::uint8_t ref_a[8];
  std::uint8_t ref_b[8];
  platform::store_le<std::uint32_t>(ref_a, 0, 20);
  platform::store_le<std::uint32_t>(ref_a, 4, 5000);
  platform::store_le<std::uint32_t>(ref_b, 0, 30);
  platform::store_le<std::uint32_t>(ref_b, 4, 5000);
  Hash digest{};
  digest.fill(0x11);
  Page head_a(20, PageType::Overflow, 3);
  head_a.set_page_hash(digest);
  PageMap pages;
  pages.put(20, head_a);
  auto with_ref = [](PageId id, const std::uint8_t* ref, std::size_t len) {
    Page p(id, PageType::Leaf, 3);
    EXPECT_TRUE(page::leaf_node::insert_at(p, 0, bytes_of("big"), ValueType::Overflow,
                                           std::span<const std::uint8_t>(ref, len)));
    return p;
  };
  pages.put(1, with_ref(1, ref_a, 8));
  pages.put(2, with_ref(2, ref_b, 8));
  // The chain at 30 is clean: its digest comes from the source.
  const CleanHashSource clean = [&](std::span<const PageId> ids, std::span<Hash> out) -> Result<void> {
    EXPECT_EQ(ids[0], 30u);
    out[0] = digest;
    return {};
  };
  EXPECT_EQ(*subtree_hash(pages, 1, 3, clean), *subtree_hash(pages, 2, 3, clean));

  pages.put(3, with_ref(3, ref_a, 7));
  auto short_ref = subtree_hash(pages, 3, 3, clean);
  ASSERT_FALSE(short_ref);
  EXPECT_EQ(short_ref.error().message(), "corrupted overflow chain: overflow reference has 7 bytes instead of 8");

  pages.put(20, Page(20, PageType::Overflow, 3));
  auto no_digest = subtree_hash(pages, 1, 3, clean);
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(no_digest.error().message(), "corrupted overflow chain: overflow head page:20 has no payload digest");
}


// The leaf input written field by field from cell_at, as the format
// describes it: the reference the staged input must equal.
std::vector<std::uint8_t> model_leaf_input(const Page& leaf, std::size_t first, std::size_t end,
                                           const std::unordered_map<PageId, Hash>& digests) {
  std::vector<std::uint8_t> input;
  const auto le = [&](auto value) {
    for (std::size_t b = 0; b < sizeof(value); ++b) input.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
  };
  for (std::size_t i = first; i < end; ++i) {
    const auto cell = page::leaf_node::cell_at(leaf, i);
    le(static_cast<std::uint16_t>(cell.key.size()));
    input.insert(input.end(), cell.key.begin(), cell.key.end());
    input.push_back(static_cast<std::uint8_t>(cell.value_type));
    if (cell.value_type == ValueType::Overflow) {
      const auto ref = page::leaf_node::read_overflow_ref(cell.value);
      le(ref.total_length);
      const Hash& d = digests.at(ref.first_page);
      input.insert(input.end(), d.begin(), d.end());
    } else {
      le(static_cast<std::uint32_t>(cell.value.size()));
      input.insert(input.end(), cell.value.begin(), cell.value.end());
    }
  }
  return input;
}

TEST(Merkle, LeafHashesEqualTheFieldByFieldInput) {
  std::mt19937_64 rng(test::storage_seed("Merkle.LeafHashesEqualTheFieldByFieldInput"));
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Overflow heads: half in the page map, half answered by the clean source.
  PageMap pages;
  std::unordered_map<PageId, Hash> digests;
  for (PageId head = 100; head < 110; ++head) {
    Hash d;
    for (auto& x : d) x = static_cast<std::uint8_t>(rng() | 1);
    digests[head] = d;
    if (head % 2 == 0) {
      Page p(head, PageType::Overflow, 3);
      p.set_page_hash(d);
      pages.put(head, p);
    }
  }
  const CleanHashSource clean = [&](std::span<const PageId> ids, std::span<Hash> out) -> Result<void> {
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = digests.at(ids[i]);
    return {};
  };
  // An overflow head without a payload digest: a leaf naming it fails.
  pages.put(110, Page(110, PageType::Overflow, 3));
  // Leaves hashed side by side, some batches with one such leaf; the
  // batch size is drawn anew after each batch.
  std::vector<Page> batch;
  std::size_t batch_size = 1 + below(12);
  for (int round = 0; round < test::rounds(400); ++round) {
    // Shapes from one big cell to hundreds of tiny ones, so that the staged
    // input grows and shrinks between calls.
    const std::size_t max_key = std::array<std::size_t, 4>{1, 16, 200, 2000}[below(4)];
    const std::size_t max_value = std::array<std::size_t, 4>{1, 24, 400, 6000}[below(4)];
    Page leaf(1, PageType::Leaf, 3);
    for (std::size_t tries = 0; tries < 600; ++tries) {
      const auto key = random_bytes(below(max_key + 1));
      const std::size_t at = below(leaf.cell_count() + 1);
      bool inserted;
      switch (below(5)) {
        case 0: {
          std::uint8_t ref[8];
          platform::store_le<std::uint32_t>(ref, 0, static_cast<PageId>(100 + below(10)));
          platform::store_le<std::uint32_t>(ref, 4, static_cast<std::uint32_t>(rng()));
          inserted = page::leaf_node::insert_at(leaf, at, key, ValueType::Overflow, ref);
          break;
        }
        case 1:
          inserted = page::leaf_node::insert_at(leaf, at, key, ValueType::Tombstone, {});
          break;
        default:
          inserted = page::leaf_node::insert_at(leaf, at, key, ValueType::Inline, random_bytes(below(max_value + 1)));
      }
      if (!inserted) break;
      // Holes left by deleted cells move the rest around the page.
      if (below(8) == 0) page::leaf_node::delete_cell_at(leaf, below(leaf.cell_count()));
    }
    // A type byte past the known ones reads as an inline value.
    for (std::size_t i = 0; i < leaf.cell_count(); ++i) {
      if (below(16) != 0) continue;
      const std::size_t offset = leaf.cell_pointer(i);
      const std::size_t key_len = platform::load_le<std::uint16_t>(leaf.bytes(), offset);
      leaf.bytes()[offset + page::leaf_node::kCellHeaderSize + key_len] = static_cast<std::uint8_t>(3 + below(253));
    }
    const std::size_t n = leaf.cell_count();
    std::size_t first = 0;
    std::size_t end = n;
    if (below(2) == 0) {
      first = below(n + 1);
      end = first + below(n - first + 1);
    }
    auto got = leaf_hash(leaf, first, end, pages, clean);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(*got, first28(model_leaf_input(leaf, first, end, digests)))
        << "round " << round << ", cells " << first << ".." << end << " of " << n;
    pages.put(1, leaf);
    ASSERT_EQ(*subtree_hash(pages, 1, 3, clean), first28(model_leaf_input(leaf, 0, n, digests)));
    pages.erase(1);

    batch.push_back(leaf);
    if (batch.size() < batch_size) continue;
    std::optional<std::size_t> bad;
    if (below(4) == 0) {
      bad = below(batch.size());
      std::uint8_t ref[8];
      platform::store_le<std::uint32_t>(ref, 0, PageId{110});
      platform::store_le<std::uint32_t>(ref, 4, 1);
      Page& b = batch[*bad];
      while (!page::leaf_node::insert_at(b, below(b.cell_count() + 1), bytes_of("bad"), ValueType::Overflow, ref)) {
        page::leaf_node::delete_cell_at(b, below(b.cell_count()));
      }
    }
    std::vector<Page*> leaves;
    for (Page& b : batch) {
      b.set_page_hash(kZeroHash);
      leaves.push_back(&b);
    }
    const auto batched = hash_leaves(leaves, pages, clean);
    if (bad) {
      const auto alone = leaf_hash(batch[*bad], 0, batch[*bad].cell_count(), pages, clean);
      ASSERT_FALSE(alone);
      ASSERT_FALSE(batched) << "round " << round;
      EXPECT_EQ(batched.error().message(), alone.error().message());
    } else {
      ASSERT_TRUE(batched) << batched.error().message();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ(stored(batch[i]), first28(model_leaf_input(batch[i], 0, batch[i].cell_count(), digests)))
            << "round " << round << ", leaf " << i << " of " << batch.size();
      }
    }
    batch.clear();
    batch_size = 1 + below(12);
  }
}

}  // namespace
}  // namespace roz::txn::merkle
