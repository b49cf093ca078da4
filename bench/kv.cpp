// Key-value workloads on this engine beside LMDB and SQLite, file-backed,
// in one run, printed as one table of operations per second.
//
//   1. insert N random 16-byte keys with 100-byte values, 1,000 per transaction
//   2. the same keys inserted in ascending order
//   3. N random point lookups in one read transaction
//   4. a full ordered scan
//   5. S single-insert transactions, each with a durable commit
//   6. deleting half of the keys of workload 1 in random order, 1,000 per
//      transaction
//   7-10. inserting and reading back 64 KiB values (B64 of them, 50 per
//      transaction) and 1 MiB values (B1 of them, 5 per transaction)
//
// N = ROZ_BENCH_N (default 1,000,000), S = ROZ_BENCH_SINGLES (default
// 10,000), B64 = ROZ_BENCH_64K (default 2,000), B1 = ROZ_BENCH_1M (default
// 200); files go under ROZ_BENCH_DIR (default $TMPDIR or /tmp). This
// engine runs with sync mode full (every commit durable) and a page cache
// of ROZ_BENCH_CACHE_PAGES pages (default 32768, 256 MiB); LMDB with its
// default durable commits; SQLite in WAL mode with synchronous=NORMAL and a
// WITHOUT ROWID table keyed by a BLOB, its page cache set to the same size.
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "buffer/tree_walk.h"
#include "crypto/page_cipher.h"
#include "io/mmap_io.h"
#include "page/leaf_node.h"
#include "platform/file.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/table_scan.h"
#include "txn/write_txn.h"

#ifdef ROZ_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kKeyLen = 16;
constexpr std::size_t kValueLen = 100;
constexpr std::size_t kBatch = 1000;
constexpr int kWorkloads = 10;
const char* const kWorkloadNames[kWorkloads] = {
    "insert random, 1000/txn", "insert ascending, 1000/txn", "random point lookups", "full ordered scan",
    "single-insert durable txns", "delete half, 1000/txn", "insert 64 KiB values", "read 64 KiB values",
    "insert 1 MiB values", "read 1 MiB values"};

struct LargeValues {
  const char* label;
  std::size_t count;
  std::size_t size;
  std::size_t per_txn;
  int insert_workload;
};

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_kv: %s\n", what.c_str());
  std::exit(1);
}

struct Data {
  std::vector<std::array<std::uint8_t, kKeyLen>> keys;  // random order
  std::vector<std::array<std::uint8_t, kKeyLen>> sorted;
  std::vector<std::array<std::uint8_t, kKeyLen>> singles;
  std::vector<std::uint32_t> lookup_order;
  std::array<std::uint8_t, kValueLen> value{};
  std::vector<LargeValues> large;
  std::vector<std::uint8_t> big;  // the largest value; smaller ones are its prefix

  static std::array<std::uint8_t, kKeyLen> large_key(std::size_t i) {
    std::array<std::uint8_t, kKeyLen> k{};
    for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return k;
  }

