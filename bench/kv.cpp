// Key-value workloads on this engine beside LMDB and SQLite, file-backed,
// in one run, printed as one table of operations per second with the ratios
// ours / theirs (above 1: this engine is faster).
//
//   insert N random 16-byte keys with 100-byte values, 1,000 per transaction
//   the same keys inserted in ascending order
//   N random point lookups in one read transaction (hot)
//   C random point lookups after a reopen with the file dropped from the OS
//     page cache (cold)
//   a full ordered scan through a cursor, on every engine
//   S single-insert transactions, each with a durable commit
//   deleting half of the keys of the first workload in random order, 1,000
//     per transaction
//   inserting 64 KiB values (B64 of them, 50 per transaction) and 1 MiB
//     values (B1, 5 per transaction), reading every one back hot, then once
//     more cold (reopened, file dropped from the OS page cache)
//
// N = ROZ_BENCH_N (default 1,000,000), C = ROZ_BENCH_COLD (default 20,000),
// S = ROZ_BENCH_SINGLES (default 10,000), B64 = ROZ_BENCH_64K (default
// 2,000), B1 = ROZ_BENCH_1M (default 200); files go under ROZ_BENCH_DIR
// (default $TMPDIR or /tmp). Every engine runs durable: this engine with
// sync mode full, LMDB with its default flags, SQLite in WAL mode with
// synchronous=FULL; SQLite with synchronous=NORMAL (a commit is not synced
// by itself) runs beside them, labelled, for reference. SQLite uses 4096-byte
// pages and a WITHOUT ROWID table keyed by a BLOB. Page caches are
// ROZ_BENCH_CACHE_PAGES pages of this engine (default 32768, 256 MiB), the
// same number of bytes for SQLite; LMDB has none of its own.
//
// Each engine runs in a child process of its own, so its peak resident
// memory (above what the child inherited) is its own. Waits for the device
// (fsync, fdatasync, a synchronous msync, writes with RWF_DSYNC or through
// an O_DSYNC descriptor) are counted in this process, whoever makes them,
// and reported per single-insert commit. The crypto ceiling (AES-256-CTR
// plus HMAC-SHA256 over one 8160-byte page body) is measured in the same run
// and compared with this engine's cold reads of large values.
// Last, the single-insert commits once more, interleaved: ROZ_BENCH_ROUNDS
// rounds (default 20), each a block of 50 commits on every durable engine
// in turn, so that a shared, busy device weighs on all alike; the medians,
// the median ratio per round and each engine's processor time per commit
// are printed. A probe of one 8 KiB write and fdatasync runs in the same
// rounds, and the floor of this engine's commit beside its measured time:
// two such flushes plus the processor time LMDB spends per commit.
// ROZ_BENCH_ONLY_OURS=1 runs this engine alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "buffer/cursor.h"
#include "crypto/page_cipher.h"
#include "io/mmap_io.h"
#include "page/leaf_node.h"
#include "page/overflow.h"
#include "platform/aes_ctr.h"
#include "platform/blake3.h"
#include "platform/file.h"
#include "platform/hmac_sha256.h"
#include "platform/xxhash64.h"
#include "txn/manager.h"
#include "txn/overflow_chain.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

#ifdef ROZ_BENCH_HAVE_LMDB
#include <lmdb.h>
#endif
#ifdef ROZ_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

// Every flush of a file in this process, the engines' included, comes
// through here and is counted: fsync, fdatasync, a synchronous msync, a
// write with RWF_DSYNC or RWF_SYNC, and a write to a descriptor opened with
// O_SYNC or O_DSYNC (each such write waits for the device as a flush does).
namespace {
std::atomic<std::uint64_t> g_flushes{0};
constexpr int kTrackedFds = 4096;
std::atomic<bool> g_sync_fd[kTrackedFds];

void note_open(int fd, int flags) {
  if (fd >= 0 && fd < kTrackedFds) g_sync_fd[fd].store((flags & (O_SYNC | O_DSYNC)) != 0);
}
void count_sync_write(int fd) {
  if (fd >= 0 && fd < kTrackedFds && g_sync_fd[fd].load()) g_flushes.fetch_add(1, std::memory_order_relaxed);
}
int open_with(const char* path, int flags, va_list ap) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(ap, int));
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  note_open(fd, flags);
  return fd;
}
}  // namespace
extern "C" int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_with(path, flags, ap);
  va_end(ap);
  return fd;
}
extern "C" int open64(const char* path, int flags, ...) noexcept __attribute__((alias("open")));
extern "C" int close(int fd) {
  note_open(fd, 0);
  return static_cast<int>(syscall(SYS_close, fd));
}
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  count_sync_write(fd);
  return syscall(SYS_pwrite64, fd, buf, n, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) noexcept __attribute__((alias("pwrite")));
extern "C" ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  if ((flags & (RWF_DSYNC | RWF_SYNC)) != 0) {
    g_flushes.fetch_add(1, std::memory_order_relaxed);
  } else {
    count_sync_write(fd);
  }
  return syscall(SYS_pwritev2, fd, iov, count, offset, 0, flags);
}
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  count_sync_write(fd);
  return syscall(SYS_write, fd, buf, n);
}
extern "C" int fsync(int fd) {
  g_flushes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  g_flushes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int msync(void* addr, size_t len, int flags) {
  if ((flags & MS_SYNC) != 0) g_flushes.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_msync, addr, len, flags));
}

