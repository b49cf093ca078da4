#include "txn/integrity/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "platform/bytes.h"
#include "support/hooked_io.h"
#include "support/page_fixtures.h"
#include "support/page_surgery.h"
#include "support/sample_db.h"
#include "txn/pending_free.h"

namespace roz::txn::integrity {
namespace {

using io::PageId;
using page::Page;
using test::bytes_of;

std::vector<std::string> kinds(const IntegrityReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.emplace_back(f.kind_name());
  return out;
}

std::string describe(const IntegrityReport& r) {
  std::string out;
  for (const auto& f : r.findings) out += std::string(f.kind_name()) + ": " + f.message() + "\n";
  return out;
}

IntegrityReport checked(TxnManager& m) {
  auto r = check(m, nullptr, std::nullopt);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : IntegrityReport{};
}

// Makes the inactive slot a copy of the active one, so that one commit is
// walked.
void single_commit(io::StorageIo& io) {
  const auto header = test::read_header(io);
  const std::size_t active = header.selector & 1;
  test::write_slot_bytes(io, 1 - active, test::read_slot_bytes(io, active));
}

// The leftmost leaf below `root`, with its parent (root itself when the
// tree is one leaf).
std::pair<PageId, PageId> leftmost_leaf(io::StorageIo& io, PageId root) {
  PageId parent = root;
  PageId p = root;
  while (true) {
    const Page body = test::plain_page(io, p);
    if (body.page_type_raw() != static_cast<std::uint16_t>(page::PageType::Branch)) return {p, parent};
    parent = p;
    p = page::branch_node::child_at(body, 0);
  }
}

// Rewrites the active slot through `edit` and seals it again.
void edit_active_slot(TxnManager& m, io::StorageIo& io, const std::function<void(io::CommitSlot&)>& edit,
                      bool seal = true) {
  auto header = test::read_header(io);
  io::CommitSlot& slot = header.slots[header.selector & 1];
  edit(slot);
  if (seal) m.seal_slot(slot);
  test::write_header(io, header);
}

TEST(IntegrityCheck, OnlyTheCommitInUseIsWalked) {
  auto s = test::make_sample_db();
  TxnManager& m = *s.db.manager;
  // The inactive slot holds the commit before the active one; its record
  // is checked, its pages are not read.
  ASSERT_NE(test::read_header(*s.db.io).slots[0].txn_id, test::read_header(*s.db.io).slots[1].txn_id);
  IntegrityReport r = checked(m);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.pages_checked, test::live_pages(m));
  EXPECT_EQ(r.tampered_count(), 0u);

  // The pages the active commit freed, which only the inactive commit
  // still reaches, rewritten as a later commit may reuse them: no finding.
  const io::CommitSlot slot = m.commit_slot();
  auto chain = CommittedPendingFree::read(
      slot.pending_free_head, slot.txn_id, slot.high_water_mark,
      [&](PageId p) -> std::expected<page::SharedPage, io::StorageError> {
        return std::make_shared<Page>(test::plain_page(*s.db.io, p));
      });
  ASSERT_TRUE(chain) << chain.error().message();
  std::size_t reused = 0;
  for (const PendingFreeEntry& e : chain->collect_entries()) {
    if (e.txn != slot.txn_id) continue;
    test::flip_frame_bit(*s.db.io, e.page);
    ++reused;
  }
  ASSERT_GT(reused, 0u);
  r = checked(m);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.pages_checked, test::live_pages(m));
}

struct DamageCase {
  const char* name;
  std::function<void(test::SampleDb&)> damage;
  std::vector<std::string> expected;
  std::uint64_t tampered;
};

