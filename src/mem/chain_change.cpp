#include "mem/chain_change.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace roz::mem {

namespace {

constexpr std::string_view kMarksKey = "kestrix-mem:chain-change:v1";

struct ChainChangeMarks {
  std::mutex mu;
  // Per region and kind, the first generation that shows the last marked
  // change; absent or 0 for none.
  std::map<std::int64_t, std::array<std::uint64_t, 2>> visible_from;
};

std::shared_ptr<ChainChangeMarks> marks_of(core::Database& database) {
  return database.shared_state().get_or_create<ChainChangeMarks>(kMarksKey,
                                                                 [] { return std::make_shared<ChainChangeMarks>(); });
}

std::size_t index_of(ChainChange change) { return static_cast<std::size_t>(change); }

}  // namespace

void mark_chain_change(core::Database& database, std::int64_t region_id, ChainChange change) {
  const std::uint64_t visible = database.manager().generation() + 1;
  const std::shared_ptr<ChainChangeMarks> marks = marks_of(database);
  std::lock_guard lock(marks->mu);
  std::uint64_t& mark = marks->visible_from[region_id][index_of(change)];
  if (mark < visible) mark = visible;
}

std::uint64_t chain_read_generation(core::Database& database) { return database.manager().generation(); }

bool chain_changed_since(core::Database& database, std::int64_t region_id, ChainChange change,
                         std::uint64_t generation) {
  const std::shared_ptr<ChainChangeMarks> marks = marks_of(database);
  std::lock_guard lock(marks->mu);
  const auto it = marks->visible_from.find(region_id);
  return it != marks->visible_from.end() && it->second[index_of(change)] > generation;
}

}  // namespace roz::mem