  Data(std::size_t n, std::size_t singles_n) {
    large = {{"64k", env_size("ROZ_BENCH_64K", 2000), 64 * 1024, 50, 6},
             {"1m", env_size("ROZ_BENCH_1M", 200), 1024 * 1024, 5, 8}};
    big.resize(1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    std::mt19937_64 rng(42);
    auto fill = [&](std::array<std::uint8_t, kKeyLen>& k) {
      for (std::size_t i = 0; i < kKeyLen; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(k.data() + i, &r, 8);
      }
    };
    keys.resize(n);
    for (auto& k : keys) fill(k);
    sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    singles.resize(singles_n);
    for (auto& k : singles) fill(k);
    lookup_order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) lookup_order[i] = i;
    std::shuffle(lookup_order.begin(), lookup_order.end(), rng);
    for (std::size_t i = 0; i < kValueLen; ++i) value[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
};

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Row {
  const char* engine;
  double ops[kWorkloads] = {};
  bool ran = false;
};

// This engine -----------------------------------------------------------------

namespace ours {

using namespace roz;

const Bytes kTable{reinterpret_cast<const std::uint8_t*>("kv"), 2};

std::shared_ptr<txn::TxnManager> create(const std::string& path, txn::SyncMode mode, std::size_t cache_pages) {
  return bench::create_manager("bench_kv", path, mode, cache_pages);
}

template <typename T>
T ok(std::expected<T, io::StorageError> r) {
  if (!r) die(r.error().message());
  return std::move(*r);
}
void ok(std::expected<void, io::StorageError> r) {
  if (!r) die(r.error().message());
}

txn::WriteTxn writer(txn::TxnManager& m) {
  auto w = ok(m.begin_write());
  if (!w) die("no writer");
  return std::move(*w);
}

void insert_all(txn::TxnManager& m, const std::vector<std::array<std::uint8_t, kKeyLen>>& keys, Bytes value) {
  {
    auto w = writer(m);
    ok(w.create_table(kTable));
    ok(txn::WriteTxn::commit(std::move(w)));
  }
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    auto w = writer(m);
    const std::size_t end = std::min(keys.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) ok(w.insert(kTable, keys[i], value));
    ok(txn::WriteTxn::commit(std::move(w)));
  }
}

Row run(const Data& d, const std::string& dir) {
  Row row{"rozaradiz"};
  const std::size_t cache = env_size("ROZ_BENCH_CACHE_PAGES", 32768);
  const Bytes value(d.value);
  auto random_db = create(dir + "/ours_random.db", txn::SyncMode::Full, cache);
  row.ops[0] = d.keys.size() / seconds_of([&] { insert_all(*random_db, d.keys, value); });
  {
    auto asc = create(dir + "/ours_ascending.db", txn::SyncMode::Full, cache);
    row.ops[1] = d.sorted.size() / seconds_of([&] { insert_all(*asc, d.sorted, value); });
  }
  {
    txn::ReadTxn r = random_db->begin_read();
    std::size_t found = 0;
    row.ops[2] = d.lookup_order.size() / seconds_of([&] {
                   for (std::uint32_t i : d.lookup_order) found += ok(r.get(kTable, d.keys[i])).has_value();
                 });
    if (found != d.lookup_order.size()) die("lookups missed keys");
  }
  {
    txn::ReadTxn r = random_db->begin_read();
    std::size_t entries = 0;
    std::size_t bytes = 0;
    row.ops[3] = d.sorted.size() / seconds_of([&] {
                   txn::TableScan scan(r);
                   buffer::TreeWalk walk(ok(r.table(kTable)).root);
                   auto fetch = [&](io::PageId id, std::span<const io::PageId> pending) {
                     return scan.next_leaf(id, pending);
                   };
                   while (true) {
                     auto leaf = ok(walk.next(fetch, nullptr));
                     if (!leaf) break;
                     for (std::size_t i = 0; i < leaf->cell_count(); ++i) {
                       const auto cell = page::leaf_node::cell_at(*leaf, i);
                       bytes += cell.key.size() + cell.value.size();
                       ++entries;
                     }
                   }
                 });
    if (entries != d.sorted.size() || bytes == 0) die("scan saw " + std::to_string(entries) + " entries");
  }
  row.ops[5] = d.lookup_order.size() / 2 / seconds_of([&] {
                 const std::size_t half = d.lookup_order.size() / 2;
                 for (std::size_t start = 0; start < half; start += kBatch) {
                   auto w = writer(*random_db);
                   for (std::size_t i = start; i < std::min(half, start + kBatch); ++i) {
                     if (!ok(w.erase(kTable, d.keys[d.lookup_order[i]]))) die("delete missed a key");
                   }
                   ok(txn::WriteTxn::commit(std::move(w)));
                 }
               });
  random_db.reset();
  for (const LargeValues& lv : d.large) {
    auto db = create(dir + "/ours_" + lv.label + ".db", txn::SyncMode::Full, cache);
    {
      auto w = writer(*db);
      ok(w.create_table(kTable));
      ok(txn::WriteTxn::commit(std::move(w)));
    }
    const Bytes value(d.big.data(), lv.size);
    row.ops[lv.insert_workload] = lv.count / seconds_of([&] {
                                    for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                                      auto w = writer(*db);
                                      for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                                        ok(w.insert(kTable, Data::large_key(i), value));
                                      }
                                      ok(txn::WriteTxn::commit(std::move(w)));
                                    }
                                  });
    txn::ReadTxn r = db->begin_read();
    std::size_t bytes = 0;
    row.ops[lv.insert_workload + 1] = lv.count / seconds_of([&] {
                                        for (std::size_t i = 0; i < lv.count; ++i) {
                                          bytes += ok(r.get(kTable, Data::large_key(i)))->size();
                                        }
                                      });
    if (bytes != lv.count * lv.size) die("large values read back short");
  }
  {
    auto single = create(dir + "/ours_single.db", txn::SyncMode::Full, cache);
    {
      auto w = writer(*single);
      ok(w.create_table(kTable));
      ok(txn::WriteTxn::commit(std::move(w)));
    }
    row.ops[4] = d.singles.size() / seconds_of([&] {
                   for (const auto& k : d.singles) {
                     auto w = writer(*single);
                     ok(w.insert(kTable, k, value));
                     ok(txn::WriteTxn::commit(std::move(w)));
                   }
                 });
  }
  row.ran = true;
  return row;
}

}  // namespace ours

