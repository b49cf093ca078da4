#include "mem/region_attachment.h"

#include "crypto/subkeys.h"
#include "mem/region_creation.h"
#include "mem/region_resolution.h"
#include "mem/schema.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::mem {

namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

const char* flag(bool b) { return b ? "true" : "false"; }

struct CachedCheck {
  bool attached = false;
  std::int64_t region_id = 0;
  bool evict_stale = false;
};

Result<CachedCheck> check_cached_attachment(Memory& memory, const AttachRequest& request, const RegionRow& row) {
  auto first = memory.region_cache().peek(request.name);
  if (!first) return CachedCheck{};
  if (first->region_id != row.id || first->dim != row.dim || first->metric != row.metric ||
      *first->model_id != row.model_id || (first->region_key != nullptr) != row.encrypted) {
    return CachedCheck{false, 0, true};
  }
  auto entry = memory.region_cache().peek(request.name);
  if (!entry) return CachedCheck{};
  if (entry->dim != request.dim) {
    return failure(MemoryError::DimMismatch{std::string(request.name), entry->dim, request.dim});
  }
  if (entry->metric != request.metric) {
    return failure(MemoryError::MetricMismatch{
        std::string(request.name), std::string(metric_name(entry->metric)), std::string(metric_name(request.metric))});
  }
  if (*entry->model_id != request.model_id) {
    return std::unexpected(
        MemoryError::ModelMismatch{std::string(request.name), *entry->model_id, std::string(request.model_id)});
  }
  if ((entry->region_key != nullptr) != request.encrypted) {
    return std::unexpected(MemoryError::invalid(format_text("region '{}' already attached with encrypted={}",
                                                            request.name, flag(entry->region_key != nullptr))));
  }
  return CachedCheck{true, entry->region_id, false};
}

Status check_stored_identity(const AttachRequest& request, const RegionRow& row) {
  if (row.dim != request.dim) {
    return failure(MemoryError::DimMismatch{std::string(request.name), row.dim, request.dim});
  }
  if (row.metric != request.metric) {
    return failure(MemoryError::MetricMismatch{
        std::string(request.name), std::string(metric_name(row.metric)), std::string(metric_name(request.metric))});
  }
  if (row.model_id != request.model_id) {
    return failure(MemoryError::ModelMismatch{std::string(request.name), row.model_id, std::string(request.model_id)});
  }
  if (row.encrypted != request.encrypted) {
    return std::unexpected(MemoryError::invalid(format_text("region '{}' exists with encrypted={}, requested encrypted={}",
                                                            request.name, flag(row.encrypted), flag(request.encrypted))));
  }
  return {};
}

}  // namespace

Result<RegionKeys> open_region_keys(Memory& memory, std::string_view name, const RegionRow& row) {
  auto record = memory.check_region_key(name, row);
  if (!record) return std::unexpected(std::move(record.error()));
  auto region_key = memory.database()->key_stores().unwrap_region_key(record->wrapped_key);
  if (!region_key) return std::unexpected(MemoryError::from_storage(std::move(region_key.error())));
  RegionKeys keys{std::make_shared<const platform::SecretKey>(crypto::derive_atom_wrap_key(region_key->bytes())),
                  std::make_shared<const platform::SecretKey>(crypto::derive_identity_mac_key(region_key->bytes()))};
  region_key->wipe();
  return keys;
}

Result<std::int64_t> region_atom_high_water(Memory& memory, sql::Connection& connection, const std::string& table,
                                            std::int64_t region_id, const buffer::SharedCancelToken& token) {
  HighWaterCache& cache = memory.high_water_cache();
  const std::uint64_t generation = memory.database()->manager().generation();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.tables.find(table);
    if (it != cache.tables.end() && it->second.generation == generation) {
      auto found = it->second.greatest.find(region_id);
      return found == it->second.greatest.end() ? 0 : found->second;
    }
  }
  HighWaterEntry entry{generation, {}};
  auto schema = connection.table_schema(table);
  if (!schema) return std::unexpected(MemoryError::from_sql(std::move(schema.error())));
  if (*schema) {
    auto rows = run_query(connection, format_text("SELECT region_id, MAX(id) FROM {} GROUP BY region_id", table));
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const sql::Row& row : rows->rows) {
      if (buffer::is_cancelled(token)) return interrupted();
      auto region = decode_stored_integer(row.at(0));
      if (!region) return std::unexpected(std::move(region.error()));
      auto greatest = decode_stored_integer(row.at(1));
      if (!greatest) return std::unexpected(std::move(greatest.error()));
      entry.greatest[*region] = *greatest;
    }
    if (buffer::is_cancelled(token)) return interrupted();
  }
  auto found = entry.greatest.find(region_id);
  const std::int64_t result = found == entry.greatest.end() ? 0 : found->second;
  std::lock_guard lock(cache.mu);
  cache.tables.insert_or_assign(table, std::move(entry));
  return result;
}

void insert_attachment(Memory& memory, const AttachRequest& request, std::int64_t region_id, RegionKeys keys,
                       std::int64_t high_water, std::vector<DetachedRegion>& released) {
  RegionCache::Prepared prepared = prepare_attachment(request, region_id, std::move(keys), high_water);
  released.reserve(released.size() + 1);
  install_attachment(memory, std::move(prepared), released);
}

