#include "vector/filter.h"

#include <algorithm>

namespace roz::vector {
namespace {

std::vector<std::uint32_t> intersect(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  out.reserve(std::min(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

}  // namespace

AnnFilter::AnnFilter(std::vector<FilterConstraint> constraints) {
  for (auto& c : constraints) {
    std::sort(c.codes.begin(), c.codes.end());
    c.codes.erase(std::unique(c.codes.begin(), c.codes.end()), c.codes.end());
  }
  std::stable_sort(constraints.begin(), constraints.end(),
                   [](const FilterConstraint& a, const FilterConstraint& b) { return a.attribute < b.attribute; });
  for (auto& c : constraints) {
    if (constraints_.empty() || constraints_.back().attribute != c.attribute) {
      constraints_.push_back(std::move(c));
    } else {
      constraints_.back().codes = intersect(constraints_.back().codes, c.codes);
    }
  }
}

}  // namespace roz::vector
