// RegionRunLease: one agent run's hold on the region its belief graph
// lives in, for the length of the run (Agent::run, Agent::run_discovery).
//
// Runs on different regions of one database proceed side by side. Two runs
// on one region would interleave their goals, plans and self-model over one
// graph, and each would then fail on what the other wrote; so while a run
// holds a region, another run on it (from any thread, through any handle
// of the same database) ends at once with an agent error that names the
// region and the conflict, and nothing of it is written. The lease is
// released when the run ends, however it ends.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "ai/agent_run_error.h"
#include "ai/belief_graph.h"

namespace roz::ai {

class RegionRunLease {
 public:
  static std::expected<RegionRunLease, AgentRunError> take(const BeliefGraph& graph);
  RegionRunLease(RegionRunLease&& other) noexcept
      : database_(std::exchange(other.database_, nullptr)), region_(std::move(other.region_)) {}
  RegionRunLease& operator=(RegionRunLease&&) = delete;
  RegionRunLease(const RegionRunLease&) = delete;
  ~RegionRunLease();

 private:
  RegionRunLease(const void* database, std::string region) : database_(database), region_(std::move(region)) {}
  const void* database_;
  std::string region_;
};

}  // namespace roz::ai
