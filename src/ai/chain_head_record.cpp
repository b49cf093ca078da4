#include "ai/chain_head_record.h"

#include <map>
#include <mutex>

#include "core/chain_heads.h"
#include "llm/json_fields.h"
#include "mem/region_cache.h"
#include "mem/text_format.h"

namespace roz::ai {

namespace {

constexpr std::string_view kRecordedKey = "kestrix-ai:recorded-chain-heads:v1";

struct RecordedHeads {
  std::mutex mu;
  bool loaded = false;
  std::map<std::uint64_t, core::ChainHeadRecord> heads;
};

struct Region {
  std::uint64_t id = 0;
  std::string name;
};

std::optional<Region> region_of(const BeliefGraph& graph) {
  auto handle = graph.memory().attached_region(graph.region());
  if (!handle) return std::nullopt;
  return Region{static_cast<std::uint64_t>(handle->region_id), mem::normalize_region_name(graph.region())};
}

std::shared_ptr<RecordedHeads> recorded_heads(core::Database& database) {
  return database.shared_state().get_or_create<RecordedHeads>(kRecordedKey,
                                                               [] { return std::make_shared<RecordedHeads>(); });
}

// The region's record, the log read on first use; the caller holds `mu`.
std::optional<core::ChainHeadRecord> record_of(core::Database& database, RecordedHeads& recorded, const Region& region) {
  if (!recorded.loaded) {
    auto read = core::read_chain_heads(database);
    if (!read) return std::nullopt;
    recorded.heads = std::move(*read);
    recorded.loaded = true;
  }
  const auto it = recorded.heads.find(region.id);
  // A region of another name under a reused id is not the one recorded.
  if (it == recorded.heads.end() || it->second.region != region.name) return std::nullopt;
  return it->second;
}

}  // namespace

GraphResult<std::vector<ChainBreach>> recorded_head_breaches(const BeliefGraph& graph) {
  std::vector<ChainBreach> breaches;
  const auto region = region_of(graph);
  if (!region) return breaches;
  core::Database& database = *graph.memory().database();
  std::optional<core::ChainHeadRecord> head;
  {
    const std::shared_ptr<RecordedHeads> recorded = recorded_heads(database);
    std::lock_guard lock(recorded->mu);
    head = record_of(database, *recorded, *region);
  }
  if (!head) return breaches;
  auto atom = graph.fetch_one(head->atom_id);
  const bool unreadable = !atom;
  if (!atom && !atom.error().is_unauthentic()) return std::unexpected(std::move(atom.error()));
  if (!unreadable && (!*atom || (*atom)->kind != "audit")) {
    breaches.push_back({head->atom_id, mem::format_text("the audit chain's recorded head ({} checks) is gone",
                                                        head->checks)});
    return breaches;
  }
  const std::string* hash = unreadable ? nullptr : llm::string_of(llm::member((*atom)->payload, "this_hash"));
  if (hash == nullptr || *hash != head->this_hash) {
    breaches.push_back({head->atom_id, "the audit chain's recorded head no longer carries the hash it was recorded with"});
  }
  return breaches;
}

void record_verified_head(const BeliefGraph& graph, const ChainHead& head, std::uint64_t checks) {
  const auto region = region_of(graph);
  if (!region) return;
  core::Database& database = *graph.memory().database();
  const std::shared_ptr<RecordedHeads> recorded = recorded_heads(database);
  std::lock_guard lock(recorded->mu);
  const auto known = record_of(database, *recorded, *region);
  if (!recorded->loaded || (known && known->atom_id >= head.atom_id)) return;
  core::ChainHeadRecord record{region->id, region->name, head.atom_id, checks, head.this_hash};
  if (!core::record_chain_head(database, record)) return;
  recorded->heads.insert_or_assign(region->id, std::move(record));
}

}  // namespace roz::ai
