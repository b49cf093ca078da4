#include "mem/region_cache.h"

#include <algorithm>

#include "mem/schema.h"
#include "sql/types/ascii_text.h"

namespace roz::mem {

DetachedRegion detach(AttachedRegion attachment) {
  DetachedRegion out;
  if (attachment.ann_cache) {
    std::unique_lock lock(attachment.ann_cache->lock);
    out.ann_content = std::move(attachment.ann_cache->content);
    attachment.ann_cache->content = nullptr;
    // A build in flight finds its log gone and installs nothing.
    attachment.ann_cache->build = nullptr;
  }
  out.region_id = attachment.region_id;
  out.attachment = std::move(attachment);
  return out;
}

std::string normalize_region_name(std::string_view name) { return sql::ascii_lower(name); }

std::optional<RegionHandle> RegionCache::handle_for(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const AttachedRegion& a = it->second;
  return RegionHandle{atom_table_name(a.dim, a.metric, a.region_key != nullptr),
                      a.embedder,
                      a.model_id,
                      a.ann_cache,
                      a.atom_high_water,
                      a.region_id,
                      a.region_key,
                      a.second_key,
                      a.dim,
                      a.metric};
}

std::optional<AttachedRegion> RegionCache::peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<DetachedRegion> RegionCache::take(std::string_view name, std::optional<std::int64_t> only_if_region_id) {
  std::optional<AttachedRegion> removed;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    if (only_if_region_id && it->second.region_id != *only_if_region_id) return std::nullopt;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return detach(std::move(*removed));
}

std::optional<DetachedRegion> RegionCache::take_region(std::int64_t region_id) {
  std::optional<AttachedRegion> removed;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& entry) { return entry.second.region_id == region_id; });
    if (it == entries_.end()) return std::nullopt;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return detach(std::move(*removed));
}

std::optional<DetachedRegion> RegionCache::insert(std::string name, AttachedRegion attachment) {
  return insert(prepare(std::move(name), std::move(attachment)));
}

RegionCache::Prepared RegionCache::prepare(std::string name, AttachedRegion attachment) {
  Entries one;
  one.emplace(std::move(name), std::move(attachment));
  Prepared prepared;
  prepared.node_ = one.extract(one.begin());
  return prepared;
}

std::optional<DetachedRegion> RegionCache::insert(Prepared entry) {
  std::optional<AttachedRegion> replaced;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(entry.node_.key());
    if (it != entries_.end()) {
      replaced = std::move(it->second);
      it->second = std::move(entry.node_.mapped());
    } else {
      entries_.insert(std::move(entry.node_));
    }
  }
  if (!replaced) return std::nullopt;
  return detach(std::move(*replaced));
}

std::size_t RegionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::shared_ptr<AnnCacheState>> RegionCache::ann_caches_of(std::string_view atom_table) const {
  std::vector<std::shared_ptr<AnnCacheState>> out = ann_caches();
  std::erase_if(out, [&](const std::shared_ptr<AnnCacheState>& state) { return state->atom_table != atom_table; });
  return out;
}

std::vector<std::shared_ptr<AnnCacheState>> RegionCache::ann_caches() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<AnnCacheState>> out;
  for (const auto& [name, attachment] : entries_) {
    if (attachment.region_key && attachment.ann_cache) out.push_back(attachment.ann_cache);
  }
  return out;
}

}  // namespace roz::mem
