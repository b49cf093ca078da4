#include "mem/persist_ann_index.h"

#include <limits>

#include "crypto/key_wrap.h"
#include "crypto/seal.h"
#include "mem/id_sequence.h"
#include "mem/region_read.h"
#include "mem/remember.h"
#include "mem/sealed_scan.h"
#include "mem/sealed_segment.h"
#include "mem/sealed_segment_inner.h"
#include "mem/text_format.h"
#include "mem/write_turn.h"
#include "platform/bytes.h"
#include "platform/random.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/segment/ann_segment_header.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::mem {
namespace {

using sql::Value;

constexpr std::uint64_t kMaxSqlInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<SealedSegmentManifest> persist_plaintext(Memory& memory, std::string_view name, const RegionHandle& handle,
                                                const buffer::SharedCancelToken& token) {
  auto read = open_pinned_read(memory, name, handle);
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  auto manifest = read->connection.persist_ann_segment(handle.atom_table, "embedding");
  if (!manifest) return std::unexpected(MemoryError::from_sql(std::move(manifest.error())));
  return *manifest;
}

// One id of the atom id sequence, committed at once: no atom ever gets it.
Result<std::int64_t> reserve_sealed_ann_id(sql::Connection& connection) {
  std::int64_t id = 0;
  auto done = in_transaction(connection, [&]() -> Status {
    auto first = allocate_id_range(connection, kNextAtomId, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    id = *first;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

// The chunk table, replaced whole in one storage write transaction.
Status write_segment_chunks(core::Database& database, std::string_view table, std::span<const std::uint8_t> sealed) {
  const std::uint64_t count = tavex::ann_segment_chunk_count(sealed.size());
  auto writer = database.begin_write();
  if (!writer) return std::unexpected(MemoryError::from_storage(std::move(writer.error())));
  const auto name = bytes_of(table);
  if (auto dropped = writer->drop_table(name); !dropped && !dropped.error().is<io::StorageError::TableNotFound>()) {
    return std::unexpected(MemoryError::from_storage(std::move(dropped.error())));
  }
  if (auto created = writer->create_table(name); !created) {
    return std::unexpected(MemoryError::from_storage(std::move(created.error())));
  }
  std::uint8_t count_value[4];
  platform::store_le<std::uint32_t>(count_value, 0, static_cast<std::uint32_t>(count));
  if (auto put = writer->insert(name, tavex::ann_segment_chunk_key(0), count_value); !put) {
    return std::unexpected(MemoryError::from_storage(std::move(put.error())));
  }
  for (std::uint32_t i = 1; i <= count; ++i) {
    if (auto put = writer->insert(name, tavex::ann_segment_chunk_key(i), tavex::ann_segment_chunk(sealed, i)); !put) {
      return std::unexpected(MemoryError::from_storage(std::move(put.error())));
    }
  }
  if (auto committed = std::move(*writer).commit(); !committed) {
    return std::unexpected(MemoryError::from_storage(std::move(committed.error())));
  }
  return {};
}

Status discard_sealed_segment(core::Database& database, sql::Connection& connection, std::int64_t region,
                              std::string_view table) {
  if (auto dropped = drop_named_table_if_exists(database, table); !dropped) return dropped;
  return delete_sealed_segment_binding(connection, region);
}

Result<SealedSegmentManifest> persist_sealed(Memory& memory, std::string_view name, const RegionHandle& handle,
                                             const buffer::SharedCancelToken& token) {
  core::Database& database = *memory.database();
  auto turn = take_write_turn(database, token);
  if (!turn) return std::unexpected(std::move(turn.error()));
  SealedSpan span(database);
  auto connection = open_checked_connection(memory, name, handle, span);
  if (!connection) return std::unexpected(std::move(connection.error()));

  KindCodes kinds;
  std::vector<tavex::AnnBuildRow> rows;
  auto scan = fingerprint_sealed_rows(database, *connection, handle, token, [&](const SealedRowVisit& row) -> Result<bool> {
    auto opened = open_sealed_row(handle, *row.wrapped_key, row.id, row.sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto code =
        kinds.try_emplace(std::string(row.kind), static_cast<std::uint32_t>(kinds.size())).first->second;
    rows.push_back(tavex::AnnBuildRow{std::move(opened->embedding), static_cast<std::uint64_t>(row.id), {code}});
    return true;
  });
  const auto wipe_rows = [&] {
    for (tavex::AnnBuildRow& row : rows) platform::secure_wipe(row.vector.data(), row.vector.capacity() * sizeof(float));
  };
  if (!scan) {
    wipe_rows();
    return std::unexpected(std::move(scan.error()));
  }
  if (buffer::is_cancelled(token)) {
    wipe_rows();
    return interrupted();
  }
  if (rows.empty()) return std::unexpected(MemoryError::invalid("nothing to persist: the sealed region has no live atoms"));
  const std::uint64_t n = rows.size();
  // The build zeroes every input vector, also when it fails.
  auto index = tavex::AnnIndex::build(std::move(rows), 1, ann_metric(handle.metric), handle.dim);
  if (!index) return std::unexpected(MemoryError::invalid("sealed ANN build: " + index.error().to_string()));
  if (buffer::is_cancelled(token)) return interrupted();
  auto segment = tavex::VectorSegment::encode(*index, token.get());
  if (!segment) return std::unexpected(segment_error_to_memory_error(segment.error()));
  const auto config = tavex::AnnBuildParams::fixed(ann_metric(handle.metric)).fingerprint();
  auto plaintext = encode_sealed_inner(scan->fingerprint, config, kinds, segment->get(), token.get());
  segment->wipe();
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  if (buffer::is_cancelled(token)) return interrupted();
  auto reserved = reserve_sealed_ann_id(*connection);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (*reserved < 0) {
    return std::unexpected(MemoryError::invalid(format_text("allocated sealed ANN id {} is out of range", *reserved)));
  }
  const auto sealed_id = static_cast<std::uint64_t>(*reserved);

  platform::SecretKey segment_key;
  platform::random_bytes(segment_key.mutable_bytes());
  crypto::RegionSealKeys keys = crypto::RegionSealKeys::derive(segment_key.bytes());
  const std::vector<std::uint8_t> sealed = crypto::seal::seal(keys, sealed_id, *plaintext);
  keys.zeroize();
  platform::SecretBuffer().swap(*plaintext);
  auto digest = tavex::segment::blake3(sealed, token.get());
  if (!digest) return std::unexpected(segment_error_to_memory_error(digest.error()));
  const crypto::WrappedKey wrapped = crypto::aes_kw_wrap(handle.region_key->bytes(), segment_key.bytes());
  segment_key.wipe();
  if (buffer::is_cancelled(token)) return interrupted();

  if (auto retired = retire_sealed_segment(database, *connection, handle.region_id, handle.atom_table, span);
      !retired) {
    return std::unexpected(std::move(retired.error()));
  }
  const std::string table = sealed_segment_table_name(handle.region_id, handle.atom_table);
  PendingAtomKeys pending(&span, handle.region_id);
  auto written = [&]() -> Result<SealedSegmentManifest> {
    auto slot = database.key_stores().allocate_atom_key(sealed_id, wrapped);
    if (!slot) return std::unexpected(MemoryError::from_storage(std::move(slot.error())));
    pending.append(AtomKeyRef{sealed_id, slot->second, slot->first});
    if (auto chunks = write_segment_chunks(database, table, sealed); !chunks) {
      return std::unexpected(std::move(chunks.error()));
    }
    if (auto bound = write_annseg_binding(*connection, handle.region_id, slot->first, slot->second, sealed_id);
        !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    SealedSegmentManifest manifest;
    manifest.segment_b3 = *digest;
    manifest.content_fingerprint = scan->fingerprint;
    manifest.n = n;
    manifest.chunk_count = static_cast<std::uint32_t>(tavex::ann_segment_chunk_count(sealed.size()));
    manifest.dim = handle.dim;
    manifest.metric_tag = ann_metric_byte(handle.metric);
    return manifest;
  }();
  if (written) {
    pending.disarm();
    return written;
  }
  MemoryError error = std::move(written.error());
  if (!pending.empty()) {
    if (auto erased = pending.tombstone(); !erased) {
      return std::unexpected(MemoryError::invalid(format_text("{}; additionally failed to tombstone pending atom keys: {}",
                                                              error.message(), erased.error().message())));
    }
  }
  if (auto discarded = discard_sealed_segment(database, *connection, handle.region_id, table); !discarded) {
    return std::unexpected(MemoryError::invalid(format_text("{}; additionally failed to clean pending sealed segment: {}",
                                                            error.message(), discarded.error().message())));
  }
  return std::unexpected(std::move(error));
}

}  // namespace

Status write_annseg_binding(sql::Connection& connection, std::int64_t region, std::uint32_t slot,
                            std::uint64_t generation, std::uint64_t sealed_ann_id) {
  if (generation > kMaxSqlInteger) {
    return std::unexpected(MemoryError::invalid(
        format_text("{} key generation {} cannot be represented in SQL metadata", "sealed ANN", generation)));
  }
  if (sealed_ann_id > kMaxSqlInteger) {
    return std::unexpected(MemoryError::invalid(format_text("sealed ANN id {} is out of range", sealed_ann_id)));
  }
  const std::pair<std::string_view, std::int64_t> fields[] = {{"slot", static_cast<std::int64_t>(slot)},
                                                              {"gen", static_cast<std::int64_t>(generation)},
                                                              {"id", static_cast<std::int64_t>(sealed_ann_id)}};
  return in_transaction(connection, [&]() -> Status {
    for (const auto& [field, value] : fields) {
      const std::string key = format_text("annseg_{}:{}", field, region);
      const Value by_key[] = {Value::text(key)};
      if (auto deleted = run_statement(connection, "DELETE FROM memory_meta WHERE key = $1", by_key); !deleted) {
        return deleted;
      }
      const Value row[] = {Value::text(key), Value::integer(value)};
      if (auto inserted = run_statement(connection, "INSERT INTO memory_meta (key, value) VALUES ($1, $2)", row);
          !inserted) {
        return inserted;
      }
    }
    return {};
  });
}

Result<SealedSegmentManifest> persist_ann_index(Memory& memory, std::string_view region) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (handle->encrypted()) return persist_sealed(memory, name, *handle, token);
  return persist_plaintext(memory, name, *handle, token);
}

}  // namespace roz::mem