TEST(IntegrityCheck, DamageTable) {
  const std::vector<DamageCase> cases = {
      {"flipped ciphertext bit in a leaf",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "alpha"));
         test::flip_frame_bit(*s.db.io, leaf);
       },
       // The unread leaf's entries are missing from the table's count.
       {"page_tampered", "named_table_entry_count_mismatch"},
       1},
      {"flipped tag bit of a branch",
       [](test::SampleDb& s) { test::flip_frame_bit(*s.db.io, test::table_root(*s.db.manager, "alpha"), 8200); },
       {"page_tampered", "named_table_entry_count_mismatch"},
       1},
      {"re-encrypted over a stale checksum",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "alpha"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) { p.bytes()[8000] ^= 0x40; }, false);
       },
       {"checksum_mismatch", "named_table_entry_count_mismatch"},
       1},
      {"swapped keys in a leaf",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "alpha"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) {
           const auto a = p.cell_pointer(3);
           p.set_cell_pointer(3, p.cell_pointer(4));
           p.set_cell_pointer(4, a);
         });
       },
       {"key_order_violation", "page_merkle_mismatch", "page_merkle_mismatch"},
       0},
      {"free bytes that do not match the cells",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "alpha"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) { p.set_free_bytes(p.free_bytes() + 2); });
       },
       {"malformed_page", "named_table_entry_count_mismatch"},
       0},
      {"a leaf that embeds another id",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "alpha"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) { p.set_page_id(p.page_id() + 1); });
       },
       {"page_id_mismatch"},
       0},
      {"two leaf cells naming one overflow chain",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "blob"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) {
           const auto first = page::leaf_node::cell_at(p, 1).value;
           const std::vector<std::uint8_t> ref(first.begin(), first.end());
           ASSERT_TRUE(page::leaf_node::overwrite_value(p, 2, page::ValueType::Overflow, ref));
         });
       },
       // The second reference has no digest, so no hash above it is compared.
       {"duplicate_page_ref"},
       0},
      {"a branch child beyond the high-water mark",
       [](test::SampleDb& s) {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"),
                              [](Page& p) { page::branch_node::set_child(p, 0, 900000); });
       },
       {"reachable_page_out_of_bounds", "named_table_entry_count_mismatch"},
       0},
      {"an overflow page edited and re-encrypted",
       [](test::SampleDb& s) {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 3);
         const PageId second = page::overflow::next_page(test::plain_page(*s.db.io, head));
         test::reencrypt_page(*s.db.io, second, [](Page& p) { p.bytes()[page::overflow::kDataOffset + 5] ^= 1; });
       },
       {"overflow_digest_mismatch", "page_merkle_mismatch"},
       0},
      {"an overflow head whose digest was removed",
       [](test::SampleDb& s) {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 3);
         test::reencrypt_page(*s.db.io, head, [](Page& p) { p.set_page_hash(std::array<std::uint8_t, 28>{}); });
       },
       {"overflow_digest_mismatch"},
       0},
      {"an overflow chain cut short",
       [](test::SampleDb& s) {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 3);
         test::reencrypt_page(*s.db.io, head, [](Page& p) { p.set_right_child(0); });
       },
       {"overflow_chain_length_mismatch", "overflow_digest_mismatch", "page_merkle_mismatch"},
       0},
      {"separators out of order in a branch",
       [](test::SampleDb& s) {
         test::reencrypt_page(*s.db.io, test::table_root(*s.db.manager, "alpha"), [](Page& p) {
           const auto a = p.cell_pointer(0);
           p.set_cell_pointer(0, p.cell_pointer(1));
           p.set_cell_pointer(1, a);
         });
       },
       // The children keep the branch's own (open) bounds: no range
       // findings below it.
       {"key_order_violation", "page_merkle_mismatch"},
       0},
      {"an overflow reference declaring fewer bytes than its chain holds",
       [](test::SampleDb& s) {
         const auto [leaf, parent] = leftmost_leaf(*s.db.io, test::table_root(*s.db.manager, "blob"));
         test::reencrypt_page(*s.db.io, leaf, [](Page& p) {
           // Cell 1 is b2, a value of 16000 bytes in two pages.
           const auto v = page::leaf_node::cell_at(p, 1).value;
           std::vector<std::uint8_t> ref(v.begin(), v.end());
           platform::store_le<std::uint32_t>(ref, 4, 8000);
           ASSERT_TRUE(page::leaf_node::overwrite_value(p, 1, page::ValueType::Overflow, ref));
         });
       },
       {"overflow_chain_page_count_out_of_bounds", "overflow_chain_length_mismatch", "overflow_digest_mismatch",
        "page_merkle_mismatch"},
       0},
      {"a slot without a Merkle root over an edited overflow page",
       [](test::SampleDb& s) {
         const PageId head = test::blob_head(*s.db.io, *s.db.manager, 3);
         test::reencrypt_page(*s.db.io, head, [](Page& p) { p.bytes()[page::overflow::kDataOffset] ^= 1; });
         edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) { c.merkle_root = {}; });
       },
       // Payload digests are compared all the same; page hashes are not.
       {"overflow_digest_mismatch"},
       0},
      {"a slot entry recording a shallower tree",
       [](test::SampleDb& s) {
         edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) {
           for (auto& e : c.named_tables) {
             if (e.name_hash == io::table_name_hash(bytes_of("alpha"))) e.depth = 1;
           }
         });
       },
       {"tree_depth_mismatch"},
       0},
      {"a pending-free entry naming a live page",
       [](test::SampleDb& s) {
         const PageId root = test::table_root(*s.db.manager, "alpha");
         test::reencrypt_page(*s.db.io, s.db.manager->commit_slot().pending_free_head, [&](Page& p) {
           platform::store_le<std::uint32_t>(p.bytes(), pending_free::kEntriesOffset, root);
         });
       },
       {"pending_free_entry_still_reachable"},
       0},
      {"a pending-free entry listed twice",
       [](test::SampleDb& s) {
         test::reencrypt_page(*s.db.io, s.db.manager->commit_slot().pending_free_head, [&](Page& p) {
           const auto first = platform::load_le<std::uint32_t>(p.bytes(), pending_free::kEntriesOffset);
           platform::store_le<std::uint32_t>(p.bytes(), pending_free::kEntriesOffset + pending_free::kEntrySize, first);
         });
       },
       {"duplicate_pending_free_entry"},
       0},
      {"an unreadable pending-free chain naming a live page",
       [](test::SampleDb& s) {
         const PageId head = s.db.manager->commit_slot().pending_free_head;
         const PageId root = test::table_root(*s.db.manager, "alpha");
         test::reencrypt_page(*s.db.io, head, [&](Page& p) {
           platform::store_le<std::uint32_t>(p.bytes(), pending_free::kEntriesOffset, root);
         });
         test::flip_frame_bit(*s.db.io, head);
       },
       // Without the whole chain nothing is said about reachability.
       {"page_tampered"},
       1},
      {"a pending-free entry freed at txn 0",
       [](test::SampleDb& s) {
         test::reencrypt_page(*s.db.io, s.db.manager->commit_slot().pending_free_head, [&](Page& p) {
           platform::store_le<std::uint64_t>(p.bytes(), pending_free::kEntriesOffset + 4, 0);
         });
       },
       {"pending_free_transaction_out_of_bounds"},
       0},
      {"an entry count the default tree does not hold",
       [](test::SampleDb& s) { edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) { c.entry_count += 3; }); },
       {"entry_count_mismatch"},
       0},
      {"total pages apart from the high-water mark",
       [](test::SampleDb& s) { edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) { c.total_pages += 1; }); },
       // Found in both slot records.
       {"page_count_metadata_mismatch", "page_count_metadata_mismatch"},
       0},
      {"a Merkle root the default tree does not have",
       [](test::SampleDb& s) {
         edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) { c.merkle_root[0] ^= 1; });
       },
       {"slot_merkle_root_mismatch"},
       0},
      {"a named-table count the table does not hold",
       [](test::SampleDb& s) {
         edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) {
           ASSERT_FALSE(c.named_tables.empty());
           c.named_tables[0].entry_count += 1;
         });
       },
       {"named_table_entry_count_mismatch"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::make_sample_db();
    c.damage(s);
    single_commit(*s.db.io);
    const IntegrityReport r = checked(*s.db.manager);
    EXPECT_EQ(kinds(r), c.expected) << describe(r);
    EXPECT_EQ(r.tampered_count(), c.tampered);
    EXPECT_FALSE(r.ok());
  }
}

