// Databases for transaction-layer tests: fixed keys, a fault-injecting
// backend the test keeps a pointer to, and reopening from a saved image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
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
std::expected<std::shared_ptr<txn::TxnManager>, io::StorageError> try_open(std::vector<std::uint8_t> image,
                                                                           FaultInjectingIo** io_out = nullptr,
                                                                           txn::SyncMode mode = txn::SyncMode::Normal);

txn::WriteTxn begin_write(txn::TxnManager& m);
void commit(txn::WriteTxn&& w);

// Every (key, value) of a table in key order, read in a fresh snapshot.
std::map<std::string, std::string> dump_table(txn::TxnManager& m, std::string_view table);

}  // namespace roz::test
