#include "mem/supersession_window.h"

#include <string>

#include "mem/linked_listing.h"

namespace roz::mem {

Result<SupersessionWindow> read_supersession_window(Memory& memory, std::string_view region, std::string_view kind,
                                                    std::uint64_t limit) {
  FetchRequest request;
  request.kind = std::string(kind);
  request.limit = limit;
  request.newest = true;
  auto listing = read_linked_listing(memory, region, request, EdgeKind::Supersedes, ListedEnd::Destination);
  if (!listing) return std::unexpected(std::move(listing.error()));
  SupersessionWindow window;
  window.atoms.reserve(listing->atoms.size());
  for (const AtomHit& atom : listing->atoms) window.atoms.push_back(atom.id);
  for (const auto& [src, dst] : listing->edges) window.superseded.insert(dst);
  return window;
}

}  // namespace roz::mem