struct SlotCase {
  const char* name;
  std::function<void(TxnManager&, io::StorageIo&)> damage;
  std::vector<std::string> expected;
};

TEST(IntegrityCheck, CommitSlotTable) {
  const auto raw_active = [](io::StorageIo& io, const std::function<void(io::SlotBytes&)>& edit) {
    const std::size_t active = test::read_header(io).selector & 1;
    auto bytes = test::read_slot_bytes(io, active);
    edit(bytes);
    test::write_slot_bytes(io, active, bytes);
  };
  const auto as_legacy = [](io::CommitSlot& c) {
    c.format = io::SlotFormat::Legacy;
    c.tag = {};
  };
  const std::vector<SlotCase> cases = {
      {"a V1 tag that does not verify",
       [&](TxnManager&, io::StorageIo& io) { raw_active(io, [](io::SlotBytes& b) { b[230] ^= 1; }); },
       {"commit_slot_mac_mismatch"}},
      {"a stored checksum that does not match",
       [&](TxnManager&, io::StorageIo& io) { raw_active(io, [](io::SlotBytes& b) { b[76] ^= 1; }); },
       {"commit_slot_checksum_mismatch"}},
      {"a changed field under checksum and tag",
       [&](TxnManager&, io::StorageIo& io) { raw_active(io, [](io::SlotBytes& b) { b[0] ^= 1; }); },
       {"commit_slot_checksum_mismatch", "commit_slot_mac_mismatch"}},
      {"an unrecognised format marker",
       [&](TxnManager&, io::StorageIo& io) { raw_active(io, [](io::SlotBytes& b) { b[222] ^= 0x10; }); },
       {"commit_slot_unknown_format"}},
      {"an unrecognised Merkle scheme",
       [&](TxnManager&, io::StorageIo& io) { raw_active(io, [](io::SlotBytes& b) { b[14] = 7; }); },
       {"commit_slot_unknown_merkle_scheme"}},
      {"a sound legacy slot in a file that requires V1",
       [&](TxnManager& m, io::StorageIo& io) { edit_active_slot(m, io, as_legacy, false); },
       {"commit_slot_downgrade"}},
      {"a legacy slot with a bad checksum in a file that requires V1",
       [&](TxnManager& m, io::StorageIo& io) {
         edit_active_slot(m, io, as_legacy, false);
         raw_active(io, [](io::SlotBytes& b) { b[76] ^= 1; });
       },
       {"commit_slot_checksum_mismatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = test::make_sample_db();
    single_commit(*s.db.io);
    c.damage(*s.db.manager, *s.db.io);
    const IntegrityReport r = checked(*s.db.manager);
    EXPECT_EQ(kinds(r), c.expected) << describe(r);
    EXPECT_EQ(r.tampered_count(), c.expected.size());
    // Only the intact other slot is walked.
    EXPECT_EQ(r.pages_checked, test::live_pages(*s.db.manager));
  }
}

TEST(IntegrityCheck, LegacySlotIsWalkedWhereV1IsNotRequired) {
  auto s = test::make_sample_db();
  single_commit(*s.db.io);
  edit_active_slot(*s.db.manager, *s.db.io, [](io::CommitSlot& c) {
    c.format = io::SlotFormat::Legacy;
    c.tag = {};
  }, false);
  auto header = test::read_header(*s.db.io);
  header.v1_required = 0;
  test::write_header(*s.db.io, header);
  // Neither the header nor the manager (opened on a file with a legacy
  // slot) requires V1 now.
  auto reopened = test::reopen_db(s.db.io->current_image());
  ASSERT_FALSE(reopened.manager->v1_required());
  const IntegrityReport r = checked(*reopened.manager);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.pages_checked, test::live_pages(*reopened.manager));
}

// Two names with one 32-bit hash, found by search (the writers refuse
// such names, so they are put into the catalog by hand).
std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<std::uint32_t, std::string> seen;
  for (std::uint32_t i = 0;; ++i) {
    std::string name = "n" + std::to_string(i);
    const auto [it, fresh] = seen.try_emplace(io::table_name_hash(bytes_of(name)), name);
    if (!fresh) return it->second < name ? std::pair{it->second, name} : std::pair{name, it->second};
  }
}

