#include "mem/supersession_window.h"

#include <limits>
#include <string>

#include "mem/fetch.h"
#include "mem/read_frame.h"

namespace roz::mem {

Result<SupersessionWindow> read_supersession_window(Memory& memory, std::string_view region, std::string_view kind,
                                                    std::uint64_t limit) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  SupersessionWindow window;
  if (limit == 0) return window;
  auto read = read_region(memory, *handle, name, [&](sql::Connection& connection) {
    return in_read_snapshot(connection, [&]() -> Status {
      FetchRequest request;
      request.kind = std::string(kind);
      request.limit = limit;
      request.newest = true;
      auto atoms = handle->encrypted()
                       ? list_sealed_atoms(*memory.database(), connection, *handle, request, token)
                       : list_plaintext_atoms(connection, handle->region_id, handle->atom_table, request, token);
      if (!atoms) return std::unexpected(std::move(atoms.error()));
      window.atoms.reserve(atoms->size());
      for (const AtomHit& atom : *atoms) window.atoms.push_back(atom.id);
      if (window.atoms.empty()) return {};
      EdgeQuery query;
      query.dst = window.atoms;
      query.kind = EdgeKind::Supersedes;
      // Every edge, in one statement: the listing takes a limit up to the
      // largest signed count.
      query.limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      auto pairs = list_edge_pairs(memory, connection, *handle, query, token);
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      for (const auto& [src, dst] : *pairs) window.superseded.insert(dst);
      return {};
    });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
  return window;
}

}  // namespace roz::mem