RegionCache::Prepared prepare_attachment(const AttachRequest& request, std::int64_t region_id, RegionKeys keys,
                                         std::int64_t high_water) {
  AttachedRegion attachment{request.embedder,
                            std::make_shared<const std::string>(request.model_id),
                            std::make_shared<AnnCacheState>(
                                region_id, atom_table_name(request.dim, request.metric, keys.atom_wrap_key != nullptr)),
                            std::make_shared<std::atomic<std::int64_t>>(high_water),
                            region_id,
                            std::move(keys.atom_wrap_key),
                            std::move(keys.identity_mac_key),
                            request.dim,
                            request.metric};
  return RegionCache::prepare(std::string(request.name), std::move(attachment));
}

void install_attachment(Memory& memory, RegionCache::Prepared prepared, std::vector<DetachedRegion>& released) {
  if (auto replaced = memory.region_cache().insert(std::move(prepared))) released.push_back(std::move(*replaced));
}

Result<std::int64_t> attach_region_row(Memory& memory, sql::Connection& connection, const AttachRequest& request,
                                       const RegionRow& row, const buffer::SharedCancelToken& token,
                                       std::vector<DetachedRegion>& released) {
  auto cached = check_cached_attachment(memory, request, row);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (cached->evict_stale) {
    if (auto taken = memory.region_cache().take(request.name, std::nullopt)) released.push_back(std::move(*taken));
  } else if (cached->attached) {
    if (request.encrypted) {
      if (auto key = memory.check_region_key(request.name, row); !key) {
        if (auto taken = memory.region_cache().take(request.name, row.id)) released.push_back(std::move(*taken));
        return std::unexpected(std::move(key.error()));
      }
    }
    if (buffer::is_cancelled(token)) return interrupted();
    return cached->region_id;
  }
  if (auto same = check_stored_identity(request, row); !same) return std::unexpected(std::move(same.error()));
  RegionKeys keys;
  if (request.encrypted) {
    auto opened = open_region_keys(memory, request.name, row);
    if (!opened) return std::unexpected(std::move(opened.error()));
    keys = std::move(*opened);
  }
  const std::string table = atom_table_name(request.dim, request.metric, keys.atom_wrap_key != nullptr);
  auto high_water = region_atom_high_water(memory, connection, table, row.id, token);
  if (!high_water) return std::unexpected(std::move(high_water.error()));
  if (buffer::is_cancelled(token)) return interrupted();
  insert_attachment(memory, request, row.id, std::move(keys), *high_water, released);
  return row.id;
}

Result<EmbedderIdentity> embedder_identity(const Embedder& embedder) {
  const std::size_t dim = embedder.dim();
  if (dim > 65535) {
    return std::unexpected(
        MemoryError::invalid(format_text("embedding dimension must be between 1 and {}, got {}", 65535, dim)));
  }
  if (dim == 0) return std::unexpected(MemoryError::invalid("embedding dimension must be at least 1, got 0"));
  auto model_id = validate_model_id(embedder.model_id());
  if (!model_id) return std::unexpected(std::move(model_id.error()));
  return EmbedderIdentity{static_cast<std::uint16_t>(dim), embedder.metric(), std::move(*model_id)};
}

Status refuse_reembed_mark(sql::Connection& connection, std::int64_t region_id, std::string_view name) {
  auto mark = load_reembed_mark(connection, region_id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (!*mark) return {};
  return std::unexpected(MemoryError::invalid(format_text(
      "region '{}' stopped during re-embedding to '{}'; resume reembed_region before using it", name, (*mark)->to_model)));
}

namespace {

// Any mark but a repair-phase one that agrees with the row is refused.
Status refuse_vectors_mark(sql::Connection& connection, const RegionRow& row, std::string_view name) {
  auto mark = load_reembed_mark(connection, row.id);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (!*mark) return {};
  if (auto agrees = check_repair_mark(**mark, row.model_id, row.dim, row.metric, row.id); !agrees) return agrees;
  if ((*mark)->repair_phase) return {};
  return refuse_reembed_mark(connection, row.id, name);
}

}  // namespace

Result<std::int64_t> attach_existing_region(Memory& memory, std::string_view name, std::shared_ptr<Embedder> embedder,
                                            bool allow_repair_phase) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  const std::string normalized = normalize_region_name(name);
  auto identity = embedder_identity(*embedder);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Dropped after the span, so a replaced index is freed outside the lock.
  std::vector<DetachedRegion> released;
  Result<std::int64_t> result = [&]() -> Result<std::int64_t> {
    SealedSpan span(*memory.database());
    if (buffer::is_cancelled(token)) return interrupted();
    auto connection = open_connection(memory.database());
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto row = find_region_row(*connection, normalized);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      if (auto stale = memory.region_cache().take(normalized, std::nullopt)) released.push_back(std::move(*stale));
      return failure(MemoryError::RegionNotFound{normalized});
    }
    if (auto unmarked = allow_repair_phase ? refuse_vectors_mark(*connection, **row, normalized)
                                           : refuse_reembed_mark(*connection, (*row)->id, normalized);
        !unmarked) {
      return std::unexpected(std::move(unmarked.error()));
    }
    if ((*row)->encrypted && !memory.database()->key_stores().region_keys_enabled()) {
      return std::unexpected(MemoryError::from_storage(io::StorageError::RegionKeysDisabled{}));
    }
    const AttachRequest request{normalized, std::move(embedder), identity->dim, identity->metric, identity->model_id,
                                (*row)->encrypted};
    return attach_region_row(memory, *connection, request, **row, token, released);
  }();
  released.clear();
  return result;
}

}  // namespace roz::mem