namespace {

using Bytes = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 16>;

constexpr std::size_t kKeyLen = 16;
constexpr std::size_t kValueLen = 100;
constexpr std::size_t kBatch = 1000;

enum Workload {
  kInsertRandom,
  kInsertAscending,
  kLookupHot,
  kLookupCold,
  kScan,
  kSingles,
  kDelete,
  kInsert64k,
  kRead64kHot,
  kRead64kCold,
  kInsert1m,
  kRead1mHot,
  kRead1mCold,
  kWorkloads
};
const char* const kWorkloadNames[kWorkloads] = {
    "insert random, 1000/txn", "insert ascending, 1000/txn", "random point lookups", "point lookups, cold",
    "full ordered scan (cursor)", "single-insert durable txns", "delete half, 1000/txn", "insert 64 KiB values",
    "read 64 KiB values", "read 64 KiB values, cold", "insert 1 MiB values", "read 1 MiB values",
    "read 1 MiB values, cold"};

struct LargeValues {
  const char* label;
  std::size_t count;
  std::size_t size;
  std::size_t per_txn;
  Workload insert;  // then hot read, then cold read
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
  std::vector<Key> keys;  // random order
  std::vector<Key> sorted;
  std::vector<Key> singles;
  std::vector<std::uint32_t> lookup_order;
  std::size_t cold_lookups;
  std::array<std::uint8_t, kValueLen> value{};
  std::vector<LargeValues> large;
  std::vector<std::uint8_t> big;  // the largest value; smaller ones are its prefix
  std::size_t cache_pages;

  static Key large_key(std::size_t i) {
    Key k{};
    for (int b = 0; b < 8; ++b) k[15 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    return k;
  }

  Data(std::size_t n, std::size_t singles_n) {
    large = {{"64k", env_size("ROZ_BENCH_64K", 2000), 64 * 1024, 50, kInsert64k},
             {"1m", env_size("ROZ_BENCH_1M", 200), 1024 * 1024, 5, kInsert1m}};
    cache_pages = env_size("ROZ_BENCH_CACHE_PAGES", 32768);
    big.resize(1024 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    std::mt19937_64 rng(42);
    auto fill = [&](Key& k) {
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
    cold_lookups = std::min(n, env_size("ROZ_BENCH_COLD", 20000));
    for (std::size_t i = 0; i < kValueLen; ++i) value[i] = static_cast<std::uint8_t>('a' + i % 26);
  }
};

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one engine's child process reports back.
struct Row {
  char engine[24] = {};
  double ops[kWorkloads] = {};
  double flushes_per_single = 0;
  double peak_rss_mib = 0;
  double cold_mb_per_s[2] = {};  // 64 KiB and 1 MiB cold reads
  bool ran = false;
};

// Resident memory of this process, in KiB, from /proc/self/status.
std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return static_cast<std::size_t>(std::strtoull(line.c_str() + n, nullptr, 10));
  }
  return 0;
}

// Writes back and drops a file's pages from the OS page cache (pages still
// mapped somewhere stay); the engines have closed it before.
void drop_from_os_cache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  (void)syscall(SYS_fdatasync, fd);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void drop_dir_from_os_cache(const std::string& dir, const std::string& prefix) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_regular_file()) drop_from_os_cache(e.path());
  }
}

// One scan step's use of an entry: sizes and a byte of each side, so every
// engine hands the bytes out.
std::size_t touch(const std::uint8_t* k, std::size_t kn, const std::uint8_t* v, std::size_t vn) {
  return kn + vn + (kn ? k[0] : 0) + (vn ? v[0] : 0);
}

// The size of a value read back, with its bytes kept observable: the
// compiler may otherwise drop a copy that nothing reads, and with it every
// access to the engine's pages (a memory-mapped engine then reads nothing,
// not even from the device in a cold row).
std::size_t kept(const std::vector<std::uint8_t>& value) {
  benchmark::DoNotOptimize(value.data());
  benchmark::ClobberMemory();
  return value.size();
}

// This engine -----------------------------------------------------------------

namespace ours {

using namespace roz;

const Bytes kTable{reinterpret_cast<const std::uint8_t*>("kv"), 2};

std::shared_ptr<txn::TxnManager> create(const std::string& path, std::size_t cache_pages) {
  return bench::create_manager("bench_kv", path, txn::SyncMode::Full, cache_pages);
}

std::shared_ptr<txn::TxnManager> reopen(const std::string& path, std::size_t cache_pages) {
  return bench::open_manager("bench_kv", path, txn::SyncMode::Full, cache_pages);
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

void create_table(txn::TxnManager& m) {
  auto w = writer(m);
  ok(w.create_table(kTable));
  ok(txn::WriteTxn::commit(std::move(w)));
}

void insert_all(txn::TxnManager& m, const std::vector<Key>& keys, Bytes value) {
  create_table(m);
  for (std::size_t start = 0; start < keys.size(); start += kBatch) {
    auto w = writer(m);
    const std::size_t end = std::min(keys.size(), start + kBatch);
    for (std::size_t i = start; i < end; ++i) ok(w.insert(kTable, keys[i], value));
    ok(txn::WriteTxn::commit(std::move(w)));
  }
}

std::size_t lookups(txn::TxnManager& m, const Data& d, std::size_t count) {
  txn::ReadTxn r = m.begin_read();
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) found += ok(r.get(kTable, d.keys[d.lookup_order[i]])).has_value();
  return found;
}

std::size_t read_large(txn::TxnManager& m, const LargeValues& lv) {
  txn::ReadTxn r = m.begin_read();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < lv.count; ++i) bytes += kept(*ok(r.get(kTable, Data::large_key(i))));
  return bytes;
}

