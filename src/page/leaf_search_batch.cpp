#include "page/leaf_search_batch.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace roz::page::leaf_node {
namespace {

// Searches in flight at once: enough to cover a memory wait with the
// compares of the others, few enough that their lines stay in the L1 cache.
constexpr std::size_t kGroup = 16;
// The header line and the slot lines after it that the first probes read.
constexpr std::size_t kSlotLines = 8;

struct Probe {
  std::size_t lo;
  std::size_t hi;
  std::size_t mid;
  bool open;
};

void request_cell(const Page& leaf, std::size_t slot) {
  const std::uint8_t* cell = leaf.bytes().data() + leaf.cell_pointer(slot);
  __builtin_prefetch(cell);
  // The key of a cell near the end of a line continues on the next one.
  __builtin_prefetch(cell + kCellHeaderSize + 16);
}

// The key of a cell alone: the search needs nothing else of it.
std::span<const std::uint8_t> key_of(const Page& leaf, std::size_t slot) {
  const std::size_t offset = leaf.cell_pointer(slot);
  return leaf.slice(offset + kCellHeaderSize, platform::load_le<std::uint16_t>(leaf.slice(offset, 2)));
}

void search_group(std::span<const Page* const> leaves, std::span<const std::span<const std::uint8_t>> keys,
                  std::span<SearchResult> out) {
  const std::size_t n = leaves.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* head = leaves[i]->bytes().data();
    for (std::size_t line = 0; line < kSlotLines; ++line) __builtin_prefetch(head + 64 * line);
  }
  std::array<Probe, kGroup> probes;
  std::size_t open = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t count = leaves[i]->cell_count();
    probes[i] = Probe{0, count, count / 2, count > 0};
    out[i] = SearchResult{false, 0};
    if (probes[i].open) {
      request_cell(*leaves[i], probes[i].mid);
      ++open;
    }
  }
  while (open > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      Probe& p = probes[i];
      if (!p.open) continue;
      const int c = compare_keys(keys[i], key_of(*leaves[i], p.mid));
      if (c == 0) {
        out[i] = SearchResult{true, p.mid};
        p.open = false;
        --open;
        continue;
      }
      if (c > 0) {
        p.lo = p.mid + 1;
      } else {
        p.hi = p.mid;
      }
      if (p.lo >= p.hi) {
        out[i] = SearchResult{false, p.lo};
        p.open = false;
        --open;
        continue;
      }
      p.mid = p.lo + (p.hi - p.lo) / 2;
      request_cell(*leaves[i], p.mid);
    }
  }
}

}  // namespace

void fetch_search_lines(const Page& leaf) {
  const std::size_t n = leaf.cell_count();
  const std::uint8_t* bytes = leaf.bytes().data();
  for (std::size_t at = 0; at < 2 * n; at += 64) __builtin_prefetch(bytes + kPageHeaderSize + at);
  for (std::size_t parts = 2; parts <= 8 && parts <= n; parts *= 2) {
    for (std::size_t j = 1; j < parts; j += 2) {
      // A damaged slot may point past the page: nothing is asked for then.
      const std::size_t offset = leaf.cell_pointer(j * n / parts);
      if (offset < kPageSize) __builtin_prefetch(bytes + offset);
    }
  }
}

void search_batch(std::span<const Page* const> leaves, std::span<const std::span<const std::uint8_t>> keys,
                  std::span<SearchResult> out) {
  platform::check(leaves.size() == keys.size() && keys.size() == out.size(), "search_batch: one leaf per key");
  for (std::size_t start = 0; start < leaves.size(); start += kGroup) {
    const std::size_t n = std::min(kGroup, leaves.size() - start);
    search_group(leaves.subspan(start, n), keys.subspan(start, n), out.subspan(start, n));
  }
}

}  // namespace roz::page::leaf_node
