#include "mem/similarity_repair.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "mem/region_drop.h"
#include "mem/region_row.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"

namespace roz::mem {

namespace {

constexpr std::size_t kRepairPage = 256;

using Pair = std::pair<std::int64_t, std::int64_t>;

Result<std::vector<Pair>> read_pairs(sql::Connection& connection, std::string_view statement) {
  auto rows = run_query(connection, statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Pair> pairs;
  for (const sql::Row& row : rows->rows) {
    auto src = decode_stored_integer(row.at(0));
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = decode_stored_integer(row.at(1));
    if (!dst) return std::unexpected(std::move(dst.error()));
    pairs.emplace_back(*src, *dst);
  }
  return pairs;
}

Status delete_similar_to_edge(sql::Connection& connection, const Pair& pair) {
  const sql::Value parameters[] = {sql::Value::integer(pair.first), sql::Value::integer(pair.second)};
  return run_statement(connection, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
                       parameters);
}

Result<std::map<std::int64_t, std::vector<std::string>>> region_table_map(sql::Connection& connection) {
  auto rows = run_query(
      connection,
      "SELECT id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen FROM memory_regions");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::map<std::int64_t, std::vector<std::string>> tables;
  for (const sql::Row& values : rows->rows) {
    auto row = decode_region_row(values);
    if (!row) return std::unexpected(std::move(row.error()));
    auto names = region_atom_tables(connection, *row);
    if (!names) return std::unexpected(std::move(names.error()));
    tables[row->id] = std::move(*names);
  }
  return tables;
}

}  // namespace

Result<std::set<std::int64_t>> existing_atom_ids(sql::Connection& connection, const std::vector<std::string>& tables,
                                                 std::int64_t region_id, std::span<const std::int64_t> ids) {
  std::set<std::int64_t> found;
  const sql::Value parameters[] = {sql::Value::integer(region_id)};
  for (std::size_t start = 0; start < ids.size(); start += kRepairPage) {
    const auto chunk = ids.subspan(start, std::min(kRepairPage, ids.size() - start));
    const std::string list = id_list({chunk.begin(), chunk.end()}, ",");
    for (const std::string& table : tables) {
      auto rows = run_query(
          connection, format_text("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, list), parameters);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const sql::Row& row : rows->rows) {
        auto id = decode_stored_integer(row.at(0));
        if (!id) return std::unexpected(std::move(id.error()));
        found.insert(*id);
      }
    }
  }
  return found;
}

Status apply_similarity_repair(sql::Connection& connection, const std::vector<Pair>& dangling,
                               const std::set<std::int64_t>& stale_sources) {
  return in_transaction(connection, [&]() -> Status {
    for (const Pair& pair : dangling) {
      if (auto done = delete_similar_to_edge(connection, pair); !done) return done;
    }
    for (const Pair& pair : dangling) {
      const sql::Value parameters[] = {sql::Value::integer(pair.first), sql::Value::integer(pair.second)};
      if (auto done = run_statement(connection, "DELETE FROM memory_similarity_edges WHERE src_id = $1 AND dst_id = $2",
                                    parameters);
          !done) {
        return done;
      }
    }
    const std::vector<std::int64_t> stale(stale_sources.begin(), stale_sources.end());
    for (std::size_t start = 0; start < stale.size(); start += kRepairPage) {
      const std::string list =
          id_list({stale.begin() + static_cast<std::ptrdiff_t>(start),
                   stale.begin() + static_cast<std::ptrdiff_t>(std::min(stale.size(), start + kRepairPage))},
                  ",");
      auto pairs = read_pairs(
          connection, format_text("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id IN ({})", list));
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      for (const Pair& pair : *pairs) {
        if (auto done = delete_similar_to_edge(connection, pair); !done) return done;
      }
      for (std::string_view table : {"memory_similarity_edges", "memory_similarity_policies"}) {
        if (auto done = run_statement(connection, format_text("DELETE FROM {} WHERE src_id IN ({})", table, list));
            !done) {
          return done;
        }
      }
    }
    return run_statement(connection,
                         "DELETE FROM memory_similarity_edges WHERE src_id NOT IN (SELECT src_id FROM "
                         "memory_similarity_policies)");
  });
}

Status repair_similarity_edges(const std::shared_ptr<core::Database>& database) {
  auto turn = take_write_turn(*database, database->cancel_token());
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(*database);
  std::unique_lock writer(database->memory_write_lock());
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto tables = region_table_map(*connection);
  if (!tables) return std::unexpected(std::move(tables.error()));

  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  std::set<std::int64_t> stale;
  std::vector<Pair> dangling;
  const std::string page =
      format_text("SELECT region_id, src_id FROM memory_similarity_policies WHERE src_id > $1 ORDER BY src_id LIMIT {}",
                  kRepairPage);
  while (true) {
    const sql::Value parameters[] = {sql::Value::integer(cursor)};
    auto rows = run_query(*connection, page, parameters);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) break;
    auto last = decode_stored_integer(rows->rows.back().at(1));
    if (!last) return std::unexpected(std::move(last.error()));
    cursor = *last;
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    for (const sql::Row& row : rows->rows) {
      auto region = decode_stored_integer(row.at(0));
      if (!region) return std::unexpected(std::move(region.error()));
      auto src = decode_stored_integer(row.at(1));
      if (!src) return std::unexpected(std::move(src.error()));
      groups[*region].push_back(*src);
    }
    for (const auto& [region, sources] : groups) {
      auto it = tables->find(region);
      if (it == tables->end()) {
        stale.insert(sources.begin(), sources.end());
        continue;
      }
      auto existing = existing_atom_ids(*connection, it->second, region, sources);
      if (!existing) return std::unexpected(std::move(existing.error()));
      std::vector<std::int64_t> live;
      for (std::int64_t src : sources) {
        if (existing->contains(src)) {
          live.push_back(src);
        } else {
          stale.insert(src);
        }
      }
      if (live.empty()) continue;
      auto pairs =
          read_pairs(*connection, format_text("SELECT src_id, dst_id FROM memory_similarity_edges WHERE src_id "
                                              "IN ({})",
                                              id_list(live, ",")));
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      std::vector<std::int64_t> destinations;
      for (const Pair& pair : *pairs) destinations.push_back(pair.second);
      std::sort(destinations.begin(), destinations.end());
      destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
      auto reached = existing_atom_ids(*connection, it->second, region, destinations);
      if (!reached) return std::unexpected(std::move(reached.error()));
      for (const Pair& pair : *pairs) {
        if (!reached->contains(pair.second)) dangling.push_back(pair);
      }
    }
  }
  return apply_similarity_repair(*connection, dangling, stale);
}

}  // namespace roz::mem
