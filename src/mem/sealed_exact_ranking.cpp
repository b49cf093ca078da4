#include "mem/sealed_exact_ranking.h"

#include <algorithm>
#include <cmath>

#include "mem/atom_row_fields.h"
#include "mem/count.h"
#include "mem/graph_hits.h"
#include "mem/payload_json.h"
#include "mem/read_limits.h"
#include "mem/sealed_atom.h"
#include "mem/sealed_scan.h"
#include "mem/streamed_read.h"
#include "mem/text_format.h"
#include "tavex-ann/ann_index.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::size_t kFirstPageRows = 16;
constexpr std::size_t kMostPageRows = 4096;

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

bool zero_vector(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Columns 0 id, 1 kind, 2 sealed, 3 score, 4 confidence, 5 created_at,
// 6 immutable, 7 expires_at, 8 key_slot, 9 key_gen.
struct PageStatement {
  std::string text;
  std::vector<Value> parameters;  // region, cursor, kinds..., now, limit
};

PageStatement page_statement(const RegionHandle& handle, const RecallQuery& request, std::int64_t now) {
  PageStatement out;
  out.parameters.push_back(Value::integer(handle.region_id));
  out.parameters.push_back(Value::integer(0));
  std::string kinds;
  for (const std::string& kind : request.kinds) {
    out.parameters.push_back(Value::text(kind));
    kinds += format_text("{}${}", kinds.empty() ? "" : ", ", out.parameters.size());
  }
  out.parameters.push_back(Value::timestamp(now));
  const std::size_t now_at = out.parameters.size();
  out.parameters.push_back(Value::integer(0));
  out.text = format_text(
      "SELECT id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen FROM {} WHERE "
      "region_id = $1 AND id > $2{} AND (expires_at IS NULL OR expires_at > ${}) ORDER BY id LIMIT ${}",
      handle.atom_table, kinds.empty() ? "" : " AND kind IN (" + kinds + ")", now_at, out.parameters.size());
  return out;
}

}  // namespace

std::uint64_t ranked_atom_cost(const RankedSealedAtom& atom) {
  // The atom, its entry in the id map, and its term counts.
  return sizeof(RankedSealedAtom) + sizeof(std::pair<std::int64_t, std::size_t>) + 2 * sizeof(void*) +
         atom.counts.terms.size() * sizeof(KeywordCounts::Term);
}

Result<SealedRanking> rank_sealed_region(core::Database& database, sql::Connection& connection,
                                         const RegionHandle& handle, std::span<const float> query,
                                         const RecallQuery& request, const KeywordCounter& counter,
                                         const buffer::SharedCancelToken& token) {
  const std::int64_t now = now_micros();
  const bool zero_query = handle.metric == Metric::Cosine && zero_vector(query);
  tavex::AnnIndex::ExactScorer scorer(ann_metric(handle.metric), query);
  PageStatement statement = page_statement(handle, request, now);
  SealedRanking out;
  PageSizer sizer(kFirstPageRows, kMostPageRows);
  for (std::int64_t cursor = -1;;) {
    if (buffer::is_cancelled(token)) return interrupted();
    const std::size_t rows_wanted = sizer.rows();
    statement.parameters[1] = Value::integer(cursor);
    statement.parameters.back() = Value::integer(static_cast<std::int64_t>(rows_wanted));
    auto page = [&] {
      const StreamedRead streamed;
      return query_sealed_rows(database, connection, statement.text, statement.parameters, 8, 9);
    }();
    if (!page) return std::unexpected(std::move(page.error()));
    const std::vector<sql::Row>& rows = page->result.rows;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < rows.size() && i < page->keys.size(); ++i) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto id = decode_stored_integer(rows[i].at(0));
      if (!id) return std::unexpected(std::move(id.error()));
      cursor = *id;
      if (!page->keys[i]) continue;  // forgotten
      RecallCandidate fields;  // the recall columns, validated as a recall's
      if (auto decoded = decode_atom_row_fields(rows[i], AtomRowColumns{1, 6, 5, 3, 4, 7}, fields); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
      auto blob = decode_stored_blob(rows[i].at(2));
      if (!blob) return std::unexpected(std::move(blob.error()));
      bytes += blob->size();
      auto opened = open_sealed_row(handle, *page->keys[i], *id, *blob);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (request.payload_filter && !json_contains(opened->payload, *request.payload_filter)) continue;
      RankedSealedAtom atom;
      atom.id = *id;
      if (!(handle.metric == Metric::Cosine && (zero_query || zero_vector(opened->embedding)))) {
        const float d = scorer(opened->embedding);
        if (!std::isfinite(d)) return std::unexpected(MemoryError::invalid("vector distance is outside the finite f32 range"));
        atom.distance = d;
      }
      atom.importance = fields.importance;
      atom.created_at = fields.created_at;
      atom.expires_at = fields.expires_at;
      if (counter.has_terms()) {
        auto counts = counter.count(opened->text, token);
        if (!counts) return std::unexpected(std::move(counts.error()));
        atom.counts = std::move(*counts);
      }
      const std::uint64_t cost = ranked_atom_cost(atom);
      if (auto charged = read_limits::charge_bytes(ReadLimitKind::Materialization, cost); !charged) {
        return std::unexpected(read_limits::spent_ranking(std::move(charged.error()), out.atoms.size()));
      }
      out.atoms.push_back(std::move(atom));
    }
    sizer.saw(rows.size(), bytes);
    if (rows.size() < rows_wanted) break;
  }
  std::stable_sort(out.atoms.begin(), out.atoms.end(), [](const RankedSealedAtom& a, const RankedSealedAtom& b) {
    if (a.distance.has_value() != b.distance.has_value()) return a.distance.has_value();
    if (a.distance) return *a.distance < *b.distance;
    return a.id < b.id;
  });
  out.at.reserve(out.atoms.size());
  for (std::size_t i = 0; i < out.atoms.size(); ++i) out.at.emplace(out.atoms[i].id, i);
  if (buffer::is_cancelled(token)) return interrupted();
  return out;
}

}  // namespace roz::mem
