// The statement cache's least-recently-used order: a lookup (the most
// recent text included) finds its own entry and makes it the most recent,
// and a full cache evicts the least recent text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/connection/statement_cache.h"
#include "sql/frontend/parse_statement.h"

namespace roz::sql {
namespace {

CacheEntry entry_of(std::size_t count) {
  CacheEntry entry;
  entry.statement = std::make_shared<const Statement>(*parse_statement("SELECT 1", false));
  entry.parameter_count = count;
  return entry;
}

std::string text(std::size_t i) { return "SELECT " + std::to_string(i); }

TEST(StatementCache, FindsItsOwnEntryAndEvictsTheLeastRecent) {
  StatementCache cache(7);
  const std::size_t n = StatementCache::kCapacity;
  for (std::size_t i = 0; i < n; ++i) cache.put(text(i), entry_of(i));
  // A prefix, an extension and another text of the same length as the most
  // recent one find nothing.
  for (const std::string& absent : {text(n - 1) + " ", std::string("SELECT "), text(n + 9)}) {
    EXPECT_EQ(cache.find(absent), nullptr) << absent;
  }
  // Each lookup answers its own entry, the most recent one twice over.
  for (std::size_t i : {std::size_t{0}, std::size_t{0}, std::size_t{5}, n - 1, std::size_t{1}}) {
    const CacheEntry* found = cache.find(text(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->parameter_count, i);
  }
  // Least recent now: 2, 3, 4, 6, ...; two new texts evict 2 and 3.
  cache.put(text(n), entry_of(n));
  cache.put(text(n + 1), entry_of(n + 1));
  EXPECT_EQ(cache.size(), n);
  for (std::size_t i = 0; i < n + 2; ++i) EXPECT_EQ(cache.contains(text(i)), i != 2 && i != 3) << i;
  // Replacing the most recent text's entry is found at once.
  cache.put(text(n + 1), entry_of(99));
  EXPECT_EQ(cache.find(text(n + 1))->parameter_count, 99u);
}

}  // namespace
}  // namespace roz::sql
