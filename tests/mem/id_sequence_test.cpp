#include "mem/id_sequence.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST_F(MemoryTest, AllocateIdRange) {
  ASSERT_TRUE(open(db_));
  struct Case {
    const char* stored;
    std::int64_t count;
    std::string first;  // or the error
    const char* after;
  };
  const Case cases[] = {
      {"10", 3, "10", "Integer(13)"},
      {"10", 0, "10", "Integer(10)"},
      {"9223372036854775807", 1, "memory_meta key 'next_atom_id' id sequence overflowed", "Integer(9223372036854775807)"},
      {"-1", 1, "memory_meta key 'next_atom_id' contains negative next id -1", "Integer(-1)"},
  };
  for (const Case& c : cases) {
    exec(db_, std::string("UPDATE memory_meta SET value = ") + c.stored + " WHERE key = 'next_atom_id'");
    auto connection = sql::Connection::open(db_);
    ASSERT_TRUE(connection->execute("BEGIN"));
    auto first = allocate_id_range(*connection, kNextAtomId, c.count);
    ASSERT_TRUE(connection->execute("COMMIT"));
    EXPECT_EQ(first ? std::to_string(*first) : first.error().message(), c.first);
    EXPECT_EQ(rows(db_, "SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), c.after);
  }
  auto connection = sql::Connection::open(db_);
  EXPECT_EQ(outcome(allocate_id_range(*connection, "nope", 1)), "memory_meta missing key 'nope'");
}

TEST_F(MemoryTest, RolledBackReservationIsHandedOutAgain) {
  ASSERT_TRUE(open(db_));
  auto connection = sql::Connection::open(db_);
  ASSERT_TRUE(connection->execute("BEGIN"));
  EXPECT_EQ(*allocate_id_range(*connection, kNextRegionId, 5), 1);
  ASSERT_TRUE(connection->execute("ROLLBACK"));
  ASSERT_TRUE(connection->execute("BEGIN"));
  EXPECT_EQ(*allocate_id_range(*connection, kNextRegionId, 1), 1);
  ASSERT_TRUE(connection->execute("COMMIT"));
}

}  // namespace
}  // namespace roz::mem::test