// LMDB ------------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_LMDB
namespace lmdb {

void check(int rc, const char* what) {
  if (rc != 0) die(std::string(what) + ": " + mdb_strerror(rc));
}

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Env(const std::string& path) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, std::size_t{16} << 30), "mdb_env_set_mapsize");
    check(mdb_env_open(env, path.c_str(), 0, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Env() { mdb_env_close(env); }
};

MDB_val val(const std::uint8_t* p, std::size_t n) { return {n, const_cast<std::uint8_t*>(p)}; }

void insert_all(Env& e, const std::vector<std::array<std::uint8_t, kKeyLen>>& keys, const Data& d) {
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(e.env, nullptr, 0, &txn), "mdb_txn_begin");
    const std::size_t end = std::min(keys.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) {
      MDB_val k = val(keys[i].data(), kKeyLen);
      MDB_val v = val(d.value.data(), kValueLen);
      check(mdb_put(txn, e.dbi, &k, &v, 0), "mdb_put");
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
}

Row run(const Data& d, const std::string& dir) {
  Row row{"LMDB"};
  Env random_db(dir + "/lmdb_random");
  row.ops[0] = d.keys.size() / seconds_of([&] { insert_all(random_db, d.keys, d); });
  {
    Env asc(dir + "/lmdb_ascending");
    row.ops[1] = d.sorted.size() / seconds_of([&] { insert_all(asc, d.sorted, d); });
  }
  {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(random_db.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::size_t found = 0;
    row.ops[2] = d.lookup_order.size() / seconds_of([&] {
                   for (std::uint32_t i : d.lookup_order) {
                     MDB_val k = val(d.keys[i].data(), kKeyLen);
                     MDB_val v;
                     if (mdb_get(txn, random_db.dbi, &k, &v) == 0) {
                       // Materialise the value, as the other engines do.
                       std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(v.mv_data),
                                                      static_cast<std::uint8_t*>(v.mv_data) + v.mv_size);
                       found += !copy.empty();
                     }
                   }
                 });
    if (found != d.lookup_order.size()) die("lmdb lookups missed keys");
    std::size_t entries = 0;
    row.ops[3] = d.sorted.size() / seconds_of([&] {
                   MDB_cursor* c = nullptr;
                   check(mdb_cursor_open(txn, random_db.dbi, &c), "mdb_cursor_open");
                   MDB_val k;
                   MDB_val v;
                   std::size_t bytes = 0;
                   for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                     bytes += k.mv_size + v.mv_size;
                     ++entries;
                   }
                   mdb_cursor_close(c);
                   if (bytes == 0) die("lmdb scan");
                 });
    if (entries != d.sorted.size()) die("lmdb scan count");
    mdb_txn_abort(txn);
  }
  row.ops[5] = d.lookup_order.size() / 2 / seconds_of([&] {
                 const std::size_t half = d.lookup_order.size() / 2;
                 for (std::size_t start = 0; start < half; start += kBatch) {
                   MDB_txn* txn = nullptr;
                   check(mdb_txn_begin(random_db.env, nullptr, 0, &txn), "mdb_txn_begin");
                   for (std::size_t i = start; i < std::min(half, start + kBatch); ++i) {
                     MDB_val k = val(d.keys[d.lookup_order[i]].data(), kKeyLen);
                     check(mdb_del(txn, random_db.dbi, &k, nullptr), "mdb_del");
                   }
                   check(mdb_txn_commit(txn), "mdb_txn_commit");
                 }
               });
  for (const LargeValues& lv : d.large) {
    Env db(dir + "/lmdb_" + lv.label);
    row.ops[lv.insert_workload] = lv.count / seconds_of([&] {
                                    for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                                      MDB_txn* txn = nullptr;
                                      check(mdb_txn_begin(db.env, nullptr, 0, &txn), "mdb_txn_begin");
                                      for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                                        const auto key = Data::large_key(i);
                                        MDB_val k = val(key.data(), kKeyLen);
                                        MDB_val v = val(d.big.data(), lv.size);
                                        check(mdb_put(txn, db.dbi, &k, &v, 0), "mdb_put");
                                      }
                                      check(mdb_txn_commit(txn), "mdb_txn_commit");
                                    }
                                  });
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::size_t bytes = 0;
    row.ops[lv.insert_workload + 1] = lv.count / seconds_of([&] {
                                        for (std::size_t i = 0; i < lv.count; ++i) {
                                          const auto key = Data::large_key(i);
                                          MDB_val k = val(key.data(), kKeyLen);
                                          MDB_val v;
                                          check(mdb_get(txn, db.dbi, &k, &v), "mdb_get");
                                          std::vector<std::uint8_t> copy(static_cast<std::uint8_t*>(v.mv_data),
                                                                         static_cast<std::uint8_t*>(v.mv_data) + v.mv_size);
                                          bytes += copy.size();
                                        }
                                      });
    mdb_txn_abort(txn);
    if (bytes != lv.count * lv.size) die("lmdb large values read back short");
  }
  {
    Env single(dir + "/lmdb_single");
    row.ops[4] = d.singles.size() / seconds_of([&] {
                   for (const auto& key : d.singles) {
                     MDB_txn* txn = nullptr;
                     check(mdb_txn_begin(single.env, nullptr, 0, &txn), "mdb_txn_begin");
                     MDB_val k = val(key.data(), kKeyLen);
                     MDB_val v = val(d.value.data(), kValueLen);
                     check(mdb_put(txn, single.dbi, &k, &v, 0), "mdb_put");
                     check(mdb_txn_commit(txn), "mdb_txn_commit");
                   }
                 });
  }
  row.ran = true;
  return row;
}

}  // namespace lmdb
#endif