TEST(IntegrityCheck, NamesSharingAHashAreReportedAndEachTreeWalkedOnce) {
  auto s = test::make_sample_db();
  TxnManager& m = *s.db.manager;
  const auto [first, later] = colliding_names();
  const std::uint32_t hash = io::table_name_hash(bytes_of(first));
  const PageId alpha = test::table_root(m, "alpha");
  const auto alpha_table = *m.begin_read().table(bytes_of("alpha"));
  // The catalog's two names become the colliding pair, keeping their
  // descriptors; the slot keeps one entry, with their shared hash.
  test::reencrypt_page(*s.db.io, m.commit_slot().catalog_root, [&](Page& p) {
    ASSERT_EQ(p.cell_count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto v = page::leaf_node::cell_at(p, i).value;
      const std::vector<std::uint8_t> value(v.begin(), v.end());
      page::leaf_node::delete_cell_at(p, i);
      ASSERT_TRUE(page::leaf_node::insert_at(p, i, bytes_of(i == 0 ? first : later), page::ValueType::Inline, value));
    }
  });
  edit_active_slot(m, *s.db.io, [&](io::CommitSlot& c) {
    c.named_tables = {{alpha_table.entry_count, hash, alpha, alpha_table.tree_depth}};
  });
  single_commit(*s.db.io);
  const IntegrityReport r = checked(m);
  // The catalog leaf's stored hash no longer fits its keys; the slot entry
  // is an unnamed table with alpha's tree, already walked under the same
  // hash and root, so no page is reached twice.
  EXPECT_EQ(kinds(r), (std::vector<std::string>{"page_merkle_mismatch", "named_table_hash_collision"})) << describe(r);
  ASSERT_EQ(r.findings.size(), 2u);
  const auto* collision = r.findings[1].get_if<IntegrityIssue::NamedTableHashCollision>();
  ASSERT_NE(collision, nullptr);
  EXPECT_EQ(test::text_of(collision->first), first);
  EXPECT_EQ(test::text_of(collision->later), later);
  EXPECT_EQ(r.pages_checked, test::live_pages(m));
}

