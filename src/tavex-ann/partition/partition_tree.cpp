#include "tavex-ann/partition/partition_tree.h"

#include <algorithm>
#include <set>

#include "platform/fatal.h"
#include "tavex-ann/storage.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

bool order_cells_by_tuple(const PartitionCell& a, const PartitionCell& b) {
  return std::lexicographical_compare(a.codes.begin(), a.codes.end(), b.codes.begin(), b.codes.end());
}

ValueCells build_attribute_maps(std::span<const PartitionCell> cells, std::uint64_t attribute_count) {
  ValueCells maps(attribute_count);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::size_t i = 0; i < cells[c].codes.size() && i < attribute_count; ++i) {
      maps[i][cells[c].codes[i]].push_back(c);
    }
  }
  return maps;
}

Result<PartitionTree> PartitionTree::validate(std::vector<PartitionCell> cells, std::vector<std::uint64_t> split_order,
                                              std::uint64_t attribute_count, std::uint64_t point_count) {
  if (split_order.size() != attribute_count) {
    return invalid_format(cat("partition split-order length ", split_order.size(), " must equal attribute count ",
                              attribute_count));
  }
  std::vector<bool> seen(attribute_count, false);
  for (const auto entry : split_order) {
    if (entry >= attribute_count || seen[entry]) {
      return invalid_format("partition split order must be a permutation of 0..k");
    }
    seen[entry] = true;
  }
  if (point_count == 0 && !cells.empty()) {
    return invalid_format("an empty point set cannot contain partition cells");
  }
  std::set<std::vector<std::uint32_t>> tuples;
  std::uint64_t next = 0;
  for (std::size_t n = 0; n < cells.size(); ++n) {
    const auto& cell = cells[n];
    if (cell.codes.size() != attribute_count) {
      return invalid_format(
          cat("partition cell ", n, " has ", cell.codes.size(), " values; expected ", attribute_count));
    }
    if (!tuples.insert(cell.codes).second) {
      return invalid_format(cat("partition cell ", n, " duplicates a full attribute tuple"));
    }
    if (cell.points.empty()) return invalid_format(cat("partition cell ", n, " is empty"));
    for (const auto id : cell.points) {
      if (next >= point_count) {
        return invalid_format(cat("partition cells contain more than the declared ", point_count, " points"));
      }
      if (next > 4294967295ULL) return overflow("partition point identifier exceeds the u32 identifier space");
      if (id != next) {
        return invalid_format(cat("partition cells must cover contiguous point IDs; expected ", next, ", got ", id));
      }
      ++next;
    }
  }
  if (next != point_count) {
    return invalid_format(cat("partition cells cover ", next, " points; expected ", point_count));
  }
  PartitionTree tree;
  tree.value_cells = build_attribute_maps(cells, attribute_count);
  tree.cells = std::move(cells);
  tree.split_order = std::move(split_order);
  tree.attribute_count = attribute_count;
  return tree;
}

std::vector<std::uint64_t> PartitionTree::candidate_cells(
    std::span<const vector::FilterConstraint> constraints) const {
  std::vector<std::uint64_t> all;
  if (constraints.empty()) {
    all.resize(cells.size());
    for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
    return all;
  }
  std::vector<std::vector<std::uint64_t>> lists;
  lists.reserve(constraints.size());
  for (const auto& constraint : constraints) {
    std::vector<std::uint64_t> list;
    const auto& map = value_cells[constraint.attribute];
    for (const auto code : constraint.codes) {
      if (auto it = map.find(code); it != map.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    lists.push_back(std::move(list));
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint64_t> running = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !running.empty(); ++i) {
    std::vector<std::uint64_t> merged;
    std::set_intersection(running.begin(), running.end(), lists[i].begin(), lists[i].end(),
                          std::back_inserter(merged));
    running = std::move(merged);
  }
  return running;
}

Result<std::uint64_t> check_covering_design(std::uint64_t covering_strength, std::uint64_t attribute_count) {
  const std::uint64_t t = std::min(covering_strength, attribute_count);
  const std::uint64_t k = std::min(t, attribute_count - t);
  unsigned __int128 c = 1;
  for (std::uint64_t j = 1; j <= k; ++j) {
    c = c * (attribute_count - k + j) / j;
    if (c > kMaxCoveringSubsets || c > ~std::uint64_t{0}) {
      return invalid_input(cat("covering strength t=", t, " over ", attribute_count, " attributes requires more than ",
                               kMaxCoveringSubsets, " subsets; lower t or reduce the attribute schema"));
    }
  }
  return static_cast<std::uint64_t>(c);
}

Result<std::vector<std::vector<std::uint64_t>>> covering_subsets(std::uint64_t n, std::uint64_t t,
                                                                 std::uint64_t expected) {
  platform::check(t <= n, "covering_subsets: subset size must not exceed the attribute count");
  std::vector<std::vector<std::uint64_t>> out;
  std::string reason;
  if (!try_reserve(out, expected, reason)) {
    return overflow(cat("cannot allocate ", expected, " covering subsets: ", reason));
  }
  if (t == 0) {
    out.emplace_back();
    return out;
  }
  std::vector<std::uint64_t> current;
  if (!try_resize(current, t, reason)) return overflow(cat("cannot allocate a ", t, "-attribute subset: ", reason));
  for (std::uint64_t i = 0; i < t; ++i) current[i] = i;
  for (;;) {
    out.push_back(current);
    std::uint64_t j = t;
    while (j > 0 && current[j - 1] >= n - t + (j - 1)) --j;
    if (j == 0) break;
    ++current[j - 1];
    for (std::uint64_t k = j; k < t; ++k) current[k] = current[k - 1] + 1;
  }
  return out;
}

}  // namespace roz::tavex