// A database of its own taking one durable single-insert transaction per
// key.
struct Singles {
  std::shared_ptr<txn::TxnManager> m;
  const Data& d;
  Singles(const std::string& path, const Data& data) : m(create(path, data.cache_pages)), d(data) { create_table(*m); }
  void insert(const Key& k) {
    auto w = writer(*m);
    ok(w.insert(kTable, k, Bytes(d.value)));
    ok(txn::WriteTxn::commit(std::move(w)));
  }
};

Row run(const Data& d, const std::string& dir) {
  Row row;
  std::snprintf(row.engine, sizeof row.engine, "rozaradiz");
  const Bytes value(d.value);
  const std::string random_path = dir + "/ours_random.db";
  auto random_db = create(random_path, d.cache_pages);
  row.ops[kInsertRandom] = d.keys.size() / seconds_of([&] { insert_all(*random_db, d.keys, value); });
  {
    auto asc = create(dir + "/ours_ascending.db", d.cache_pages);
    row.ops[kInsertAscending] = d.sorted.size() / seconds_of([&] { insert_all(*asc, d.sorted, value); });
  }
  std::size_t found = 0;
  row.ops[kLookupHot] = d.lookup_order.size() / seconds_of([&] { found = lookups(*random_db, d, d.lookup_order.size()); });
  if (found != d.lookup_order.size()) die("lookups missed keys");
  {
    txn::ReadTxn r = random_db->begin_read();
    std::size_t entries = 0;
    std::size_t sum = 0;
    row.ops[kScan] = d.sorted.size() / seconds_of([&] {
                       const io::PageId root = ok(r.table(kTable)).root;
                       auto c = ok(buffer::Cursor::seek_first(r, root));
                       while (c.valid()) {
                         const auto cell = page::leaf_node::cell_at(*ok(r.fetch_page(c.leaf())), c.slot());
                         sum += touch(cell.key.data(), cell.key.size(), cell.value.data(), cell.value.size());
                         ++entries;
                         if (!ok(c.next_resident(r))) break;
                       }
                     });
    if (entries != d.sorted.size() || sum == 0) die("scan saw " + std::to_string(entries) + " entries");
  }
  random_db.reset();
  drop_from_os_cache(random_path);
  random_db = reopen(random_path, d.cache_pages);
  row.ops[kLookupCold] = d.cold_lookups / seconds_of([&] { found = lookups(*random_db, d, d.cold_lookups); });
  if (found != d.cold_lookups) die("cold lookups missed keys");
  row.ops[kDelete] = d.lookup_order.size() / 2 / seconds_of([&] {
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
  for (std::size_t v = 0; v < d.large.size(); ++v) {
    const LargeValues& lv = d.large[v];
    const std::string path = dir + "/ours_" + lv.label + ".db";
    auto db = create(path, d.cache_pages);
    create_table(*db);
    const Bytes large(d.big.data(), lv.size);
    row.ops[lv.insert] = lv.count / seconds_of([&] {
                           for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                             auto w = writer(*db);
                             for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                               ok(w.insert(kTable, Data::large_key(i), large));
                             }
                             ok(txn::WriteTxn::commit(std::move(w)));
                           }
                         });
    std::size_t bytes = 0;
    row.ops[lv.insert + 1] = lv.count / seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("large values read back short");
    db.reset();
    drop_from_os_cache(path);
    db = reopen(path, d.cache_pages);
    const double t = seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("cold large values read back short");
    row.ops[lv.insert + 2] = lv.count / t;
    row.cold_mb_per_s[v] = static_cast<double>(bytes) / t / 1e6;
  }
  {
    Singles single(dir + "/ours_single.db", d);
    const std::uint64_t flushes = g_flushes.load();
    row.ops[kSingles] = d.singles.size() / seconds_of([&] {
                          for (const auto& k : d.singles) single.insert(k);
                        });
    row.flushes_per_single = static_cast<double>(g_flushes.load() - flushes) / d.singles.size();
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
  std::string path;
  Env(const std::string& p, bool fresh) : path(p) {
    if (fresh) {
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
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

// Closes the environment, drops its files from the OS cache and opens it again.
void reopen_cold(std::unique_ptr<Env>& e) {
  const std::string path = e->path;
  e.reset();
  drop_dir_from_os_cache(path, "");
  e = std::make_unique<Env>(path, false);
}

MDB_val val(const std::uint8_t* p, std::size_t n) { return {n, const_cast<std::uint8_t*>(p)}; }

void insert_all(Env& e, const std::vector<Key>& keys, const Data& d) {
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

// Values are copied out, as the other engines hand out owned copies.
std::size_t get_copy(MDB_txn* txn, MDB_dbi dbi, const std::uint8_t* key) {
  MDB_val k = val(key, kKeyLen);
  MDB_val v;
  if (mdb_get(txn, dbi, &k, &v) != 0) return 0;
  return kept(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(v.mv_data),
                                        static_cast<std::uint8_t*>(v.mv_data) + v.mv_size));
}

std::size_t lookups(Env& e, const Data& d, std::size_t count) {
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) found += get_copy(txn, e.dbi, d.keys[d.lookup_order[i]].data()) != 0;
  mdb_txn_abort(txn);
  return found;
}

std::size_t read_large(Env& e, const LargeValues& lv) {
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < lv.count; ++i) bytes += get_copy(txn, e.dbi, Data::large_key(i).data());
  mdb_txn_abort(txn);
  return bytes;
}

struct Singles {
  Env env;
  const Data& d;
  Singles(const std::string& path, const Data& data) : env(path, true), d(data) {}
  void insert(const Key& key) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env.env, nullptr, 0, &txn), "mdb_txn_begin");
    MDB_val k = val(key.data(), kKeyLen);
    MDB_val v = val(d.value.data(), kValueLen);
    check(mdb_put(txn, env.dbi, &k, &v, 0), "mdb_put");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
};

