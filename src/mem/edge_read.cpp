#include "mem/edge_read.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "mem/count.h"
#include "mem/engine.h"
#include "mem/read_frame.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

using sql::Row;
using sql::Value;

constexpr std::uint64_t kSealedEdgePageRows = 64;
constexpr std::size_t kReservedEdges = 1024;
constexpr std::string_view kEdgeColumns = "e.src_id, e.dst_id, e.kind, e.weight, CAST(e.evidence_ref AS TEXT)";
constexpr std::string_view kPairColumns = "e.src_id, e.dst_id, e.kind";
// The key bindings of both ends follow the select list of a sealed read.
constexpr std::string_view kEndKeyColumns = ", s.id, s.key_slot, s.key_gen, d.id, d.key_slot, d.key_gen";

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

struct WorkingCursor {
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind;
};

// Whether the filter leaves nothing to read; otherwise adds its condition.
bool add_filter(const IdFilter& filter, std::string_view column, std::vector<Value>& parameters,
                std::vector<std::string>& conditions, const buffer::SharedCancelToken& token, bool& cancelled) {
  if (const auto* one = std::get_if<std::int64_t>(&filter)) {
    parameters.push_back(Value::integer(*one));
    conditions.push_back(format_text("{} = ${}", column, parameters.size()));
    return false;
  }
  const auto* list = std::get_if<std::vector<std::int64_t>>(&filter);
  if (!list) return false;
  if (list->empty()) return true;
  std::string placeholders;
  for (std::int64_t id : *list) {
    if (buffer::is_cancelled(token)) {
      cancelled = true;
      return true;
    }
    parameters.push_back(Value::integer(id));
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += format_text("${}", parameters.size());
  }
  conditions.push_back(format_text("{} IN ({})", column, placeholders));
  return false;
}

// The sealed ends of a page as (id, key_slot, key_gen) rows, sources then
// destinations, so one key-store read covers the whole page.
Result<std::vector<bool>> live_rows(core::Database& database, const std::vector<Row>& rows, std::size_t first_key,
                                    const buffer::SharedCancelToken& token) {
  std::vector<Row> ends;
  ends.reserve(rows.size() * 2);
  for (const Row& row : rows) {
    if (buffer::is_cancelled(token)) return interrupted();
    if (row.size() < first_key + 6) return std::unexpected(MemoryError::invalid("unexpected edge row shape"));
    ends.push_back({row[first_key], row[first_key + 1], row[first_key + 2]});
  }
  for (const Row& row : rows) ends.push_back({row[first_key + 3], row[first_key + 4], row[first_key + 5]});
  auto live = read_atom_key_records_from_file(database, ends, 1, 2);
  if (!live) return std::unexpected(std::move(live.error()));
  std::vector<bool> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = (*live)[i] && (*live)[rows.size() + i];
  return out;
}

