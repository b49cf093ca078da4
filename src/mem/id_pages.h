// Statements over lists of atom ids, bound as parameters in pages whose
// sizes are powers of two up to kIdPage, the last page padded with its last
// id: a few statement texts then serve every read, and the statement cache
// keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/types/value.h"

namespace roz::mem {

inline constexpr std::size_t kIdPage = 256;

// The page size that holds `n` ids (n at most kIdPage).
std::size_t id_page_size(std::size_t n);

// The ids as INTEGER parameters, padded to `size` with the last one.
std::vector<sql::Value> id_page_parameters(std::span<const std::int64_t> ids, std::size_t size);

// "$first, ..., $(first + count - 1)".
std::string id_placeholders(std::size_t first, std::size_t count);

}  // namespace roz::mem
