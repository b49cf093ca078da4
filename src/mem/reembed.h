// Region re-embedding: recomputing every vector of one region with another
// embedding model from the text each atom stores, then moving the region's
// recorded provenance (model id, dimension, metric) to that model.
//
// Atom ids never change, so edges, idempotency rows, scores and times
// survive; when the dimension or metric changes the atoms move to the atom
// table of the new shape (created with the first page that moves atoms
// into it, or at the switch when none is moved, and never dropped). A
// region holding an atom without text is refused before any embedder call.
// Progress is the re-embed mark in the region's metadata: `vectors` while
// pages commit (each with its advanced mark, so a later call with the same
// target resumes after the last committed page), then one statement
// switches the provenance and turns the mark into `repair`, and the repair
// step rebuilds the plaintext ANN segment and clears the mark. A fresh run
// that fails before its first page commits puts the old metadata back; any
// later failure leaves the mark for the retry. While a mark stands the
// ordinary operations refuse the region. The region stays pinned from the
// first mark to the provenance switch, so a second re-embed and erasing its
// key are refused meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace roz::mem {

struct ReembedReport {
  std::uint64_t atoms_migrated = 0;
  std::string model_id;
  bool ann_rebuilt = false;
  std::uint64_t similarity_edges_rewoven = 0;
  std::uint64_t similarity_edges_cleared = 0;
};

}  // namespace roz::mem
