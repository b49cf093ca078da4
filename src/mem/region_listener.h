// The region erasure listener: how every engine over a database learns that
// a region's key was erased, or the region was dropped or relabelled, and
// lets go of its attachment (with the derived keys and any loaded index).
//
// The listener holds only a weak reference to its engine's region cache, so
// it never keeps a cache alive; the engine owns the listener and the
// database holds it weakly. It hands the removed attachment back as an
// opaque value instead of freeing it, so the erasing operation releases it
// after its span's lock.
#pragma once

#include <memory>

#include "core/key_stores.h"
#include "mem/region_cache.h"

namespace roz::mem {

std::shared_ptr<core::RegionKeyListener> make_region_erasure_listener(std::weak_ptr<RegionCache> regions);

}  // namespace roz::mem