// SQLite ----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
namespace sqlite {

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    check(sqlite3_open(path.c_str(), &db), db, "open");
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(env_size("ROZ_BENCH_CACHE_PAGES", 32768) * 8) + ";";
    exec("PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=NORMAL;");
    exec(cache.c_str());
    exec("CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;");
  }
  ~Db() { sqlite3_close(db); }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
  }
};

void insert_all(Db& db, const std::vector<std::array<std::uint8_t, kKeyLen>>& keys, const Data& d) {
  sqlite3_stmt* ins = db.prepare("INSERT OR REPLACE INTO kv(k, v) VALUES (?, ?)");
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    db.exec("BEGIN");
    const std::size_t end = std::min(keys.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) {
      sqlite3_bind_blob(ins, 1, keys[i].data(), kKeyLen, SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, d.value.data(), kValueLen, SQLITE_STATIC);
      check(sqlite3_step(ins), db.db, "insert");
      sqlite3_reset(ins);
    }
    db.exec("COMMIT");
  }
  sqlite3_finalize(ins);
}

Row run(const Data& d, const std::string& dir) {
  Row row{"SQLite"};
  Db random_db(dir + "/sqlite_random.db");
  row.ops[0] = d.keys.size() / seconds_of([&] { insert_all(random_db, d.keys, d); });
  {
    Db asc(dir + "/sqlite_ascending.db");
    row.ops[1] = d.sorted.size() / seconds_of([&] { insert_all(asc, d.sorted, d); });
  }
  {
    random_db.exec("BEGIN");
    sqlite3_stmt* get = random_db.prepare("SELECT v FROM kv WHERE k = ?");
    std::size_t found = 0;
    row.ops[2] = d.lookup_order.size() / seconds_of([&] {
                   for (std::uint32_t i : d.lookup_order) {
                     sqlite3_bind_blob(get, 1, d.keys[i].data(), kKeyLen, SQLITE_STATIC);
                     if (sqlite3_step(get) == SQLITE_ROW) {
                       const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0));
                       std::vector<std::uint8_t> copy(p, p + sqlite3_column_bytes(get, 0));
                       found += !copy.empty();
                     }
                     sqlite3_reset(get);
                   }
                 });
    sqlite3_finalize(get);
    if (found != d.lookup_order.size()) die("sqlite lookups missed keys");
    sqlite3_stmt* scan = random_db.prepare("SELECT k, v FROM kv ORDER BY k");
    std::size_t entries = 0;
    row.ops[3] = d.sorted.size() / seconds_of([&] {
                   std::size_t bytes = 0;
                   while (sqlite3_step(scan) == SQLITE_ROW) {
                     bytes += sqlite3_column_bytes(scan, 0) + sqlite3_column_bytes(scan, 1);
                     ++entries;
                   }
                   if (bytes == 0) die("sqlite scan");
                 });
    sqlite3_finalize(scan);
    random_db.exec("COMMIT");
    if (entries != d.sorted.size()) die("sqlite scan count");
  }
  {
    sqlite3_stmt* del = random_db.prepare("DELETE FROM kv WHERE k = ?");
    row.ops[5] = d.lookup_order.size() / 2 / seconds_of([&] {
                   const std::size_t half = d.lookup_order.size() / 2;
                   for (std::size_t start = 0; start < half; start += kBatch) {
                     random_db.exec("BEGIN");
                     for (std::size_t i = start; i < std::min(half, start + kBatch); ++i) {
                       sqlite3_bind_blob(del, 1, d.keys[d.lookup_order[i]].data(), kKeyLen, SQLITE_STATIC);
                       check(sqlite3_step(del), random_db.db, "delete");
                       sqlite3_reset(del);
                     }
                     random_db.exec("COMMIT");
                   }
                 });
    sqlite3_finalize(del);
  }
  for (const LargeValues& lv : d.large) {
    Db db(dir + "/sqlite_" + lv.label + ".db");
    sqlite3_stmt* ins = db.prepare("INSERT OR REPLACE INTO kv(k, v) VALUES (?, ?)");
    row.ops[lv.insert_workload] = lv.count / seconds_of([&] {
                                    for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                                      db.exec("BEGIN");
                                      for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                                        const auto key = Data::large_key(i);
                                        sqlite3_bind_blob(ins, 1, key.data(), kKeyLen, SQLITE_TRANSIENT);
                                        sqlite3_bind_blob(ins, 2, d.big.data(), static_cast<int>(lv.size), SQLITE_STATIC);
                                        check(sqlite3_step(ins), db.db, "insert");
                                        sqlite3_reset(ins);
                                      }
                                      db.exec("COMMIT");
                                    }
                                  });
    sqlite3_finalize(ins);
    db.exec("BEGIN");
    sqlite3_stmt* get = db.prepare("SELECT v FROM kv WHERE k = ?");
    std::size_t bytes = 0;
    row.ops[lv.insert_workload + 1] = lv.count / seconds_of([&] {
                                        for (std::size_t i = 0; i < lv.count; ++i) {
                                          const auto key = Data::large_key(i);
                                          sqlite3_bind_blob(get, 1, key.data(), kKeyLen, SQLITE_TRANSIENT);
                                          if (sqlite3_step(get) == SQLITE_ROW) {
                                            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0));
                                            std::vector<std::uint8_t> copy(p, p + sqlite3_column_bytes(get, 0));
                                            bytes += copy.size();
                                          }
                                          sqlite3_reset(get);
                                        }
                                      });
    sqlite3_finalize(get);
    db.exec("COMMIT");
    if (bytes != lv.count * lv.size) die("sqlite large values read back short");
  }
  {
    Db single(dir + "/sqlite_single.db");
    sqlite3_stmt* ins = single.prepare("INSERT OR REPLACE INTO kv(k, v) VALUES (?, ?)");
    row.ops[4] = d.singles.size() / seconds_of([&] {
                   for (const auto& key : d.singles) {
                     sqlite3_bind_blob(ins, 1, key.data(), kKeyLen, SQLITE_STATIC);
                     sqlite3_bind_blob(ins, 2, d.value.data(), kValueLen, SQLITE_STATIC);
                     check(sqlite3_step(ins), single.db, "insert");
                     sqlite3_reset(ins);
                   }
                 });
    sqlite3_finalize(ins);
  }
  row.ran = true;
  return row;
}

}  // namespace sqlite
#endif

