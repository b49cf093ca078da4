#include "sql/system_tables/sort_with_cancel.h"

#include <gtest/gtest.h>

#include <random>

#include "support/seed.h"

namespace roz::sql {
namespace {

struct Entry {
  int key;
  int seq;  // collection order, to see stability
  friend bool operator==(const Entry&, const Entry&) = default;
};

bool by_key(const Entry& a, const Entry& b) { return a.key < b.key; }

TEST(SortWithCancel, EqualsAStableSort) {
  std::mt19937 rng(static_cast<std::uint32_t>(roz::test::storage_seed("SortWithCancel.EqualsAStableSort")));
  json::CancelFlag untripped{false};
  const int step = roz::test::kSanitizedBuild ? 7 : 1;
  for (int n = 0; n <= 3000; n += step) {
    std::vector<Entry> entries;
    for (int i = 0; i < n; ++i) entries.push_back({static_cast<int>(rng() % (1 + n / 4)), i});
    std::vector<Entry> expected = entries;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    std::vector<Entry> polled = entries;
    ASSERT_TRUE(sort_with_cancel(polled, by_key, &untripped).has_value());
    ASSERT_EQ(polled, expected) << n;
    ASSERT_TRUE(sort_with_cancel(entries, by_key, nullptr).has_value());
    ASSERT_EQ(entries, expected) << n;
  }
}

TEST(SortWithCancel, ATrippedFlagStopsIt) {
  std::vector<Entry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({5000 - i, i});
  const std::vector<Entry> original = entries;
  json::CancelFlag tripped{true};
  EXPECT_TRUE(sort_with_cancel(entries, by_key, &tripped).error().is_interrupted());
  EXPECT_EQ(entries, original);

  // Set while the merges run: the sort stops and leaves the entries whole.
  for (int after : {100, 6000, 9000}) {
    json::CancelFlag flag{false};
    int comparisons = 0;
    auto counting = [&](const Entry& a, const Entry& b) {
      if (++comparisons == after) flag = true;
      return a.key < b.key;
    };
    std::vector<Entry> copy = original;
    EXPECT_TRUE(sort_with_cancel(copy, counting, &flag).error().is_interrupted()) << after;
    std::vector<Entry> sorted_copy = copy;
    std::vector<Entry> sorted_original = original;
    std::sort(sorted_copy.begin(), sorted_copy.end(), by_key);
    std::sort(sorted_original.begin(), sorted_original.end(), by_key);
    EXPECT_EQ(sorted_copy, sorted_original) << after;
  }
}

}  // namespace
}  // namespace roz::sql
