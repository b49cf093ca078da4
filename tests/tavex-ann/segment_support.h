// Indexes and segment surgery shared by the segment tests.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "support.h"
#include "tavex-ann/ann_index.h"

namespace roz::tavex::testing {

inline std::vector<AnnBuildRow> segment_rows(std::uint64_t n, std::uint16_t dim, std::uint64_t arity,
                                             std::uint32_t seed, std::uint32_t (*code)(std::uint64_t, std::uint64_t)) {
  const auto v = clustered(n, dim, 5, seed);
  std::vector<AnnBuildRow> rows(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    rows[i].vector.assign(v.begin() + i * dim, v.begin() + (i + 1) * dim);
    rows[i].row_id = 5 + 3 * ((i * 7919) % n);  // ids not in input order
    for (std::uint64_t j = 0; j < arity; ++j) rows[i].attributes.push_back(code(i, j));
  }
  return rows;
}

inline std::uint32_t mod3(std::uint64_t i, std::uint64_t j) { return static_cast<std::uint32_t>((i + j) % 3); }

// Above the scan threshold of the fixed settings: 420 small cells with
// complete graphs and one cell of 200 points with a searched local graph.
inline std::uint32_t graph_cells(std::uint64_t i, std::uint64_t) {
  return i < 19900 ? static_cast<std::uint32_t>(i % 420) : 420;
}

inline AnnIndex graph_index() {
  return AnnIndex::build(segment_rows(20100, 4, 1, 3, graph_cells), 1, Metric::L2, 4).value();
}

// One section of an encoded segment: where its frame starts and its parts.
struct Frame {
  std::size_t at;
  std::uint8_t tag;
  std::size_t payload_at;
  std::size_t length;
};

inline std::vector<Frame> frames(std::span<const std::uint8_t> bytes) {
  std::vector<Frame> out;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto length = static_cast<std::size_t>(platform::load_le<std::uint64_t>(bytes, at + 1));
    out.push_back({at, bytes[at], at + 9, length});
    at += 9 + length + 32;
  }
  return out;
}

// The segment with section `tag`'s payload replaced and a fresh digest.
inline std::vector<std::uint8_t> with_payload(std::span<const std::uint8_t> bytes, std::uint8_t tag,
                                              const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames(bytes)) {
    if (f.tag != tag) {
      out.insert(out.end(), bytes.begin() + f.at, bytes.begin() + f.payload_at + f.length + 32);
      continue;
    }
    out.push_back(tag);
    const std::size_t at = out.size();
    out.resize(at + 8);
    platform::store_le<std::uint64_t>(out, at, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    const auto digest = platform::blake3(payload);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  return out;
}

inline std::vector<std::uint8_t> payload_of(std::span<const std::uint8_t> bytes, std::uint8_t tag) {
  for (const auto& f : frames(bytes)) {
    if (f.tag == tag) return {bytes.begin() + f.payload_at, bytes.begin() + f.payload_at + f.length};
  }
  return {};
}

// One to `most` random edits: a changed, removed or inserted byte, or a cut.
inline void damage(std::vector<std::uint8_t>& bytes, std::mt19937_64& rng, int most) {
  const int edits = 1 + static_cast<int>(rng() % most);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const std::size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0:
        bytes[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      default:
        bytes.resize(at);
    }
  }
}

}  // namespace roz::tavex::testing
