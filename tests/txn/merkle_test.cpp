#include "txn/merkle.h"

#include <gtest/gtest.h>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "platform/blake3.h"
#include "platform/bytes.h"
#include "support/page_fixtures.h"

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

}  // namespace
}  // namespace roz::txn::merkle
