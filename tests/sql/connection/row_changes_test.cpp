// Connection::changed_rows: the keys of the rows commits changed in a
// watched table, decoded, up to the open read-only snapshot.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sql/connection/connection.h"
#include "support/catalog_fixture.h"

namespace roz::sql {
namespace {

std::set<std::string> keys_text(const std::vector<std::vector<Value>>& keys) {
  std::set<std::string> out;
  for (const auto& key : keys) {
    std::string text;
    for (const Value& v : key) {
      if (!text.empty()) text += "/";
      text += v.kind() == ValueKind::Text ? std::string(v.as_text()) : std::to_string(v.as_integer());
    }
    out.insert(text);
  }
  return out;
}

TEST(RowChanges, NamesTheKeysEveryCommitChangedUpToTheSnapshot) {
  auto db = test::memory_database();
  auto c = Connection::open(db);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, PRIMARY KEY (src, dst, kind))"));
  ASSERT_TRUE(c->execute("CREATE TABLE other (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(c->execute("INSERT INTO e VALUES (1, 2, 'a', 1.0), (1, 3, 'b', 1.0), (4, 5, 'a', 1.0)"));
  ASSERT_TRUE(c->watch_row_changes("E"));

  // Outside a read-only transaction there is no snapshot to answer for.
  EXPECT_FALSE(c->changed_rows("e", 0));
  ASSERT_TRUE(c->execute("BEGIN READ ONLY"));
  auto start = c->changed_rows("e", 0);
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->keys) << "commits before the watch are not known";
  const std::uint64_t watched = start->generation;
  ASSERT_TRUE(c->execute("COMMIT"));

  ASSERT_TRUE(c->execute("UPDATE e SET w = 2.0 WHERE src = 1 AND dst = 3"));
  ASSERT_TRUE(c->execute("DELETE FROM e WHERE src = 4"));
  ASSERT_TRUE(c->execute("INSERT INTO e VALUES (7, 8, 'c', 1.0)"));
  ASSERT_TRUE(c->execute("INSERT INTO other VALUES (1)"));
  ASSERT_TRUE(c->execute("BEGIN READ ONLY"));
  auto changed = c->changed_rows("e", watched);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->keys);
  const auto named = keys_text(*changed->keys);
  for (const char* key : {"1/3/b", "4/5/a", "7/8/c"}) EXPECT_TRUE(named.contains(key)) << key;
  // A snapshot that has seen them all has nothing newer to name.
  auto none = c->changed_rows("e", changed->generation);
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->keys);
  EXPECT_TRUE(none->keys->empty());
  auto unwatched = c->changed_rows("other", watched);
  ASSERT_TRUE(unwatched);
  EXPECT_FALSE(unwatched->keys);
  ASSERT_TRUE(c->execute("COMMIT"));
}

}  // namespace
}  // namespace roz::sql