Row run(const Data& d, const std::string& dir) {
  Row row;
  std::snprintf(row.engine, sizeof row.engine, "LMDB");
  auto random_db = std::make_unique<Env>(dir + "/lmdb_random", true);
  row.ops[kInsertRandom] = d.keys.size() / seconds_of([&] { insert_all(*random_db, d.keys, d); });
  {
    Env asc(dir + "/lmdb_ascending", true);
    row.ops[kInsertAscending] = d.sorted.size() / seconds_of([&] { insert_all(asc, d.sorted, d); });
  }
  std::size_t found = 0;
  row.ops[kLookupHot] = d.lookup_order.size() / seconds_of([&] { found = lookups(*random_db, d, d.lookup_order.size()); });
  if (found != d.lookup_order.size()) die("lmdb lookups missed keys");
  {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(random_db->env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::size_t entries = 0;
    std::size_t sum = 0;
    row.ops[kScan] = d.sorted.size() / seconds_of([&] {
                       MDB_cursor* c = nullptr;
                       check(mdb_cursor_open(txn, random_db->dbi, &c), "mdb_cursor_open");
                       MDB_val k;
                       MDB_val v;
                       for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
                            rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
                         sum += touch(static_cast<const std::uint8_t*>(k.mv_data), k.mv_size,
                                      static_cast<const std::uint8_t*>(v.mv_data), v.mv_size);
                         ++entries;
                       }
                       mdb_cursor_close(c);
                     });
    mdb_txn_abort(txn);
    if (entries != d.sorted.size() || sum == 0) die("lmdb scan count");
  }
  reopen_cold(random_db);
  row.ops[kLookupCold] = d.cold_lookups / seconds_of([&] { found = lookups(*random_db, d, d.cold_lookups); });
  if (found != d.cold_lookups) die("lmdb cold lookups missed keys");
  row.ops[kDelete] = d.lookup_order.size() / 2 / seconds_of([&] {
                       const std::size_t half = d.lookup_order.size() / 2;
                       for (std::size_t start = 0; start < half; start += kBatch) {
                         MDB_txn* txn = nullptr;
                         check(mdb_txn_begin(random_db->env, nullptr, 0, &txn), "mdb_txn_begin");
                         for (std::size_t i = start; i < std::min(half, start + kBatch); ++i) {
                           MDB_val k = val(d.keys[d.lookup_order[i]].data(), kKeyLen);
                           check(mdb_del(txn, random_db->dbi, &k, nullptr), "mdb_del");
                         }
                         check(mdb_txn_commit(txn), "mdb_txn_commit");
                       }
                     });
  random_db.reset();
  for (std::size_t v = 0; v < d.large.size(); ++v) {
    const LargeValues& lv = d.large[v];
    auto db = std::make_unique<Env>(dir + "/lmdb_" + lv.label, true);
    row.ops[lv.insert] = lv.count / seconds_of([&] {
                           for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                             MDB_txn* txn = nullptr;
                             check(mdb_txn_begin(db->env, nullptr, 0, &txn), "mdb_txn_begin");
                             for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                               const auto key = Data::large_key(i);
                               MDB_val k = val(key.data(), kKeyLen);
                               MDB_val val_ = val(d.big.data(), lv.size);
                               check(mdb_put(txn, db->dbi, &k, &val_, 0), "mdb_put");
                             }
                             check(mdb_txn_commit(txn), "mdb_txn_commit");
                           }
                         });
    std::size_t bytes = 0;
    row.ops[lv.insert + 1] = lv.count / seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("lmdb large values read back short");
    reopen_cold(db);
    const double t = seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("lmdb cold large values read back short");
    row.ops[lv.insert + 2] = lv.count / t;
    row.cold_mb_per_s[v] = static_cast<double>(bytes) / t / 1e6;
  }
  {
    Singles single(dir + "/lmdb_single", d);
    const std::uint64_t flushes = g_flushes.load();
    row.ops[kSingles] = d.singles.size() / seconds_of([&] {
                          for (const auto& key : d.singles) single.insert(key);
                        });
    row.flushes_per_single = static_cast<double>(g_flushes.load() - flushes) / d.singles.size();
  }
  row.ran = true;
  return row;
}

}  // namespace lmdb
#endif

