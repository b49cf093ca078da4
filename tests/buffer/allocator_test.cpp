#include "buffer/allocator.h"

#include <gtest/gtest.h>

namespace roz::buffer {
namespace {

std::vector<PageId> drain(FreeList list) {
  std::vector<PageId> out;
  while (auto id = list.pop()) out.push_back(*id);
  EXPECT_EQ(list.total(), 0u);
  return out;
}

TEST(FreeList, PushedChunksComeOutFirstInListOrder) {
  FreeList list = FreeList::from_ids(std::vector<PageId>{7, 8, 9});
  EXPECT_EQ(list.peek(), 7u);
  list.push_ids(std::vector<PageId>{1, 2});
  list.push_ids({});
  EXPECT_EQ(list.total(), 5u);
  EXPECT_EQ(list.peek(), 1u);
  EXPECT_EQ(drain(list), (std::vector<PageId>{1, 2, 7, 8, 9}));

  FreeList empty;
  EXPECT_EQ(empty.pop(), std::nullopt);
  EXPECT_EQ(empty.peek(), std::nullopt);
  empty.push(4);
  EXPECT_EQ(drain(empty), (std::vector<PageId>{4}));
}

TEST(FreeList, CopiesDoNotSeeEachOthersPops) {
  FreeList list = FreeList::from_ids(std::vector<PageId>{1, 2});
  list.push_ids(std::vector<PageId>{3, 4});
  list.push(5);
  const FreeList before = list;
  EXPECT_EQ(list.pop(), 5u);
  EXPECT_EQ(list.pop(), 3u);
  EXPECT_EQ(list.pop(), 4u);
  const FreeList middle = list;
  EXPECT_EQ(drain(before), (std::vector<PageId>{5, 3, 4, 1, 2}));
  EXPECT_EQ(list.pop(), 1u);
  EXPECT_EQ(drain(middle), (std::vector<PageId>{1, 2}));
  EXPECT_EQ(drain(list), (std::vector<PageId>{2}));
}

TEST(FreeList, LongChainsReleaseWithoutRecursion) {
  FreeList list;
  for (PageId i = 0; i < 1'000'000; ++i) list.push(i + 1);
  EXPECT_EQ(list.total(), 1'000'000u);
  const FreeList shared = list;  // one release walks into a shared chain
  list = FreeList();
  EXPECT_EQ(shared.peek(), 1'000'000u);
}

TEST(PageAllocator, AllocatesFromTheFreeListThenTheHighWaterMark) {
  PageAllocator alloc(FreeList::from_ids(std::vector<PageId>{4, 2}), 10);
  EXPECT_EQ(alloc.allocate(), 4u);
  EXPECT_EQ(alloc.allocate(), 2u);
  EXPECT_EQ(alloc.allocate(), 10u);
  EXPECT_EQ(alloc.allocate(), 11u);
  EXPECT_EQ(alloc.allocated(), (std::vector<PageId>{4, 2, 10, 11}));
  EXPECT_EQ(alloc.next_id(), 12u);
}

TEST(PageAllocator, NonzeroAllocationSetsZerosAside) {
  PageAllocator fresh(FreeList(), 0);
  EXPECT_EQ(fresh.allocate_nonzero(), 1u);
  EXPECT_EQ(fresh.free_list().total(), 1u);
  EXPECT_EQ(fresh.allocate(), 0u);
  EXPECT_EQ(fresh.allocate(), 2u);

  PageAllocator mixed(FreeList::from_ids(std::vector<PageId>{0, 5}), 20);
  EXPECT_EQ(mixed.allocate_nonzero(), 5u);
  EXPECT_EQ(mixed.allocate_nonzero(), 20u);
  EXPECT_EQ(mixed.allocate(), 0u);
  EXPECT_EQ(mixed.allocate(), 21u);

  // Zeros deep in the stack and zeros in chunks are all kept.
  FreeList deep = FreeList::from_ids(std::vector<PageId>{0, 0});
  deep.push_ids(std::vector<PageId>{0, 6});
  PageAllocator layered(deep, 30);
  EXPECT_EQ(layered.allocate_nonzero(), 6u);
  EXPECT_EQ(layered.allocate_nonzero(), 30u);
  EXPECT_EQ(layered.free_list().total(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layered.allocate(), 0u);
  EXPECT_EQ(layered.allocate(), 31u);
}

TEST(PageAllocator, ExhaustionLeavesTheStateUnchanged) {
  PageAllocator alloc(FreeList(), 0xFFFFFFFE);
  EXPECT_EQ(alloc.allocate(), 0xFFFFFFFEu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto next = attempt == 0 ? alloc.allocate() : alloc.allocate_nonzero();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().is<io::StorageError::PageIdExhausted>());
  }
  EXPECT_EQ(alloc.next_id(), 0xFFFFFFFFu);
  EXPECT_EQ(alloc.allocated().size(), 1u);
}

TEST(PageAllocator, RollbackToAMarkRestoresLists) {
  PageAllocator alloc(FreeList::from_ids(std::vector<PageId>{3, 4}), 10);
  ASSERT_EQ(alloc.allocate(), 3u);
  alloc.freed().push_back(1);
  const auto mark = alloc.mark();
  ASSERT_EQ(alloc.allocate(), 4u);
  ASSERT_EQ(alloc.allocate(), 10u);
  alloc.freed().push_back(2);
  alloc.rollback_to(mark);
  EXPECT_EQ(alloc.allocated(), (std::vector<PageId>{3}));
  EXPECT_EQ(alloc.freed(), (std::vector<PageId>{1}));
  EXPECT_EQ(alloc.allocate(), 4u);
  EXPECT_EQ(alloc.allocate(), 10u);
}

}  // namespace
}  // namespace roz::buffer