void print(const std::vector<Row>& rows) {
  std::printf("\n%-30s", "workload (ops/s)");
  for (const Row& r : rows) std::printf(" %14s", r.engine);
  for (std::size_t i = 1; i < rows.size(); ++i) std::printf("   vs %-8s", rows[i].engine);
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-30s", kWorkloadNames[w]);
    for (const Row& r : rows) std::printf(" %14.0f", r.ops[w]);
    for (std::size_t i = 1; i < rows.size(); ++i) std::printf("   %10.2fx", rows[0].ops[w] / rows[i].ops[w]);
    std::printf("\n");
  }
}

}  // namespace

int main() {
  const std::size_t n = env_size("ROZ_BENCH_N", 1000000);
  const std::size_t singles = env_size("ROZ_BENCH_SINGLES", 10000);
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::getenv("ROZ_BENCH_DIR") ? std::getenv("ROZ_BENCH_DIR") : (tmp ? tmp : "/tmp");
  const std::string dir = base + "/roz_bench_kv_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::printf("bench_kv: %zu keys of 16 bytes, values of 100 bytes, %zu single-insert transactions, files in %s\n", n,
              singles, dir.c_str());
  const Data d(n, singles);
  // ROZ_BENCH_ONLY_OURS=1 skips the other engines (for profiling).
  const bool only_ours = env_size("ROZ_BENCH_ONLY_OURS", 0) != 0;
  std::vector<Row> rows;
  rows.push_back(ours::run(d, dir));
#ifdef ROZ_BENCH_HAVE_LMDB
  if (!only_ours) rows.push_back(lmdb::run(d, dir));
#endif
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (!only_ours) rows.push_back(sqlite::run(d, dir));
#endif
  print(rows);
  std::printf("\nthis engine: sync mode full, page cache %zu pages; SQLite: WAL, synchronous=NORMAL (commits are not\n"
              "synced one by one); LMDB: default durable commits\n",
              env_size("ROZ_BENCH_CACHE_PAGES", 32768));
  std::filesystem::remove_all(dir);
  return 0;
}