// SQLite ----------------------------------------------------------------------

#ifdef ROZ_BENCH_HAVE_SQLITE
namespace sqlite {

constexpr int kPageSize = 4096;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct Db {
  sqlite3* db = nullptr;
  std::string path;
  Db(const std::string& p, bool full, bool fresh) : path(p) {
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }
    check(sqlite3_open(path.c_str(), &db), db, "open");
    const std::string cache =
        "PRAGMA cache_size=-" + std::to_string(env_size("ROZ_BENCH_CACHE_PAGES", 32768) * 8) + ";";
    const std::string page = "PRAGMA page_size=" + std::to_string(kPageSize) + ";";
    exec(page.c_str());
    exec("PRAGMA journal_mode=WAL;");
    exec(full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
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

// Closes the database (which checkpoints the log), drops its files from the
// OS cache and opens it again.
void reopen_cold(std::unique_ptr<Db>& db, bool full) {
  const std::string path = db->path;
  db.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) drop_from_os_cache(path + suffix);
  db = std::make_unique<Db>(path, full, false);
}

void insert_all(Db& db, const std::vector<Key>& keys, const Data& d) {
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

std::size_t get_copy(Db& db, sqlite3_stmt* get, const std::uint8_t* key) {
  sqlite3_bind_blob(get, 1, key, kKeyLen, SQLITE_TRANSIENT);
  std::size_t n = 0;
  if (sqlite3_step(get) == SQLITE_ROW) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0));
    n = kept(std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(get, 0)));
  }
  check(sqlite3_reset(get), db.db, "reset");
  return n;
}

std::size_t lookups(Db& db, const Data& d, std::size_t count) {
  db.exec("BEGIN");
  sqlite3_stmt* get = db.prepare("SELECT v FROM kv WHERE k = ?");
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) found += get_copy(db, get, d.keys[d.lookup_order[i]].data()) != 0;
  sqlite3_finalize(get);
  db.exec("COMMIT");
  return found;
}

std::size_t read_large(Db& db, const LargeValues& lv) {
  db.exec("BEGIN");
  sqlite3_stmt* get = db.prepare("SELECT v FROM kv WHERE k = ?");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < lv.count; ++i) bytes += get_copy(db, get, Data::large_key(i).data());
  sqlite3_finalize(get);
  db.exec("COMMIT");
  return bytes;
}

// One autocommitted INSERT per key.
struct Singles {
  Db db;
  const Data& d;
  sqlite3_stmt* ins;
  Singles(const std::string& path, bool full, const Data& data)
      : db(path, full, true), d(data), ins(db.prepare("INSERT OR REPLACE INTO kv(k, v) VALUES (?, ?)")) {}
  ~Singles() { sqlite3_finalize(ins); }
  Singles(const Singles&) = delete;
  Singles& operator=(const Singles&) = delete;
  void insert(const Key& key) {
    sqlite3_bind_blob(ins, 1, key.data(), kKeyLen, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, d.value.data(), kValueLen, SQLITE_STATIC);
    check(sqlite3_step(ins), db.db, "insert");
    sqlite3_reset(ins);
  }
};

