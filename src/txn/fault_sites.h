// The fault-injection points of the transaction layer
// (platform/fault_injection.h), by the names tests arm them with.
#pragma once

#include <string_view>

namespace roz::txn {

// The start of every insert into a table, before anything changes.
inline constexpr std::string_view kInsertFaultSite = "txn.insert";
// The start of a commit, before anything is written.
inline constexpr std::string_view kCommitFaultSite = "txn.commit";

}  // namespace roz::txn
