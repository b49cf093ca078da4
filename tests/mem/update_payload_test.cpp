#include "mem/update_payload.h"

#include "atom_fixture.h"
#include "mem/count.h"
#include "mem/payload_json.h"

namespace roz::mem::test {
namespace {

constexpr std::int64_t kPast = 2'000'000;

class UpdatePayloadTest : public AtomRegionTest {
 protected:
  // The columns an update must leave alone, and the sealed blob.
  std::string stored(std::int64_t id) {
    const std::string columns = encrypted() ? "kind, key_slot, key_gen, sealed"
                                            : "kind, text_content, CAST(embedding AS TEXT), CAST(payload AS TEXT)";
    return rows(db, "SELECT " + columns + " FROM " + table() + " WHERE id = " + std::to_string(id));
  }
  JsonValue payload_of(std::int64_t id) {
    const std::int64_t ids[] = {id};
    auto hits = memory->fetch_by_ids("r", ids);
    EXPECT_TRUE(hits && hits->front());
    return hits && hits->front() ? hits->front()->payload : JsonValue();
  }
};

TEST_P(UpdatePayloadTest, ReplacesThePayloadAndReportsAnExactNoOp) {
  add({{.text = "keep me", .payload = R"({"a":1,"b":[true]})"}});
  const std::string before = stored(1);
  // The same members in another order: nothing is written.
  EXPECT_EQ(*memory->update_atom_payload("R", 1, parse(R"({"b":[true],"a":1})")), false);
  EXPECT_EQ(stored(1), before);
  // 1 and 1.0 are different numbers.
  auto changed = memory->update_atom_payload("r", 1, parse(R"({"a":1.0})"));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(json_equal(payload_of(1), parse(R"({"a":1.0})")));
  const std::int64_t ids[] = {1};
  EXPECT_EQ(memory->fetch_by_ids("r", ids)->front()->text, "keep me");
  const std::string after = stored(1);
  EXPECT_NE(after, before);
  // Only the last column changed: the payload, or the sealed blob under
  // the same key binding.
  EXPECT_EQ(after.substr(0, after.rfind('|')), before.substr(0, before.rfind('|')));
}

TEST_P(UpdatePayloadTest, OnlyLiveMutableAtomsOfTheRegionChange) {
  add({{.text = "fixed", .immutable = true}, {.text = "old", .expires_at = kPast}, {.text = "fine"}});
  auto other = encrypted() ? memory->create_encrypted_region("s", embedder()) : memory->create_region("s", embedder());
  ASSERT_TRUE(other);
  add({{.text = "elsewhere"}}, "s");
  for (std::int64_t id : {1, 2, 4, 99}) {
    EXPECT_EQ(outcome(memory->update_atom_payload("r", id, parse("2"))),
              "atom " + std::to_string(id) + " is not live and mutable in region 'r'");
  }
  if (encrypted()) {
    // The key erased between the read and the write: the blob stays.
    auto c = sql::Connection::open(db);
    auto row = c->query("SELECT key_slot, key_gen, sealed FROM memory_atoms_d4_cosine_enc WHERE id = 3");
    ASSERT_TRUE(row && row->rows.size() == 1);
    const AtomKeyRef binding{3, static_cast<std::uint64_t>(row->rows[0][1].as_integer()),
                             static_cast<std::uint32_t>(row->rows[0][0].as_integer())};
    forget_key(3);
    auto handle = memory->attached_region("r");
    const std::uint8_t blob[48] = {};
    auto written = write_sealed_payload(*memory, *c, *handle, "r", 3, blob, binding, now_micros());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "atom 3 is not live and mutable in region 'r'");
    EXPECT_EQ(rows(db, "SELECT sealed FROM memory_atoms_d4_cosine_enc WHERE id = 3"), value_debug(row->rows[0][2]));
    EXPECT_EQ(outcome(memory->update_atom_payload("r", 3, parse("2"))), "atom 3 is not live and mutable in region 'r'");
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, UpdatePayloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
