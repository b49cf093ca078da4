#include "ai/region_run_lease.h"

#include <mutex>
#include <set>

#include "mem/region_cache.h"
#include "mem/text_format.h"

namespace roz::ai {
namespace {

// The regions with a run in progress, by database.
std::mutex g_mutex;
std::set<std::pair<const void*, std::string>> g_held;

}  // namespace

std::expected<RegionRunLease, AgentRunError> RegionRunLease::take(const BeliefGraph& graph) {
  const void* database = graph.memory().database().get();
  std::string region = mem::normalize_region_name(graph.region());
  {
    std::lock_guard lock(g_mutex);
    if (!g_held.emplace(database, region).second) {
      return agent_failure(mem::format_text(
          "another agent run is in progress on region '{}'; runs on one region take turns, start this one after "
          "it ends",
          region));
    }
  }
  return RegionRunLease(database, std::move(region));
}

RegionRunLease::~RegionRunLease() {
  if (database_ == nullptr) return;
  std::lock_guard lock(g_mutex);
  g_held.erase({database_, region_});
}

}  // namespace roz::ai
