// Page and transaction identifiers.
//
// A page id is the 32-bit number of a page slot in the file; 0xFFFFFFFF is
// never allocated and marks an invalid child or chain link. Messages show a
// page id in its display form "page:N", never the bare number. Transaction
// ids are the manager's 64-bit counter and stay below 2^63.
#pragma once

#include <cstdint>
#include <string>

namespace roz::io {

using PageId = std::uint32_t;
using TxnId = std::uint64_t;

inline constexpr PageId kInvalidPageId = 0xFFFFFFFFu;

// "page:7" for page 7.
std::string page_id_display(PageId id);

}  // namespace roz::io