TEST(IntegrityCheck, SlotNeverWrittenIsNotWalked) {
  auto db = test::create_db();
  ASSERT_EQ(test::read_header(*db.io).slots[1].txn_id, 0u);
  const IntegrityReport r = checked(*db.manager);
  EXPECT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(r.pages_checked, 1u);
}

TEST(IntegrityCheck, UnusableHeaderEndsTheCheck) {
  struct Case {
    std::size_t offset;
    std::size_t index;  // of the expected StorageError variant
  };
  const Case cases[] = {
      {0, io::StorageError(io::StorageError::InvalidMagic{}).index()},
      {4, io::StorageError(io::StorageError::UnsupportedVersion{}).index()},
      {8, io::StorageError(io::StorageError::DatabaseCorrupted{}).index()},
      {12, io::StorageError(io::StorageError::DatabaseCorrupted{}).index()},
      {16, io::StorageError(io::StorageError::DatabaseCorrupted{}).index()},
      {18, io::StorageError(io::StorageError::DatabaseCorrupted{}).index()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto db = test::create_db();
    std::uint8_t b = 0;
    ASSERT_TRUE(db.io->read_at(c.offset, std::span(&b, 1)));
    b ^= 0x20;
    ASSERT_TRUE(db.io->write_at(c.offset, std::span<const std::uint8_t>(&b, 1)));
    auto r = check(*db.manager, nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().index(), c.index) << r.error().diagnostic();
    // The flag is released: a writer can begin.
    EXPECT_TRUE(db.manager->begin_write().has_value());
  }
  auto db = test::create_db();
  const std::uint32_t magic = 0x12345678;
  std::uint8_t raw[4];
  platform::store_le<std::uint32_t>(raw, 0, magic);
  ASSERT_TRUE(db.io->write_at(0, raw));
  auto r = check(*db.manager, nullptr, std::nullopt);
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().get_if<io::StorageError::InvalidMagic>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expected, 0x9D3E6A52u);
  EXPECT_EQ(e->found, magic);
}

TEST(IntegrityCheck, ExcludesWritersAndStopsWhenCancelled) {
  auto hooked = std::make_unique<test::HookedIo>();
  test::HookedIo* io = hooked.get();
  const auto& k = test::test_keys();
  auto made = TxnManager::create(std::move(hooked), k.data_key, k.mac_key, 7, 1, k.check_value, 64, SyncMode::Normal);
  ASSERT_TRUE(made);
  TxnManager& m = **made;
  {
    auto w = test::begin_write(m);
    ASSERT_TRUE(w.create_table(bytes_of("t")));
    for (std::uint32_t i = 0; i < 2000; ++i) {
      ASSERT_TRUE(w.insert(bytes_of("t"), bytes_of(test::numbered_key("k", i)), bytes_of("v")));
    }
    test::commit(std::move(w));
  }

  {
    auto w = test::begin_write(m);
    auto r = check(m, nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<io::StorageError::WriteTransactionActive>());
  }

  std::vector<bool> writer_refused;
  io->on_read_page = [&] {
    auto w = m.begin_write();
    writer_refused.push_back(!w && w.error().is<io::StorageError::WriteTransactionActive>());
  };
  ASSERT_TRUE(check(m, nullptr, std::nullopt)->ok());
  ASSERT_FALSE(writer_refused.empty());
  EXPECT_TRUE(std::all_of(writer_refused.begin(), writer_refused.end(), [](bool b) { return b; }));

  buffer::CancelToken cancel;
  int reads = 0;
  io->on_read_page = [&] {
    if (++reads == 5) cancel.cancel();
  };
  auto r = check(m, &cancel, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<io::StorageError::Interrupted>());
  io->on_read_page = nullptr;
  EXPECT_TRUE(check(m, &cancel, std::nullopt).error().is<io::StorageError::Interrupted>());
  cancel.reset();
  EXPECT_TRUE(check(m, &cancel, std::nullopt)->ok());
  EXPECT_TRUE(m.begin_write().has_value());
}

}  // namespace
}  // namespace roz::txn::integrity
