#include "mem/candidates.h"

#include <algorithm>
#include <limits>

#include "mem/atom_row_fields.h"
#include "mem/count.h"
#include "mem/live_atoms.h"
#include "mem/payload_escape.h"
#include "mem/read_limits.h"
#include "mem/region_read.h"
#include "mem/remember.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kCandidateColumns = 11;
constexpr std::size_t kLiveChunk = 256;


Result<std::optional<float>> decode_nullable_f32(const Value& value) {
  if (value.is_null()) return std::optional<float>();
  auto f = decode_stored_f32(value);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<float>(*f);
}

std::string placeholder(std::size_t position) { return format_text("${}", position); }

}  // namespace

std::string_view distance_operator(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "<=>";
    case Metric::L2: return "<->";
    case Metric::Inner: return "<#>";
  }
  return "<->";
}

std::uint64_t candidate_fetch(std::uint64_t k) {
  const std::uint64_t four_k = k > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : 4 * k;
  return std::max<std::uint64_t>(4096, four_k);
}

Result<CandidateStatement> plaintext_candidate_statement(const RegionHandle& handle, const RecallQuery& query,
                                                         std::span<const float> vector) {
  CandidateStatement out;
  out.parameters.push_back(Value::vector(vector));
  out.parameters.push_back(Value::integer(handle.region_id));
  std::vector<std::string> clauses{"region_id = $2"};
  if (!query.kinds.empty()) {
    std::string list;
    for (const std::string& kind : query.kinds) {
      out.parameters.push_back(Value::text(kind));
      if (!list.empty()) list += ", ";
      list += placeholder(out.parameters.size());
    }
    clauses.push_back("kind IN (" + list + ")");
  }
  if (query.payload_filter) {
    StoredPayloadCondition filter = stored_payload_condition(*query.payload_filter, out.parameters.size() + 1);
    for (Value& value : filter.parameters) out.parameters.push_back(std::move(value));
    clauses.push_back(std::move(filter.text));
  }
  out.parameters.push_back(Value::timestamp(now_micros()));
  const std::string now = placeholder(out.parameters.size());
  clauses.push_back("(expires_at IS NULL OR expires_at > " + now + ")");
  if (!query.include_superseded) {
    // The superseded atom itself needs no join: the clauses above already
    // keep only unexpired atoms of the region, at the same time.
    clauses.push_back(format_text(
        "id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {} src ON src.id = e.src_id WHERE e.kind = 'supersedes' "
        "AND src.region_id = $2 AND (src.expires_at IS NULL OR src.expires_at > {}))",
        handle.atom_table, now));
  }
  std::string where;
  for (const std::string& clause : clauses) {
    if (!where.empty()) where += " AND ";
    where += clause;
  }
  const std::string_view op = distance_operator(handle.metric);
  out.text = format_text(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, embedding {} "
      "$1, 0.0, immutable FROM {} WHERE {} ORDER BY embedding {} $1 LIMIT {}",
      op, handle.atom_table, where, op, candidate_fetch(query.k));
  return out;
}

Result<RecallCandidate> decode_candidate_row(const sql::Row& row) {
  if (row.size() < kCandidateColumns) return std::unexpected(MemoryError::invalid("unexpected recall row shape"));
  RecallCandidate c;
  auto id = decode_stored_integer(row[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  c.id = *id;
  if (auto fields = decode_atom_row_fields(row, AtomRowColumns{1, 10, 6, 4, 5, 7}, c); !fields) {
    return std::unexpected(std::move(fields.error()));
  }
  auto distance = decode_nullable_f32(row[8]);
  if (!distance) return std::unexpected(std::move(distance.error()));
  c.distance = *distance;
  auto keyword = decode_stored_f32(row[9]);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  c.keyword_score = *keyword;
  auto payload = decode_stored_payload(row[2]);
  if (!payload) return std::unexpected(std::move(payload.error()));
  unescape_payload(*payload);
  c.payload = std::move(*payload);
  auto text = decode_stored_text(row[3]);
  if (!text) return std::unexpected(std::move(text.error()));
  c.text = std::move(*text);
  if (auto charged = read_limits::charge_hit(ReadLimitKind::Materialization, c.kind.size(), c.text.size(), &c.payload);
      !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return c;
}

Result<std::vector<RecallCandidate>> read_plaintext_candidates(Memory& memory, std::string_view name,
                                                               const RegionHandle& handle,
                                                               const CandidateStatement& statement,
                                                               const buffer::SharedCancelToken& token) {
  auto read = open_pinned_read(memory, name, handle);
  if (!read) return std::unexpected(std::move(read.error()));
  auto rows = run_query(read->connection, statement.text, statement.parameters);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RecallCandidate> candidates;
  candidates.reserve(rows->rows.size());
  for (const sql::Row& row : rows->rows) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    auto candidate = decode_candidate_row(row);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

bool candidate_before(const RecallCandidate& a, const RecallCandidate& b) {
  if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
  if (a.distance && (*a.distance < *b.distance || *b.distance < *a.distance)) return *a.distance < *b.distance;
  return a.id < b.id;
}

Result<std::optional<core::AtomPinSet>> pin_candidates(Memory& memory, std::string_view name,
                                                       const RegionHandle& handle,
                                                       std::span<const RecallCandidate> candidates) {
  if (!handle.encrypted()) return std::optional<core::AtomPinSet>();
  std::vector<std::int64_t> all;
  all.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) all.push_back(c.id);
  const std::vector<std::int64_t> ids = sorted_unique_ids(all);
  if (ids.empty()) return std::optional<core::AtomPinSet>();
  if (ids.front() < 0) {
    return std::unexpected(MemoryError::invalid(format_text("atom id {} cannot name an atom key", ids.front())));
  }
  SealedSpan span(*memory.database());
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));
  for (std::size_t at = 0; at < ids.size(); at += kLiveChunk) {
    const std::size_t n = std::min(kLiveChunk, ids.size() - at);
    if (auto live = select_live_atoms(memory, *connection, handle, name, std::span(ids).subspan(at, n)); !live) {
      return std::unexpected(std::move(live.error()));
    }
  }
  const std::vector<std::uint64_t> unsigned_ids(ids.begin(), ids.end());
  return std::optional<core::AtomPinSet>(memory.database()->key_stores().pin_atoms(unsigned_ids));
}

}  // namespace roz::mem
