#include "txn/change_log.h"

#include <algorithm>
#include <new>

namespace roz::txn {

void ChangeLog::watch(std::string_view table, std::uint64_t generation) {
  if (tables_.contains(table)) return;
  names_.emplace_back(table);
  tables_.emplace(std::string(table), Table{generation, {}, 0});
}

void ChangeLog::record(std::uint64_t generation, std::uint64_t captured_count,
                       std::vector<TableChange> changes) noexcept {
  const auto append = [&](const std::string& name, Record record) {
    const auto found = tables_.find(name);
    if (found == tables_.end()) return;
    Table& t = found->second;
    try {
      t.records.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
      // The commit is durable already and must not fail for its record:
      // the table's history up to it becomes unknown instead.
      t.records.clear();
      t.keys = 0;
      t.known_after = generation;
      return;
    }
    t.keys += t.records.back().keys.size();
    while (t.records.size() > kMaxRecords || t.keys > kMaxKeptKeys) {
      t.known_after = t.records.front().generation;
      t.keys -= t.records.front().keys.size();
      t.records.pop_front();
    }
  };
  for (TableChange& change : changes) append(change.table, Record{generation, change.whole, std::move(change.keys)});
  // Watched after the commit looked: whatever it did to them is unknown.
  for (std::size_t i = captured_count; i < names_.size(); ++i) append(names_[i], Record{generation, true, {}});
}

std::optional<std::vector<ChangedKey>> ChangeLog::changed(std::string_view table, std::uint64_t after,
                                                          std::uint64_t upto) const {
  const auto found = tables_.find(table);
  if (found == tables_.end()) return std::nullopt;
  const Table& t = found->second;
  if (after < t.known_after) return std::nullopt;
  std::vector<ChangedKey> keys;
  for (const Record& r : t.records) {
    if (r.generation <= after || r.generation > upto) continue;
    if (r.whole) return std::nullopt;
    keys.insert(keys.end(), r.keys.begin(), r.keys.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace roz::txn
