// AnnFilter: a conjunctive filter over the attribute codes of indexed points.
//
// Normal form, established by the constructor and relied on by the search:
// constraints strictly ascending by attribute (each column at most once),
// every code list strictly ascending. A point passes when its code in every
// constrained column is one of the allowed codes; no constraints pass every
// point, and an empty code list passes none. Attribute indexes are not
// checked here: the search refuses those beyond the index's columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace roz::vector {

struct FilterConstraint {
  std::uint64_t attribute = 0;
  std::vector<std::uint32_t> codes;
};

class AnnFilter {
 public:
  AnnFilter() = default;
  // Sorts and de-duplicates each code list, orders the constraints by
  // attribute and intersects the lists of constraints on the same attribute.
  explicit AnnFilter(std::vector<FilterConstraint> constraints);

  std::span<const FilterConstraint> constraints() const { return constraints_; }

 private:
  std::vector<FilterConstraint> constraints_;
};

}  // namespace roz::vector
