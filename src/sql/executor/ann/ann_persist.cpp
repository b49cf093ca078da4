#include "sql/executor/ann/ann_persist.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/ann/ann_segment_store.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/table_changes.h"
#include "sql/schema/schema_format.h"
#include "sql/schema/schema_undo.h"
#include "sql/types/ascii_text.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/segment/ann_segment_header.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::sql {
namespace {

SqlError legacy_recovery(const std::string& reason) {
  return SqlError::unsupported("legacy catalog recovery required: " + reason +
                               "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                               "volatile persisted expression is removed");
}

SqlError changed_definition() {
  return SqlError::invalid_value("table definition changed while the ANN index was being built; retry persistence");
}

SqlError vanished() { return SqlError::invalid_value("table vanished during ANN persist"); }

// What the read phase found and built.
struct Built {
  std::string table;  // stored name
  std::vector<std::uint8_t> definition;
  tavex::AnnSegmentStamp stamp;
  AnnTarget target;
  std::shared_ptr<const AnnSearchIndex> index;
  tavex::AnnSegmentHeader header;
  tavex::WipedVector<std::uint8_t> body;
};

std::expected<AnnTarget, SqlError> persist_target(const TableSchema& table, std::string_view column) {
  const std::string lowered = ascii_lower(column);
  const auto& columns = table.columns();
  const auto found =
      std::find_if(columns.begin(), columns.end(), [&](const ColumnDef& c) { return c.name == lowered; });
  if (found == columns.end()) return std::unexpected(SqlError::column_not_found(std::string(column)));
  if (found->data_type.kind != ValueKind::Vector) {
    return std::unexpected(SqlError::invalid_value("column `" + std::string(column) + "` is not VECTOR(N)"));
  }
  if (!has_single_integer_key(table)) {
    return std::unexpected(SqlError::invalid_value(
        "ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"));
  }
  const auto position = static_cast<std::size_t>(found - columns.begin());
  for (const IndexDef& index : table.indexes) {
    if (index.kind.tag() != IndexKind::kAnnTag || index.keys.size() != 1) continue;
    const auto* key = std::get_if<IndexKeyColumn>(&index.keys.front());
    if (key == nullptr || key->position != position) continue;
    return AnnTarget{index.ann_filter_cols, position, found->data_type.dim, index.kind.param()};
  }
  return std::unexpected(SqlError::invalid_value("no ANN index declared on `" + std::string(column) + "`"));
}

// The cached index when it holds exactly the snapshot's rows (usable for
// it and built or loaded at its very generation, no row taken out since),
// else a build from the rows, which ends the snapshot first: the build runs
// without it.
std::expected<std::shared_ptr<const AnnSearchIndex>, SqlError> current_or_built_index(txn::ReadTxn& snapshot,
                                                                                      SchemaCache& schema,
                                                                                      const TableSchema& table,
                                                                                      const AnnTarget& target) {
  const json::CancelFlag* cancel = cancel_flag_of(snapshot.cancel_token());
  ROZ_EX_TRY(cached, lookup_ann_entry(snapshot, schema.shared_state().get(), ann_cache_key(table.name, target),
                                      ascii_lower(table.name), ann_identity(target, table)));
  if (cached && cached->build_generation == ann_snapshot_generation(snapshot)) {
    std::shared_lock edits(cached->index->edits);
    if (cached->index->index.removed_count() == 0) return cached->index;
  }
  ROZ_EX_TRY(rows, gather_ann_build_rows(snapshot, table, target));
  { txn::ReadTxn ended = std::move(snapshot); }
  ROZ_EX_CHECK(check_cancel(cancel));
  if (rows.rows.empty()) {
    return std::unexpected(
        SqlError::invalid_value("nothing to persist: the table has no indexable (non-NULL) vectors"));
  }
  return build_searchable_ann_index(rows, target, table, cancel);
}

std::expected<Built, SqlError> read_phase(core::Database& database, SchemaCache& schema, const std::string& lowered,
                                          std::string_view column, const buffer::SharedCancelToken& token) {
  const json::CancelFlag* cancel = cancel_flag_of(token);
  txn::ReadTxn snapshot = database.begin_read();
  snapshot.set_cancel_token(token);
  ROZ_EX_CHECK(schema.refresh(snapshot, database));
  if (const auto& reason = schema.legacy_recovery_reason()) return std::unexpected(legacy_recovery(*reason));
  if (auto alias = schema.aliases().find(lowered); alias != schema.aliases().end() && alias->second != lowered) {
    return std::unexpected(SqlError::invalid_value("persist_ann_index: TEMP tables are not persistable"));
  }
  const TableSchema* table = schema.get_table(lowered);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(lowered));
  Built built;
  built.table = table->name;
  ROZ_EX_TRY(definition, encode_table_schema(*table));
  built.definition = std::move(definition);
  ROZ_EX_TRY(target, persist_target(*table, column));
  built.target = std::move(target);

  ROZ_EX_CHECK(check_cancel(cancel));
  ROZ_EX_TRY(stamp, table_root_stamp(snapshot, table->name));
  if (!stamp) return std::unexpected(vanished());
  built.stamp = *stamp;
  ROZ_EX_TRY(index, current_or_built_index(snapshot, schema, *table, built.target));
  built.index = std::move(index);
  const tavex::AnnIndex& ann = built.index->index;
  ROZ_EX_CHECK(check_cancel(cancel));
  auto body = tavex::VectorSegment::encode(ann, token.get());
  if (!body) return std::unexpected(ann_segment_error(body.error()));
  built.body = std::move(*body);
  auto digest = tavex::segment::blake3(built.body.get(), token.get());
  if (!digest) return std::unexpected(ann_segment_error(digest.error()));

  tavex::AnnSegmentHeader& h = built.header;
  std::size_t seen = 0;
  for (const AttributeDictionary& dictionary : built.index->dictionaries) {
    // Codes run 0 .. E-1, so each entry goes to its code's place.
    tavex::AnnSegmentDictionary ordered(dictionary.size());
    for (const auto& [key, code] : dictionary) {
      ROZ_EX_CHECK(check_cancel_at(cancel, seen++));
      ordered[code] = {std::vector<std::uint8_t>(key.begin(), key.end()), code};
    }
    h.dictionaries.push_back(std::move(ordered));
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  h.config_fingerprint = tavex::AnnBuildParams::fixed(ann_index_metric(built.target.metric)).fingerprint();
  h.dim = built.target.dim;
  h.metric = built.target.metric;
  h.point_count = ann.point_count();
  h.max_row_id = static_cast<std::int64_t>(ann.max_row_id());
  h.root_page = built.stamp.root_page;
  h.root_writer = built.stamp.root_writer;
  h.vector_column = static_cast<std::uint32_t>(built.target.column);
  h.filter_columns.assign(built.target.filter_columns.begin(), built.target.filter_columns.end());
  h.content_fingerprint = built.index->content_fingerprint;
  h.body_digest = *digest;
  h.chunk_count = static_cast<std::uint32_t>(tavex::ann_segment_chunk_count(built.body.size()));
  return built;
}

std::expected<std::uint64_t, SqlError> write_phase(core::Database& database, SchemaCache& schema, Built& built,
                                                   const buffer::SharedCancelToken& token) {
  const json::CancelFlag* cancel = cancel_flag_of(token);
  ROZ_EX_CHECK(check_cancel(cancel));
  auto began = database.begin_write();
  if (!began) return std::unexpected(SqlError::storage(std::move(began.error())));
  txn::WriteTxn txn = std::move(*began);
  txn.set_cancel_token(token);
  ROZ_EX_CHECK(check_cancel(cancel));
  SchemaUndo undo(schema);
  undo.keep_whole_cache();
  auto written = [&]() -> std::expected<void, SqlError> {
    ROZ_EX_CHECK(schema.refresh_write(txn, database));
    if (const auto& reason = schema.legacy_recovery_reason()) return std::unexpected(legacy_recovery(*reason));
    const TableSchema* table = schema.get_table(built.table);
    if (table == nullptr) return std::unexpected(changed_definition());
    ROZ_EX_TRY(definition, encode_table_schema(*table));
    if (definition != built.definition) return std::unexpected(changed_definition());
    auto identity = txn.table_identity(txn::name_bytes(built.table));
    if (!identity) return std::unexpected(SqlError::storage(std::move(identity.error())));
    if (!*identity) return std::unexpected(vanished());
    if ((*identity)->first != built.stamp.root_page || (*identity)->second != built.stamp.root_writer) {
      return std::unexpected(
          SqlError::invalid_value("table changed while the ANN index was being built; retry persistence"));
    }
    const std::string hidden = tavex::ann_segment_table_name(built.table);
    const auto name = txn::name_bytes(hidden);
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(drop_ann_segment_table(txn, built.table));
    auto created = txn.create_table(name);
    if (!created) return std::unexpected(SqlError::storage(std::move(created.error())));
    const auto header = tavex::encode_ann_segment(built.header);
    auto put = txn.insert(name, tavex::ann_segment_chunk_key(0), header);
    if (!put) return std::unexpected(SqlError::storage(std::move(put.error())));
    for (std::uint32_t i = 1; i <= built.header.chunk_count; ++i) {
      if (i % 256 == 0) ROZ_EX_CHECK(check_cancel(cancel));
      auto stored = txn.insert(name, tavex::ann_segment_chunk_key(i), tavex::ann_segment_chunk(built.body.get(), i));
      if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
    }
    return check_cancel(cancel);
  }();
  if (!written) {
    undo.restore();
    return std::unexpected(std::move(written.error()));
  }
  auto committed = std::move(txn).commit();
  if (!committed) {
    undo.restore();
    return std::unexpected(SqlError::storage(std::move(committed.error())));
  }
  undo.release();
  return *committed;
}

}  // namespace

std::expected<AnnPersistReport, SqlError> persist_ann_segment(core::Database& database, SchemaCache& schema,
                                                              std::string_view table, std::string_view column) {
  const buffer::SharedCancelToken token = database.cancel_token();
  ROZ_EX_CHECK(check_cancel(cancel_flag_of(token)));
  const std::string lowered = ascii_lower(table);
  ROZ_EX_TRY(built, read_phase(database, schema, lowered, column, token));
  ROZ_EX_TRY(generation, write_phase(database, schema, built, token));
  AnnPersistReport report{built.header.body_digest, built.header.content_fingerprint, built.header.point_count,
                          built.header.chunk_count,  built.target.dim,                built.target.metric};
  auto entry = make_ann_entry(std::move(built.index), AnnIndexSource{}, generation);
  publish_persisted_ann_entry(schema.shared_state().get(), ann_cache_key(built.table, built.target), built.table,
                              std::move(entry));
  return report;
}

}  // namespace roz::sql
