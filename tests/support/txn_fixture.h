// Databases for transaction-layer tests: fixed keys, a fault-injecting
// backend the test keeps a pointer to, and reopening from a saved image.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fault_injecting_io.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::test {

struct TestKeys {
  std::array<std::uint8_t, 32> data_key;
  std::array<std::uint8_t, 32> mac_key;
  std::array<std::uint8_t, 32> check_value;
  TestKeys();
};

const TestKeys& test_keys();

struct OpenDb {
  std::shared_ptr<txn::TxnManager> manager;
  FaultInjectingIo* io = nullptr;  // owned by the manager
};

OpenDb create_db(txn::SyncMode mode = txn::SyncMode::Normal, std::size_t cache_size = 64);
// Opens a copy of `image`; fails the test when the open fails.
OpenDb reopen_db(std::vector<std::uint8_t> image, txn::SyncMode mode = txn::SyncMode::Normal,
                 std::size_t cache_size = 64);
// Opens the database on `io`; fails the test when the open fails.
OpenDb open_on(std::unique_ptr<FaultInjectingIo> io, txn::SyncMode mode = txn::SyncMode::Normal,
               std::size_t cache_size = 64);
std::expected<std::shared_ptr<txn::TxnManager>, io::StorageError> try_open(std::vector<std::uint8_t> image,
                                                                           FaultInjectingIo** io_out = nullptr,
                                                                           txn::SyncMode mode = txn::SyncMode::Normal);

txn::WriteTxn begin_write(txn::TxnManager& m);
void commit(txn::WriteTxn&& w);

// A backup or compaction copy of `m` into `dest`, its writer claim taken
// without waiting (a test that holds the writer itself is refused).
std::expected<void, io::StorageError> backup(txn::TxnManager& m, io::StorageIo& dest);
std::expected<void, io::StorageError> compact(txn::TxnManager& m, io::StorageIo& dest);

// Every (key, value) of a table in key order, read in a fresh snapshot.
std::map<std::string, std::string> dump_table(txn::TxnManager& m, std::string_view table);
// The same in a given snapshot.
std::map<std::string, std::string> dump_table(txn::ReadTxn& r, std::string_view table);

// Rewrites page `id` in the store as a writer holding the keys could:
// decrypted, edited, checksummed and encrypted again.
void rewrite_page(FaultInjectingIo& io, io::PageId id, const std::function<void(page::Page&)>& edit);

// Crash tests copy megabyte images thousands of times; glibc would hand
// each copy's pages back to the kernel and fault them in again. Keeps
// freed memory in the process instead (no effect under sanitizers).
void keep_freed_memory();

// Walks every tree of the current commit (default tree, catalog, every
// table with its overflow chains) and the pending-free chain: every page
// below the high-water mark must be used exactly once. Fails the test
// otherwise; returns the number of free pages.
std::size_t check_page_accounting(txn::TxnManager& m);
// The pages the current commit's pending-free chain lists as free.
std::set<io::PageId> free_pages(txn::TxnManager& m);

// Keys the way the SQL layer writes an INTEGER primary key: the tag byte,
// then a big-endian body that sorts numerically.
inline std::string int_key(std::uint32_t n) {
  std::string k = "\x04";
  for (int shift = 24; shift >= 0; shift -= 8) k.push_back(static_cast<char>((n >> shift) & 0xFF));
  return k;
}

}  // namespace roz::test
