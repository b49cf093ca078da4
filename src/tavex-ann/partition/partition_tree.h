// PartitionTree: the points of an index divided into cells, one per distinct
// tuple of attribute codes.
//
// Cells are ordered by their code tuples (lexicographic, as u32) and hold
// contiguous, ascending ranges of internal point IDs that together cover
// 0 .. n - 1 in cell order; no cell is empty and no two share a tuple. A
// cell's position in `cells` is its cell index. `value_cells` maps, per
// attribute column, a code to the ascending indexes of the cells holding it;
// it is rebuilt whenever a tree is made and never persisted.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "tavex-ann/error.h"
#include "vector/filter.h"

namespace roz::tavex {

struct PartitionCell {
  std::vector<std::uint32_t> codes;
  std::vector<std::uint32_t> points;

  bool operator==(const PartitionCell&) const = default;
};

using ValueCells = std::vector<std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>>;

// Cell order: tuples element by element, a prefix before its extensions.
bool order_cells_by_tuple(const PartitionCell& a, const PartitionCell& b);

ValueCells build_attribute_maps(std::span<const PartitionCell> cells, std::uint64_t attribute_count);

struct PartitionTree {
  std::vector<PartitionCell> cells;
  std::vector<std::uint64_t> split_order;
  ValueCells value_cells;
  std::uint64_t attribute_count = 0;

  // Checks persisted cells and split order against the invariants above.
  static Result<PartitionTree> validate(std::vector<PartitionCell> cells, std::vector<std::uint64_t> split_order,
                                        std::uint64_t attribute_count, std::uint64_t point_count);

  // The ascending cells that can hold a point passing every constraint; every
  // cell without constraints. Attributes must be below attribute_count.
  std::vector<std::uint64_t> candidate_cells(std::span<const vector::FilterConstraint> constraints) const;
};

// The number of covering subsets C(attributes, t) with t = min(strength,
// attributes) must not exceed this.
inline constexpr std::uint64_t kMaxCoveringSubsets = 4096;

// C(attributes, t) for t = min(strength, attributes), computed exactly;
// refuses designs of more than kMaxCoveringSubsets subsets.
Result<std::uint64_t> check_covering_design(std::uint64_t covering_strength, std::uint64_t attribute_count);

// Every t-element subset of 0 .. n - 1 in lexicographic order; `expected` is
// C(n, t), bounded by the caller.
Result<std::vector<std::vector<std::uint64_t>>> covering_subsets(std::uint64_t n, std::uint64_t t,
                                                                 std::uint64_t expected);

}  // namespace roz::tavex