Row run(const Data& d, const std::string& dir, bool full) {
  Row row;
  std::snprintf(row.engine, sizeof row.engine, full ? "SQLite FULL" : "SQLite NORMAL");
  const std::string tag = full ? "sqlite_full_" : "sqlite_normal_";
  auto random_db = std::make_unique<Db>(dir + "/" + tag + "random.db", full, true);
  row.ops[kInsertRandom] = d.keys.size() / seconds_of([&] { insert_all(*random_db, d.keys, d); });
  {
    Db asc(dir + "/" + tag + "ascending.db", full, true);
    row.ops[kInsertAscending] = d.sorted.size() / seconds_of([&] { insert_all(asc, d.sorted, d); });
  }
  std::size_t found = 0;
  row.ops[kLookupHot] = d.lookup_order.size() / seconds_of([&] { found = lookups(*random_db, d, d.lookup_order.size()); });
  if (found != d.lookup_order.size()) die("sqlite lookups missed keys");
  {
    random_db->exec("BEGIN");
    sqlite3_stmt* scan = random_db->prepare("SELECT k, v FROM kv ORDER BY k");
    std::size_t entries = 0;
    std::size_t sum = 0;
    row.ops[kScan] = d.sorted.size() / seconds_of([&] {
                       while (sqlite3_step(scan) == SQLITE_ROW) {
                         sum += touch(static_cast<const std::uint8_t*>(sqlite3_column_blob(scan, 0)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(scan, 0)),
                                      static_cast<const std::uint8_t*>(sqlite3_column_blob(scan, 1)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(scan, 1)));
                         ++entries;
                       }
                     });
    sqlite3_finalize(scan);
    random_db->exec("COMMIT");
    if (entries != d.sorted.size() || sum == 0) die("sqlite scan count");
  }
  reopen_cold(random_db, full);
  row.ops[kLookupCold] = d.cold_lookups / seconds_of([&] { found = lookups(*random_db, d, d.cold_lookups); });
  if (found != d.cold_lookups) die("sqlite cold lookups missed keys");
  {
    sqlite3_stmt* del = random_db->prepare("DELETE FROM kv WHERE k = ?");
    row.ops[kDelete] = d.lookup_order.size() / 2 / seconds_of([&] {
                         const std::size_t half = d.lookup_order.size() / 2;
                         for (std::size_t start = 0; start < half; start += kBatch) {
                           random_db->exec("BEGIN");
                           for (std::size_t i = start; i < std::min(half, start + kBatch); ++i) {
                             sqlite3_bind_blob(del, 1, d.keys[d.lookup_order[i]].data(), kKeyLen, SQLITE_STATIC);
                             check(sqlite3_step(del), random_db->db, "delete");
                             sqlite3_reset(del);
                           }
                           random_db->exec("COMMIT");
                         }
                       });
    sqlite3_finalize(del);
  }
  random_db.reset();
  for (std::size_t v = 0; v < d.large.size(); ++v) {
    const LargeValues& lv = d.large[v];
    auto db = std::make_unique<Db>(dir + "/" + tag + lv.label + ".db", full, true);
    sqlite3_stmt* ins = db->prepare("INSERT OR REPLACE INTO kv(k, v) VALUES (?, ?)");
    row.ops[lv.insert] = lv.count / seconds_of([&] {
                           for (std::size_t start = 0; start < lv.count; start += lv.per_txn) {
                             db->exec("BEGIN");
                             for (std::size_t i = start; i < std::min(lv.count, start + lv.per_txn); ++i) {
                               const auto key = Data::large_key(i);
                               sqlite3_bind_blob(ins, 1, key.data(), kKeyLen, SQLITE_TRANSIENT);
                               sqlite3_bind_blob(ins, 2, d.big.data(), static_cast<int>(lv.size), SQLITE_STATIC);
                               check(sqlite3_step(ins), db->db, "insert");
                               sqlite3_reset(ins);
                             }
                             db->exec("COMMIT");
                           }
                         });
    sqlite3_finalize(ins);
    std::size_t bytes = 0;
    row.ops[lv.insert + 1] = lv.count / seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("sqlite large values read back short");
    reopen_cold(db, full);
    const double t = seconds_of([&] { bytes = read_large(*db, lv); });
    if (bytes != lv.count * lv.size) die("sqlite cold large values read back short");
    row.ops[lv.insert + 2] = lv.count / t;
    row.cold_mb_per_s[v] = static_cast<double>(bytes) / t / 1e6;
  }
  {
    Singles single(dir + "/" + tag + "single.db", full, d);
    const std::uint64_t flushes = g_flushes.load();
    row.ops[kSingles] = d.singles.size() / seconds_of([&] {
                          for (const auto& key : d.singles) single.insert(key);
                        });
    row.flushes_per_single = static_cast<double>(g_flushes.load() - flushes) / d.singles.size();
  }
  row.ran = true;
  return row;
}

}  // namespace sqlite
#endif

