// Region attachment: binding a region whose row exists to the caller's
// embedder in this engine's region cache.
//
// The request is compared first with an entry already cached under the
// name (a stale entry, one whose stored region changed, is evicted), then
// with the stored row; an encrypted region's key slot must be live and of
// the row's generation, and its region key is unwrapped only to derive the
// two keys the attachment keeps. The atom-id high-water mark comes from
// one grouped query per atom table and commit generation. Runs inside the
// caller's SealedSpan, on the caller's connection; replaced and evicted
// entries go on the caller's list and are dropped after the span ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mem/engine.h"

namespace roz::mem {

struct AttachRequest {
  std::string_view name;  // normalised
  std::shared_ptr<Embedder> embedder;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  std::string_view model_id;  // normalised
  bool encrypted = false;
};

struct RegionKeys {
  SharedKey atom_wrap_key;
  SharedKey identity_mac_key;
};

// The two keys of an encrypted row; the region key itself does not
// outlive the call.
Result<RegionKeys> open_region_keys(Memory& memory, std::string_view name, const RegionRow& row);
Result<std::int64_t> region_atom_high_water(Memory& memory, sql::Connection& connection, const std::string& table,
                                            std::int64_t region_id, const buffer::SharedCancelToken& token);
void insert_attachment(Memory& memory, const AttachRequest& request, std::int64_t region_id, RegionKeys keys,
                       std::int64_t high_water, std::vector<DetachedRegion>& released);
// The same in two steps, for a region being created: the attachment is
// made before the commit that creates the region, and put in after it
// without allocating (`released` has room for the entry it replaces).
RegionCache::Prepared prepare_attachment(const AttachRequest& request, std::int64_t region_id, RegionKeys keys,
                                         std::int64_t high_water);
void install_attachment(Memory& memory, RegionCache::Prepared prepared, std::vector<DetachedRegion>& released);
// The dimension (1 to 65535), metric and validated model id a region made
// or attached with `embedder` records.
struct EmbedderIdentity {
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
  std::string model_id;
};
Result<EmbedderIdentity> embedder_identity(const Embedder& embedder);
// A region carrying a re-embed mark is refused for ordinary work.
Status refuse_reembed_mark(sql::Connection& connection, std::int64_t region_id, std::string_view name);

// Binds a region that exists, of either kind, to `embedder`: RegionNotFound
// without a row; refused while it carries a re-embed mark or when its
// recorded identity differs from the embedder's. With `allow_repair_phase`
// a repair-phase mark that agrees with the row passes (the re-embed's own
// repair step).
Result<std::int64_t> attach_existing_region(Memory& memory, std::string_view name, std::shared_ptr<Embedder> embedder,
                                            bool allow_repair_phase = false);

Result<std::int64_t> attach_region_row(Memory& memory, sql::Connection& connection, const AttachRequest& request,
                                       const RegionRow& row, const buffer::SharedCancelToken& token,
                                       std::vector<DetachedRegion>& released);

}  // namespace roz::mem