Result<Edge> decode_edge_row(const Row& row) {
  if (row.size() < 5) return std::unexpected(MemoryError::invalid("unexpected edge row shape"));
  Edge edge;
  if (!row[4].is_null()) {
    auto evidence = decode_stored_payload(row[4]);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    edge.evidence = std::move(*evidence);
  }
  if (auto charged = read_limits::charge_json(ReadLimitKind::Materialization, edge.evidence); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  auto src = decode_stored_integer(row[0]);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = decode_stored_integer(row[1]);
  if (!dst) return std::unexpected(std::move(dst.error()));
  auto kind_text = decode_stored_text_ref(row[2]);
  if (!kind_text) return std::unexpected(std::move(kind_text.error()));
  auto kind = parse_edge_kind(*kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto weight = decode_stored_f32(row[3]);
  if (!weight) return std::unexpected(std::move(weight.error()));
  edge.src = *src;
  edge.dst = *dst;
  edge.kind = *kind;
  edge.weight = *weight;
  return edge;
}

// Takes one used row.
using RowSink = std::function<Status(const Row&)>;

// The page loop over one region's live edges matching `query`.
Status read_edges(Memory& memory, sql::Connection& connection, const RegionHandle& handle, const EdgeQuery& query,
                  std::string_view select, const buffer::SharedCancelToken& token, const RowSink& sink) {
  if (query.limit == 0) return buffer::is_cancelled(token) ? interrupted() : Status{};
  std::vector<Value> parameters{Value::integer(handle.region_id), Value::timestamp(now_micros())};
  std::vector<std::string> conditions{"s.region_id = $1", "d.region_id = $1",
                                      "(s.expires_at IS NULL OR s.expires_at > $2)",
                                      "(d.expires_at IS NULL OR d.expires_at > $2)"};
  bool cancelled = false;
  const bool nothing = add_filter(query.src, "e.src_id", parameters, conditions, token, cancelled) ||
                       add_filter(query.dst, "e.dst_id", parameters, conditions, token, cancelled);
  if (nothing) return cancelled || buffer::is_cancelled(token) ? interrupted() : Status{};
  if (query.kind) {
    parameters.push_back(Value::text(edge_kind_name(*query.kind)));
    conditions.push_back(format_text("e.kind = ${}", parameters.size()));
  }
  const bool sealed = handle.encrypted();
  const std::uint64_t page_rows = sealed ? std::max(query.limit, kSealedEdgePageRows) : query.limit;
  if (page_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(MemoryError::invalid("edge fetch limit out of range"));
  }
  const std::size_t first_key = std::count(select.begin(), select.end(), ',') + 1;
  std::optional<WorkingCursor> cursor;
  if (query.after) {
    cursor = WorkingCursor{query.after->src, query.after->dst, std::string(edge_kind_name(query.after->kind))};
  }
  std::uint64_t used = 0;
  while (true) {
    if (buffer::is_cancelled(token)) return interrupted();
    std::vector<Value> page_parameters = parameters;
    std::vector<std::string> page_conditions = conditions;
    if (cursor) {
      page_parameters.push_back(Value::integer(cursor->src));
      const std::size_t a = page_parameters.size();
      page_parameters.push_back(Value::integer(cursor->dst));
      page_parameters.push_back(Value::text(cursor->kind));
      page_conditions.push_back(format_text(
          "(e.src_id > ${0} OR (e.src_id = ${0} AND e.dst_id > ${1}) OR (e.src_id = ${0} AND e.dst_id = ${1} AND "
          "e.kind > ${2}))",
          a, a + 1, a + 2));
    }
    page_parameters.push_back(Value::integer(static_cast<std::int64_t>(page_rows)));
    std::string where;
    for (const std::string& condition : page_conditions) where += (where.empty() ? "" : " AND ") + condition;
    auto page = run_query(connection,
                          format_text("SELECT {}{} FROM memory_edges e JOIN {} s ON s.id = e.src_id JOIN {} d ON d.id = "
                                      "e.dst_id WHERE {} ORDER BY e.src_id, e.dst_id, e.kind LIMIT ${}",
                                      select, sealed ? kEndKeyColumns : "", handle.atom_table, handle.atom_table, where,
                                      page_parameters.size()),
                          page_parameters);
    if (!page) return std::unexpected(std::move(page.error()));
    const std::vector<Row>& rows = page->rows;
    if (rows.empty()) return {};
    const Row& last = rows.back();
    if (last.size() < 3) return std::unexpected(MemoryError::invalid("unexpected edge row shape"));
    auto src = decode_stored_integer(last[0]);
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = decode_stored_integer(last[1]);
    if (!dst) return std::unexpected(std::move(dst.error()));
    auto kind = decode_stored_text(last[2]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    cursor = WorkingCursor{*src, *dst, std::move(*kind)};
    std::vector<bool> live;
    if (sealed) {
      auto checked = live_rows(*memory.database(), rows, first_key, token);
      if (!checked) return std::unexpected(std::move(checked.error()));
      live = std::move(*checked);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (sealed && !live[i]) continue;
      if (buffer::is_cancelled(token)) return interrupted();
      if (auto taken = sink(rows[i]); !taken) return taken;
      if (++used == query.limit) return {};
    }
    if (rows.size() < page_rows) return {};
  }
}

// The operation frame of every edge read: the region resolved and
// re-checked, the read run pinned or under the span, the token polled
// after it.
Status run_edge_read(Memory& memory, std::string_view region, const buffer::SharedCancelToken& token,
                     const std::function<Status(sql::Connection&, const RegionHandle&)>& read) {
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto done = read_region(memory, *handle, name, [&](sql::Connection& connection) { return read(connection, *handle); });
  if (!done) return done;
  if (buffer::is_cancelled(token)) return interrupted();
  return {};
}

}  // namespace

Result<std::vector<Edge>> Memory::fetch_edges(std::string_view region, const EdgeQuery& query) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  std::vector<Edge> edges;
  auto done = run_edge_read(*this, region, token, [&](sql::Connection& connection, const RegionHandle& handle) {
    edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(query.limit, kReservedEdges)));
    return read_edges(*this, connection, handle, query, kEdgeColumns, token, [&](const Row& row) -> Status {
      auto edge = decode_edge_row(row);
      if (!edge) return std::unexpected(std::move(edge.error()));
      edges.push_back(std::move(*edge));
      return {};
    });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return edges;
}

Result<EdgePage> Memory::fetch_edges_page(std::string_view region, std::optional<std::int64_t> src,
                                          std::optional<std::int64_t> dst, std::optional<EdgeKind> kind,
                                          std::optional<EdgeCursor> after, std::uint64_t limit) {
  EdgePage page;
  if (limit == 0) return page;
  EdgeQuery query;
  if (src) query.src = *src;
  if (dst) query.dst = *dst;
  query.kind = kind;
  query.after = after;
  // The largest limit stays out of range instead of wrapping to 0.
  query.limit = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  auto edges = fetch_edges(region, query);
  if (!edges) return std::unexpected(std::move(edges.error()));
  page.edges = std::move(*edges);
  if (page.edges.size() > limit) {
    page.edges.resize(static_cast<std::size_t>(limit));
    const Edge& last = page.edges.back();
    page.next = EdgeCursor{last.src, last.dst, last.kind};
  }
  for (const Edge& edge : page.edges) {
    if (auto charged = read_limits::charge_json(ReadLimitKind::Result, edge.evidence); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }
  return page;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> list_edge_pairs(Memory& memory, sql::Connection& connection,
                                                                           const RegionHandle& handle,
                                                                           const EdgeQuery& query,
                                                                           const buffer::SharedCancelToken& token) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  auto done = read_edges(memory, connection, handle, query, kPairColumns, token, [&](const Row& row) -> Status {
    auto src = decode_stored_integer(row[0]);
    if (!src) return std::unexpected(std::move(src.error()));
    auto dst = decode_stored_integer(row[1]);
    if (!dst) return std::unexpected(std::move(dst.error()));
    pairs.emplace_back(*src, *dst);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return pairs;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> Memory::provenance_edges(std::string_view region,
                                                                                     std::span<const std::int64_t> ids) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  EdgeQuery query;
  query.src = std::vector<std::int64_t>(ids.begin(), ids.end());
  query.kind = EdgeKind::DerivedFrom;
  query.limit = kProvenancePairLimit + 1;
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  const auto read = [&](sql::Connection& connection, const RegionHandle& handle) -> Status {
    auto listed = list_edge_pairs(*this, connection, handle, query, token);
    if (!listed) return std::unexpected(std::move(listed.error()));
    pairs = std::move(*listed);
    return {};
  };
  auto done = run_edge_read(*this, region, token, read);
  if (!done) return std::unexpected(std::move(done.error()));
  return pairs;
}

}  // namespace roz::mem
