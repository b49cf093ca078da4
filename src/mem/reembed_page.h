// Re-embed pages: the region's atoms walked in pages of 256 in id order,
// the count of atoms without text, and the vectors phase that computes new
// vectors page by page.
//
// Every page is one embedder call and one transaction that writes the new
// vectors (in place, or moved into the atom table of the new shape) with
// the advanced mark, so a page and its progress commit together and a crash
// loses at most the page in flight. The phase holds the span for its scans
// and page transactions and ends it around each embedder call, which runs
// unlocked; afterwards the region row, its key and the mark are checked
// again before the answer is used. In an encrypted region the page's atoms
// stay pinned across the call so their keys cannot be erased meanwhile.
// Texts, opened payloads and vectors are wiped when released.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mem/engine.h"
#include "mem/sealed_span.h"
#include "txn/writer_turn.h"

namespace roz::mem {

inline constexpr std::size_t kReembedPage = 256;

struct ReembedItem {
  std::string text;
  // The opened payload's compact JSON; sealed atoms only.
  std::optional<std::string> payload;
  std::int64_t id = 0;
  // The row's kind and immutable flag its new blob is bound to; sealed
  // atoms only.
  std::string fields_kind;
  bool fields_immutable = false;

  ReembedItem() = default;
  ReembedItem(ReembedItem&&) = default;
  ReembedItem& operator=(ReembedItem&&) = default;
  ~ReembedItem();
};

struct ReembedPage {
  bool any_row = false;
  std::int64_t last_scanned = 0;
  std::vector<ReembedItem> items;
  std::uint64_t textless = 0;
};

// `atom_wrap_key` is present exactly for encrypted regions.
Result<ReembedPage> scan_reembed_page(Memory& memory, sql::Connection& connection, std::string_view atom_table,
                                      std::int64_t region_id, const platform::SecretKey* atom_wrap_key,
                                      std::int64_t after, const buffer::SharedCancelToken& token);
Result<std::uint64_t> count_textless_atoms(Memory& memory, sql::Connection& connection, std::string_view atom_table,
                                           std::int64_t region_id, const platform::SecretKey* atom_wrap_key,
                                           const buffer::SharedCancelToken& token);

struct ReembedJob {
  std::int64_t start_after = 0;
  ReembedMark held_mark;
  buffer::SharedCancelToken token;
  Memory* memory = nullptr;
  sql::Connection* connection = nullptr;
  // Both held on entry (the turn taken before the span); ended around
  // every embedder call and on failure.
  std::optional<txn::WriterTurn>* turn = nullptr;
  std::optional<SealedSpan>* span = nullptr;
  RegionRow row;
  SharedKey atom_wrap_key;
  std::string region_name;
  std::string source_table;
  std::string target_table;
  bool migrate = false;
  std::shared_ptr<Embedder> embedder;
  std::uint16_t target_dim = 0;
  std::string target_model;
  Metric target_metric = Metric::Cosine;
  std::uint64_t* atoms_migrated = nullptr;
};

// To the end of the region; on success the span is held again.
Status reembed_vectors(ReembedJob& job);

}  // namespace roz::mem
