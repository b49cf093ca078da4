// The region cache: the attachments of one engine, keyed by normalised
// region name, and the per-operation view (`RegionHandle`) built from one.
//
// An attachment binds a region id to the caller's embedder, records the
// region's shape and model id, holds the two keys derived from an encrypted
// region's key (zeroed when the last reference goes), and carries the state
// later operations share: the ANN cache cell and the atom-id high-water
// mark. A handle clones the shared parts, so it stays usable after its
// entry left the cache. The cache mutex is held only for lookups and
// changes of the map, never while SQL runs or the database is called;
// detaching (which frees a loaded index) happens outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mem/embedder.h"
#include "mem/metric.h"
#include "platform/secret.h"

namespace roz::mem {

using SharedKey = std::shared_ptr<const platform::SecretKey>;

// What recall keeps behind an attachment of an encrypted region; empty
// until an index is loaded or built for it. Under the lock: `content`, and
// while the worker builds the next content, `build`: the writes of the
// region it must take in before it is installed (both sealed_ann_cache.h).
struct AnnCacheState {
  AnnCacheState(std::int64_t region, std::string table) : region_id(region), atom_table(std::move(table)) {}

  std::shared_mutex lock;
  std::shared_ptr<void> content;
  std::shared_ptr<void> build;
  const std::int64_t region_id;
  const std::string atom_table;
};

struct AttachedRegion {
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<AnnCacheState> ann_cache;
  std::shared_ptr<std::atomic<std::int64_t>> atom_high_water;
  std::int64_t region_id = 0;
  SharedKey region_key;  // the atom wrap key; present exactly for encrypted regions
  SharedKey second_key;  // the identity-MAC key
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;
};

// What leaves the cache: dropping it frees the loaded index and the
// attachment's references.
struct DetachedRegion {
  std::shared_ptr<void> ann_content;
  AttachedRegion attachment;
  std::int64_t region_id = 0;
};
DetachedRegion detach(AttachedRegion attachment);

struct RegionHandle {
  std::string atom_table;
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<AnnCacheState> ann_cache;
  std::shared_ptr<std::atomic<std::int64_t>> atom_high_water;
  std::int64_t region_id = 0;
  SharedKey region_key;
  SharedKey second_key;
  std::uint16_t dim = 0;
  Metric metric = Metric::Cosine;

  bool encrypted() const { return region_key != nullptr; }
};

// ASCII A-Z lower-cased; every other byte kept.
std::string normalize_region_name(std::string_view name);

class RegionCache {
  using Entries = std::map<std::string, AttachedRegion, std::less<>>;

 public:
  // An entry made ready before the work whose success it records (a
  // region's creation): making it allocates, putting it in does not.
  class Prepared {
   private:
    friend class RegionCache;
    Entries::node_type node_;
  };
  static Prepared prepare(std::string name, AttachedRegion attachment);

  std::optional<RegionHandle> handle_for(std::string_view name) const;
  // A copy of the entry, for comparisons outside the mutex.
  std::optional<AttachedRegion> peek(std::string_view name) const;
  // With `only_if_region_id`, removes the entry only while it still holds
  // that region id.
  std::optional<DetachedRegion> take(std::string_view name, std::optional<std::int64_t> only_if_region_id);
  // The first entry holding `region_id` (a scan: the map is keyed by name).
  std::optional<DetachedRegion> take_region(std::int64_t region_id);
  // Inserts or replaces; the replaced entry comes back detached.
  std::optional<DetachedRegion> insert(std::string name, AttachedRegion attachment);
  std::optional<DetachedRegion> insert(Prepared entry);
  std::size_t size() const;
  // The sealed cache states of every encrypted attachment, for erasure
  // listeners; of those in one atom table, for its writes.
  std::vector<std::shared_ptr<AnnCacheState>> ann_caches() const;
  std::vector<std::shared_ptr<AnnCacheState>> ann_caches_of(std::string_view atom_table) const;

 private:
  mutable std::mutex mu_;
  Entries entries_;
};

}  // namespace roz::mem