// Runs one engine in a child process and collects its row with its peak
// resident memory above what the child started with.
Row in_child(const std::function<Row()>& run) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    const std::size_t start_kib = status_kib("VmRSS:");
    Row row = run();
    row.peak_rss_mib = static_cast<double>(status_kib("VmHWM:") - std::min(start_kib, status_kib("VmHWM:"))) / 1024.0;
    const auto* p = reinterpret_cast<const char*>(&row);
    std::size_t done = 0;
    while (done < sizeof row) {
      const ssize_t n = ::write(fds[1], p + done, sizeof row - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  Row row;
  auto* p = reinterpret_cast<char*>(&row);
  std::size_t done = 0;
  while (done < sizeof row) {
    const ssize_t n = ::read(fds[0], p + done, sizeof row - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (done != sizeof row || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("an engine's run failed");
  return row;
}

// MB/s of AES-256-CTR plus HMAC-SHA256 over one page body, from prepared
// states, as the page path runs them.
double crypto_ceiling_mb_per_s() {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  std::vector<std::uint8_t> body(8160, 0x5A);
  std::vector<std::uint8_t> cipher(8160);
  const std::array<std::uint8_t, 16> nonce{};
  roz::platform::Aes256Ctr aes(key);
  roz::platform::HmacSha256 mac(key);
  std::size_t pages = 0;
  const double t = seconds_of([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 16; ++i, ++pages) {
        aes.apply(nonce, body, cipher);
        mac.restart();
        mac.update(nonce);
        mac.update(cipher);
        const auto tag = mac.finalize();
        body[0] ^= tag[0];
      }
    }
  });
  return static_cast<double>(pages) * 8160 / t / 1e6;
}

// Durable single-insert commits of every engine in one process, in rounds:
// each round runs a block of commits on each engine in turn, so that all
// of them meet the same load on a shared device, and the medians over the
// rounds are printed, with the median of each round's ratios.
void interleaved_singles(const Data& d, const std::string& dir) {
  const std::size_t rounds = std::max<std::size_t>(1, env_size("ROZ_BENCH_ROUNDS", 20));
  const std::size_t block = std::max<std::size_t>(1, std::min<std::size_t>(d.singles.size(), 50));
  std::vector<const char*> names{"rozaradiz"};
  std::vector<std::function<void(const Key&)>> engines;
  ours::Singles ours_db(dir + "/ours_interleaved.db", d);
  engines.push_back([&](const Key& k) { ours_db.insert(k); });
#ifdef ROZ_BENCH_HAVE_LMDB
  lmdb::Singles lmdb_db(dir + "/lmdb_interleaved", d);
  names.push_back("LMDB");
  engines.push_back([&](const Key& k) { lmdb_db.insert(k); });
#endif
#ifdef ROZ_BENCH_HAVE_SQLITE
  sqlite::Singles sqlite_db(dir + "/sqlite_full_interleaved.db", true, d);
  names.push_back("SQLite FULL");
  engines.push_back([&](const Key& k) { sqlite_db.insert(k); });
#endif
  // This thread's processor time, user and system, in microseconds.
  const auto cpu_us = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return std::pair{us(u.ru_utime), us(u.ru_stime)};
  };
  // The device's own part, in the same rounds: one 8 KiB write and one
  // fdatasync, the wait a durable commit cannot avoid, once per flush.
  const std::string probe_path = dir + "/flush_probe";
  const int probe = ::open(probe_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (probe < 0) die("open the flush probe");
  std::vector<std::uint8_t> probe_page(8192, 0xA5);
  std::size_t probe_writes = 0;
  const std::size_t probe_index = engines.size();
  names.push_back("one flush");
  engines.push_back([&](const Key&) {
    const auto offset = static_cast<off_t>((probe_writes++ % 64) * probe_page.size());
    if (::pwrite(probe, probe_page.data(), probe_page.size(), offset) != static_cast<ssize_t>(probe_page.size()) ||
        ::fdatasync(probe) != 0) {
      die("write the flush probe");
    }
  });
  std::vector<std::vector<double>> rates(engines.size());
  std::vector<std::pair<double, double>> cpu(engines.size());
  std::size_t next = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t first = next;
    for (std::size_t e = 0; e < engines.size(); ++e) {
      const auto before = cpu_us();
      rates[e].push_back(block / seconds_of([&] {
                           for (std::size_t i = 0; i < block; ++i) engines[e](d.singles[(first + i) % d.singles.size()]);
                         }));
      const auto after = cpu_us();
      cpu[e].first += after.first - before.first;
      cpu[e].second += after.second - before.second;
    }
    next = (first + block) % d.singles.size();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  ::close(probe);
  std::printf("\nsingle-insert durable txns, interleaved (%zu rounds of %zu per engine, medians, ops/s):", rounds, block);
  for (std::size_t e = 0; e < engines.size(); ++e) std::printf(" %s %.0f", names[e], median(rates[e]));
  for (std::size_t e = 1; e < probe_index; ++e) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < rounds; ++r) ratios.push_back(rates[0][r] / rates[e][r]);
    std::printf("%s vs %s %.2fx", e == 1 ? "; median ratio per round:" : ",", names[e], median(ratios));
  }
  std::printf("\nprocessor time per commit in those rounds (us, user + system):");
  for (std::size_t e = 0; e < engines.size(); ++e) {
    const double n = static_cast<double>(rounds * block);
    std::printf(" %s %.0f + %.0f", names[e], cpu[e].first / n, cpu[e].second / n);
  }
  // The floor of a commit here: its two flushes, plus the processor time
  // the peer spends on a durable commit (LMDB's when it ran).
  const double commits = static_cast<double>(rounds * block);
  const double flush_us = 1e6 / median(rates[probe_index]);
  const std::size_t peer = probe_index > 1 ? 1 : 0;
  const double peer_cpu_us = peer != 0 ? (cpu[peer].first + cpu[peer].second) / commits : 0;
  const double ours_us = 1e6 / median(rates[0]);
  std::printf("\nflush floor per commit (us): 2 x %.0f (one flush) + %.0f (%s processor time) = %.0f; "
              "measured %.0f (%.2fx the floor, processor time %.0f)\n",
              flush_us, peer_cpu_us, peer != 0 ? names[peer] : "no peer's", 2 * flush_us + peer_cpu_us, ours_us,
              ours_us / (2 * flush_us + peer_cpu_us), (cpu[0].first + cpu[0].second) / commits);
}

