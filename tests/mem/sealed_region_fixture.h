// An encrypted region of the mock embedder (dim 8, cosine) on a file
// database, with the helpers the sealed segment tests share: adding atoms,
// recalling ids with distances, the region's sealed cache state, an atom's
// key binding, and raw access to the segment's chunk rows.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_segment.h"
#include "memory_fixture.h"
#include "tavex-ann/segment/ann_segment_header.h"

namespace roz::mem::test {

class SealedRegionTest : public MemoryTest {
 public:
  static constexpr std::string_view kTable = "memory_atoms_d8_cosine_enc";

  void SetUp() override {
    db = file_database(true);
    memory = open(db);
    fill_region("vault");
  }

  // A new region of 12 atoms, kinds first seen in the order b, a.
  void fill_region(const std::string& name) {
    region = name;
    ids.clear();
    ASSERT_TRUE(memory->create_encrypted_region(region, std::make_shared<MockEmbedder>(8, Metric::Cosine)));
    for (int i = 0; i < 12; ++i) add(i % 3 == 0 ? "b" : "a", "note" + std::to_string(i) + " shared word" + std::to_string(i % 4));
  }

  std::int64_t add(const std::string& kind, const std::string& text) {
    AtomInput a;
    a.kind = kind;
    a.text = text;
    auto id = memory->remember(region, a, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    if (id) ids.push_back(*id);
    return id ? *id : -1;
  }

  RegionHandle handle() { return *memory->attached_region(region); }

  // (id, distance) of a recall by the given text, in hit order; ranked by
  // distance alone, so that the clock cannot reorder equal distances. The
  // load or build the recall asked for is in place when it returns.
  std::vector<std::pair<std::int64_t, std::optional<float>>> recall(const std::string& text) {
    RecallQuery q;
    q.text = text;
    q.k = 100;
    q.weights = {1.0f, 0.0f, 0.0f, 0.0f};
    auto hits = memory->recall(region, std::move(q));
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::pair<std::int64_t, std::optional<float>>> out;
    if (hits) {
      for (const AtomHit& h : *hits) out.emplace_back(h.id, h.distance);
    }
    wait_for_sealed_builds(*db);
    return out;
  }

  void clear_cache() { clear_sealed_cache(*handle().ann_cache); }
  const SealedAnnCache* cache() { return sealed_cache_of(*handle().ann_cache); }

  core::AtomBinding atom_binding(std::int64_t id) {
    auto row = rows(db, "SELECT key_slot, key_gen FROM " + std::string(kTable) + " WHERE id = " + std::to_string(id));
    const auto bar = row.find('|');
    EXPECT_NE(bar, std::string::npos) << row;
    const auto number = [](std::string text) { return std::stoull(text.substr(text.find('(') + 1)); };
    return {static_cast<std::uint64_t>(id), static_cast<std::uint32_t>(number(row.substr(0, bar))),
            number(row.substr(bar + 1))};
  }

  void tombstone(const core::AtomBinding& binding) {
    core::KeyChangeContext context;
    ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, std::span(&binding, 1)));
  }

  std::string segment_table() { return sealed_segment_table_name(handle().region_id, kTable); }

  std::vector<std::uint8_t> chunk(std::uint32_t n) {
    txn::ReadTxn read = db->begin_read();
    const std::string table = segment_table();
    auto value = read.get({reinterpret_cast<const std::uint8_t*>(table.data()), table.size()},
                          tavex::ann_segment_chunk_key(n));
    EXPECT_TRUE(value && *value) << table << ": " << (value ? "no row" : value.error().message());
    return value && *value ? **value : std::vector<std::uint8_t>();
  }

  void put_chunk(std::uint32_t n, const std::vector<std::uint8_t>& bytes) {
    auto writer = db->begin_write();
    ASSERT_TRUE(writer);
    const std::string table = segment_table();
    ASSERT_TRUE(writer->insert({reinterpret_cast<const std::uint8_t*>(table.data()), table.size()},
                               tavex::ann_segment_chunk_key(n), bytes));
    ASSERT_TRUE(std::move(*writer).commit());
  }

  // The binding rows of the current region.
  std::string binding_rows() {
    return rows(db, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%:" + std::to_string(handle().region_id) +
                        "' ORDER BY key");
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
  std::string region;
  std::vector<std::int64_t> ids;  // of the atoms added, in order
};

}  // namespace roz::mem::test
