#include "support/txn_fixture.h"

#include <gtest/gtest.h>

#include "crypto/page_cipher.h"
#include "page/leaf_node.h"
#include "support/page_fixtures.h"

namespace roz::test {

TestKeys::TestKeys() {
  for (std::size_t i = 0; i < 32; ++i) {
    data_key[i] = static_cast<std::uint8_t>(i + 1);
    mac_key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  check_value = crypto::keys::key_check_value(mac_key, data_key);
}

const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

OpenDb create_db(txn::SyncMode mode, std::size_t cache_size) {
  auto io = std::make_unique<FaultInjectingIo>();
  FaultInjectingIo* raw = io.get();
  const auto& k = test_keys();
  auto m = txn::TxnManager::create(std::move(io), k.data_key, k.mac_key, 7, 0x1234, k.check_value, cache_size, mode);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return {*m, raw};
}

std::expected<std::shared_ptr<txn::TxnManager>, io::StorageError> try_open(std::vector<std::uint8_t> image,
                                                                           FaultInjectingIo** io_out,
                                                                           txn::SyncMode mode) {
  auto io = std::make_unique<FaultInjectingIo>(std::move(image));
  if (io_out != nullptr) *io_out = io.get();
  const auto& k = test_keys();
  return txn::TxnManager::open(std::move(io), k.data_key, k.mac_key, 7, 64, mode, false);
}

OpenDb reopen_db(std::vector<std::uint8_t> image, txn::SyncMode mode, std::size_t cache_size) {
  auto io = std::make_unique<FaultInjectingIo>(std::move(image));
  FaultInjectingIo* raw = io.get();
  const auto& k = test_keys();
  auto m = txn::TxnManager::open(std::move(io), k.data_key, k.mac_key, 7, cache_size, mode, false);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  if (!m) return {};
  return {*m, raw};
}

txn::WriteTxn begin_write(txn::TxnManager& m) {
  auto w = m.begin_write();
  if (!w || !*w) platform::fatal("begin_write in a test");
  return std::move(**w);
}

void commit(txn::WriteTxn&& w) {
  auto r = txn::WriteTxn::commit(std::move(w));
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

std::map<std::string, std::string> dump_table(txn::TxnManager& m, std::string_view table) {
  std::map<std::string, std::string> out;
  txn::ReadTxn r = m.begin_read();
  auto leaves = r.leaf_pages(bytes_of(table));
  EXPECT_TRUE(leaves.has_value()) << leaves.error().message();
  if (!leaves) return out;
  for (const auto& leaf : *leaves) {
    for (std::size_t i = 0; i < leaf->cell_count(); ++i) {
      const auto cell = page::leaf_node::cell_at(*leaf, i);
      if (cell.value_type == page::ValueType::Tombstone) continue;
      auto v = r.get(bytes_of(table), cell.key);
      EXPECT_TRUE(v && *v);
      if (v && *v) out[text_of(cell.key)] = text_of(**v);
    }
  }
  return out;
}

}  // namespace roz::test
