#include "support/txn_fixture.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "crypto/page_cipher.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
#include "txn/backup.h"
#include "txn/compaction.h"
#include "txn/writer_claim.h"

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
  return open_on(std::make_unique<FaultInjectingIo>(std::move(image)), mode, cache_size);
}

OpenDb open_on(std::unique_ptr<FaultInjectingIo> io, txn::SyncMode mode, std::size_t cache_size) {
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

namespace {

template <typename Copy>
std::expected<void, io::StorageError> copy_claimed(txn::TxnManager& m, io::StorageIo& dest, Copy copy) {
  auto claim = txn::WriterClaim::take(m, nullptr, std::chrono::duration<double>(0));
  if (!claim) return std::unexpected(claim.error());
  return copy(*claim, dest);
}

}  // namespace

std::expected<void, io::StorageError> backup(txn::TxnManager& m, io::StorageIo& dest) {
  return copy_claimed(m, dest, txn::backup_into);
}

std::expected<void, io::StorageError> compact(txn::TxnManager& m, io::StorageIo& dest) {
  return copy_claimed(m, dest, txn::compact_into);
}

std::map<std::string, std::string> dump_table(txn::TxnManager& m, std::string_view table) {
  txn::ReadTxn r = m.begin_read();
  return dump_table(r, table);
}

std::map<std::string, std::string> dump_table(txn::ReadTxn& r, std::string_view table) {
  std::map<std::string, std::string> out;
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

std::set<io::PageId> free_pages(txn::TxnManager& m) {
  txn::ReadTxn r = m.begin_read();
  const io::CommitSlot& slot = r.snapshot();
  auto chain = txn::CommittedPendingFree::read(
      slot.pending_free_head, slot.txn_id, slot.high_water_mark,
      [&](io::PageId id) -> std::expected<page::SharedPage, io::StorageError> { return r.page(id); });
  EXPECT_TRUE(chain.has_value());
  std::set<io::PageId> out;
  if (chain) {
    for (const auto& e : chain->collect_entries()) out.insert(e.page);
  }
  return out;
}

void rewrite_page(FaultInjectingIo& io, io::PageId id, const std::function<void(page::Page&)>& edit) {
  reencrypt_page(io, id, edit);
}

void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

std::size_t check_page_accounting(txn::TxnManager& m) {
  txn::ReadTxn r = m.begin_read();
  const io::CommitSlot& slot = r.snapshot();
  std::vector<int> uses(slot.high_water_mark, 0);
  auto use = [&](io::PageId id, const char* what) {
    if (id >= uses.size()) {
      ADD_FAILURE() << what << " page " << id << " beyond the high-water mark";
      return false;
    }
    if (++uses[id] != 1) ADD_FAILURE() << what << " page " << id << " used " << uses[id] << " times";
    return uses[id] == 1;
  };
  auto walk = [&](io::PageId root, const char* what) {
    std::vector<io::PageId> stack{root};
    while (!stack.empty()) {
      const io::PageId id = stack.back();
      stack.pop_back();
      if (!use(id, what)) continue;
      auto p = r.fetch_page(id);
      if (!p) {
        ADD_FAILURE() << what << " page " << id << ": " << p.error().message();
        continue;
      }
      const page::Page& pg = **p;
      if (pg.page_type_raw() == static_cast<std::uint16_t>(page::PageType::Branch)) {
        for (std::size_t i = 0; i <= pg.cell_count(); ++i) stack.push_back(page::branch_node::child_at(pg, i));
        continue;
      }
      for (std::size_t i = 0; i < pg.cell_count(); ++i) {
        const auto cell = page::leaf_node::cell_at(pg, i);
        if (cell.value_type != page::ValueType::Overflow) continue;
        for (io::PageId c = page::leaf_node::read_overflow_ref(cell.value).first_page; c != 0;) {
          if (!use(c, "overflow")) break;
          auto op = r.fetch_page(c);
          if (!op) {
            ADD_FAILURE() << "overflow page " << c << ": " << op.error().message();
            break;
          }
          c = page::overflow::next_page(**op);
        }
      }
    }
  };
  walk(slot.root, "default tree");
  if (slot.catalog_root != io::kInvalidPageId) walk(slot.catalog_root, "catalog");
  auto catalog = m.read_catalog();
  EXPECT_TRUE(catalog.has_value());
  if (catalog) {
    for (const auto& [name, descriptor] : *catalog) {
      auto d = r.table(name);
      EXPECT_TRUE(d.has_value());
      if (d) walk(d->root, "table");
    }
  }
  auto chain = txn::CommittedPendingFree::read(
      slot.pending_free_head, slot.txn_id, slot.high_water_mark,
      [&](io::PageId id) -> std::expected<page::SharedPage, io::StorageError> { return r.page(id); });
  EXPECT_TRUE(chain.has_value()) << chain.error().message();
  std::size_t free_pages = 0;
  if (chain) {
    for (io::PageId id : chain->chain_page_ids()) use(id, "pending-free chain");
    for (const auto& e : chain->collect_entries()) {
      use(e.page, "free");
      ++free_pages;
    }
  }
  for (std::size_t id = 0; id < uses.size(); ++id) {
    if (uses[id] == 0) ADD_FAILURE() << "page " << id << " is neither used nor free";
  }
  return free_pages;
}

}  // namespace roz::test
