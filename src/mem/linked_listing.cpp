#include "mem/linked_listing.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "mem/edge_read.h"
#include "mem/fetch.h"
#include "mem/read_frame.h"
#include "mem/sql_session.h"

namespace roz::mem {

namespace {

// Listed atoms named per edge statement, so no statement grows with the
// listing.
constexpr std::size_t kIdsPerEdgeRead = 1024;

}  // namespace

Result<LinkedListing> read_linked_listing(Memory& memory, std::string_view region, const FetchRequest& request,
                                          std::span<const EdgeKind> edge_kinds, ListedEnd end) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  LinkedListing listing;
  if (request.limit == 0) return listing;
  auto read = read_region(memory, *handle, name, [&](sql::Connection& connection) {
    return in_read_snapshot(connection, [&]() -> Status {
      auto atoms = handle->encrypted()
                       ? list_sealed_atoms(*memory.database(), connection, *handle, request, token)
                       : list_plaintext_atoms(connection, handle->region_id, handle->atom_table, request, token);
      if (!atoms) return std::unexpected(std::move(atoms.error()));
      listing.atoms = std::move(*atoms);
      std::set<std::int64_t> listed;
      if (end == ListedEnd::Either) {
        for (const AtomHit& atom : listing.atoms) listed.insert(atom.id);
      }
      const auto read_edges_of = [&](std::vector<std::int64_t> ids, ListedEnd side) -> Status {
        EdgeQuery query;
        (side == ListedEnd::Source ? query.src : query.dst) = std::move(ids);
        // Every edge: the listing takes a limit up to the largest signed
        // count.
        query.limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        for (EdgeKind kind : edge_kinds) {
          query.kind = kind;
          auto pairs = list_edge_pairs(memory, connection, *handle, query, token);
          if (!pairs) return std::unexpected(std::move(pairs.error()));
          for (const auto& [src, dst] : *pairs) {
            // Read already from its source's side.
            if (end == ListedEnd::Either && side == ListedEnd::Destination && listed.contains(src)) continue;
            listing.edges.push_back({src, dst, kind});
          }
        }
        return {};
      };
      for (std::size_t from = 0; from < listing.atoms.size(); from += kIdsPerEdgeRead) {
        std::vector<std::int64_t> ids;
        const std::size_t to = std::min(listing.atoms.size(), from + kIdsPerEdgeRead);
        ids.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) ids.push_back(listing.atoms[i].id);
        for (ListedEnd side : {ListedEnd::Source, ListedEnd::Destination}) {
          if (end != ListedEnd::Either && side != end) continue;
          if (auto read = read_edges_of(ids, side); !read) return read;
        }
      }
      return {};
    });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return listing;
}

}  // namespace roz::mem
