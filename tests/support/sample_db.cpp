#include "support/sample_db.h"

#include <gtest/gtest.h>

#include "page/leaf_node.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"

namespace roz::test {

SampleDb make_sample_db(txn::SyncMode mode) {
  SampleDb s{create_db(mode), {}};
  txn::TxnManager& m = *s.db.manager;
  {
    auto w = begin_write(m);
    const std::uint8_t node[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(w.set_node_id(std::span<const std::uint8_t, 8>(node)));
    for (const char* t : {"alpha", "blob", "gone"}) EXPECT_TRUE(w.create_table(bytes_of(t)));
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const std::string k = numbered_key("a", i);
      const std::string v = "value-" + std::to_string(i * 7);
      EXPECT_TRUE(w.insert(bytes_of("alpha"), bytes_of(k), bytes_of(v)));
      s.contents["alpha"][k] = v;
    }
    for (std::uint32_t i = 0; i < 6; ++i) {
      const std::string k = numbered_key("b", i);
      const std::string v(2000 + i * 7000, static_cast<char>('a' + i));
      EXPECT_TRUE(w.insert(bytes_of("blob"), bytes_of(k), bytes_of(v)));
      s.contents["blob"][k] = v;
    }
    for (std::uint32_t i = 0; i < 800; ++i) {
      EXPECT_TRUE(w.insert(bytes_of("gone"), bytes_of(numbered_key("g", i)), bytes_of(std::string(40, 'g'))));
    }
    commit(std::move(w));
  }
  {
    auto w = begin_write(m);
    for (std::uint32_t i = 0; i < 3000; i += 2) {
      EXPECT_TRUE(w.erase(bytes_of("alpha"), bytes_of(numbered_key("a", i))));
      s.contents["alpha"].erase(numbered_key("a", i));
    }
    EXPECT_TRUE(w.erase(bytes_of("blob"), bytes_of(numbered_key("b", 1))));
    s.contents["blob"].erase(numbered_key("b", 1));
    EXPECT_TRUE(w.drop_table(bytes_of("gone")));
    commit(std::move(w));
  }
  {
    auto w = begin_write(m);
    const std::string k = numbered_key("b", 9);
    const std::string v(8092 * 2, 'z');
    EXPECT_TRUE(w.insert(bytes_of("blob"), bytes_of(k), bytes_of(v)));
    s.contents["blob"][k] = v;
    commit(std::move(w));
  }
  return s;
}

TableContents read_contents(txn::TxnManager& m, const TableContents& like) {
  TableContents out;
  for (const auto& [name, rows] : like) out[name] = dump_table(m, name);
  return out;
}

io::PageId table_root(txn::TxnManager& m, std::string_view name) {
  txn::ReadTxn r = m.begin_read();
  auto d = r.table(bytes_of(name));
  EXPECT_TRUE(d.has_value());
  return d ? d->root : 0;
}

io::PageId blob_head(io::StorageIo& io, txn::TxnManager& m, std::uint32_t n) {
  const page::Page leaf = plain_page(io, table_root(m, "blob"));
  const auto hit = page::leaf_node::search(leaf, bytes_of(numbered_key("b", n)));
  EXPECT_TRUE(hit.found);
  return page::leaf_node::read_overflow_ref(page::leaf_node::cell_at(leaf, hit.index).value).first_page;
}

std::size_t live_pages(txn::TxnManager& m) {
  const std::size_t free = check_page_accounting(m);
  return m.commit_slot().high_water_mark - free;
}

std::size_t pending_free_chain_pages(txn::TxnManager& m) {
  std::size_t n = 0;
  txn::ReadTxn r = m.begin_read();
  for (io::PageId p = r.snapshot().pending_free_head; p != io::kInvalidPageId; ++n) {
    auto page = r.fetch_page(p);
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    p = (*page)->right_child();
  }
  return n;
}

}  // namespace roz::test