// Microseconds per value of the work no verified read of a cached value
// can skip, on one thread, over one value's pages while they stay in the
// CPU caches (the fastest of many rounds): the checksum of every page, one
// copy of the data out of them, and the payload digest over the copy.
double verified_read_floor_us(std::size_t size) {
  const std::size_t pages = roz::page::overflow::pages_for(size);
  std::vector<std::vector<std::uint8_t>> bodies(pages, std::vector<std::uint8_t>(roz::page::kPageSize, 0x5A));
  double best = 1e30;
  for (int round = 0; round < 100; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sums = 0;
    for (const auto& b : bodies) sums += roz::platform::xxh64(std::span<const std::uint8_t>(b).subspan(8));
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (const auto& b : bodies) {
      const std::size_t n = std::min(roz::page::overflow::kDataCapacity, size - out.size());
      out.insert(out.end(), b.begin() + roz::page::overflow::kDataOffset, b.begin() + roz::page::overflow::kDataOffset + n);
    }
    auto digest = roz::txn::overflow::start_payload_digest(static_cast<std::uint32_t>(size));
    digest.update(out);
    const auto d = digest.finalize();
    benchmark::DoNotOptimize(sums);
    benchmark::DoNotOptimize(d);
    kept(out);
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void print(const std::vector<Row>& rows, double ceiling) {
  std::printf("\n%-30s", "workload (ops/s)");
  for (const Row& r : rows) std::printf(" %14s", r.engine);
  for (std::size_t i = 1; i < rows.size(); ++i) std::printf("  vs %-13s", rows[i].engine);
  std::printf("\n");
  for (int w = 0; w < kWorkloads; ++w) {
    std::printf("%-30s", kWorkloadNames[w]);
    for (const Row& r : rows) std::printf(" %14.0f", r.ops[w]);
    for (std::size_t i = 1; i < rows.size(); ++i) std::printf("  %15.2fx", rows[0].ops[w] / rows[i].ops[w]);
    std::printf("\n");
  }
  std::printf("%-30s", "device syncs per single commit");
  for (const Row& r : rows) std::printf(" %14.2f", r.flushes_per_single);
  std::printf("\n%-30s", "peak resident memory (MiB)");
  for (const Row& r : rows) std::printf(" %14.0f", r.peak_rss_mib);
  std::printf("\n%-30s", "cold 64 KiB reads (MB/s)");
  for (const Row& r : rows) std::printf(" %14.0f", r.cold_mb_per_s[0]);
  std::printf("\n%-30s", "cold 1 MiB reads (MB/s)");
  for (const Row& r : rows) std::printf(" %14.0f", r.cold_mb_per_s[1]);
  std::printf("\n\nhot large-value reads, microseconds per value:\n");
  const Workload hot[2] = {kRead64kHot, kRead1mHot};
  const std::size_t sizes[2] = {64 * 1024, 1024 * 1024};
  for (int v = 0; v < 2; ++v) {
    std::printf("  %-4s floor (checksums, one copy, payload digest; one thread) %8.1f", v == 0 ? "64K" : "1M",
                verified_read_floor_us(sizes[v]));
    for (const Row& r : rows) std::printf("   %s %.1f", r.engine, 1e6 / r.ops[hot[v]]);
    std::printf("\n");
  }
  std::printf("\ncrypto ceiling (AES-256-CTR + HMAC-SHA256 over 8160 bytes): %.0f MB/s\n", ceiling);
  std::printf("this engine's cold reads / crypto ceiling: 64 KiB %.2f, 1 MiB %.2f\n", rows[0].cold_mb_per_s[0] / ceiling,
              rows[0].cold_mb_per_s[1] / ceiling);
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Key-value workloads on this engine beside LMDB and SQLite, in operations per second.", {},
                          {{"ROZ_BENCH_N", "keys (default 1000000)"},
                           {"ROZ_BENCH_SINGLES", "single-key transactions (default 10000)"},
                           {"ROZ_BENCH_64K", "64 KiB values (default 2000)"},
                           {"ROZ_BENCH_1M", "1 MiB values (default 200)"},
                           {"ROZ_BENCH_COLD", "cold-cache lookups (default 20000)"},
                           {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default 32768)"},
                           {"ROZ_BENCH_ROUNDS", "rounds of the alternating workloads (default 20)"},
                           roz::bench::kOnlyOursEnv,
                           roz::bench::kDirectoryEnv});
  const std::size_t n = env_size("ROZ_BENCH_N", 1000000);
  const std::size_t singles = env_size("ROZ_BENCH_SINGLES", 10000);
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::getenv("ROZ_BENCH_DIR") ? std::getenv("ROZ_BENCH_DIR") : (tmp ? tmp : "/tmp");
  const std::string dir = base + "/roz_bench_kv_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::printf("bench_kv: %zu keys of 16 bytes, values of 100 bytes, %zu single-insert transactions, files in %s\n", n,
              singles, dir.c_str());
  std::fflush(stdout);
  const Data d(n, singles);
  const double ceiling = crypto_ceiling_mb_per_s();
  const bool only_ours = env_size("ROZ_BENCH_ONLY_OURS", 0) != 0;
  std::vector<Row> rows;
  rows.push_back(in_child([&] { return ours::run(d, dir); }));
#ifdef ROZ_BENCH_HAVE_LMDB
  if (!only_ours) rows.push_back(in_child([&] { return lmdb::run(d, dir); }));
#endif
#ifdef ROZ_BENCH_HAVE_SQLITE
  if (!only_ours) rows.push_back(in_child([&] { return sqlite::run(d, dir, true); }));
  if (!only_ours) rows.push_back(in_child([&] { return sqlite::run(d, dir, false); }));
#endif
  print(rows, ceiling);
  if (!only_ours) interleaved_singles(d, dir);
  std::printf("\nthis engine: sync mode full (two syncs per commit), page cache %zu pages of 8 KiB; LMDB: default\n"
              "flags (durable commits); SQLite: WAL, %d-byte pages, cache of the same bytes, synchronous=FULL (one sync\n"
              "per commit) and, for reference, synchronous=NORMAL (commits not synced one by one). Cold rows: each\n"
              "engine closed, its files dropped from the OS page cache (posix_fadvise), then opened again.\n",
              d.cache_pages,
#ifdef ROZ_BENCH_HAVE_SQLITE
              sqlite::kPageSize
#else
              0
#endif
  );
  std::filesystem::remove_all(dir);
  return 0;
}
