#include "sql/executor/ann/ann_segment_store.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "sql/executor/ann/ann_build.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/table_walk.h"
#include "tavex-ann/segment/ann_segment_header.h"

namespace roz::sql {
namespace {

using tavex::AnnSegmentRefusal;

struct Absent {};
struct Loaded {
  std::shared_ptr<const AnnSearchIndex> index;
  std::array<std::uint8_t, 32> digest{};
};
using SegmentRead = std::variant<Absent, Loaded, AnnSegmentRefusal>;

void wipe(std::vector<std::uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }

tavex::AnnSegmentTarget segment_target(const AnnTarget& target) {
  tavex::AnnSegmentTarget out;
  out.filter_columns.assign(target.filter_columns.begin(), target.filter_columns.end());
  out.vector_column = static_cast<std::uint32_t>(target.column);
  out.dim = target.dim;
  out.metric = ann_index_metric(target.metric);
  return out;
}

// `gathered` receives the rows read to refuse a segment as stale, for the
// rebuild.
std::expected<SegmentRead, SqlError> read_segment(txn::ReadTxn& txn, const TableSchema& table,
                                                  const AnnTarget& target, std::optional<AnnBuildRows>& gathered) {
  const json::CancelFlag* flag = cancel_flag_of(txn.cancel_token());
  const buffer::CancelToken* cancel = txn.cancel_token().get();
  ROZ_EX_CHECK(check_cancel(flag));
  const std::string hidden = tavex::ann_segment_table_name(table.name);
  const auto hidden_name = txn::name_bytes(hidden);
  auto record = txn.get(hidden_name, tavex::ann_segment_chunk_key(0));
  if (!record) {
    if (record.error().is<io::StorageError::TableNotFound>()) return Absent{};
    return std::unexpected(SqlError::storage(std::move(record.error())));
  }
  if (!*record) return Absent{};
  auto checked = tavex::check_ann_segment_header(**record, segment_target(target), cancel);
  wipe(**record);
  if (!checked) return std::unexpected(ann_segment_error(checked.error()));
  if (auto* refusal = std::get_if<AnnSegmentRefusal>(&*checked)) return std::move(*refusal);
  auto& header = std::get<tavex::AnnSegmentHeader>(*checked);
  ROZ_EX_TRY(stamp, table_root_stamp(txn, table.name));
  if (auto stale = tavex::check_ann_segment_stamp(header, stamp)) {
    // A write that left every indexed value as it was (a statistics column,
    // say) still moves the root; then the fingerprint of the indexed values
    // decides. The walk is the one a rebuild makes anyway.
    if (!stamp) return std::move(*stale);
    ROZ_EX_TRY(rows, gather_ann_build_rows(txn, table, target));
    if (rows.content_fingerprint != header.content_fingerprint) {
      gathered = std::move(rows);
      return std::move(*stale);
    }
  }
  const tavex::AnnSegmentChunkReader read = [&](std::uint32_t chunk) {
    tavex::AnnSegmentChunk out;
    auto value = txn.get(hidden_name, tavex::ann_segment_chunk_key(chunk));
    if (!value) {
      if (value.error().is<io::StorageError::Interrupted>()) out.status = tavex::AnnSegmentChunk::Status::Cancelled;
      return out;
    }
    if (*value) {
      out.status = tavex::AnnSegmentChunk::Status::Found;
      out.bytes = std::move(**value);
    }
    return out;
  };
  const std::array<std::uint8_t, 32> fingerprint = header.content_fingerprint;
  auto body = tavex::load_ann_segment_body(std::move(header), read, cancel);
  if (!body) return std::unexpected(ann_segment_error(body.error()));
  if (auto* refusal = std::get_if<AnnSegmentRefusal>(&*body)) return std::move(*refusal);
  auto& loaded = std::get<tavex::LoadedAnnSegment>(*body);
  ROZ_EX_CHECK(check_cancel(flag));
  auto entry = std::make_shared<AnnSearchIndex>();
  std::size_t seen = 0;
  for (auto& dictionary : loaded.dictionaries) {
    AttributeDictionary& map = entry->dictionaries.emplace_back();
    map.reserve(dictionary.size());
    for (auto& item : dictionary) {
      ROZ_EX_CHECK(check_cancel_at(flag, seen++));
      map.emplace(std::string(item.key.begin(), item.key.end()), item.code);
    }
  }
  entry->max_key = ann_max_signed_row_id(loaded.index);
  entry->index = std::move(loaded.index);
  entry->identity = ann_identity(target, table);
  entry->content_fingerprint = fingerprint;
  return Loaded{std::move(entry), loaded.body_digest};
}

}  // namespace

std::expected<std::optional<tavex::AnnSegmentStamp>, SqlError> table_root_stamp(txn::ReadTxn& txn,
                                                                                 std::string_view table) {
  const json::CancelFlag* flag = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(flag));
  auto opened = txn.open_table(txn::name_bytes(table));
  if (!opened) return std::unexpected(SqlError::storage(std::move(opened.error())));
  ROZ_EX_CHECK(check_cancel(flag));
  if (!*opened) return std::optional<tavex::AnnSegmentStamp>();
  return tavex::AnnSegmentStamp{(*opened)->first, (*opened)->second->txn_id()};
}

SqlError ann_segment_error(const tavex::SegmentError& error) {
  switch (error.kind) {
    case tavex::SegmentError::Kind::Cancelled: return SqlError::interrupted();
    case tavex::SegmentError::Kind::AllocationFailed:
      return SqlError::invalid_value("ANN segment allocation failed in " + error.name);
    default: return SqlError::invalid_value("ANN segment operation failed: " + error.to_string());
  }
}

std::expected<AnnIndexInputs, SqlError> load_or_gather_ann_index(txn::ReadTxn& txn, const TableSchema& table,
                                                                 const AnnTarget& target) {
  std::optional<AnnBuildRows> gathered;
  ROZ_EX_TRY(read, read_segment(txn, table, target, gathered));
  AnnIndexInputs out;
  if (auto* loaded = std::get_if<Loaded>(&read)) {
    out.loaded = std::move(loaded->index);
    out.source.loaded = true;
    out.source.segment_b3 = loaded->digest;
    return out;
  }
  if (auto* refusal = std::get_if<AnnSegmentRefusal>(&read)) {
    if (refusal->corrupt) {
      std::fprintf(stderr, "%s\n", tavex::ann_segment_corrupt_warning(table.name, refusal->reason).c_str());
    }
    out.source.refusal = std::move(refusal->reason);
  }
  if (gathered) {
    out.rows = std::move(*gathered);
  } else {
    ROZ_EX_TRY(rows, gather_ann_build_rows(txn, table, target));
    out.rows = std::move(rows);
  }
  return out;
}

}  // namespace roz::sql
