#include "python/memory/region_ann.h"

#include "mem/persist_ann_index.h"
#include "mem/region_resolution.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_span.h"
#include "mem/text_format.h"

namespace roz::python {
namespace {

using mem::MemoryError;

constexpr std::string_view kColumn = "embedding";

// The first steps of both: the cancel test and the attachment.
struct RegionCall {
  buffer::SharedCancelToken token;
  std::string name;
  mem::RegionHandle handle;
};

mem::Result<RegionCall> begin_call(mem::Memory& memory, std::string_view region) {
  buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  std::string name = mem::normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return RegionCall{std::move(token), std::move(name), std::move(*handle)};
}

// Steps shared by both: those of `begin_call`, and inside the span the
// re-check against the stored row. `work` runs with the open connection
// and the span, whose lock it may end.
template <typename T, typename Work>
mem::Result<T> on_region(mem::Memory& memory, std::string_view region, Work&& work) {
  auto call = begin_call(memory, region);
  if (!call) return std::unexpected(std::move(call.error()));
  mem::SealedSpan span(*memory.database());
  auto connection = mem::open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto checked = mem::check_region_row(memory, *connection, call->handle, call->name, false); !checked) {
    mem::evict_if_not_found(memory, call->name, call->handle.region_id, checked.error(), span);
    return std::unexpected(std::move(checked.error()));
  }
  mem::Result<T> result = work(*connection, call->handle, span, call->token);
  if (result && buffer::is_cancelled(call->token)) return std::unexpected(MemoryError::interrupted());
  return result;
}

// The region's sealed cache as it would serve now: nothing when empty or
// stale (the region's atoms or the atom table changed since).
mem::Result<std::optional<AnnCacheStatus>> sealed_cache_status(core::Database& database,
                                                               const mem::RegionHandle& handle) {
  auto source = mem::current_sealed_source(database, handle);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::optional<AnnCacheStatus>();
  return std::optional<AnnCacheStatus>(AnnCacheStatus{(*source)->segment_b3, (*source)->refusal, 0});
}

core::RegionPin hold_and_leave(core::Database& database, const mem::RegionHandle& handle, mem::SealedSpan& span) {
  core::RegionPin pin = database.key_stores().pin_region(static_cast<std::uint64_t>(handle.region_id));
  span.end();
  return pin;
}

}  // namespace

mem::Result<std::optional<AnnCacheStatus>> region_ann_cache_status(mem::Memory& memory, std::string_view region,
                                                                   bool wait) {
  using Status = std::optional<AnnCacheStatus>;
  core::Database& database = *memory.database();
  auto call = begin_call(memory, region);
  if (!call) return std::unexpected(std::move(call.error()));
  const mem::RegionHandle* handle = &call->handle;
  const std::string& name = call->name;
  // Only this region's load or build is waited for, before anything is
  // held: the worker may take the span.
  if (wait && handle->encrypted()) mem::wait_for_sealed_build(database, *handle);
  // No span either, which every write of an encrypted region holds: the
  // status is read under the state's own lock, and the region pin keeps
  // the region's key from being erased while its row is checked again.
  const core::RegionPin pin = database.key_stores().pin_region(static_cast<std::uint64_t>(handle->region_id));
  auto connection = mem::open_connection(memory.database());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto checked = mem::check_region_row(memory, *connection, *handle, name, false); !checked) {
    // Dropped here, with no lock held.
    if (checked.error().is<MemoryError::RegionNotFound>()) (void)memory.region_cache().take(name, handle->region_id);
    return std::unexpected(std::move(checked.error()));
  }
  mem::Result<Status> status = [&]() -> mem::Result<Status> {
    if (handle->encrypted()) return sealed_cache_status(database, *handle);
    auto found = ann_cache_status_of(*connection, handle->atom_table, kColumn, wait);
    if (!found) return std::unexpected(MemoryError::from_sql(std::move(found.error())));
    return std::move(*found);
  }();
  if (status && buffer::is_cancelled(call->token)) return std::unexpected(MemoryError::interrupted());
  return status;
}

mem::Result<AnnSegmentManifest> persist_region_ann_index(mem::Memory& memory, std::string_view region) {
  {
    // The sealed segment of an encrypted region is the engine's work from
    // the start; it takes the span itself.
    auto handle = memory.attached_region(mem::normalize_region_name(region));
    if (handle && handle->encrypted()) {
      auto report = mem::persist_ann_index(memory, region);
      if (!report) return std::unexpected(std::move(report.error()));
      return AnnSegmentManifest{report->segment_b3, report->content_fingerprint, report->n,
                                report->dim,        report->metric_tag,          report->chunk_count};
    }
  }
  return on_region<AnnSegmentManifest>(
      memory, region,
      [&](sql::Connection& connection, const mem::RegionHandle& handle, mem::SealedSpan& span,
          const buffer::SharedCancelToken& token) -> mem::Result<AnnSegmentManifest> {
        core::RegionPin pin = hold_and_leave(*memory.database(), handle, span);
        if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
        auto manifest = persist_ann_segment_of(connection, handle.atom_table, kColumn);
        if (!manifest) return std::unexpected(MemoryError::from_sql(std::move(manifest.error())));
        return std::move(*manifest);
      });
}

}  // namespace roz::python
