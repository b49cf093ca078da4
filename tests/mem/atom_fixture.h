// Regions filled with atoms for the fetch, update and summary tests, in a
// plaintext or an encrypted form with the same contents, and the erasure
// of an atom's key as forgetting does it.
#pragma once

#include <string>
#include <vector>

#include "json_fixture.h"
#include "mem/remember_batch.h"
#include "mem/sealed_span.h"
#include "memory_fixture.h"

namespace roz::mem::test {

struct AtomFields {
  std::string kind = "note";
  std::string text;
  std::string payload = "null";
  std::int64_t created_at = 1'000'000;
  std::optional<std::int64_t> expires_at;
  float score = 0.5f;
  bool immutable = false;
};

inline AtomInput atom_input(const AtomFields& fields) {
  AtomInput a;
  a.kind = fields.kind;
  a.text = fields.text;
  a.payload = parse(fields.payload);
  a.embedding = std::vector<float>{1, 0, 0, 0};
  a.created_at = fields.created_at;
  a.expires_at = fields.expires_at;
  a.score = fields.score;
  a.immutable = fields.immutable;
  return a;
}

// Each case runs on a plaintext and on an encrypted region.
class AtomRegionTest : public MemoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    db = GetParam() ? file_database(true) : db_;
    memory = open(db);
    auto made = GetParam() ? memory->create_encrypted_region("r", embedder()) : memory->create_region("r", embedder());
    ASSERT_TRUE(made) << made.error().message();
  }

  bool encrypted() const { return GetParam(); }
  std::string table() const { return encrypted() ? "memory_atoms_d4_cosine_enc" : "memory_atoms_d4_cosine"; }

  std::vector<std::int64_t> add(const std::vector<AtomFields>& atoms_to_add, std::string_view region = "r") {
    std::vector<AtomInput> atoms;
    for (const AtomFields& s : atoms_to_add) atoms.push_back(atom_input(s));
    auto ids = memory->remember_batch(region, atoms);
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? *ids : std::vector<std::int64_t>{};
  }

  // Tombstones the key of a sealed atom, as forgetting does.
  void forget_key(std::int64_t id) {
    auto c = sql::Connection::open(db);
    const sql::Value parameters[] = {sql::Value::integer(id)};
    auto r = c->query("SELECT key_slot, key_gen FROM memory_atoms_d4_cosine_enc WHERE id = $1", parameters);
    ASSERT_TRUE(r && r->rows.size() == 1);
    const core::AtomBinding binding{static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(r->rows[0][0].as_integer()),
                                    static_cast<std::uint64_t>(r->rows[0][1].as_integer())};
    SealedSpan span(*db);
    auto erased = db->key_stores().tombstone_atom_keys(span.key_context(), std::span(&binding, 1));
    ASSERT_TRUE(erased) << erased.error().message();
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
};

inline std::string ids_of(const std::vector<AtomHit>& hits) {
  std::string out;
  for (const AtomHit& h : hits) out += (out.empty() ? "" : ",") + std::to_string(h.id);
  return out;
}

}  // namespace roz::mem::test
