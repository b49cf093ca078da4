// The working memory of whole-table aggregates: the peak heap growth of one
// aggregate statement at two table sizes, which must not grow with the
// table. A table of id INTEGER PRIMARY KEY, a INTEGER and s TEXT (100
// characters) is loaded with N rows (ROZ_BENCH_N, default 250,000) and then
// with 4N; after each load the heap is trimmed and each statement runs once
// on a hot page cache. Printed per statement and size: the rows of the
// table, the peak resident growth during the statement (the kernel's
// high-water mark, reset before it) and the heap the allocator holds after
// it (what it kept of its high-water mark). The database has the default
// page cache unless ROZ_BENCH_CACHE_PAGES asks for another; files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp).
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_connection.h"
#include "bench_help.h"
#include "core/builder.h"
#include "sql/connection/connection.h"

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_sql_aggregate_memory";
const char* const kStatements[] = {"SELECT sum(length(s)) FROM t", "SELECT sum(a) FROM t",
                                   "SELECT max(length(s)) FROM t", "SELECT count(*), min(a), max(a) FROM t"};

template <typename T, typename E>
T ok(std::expected<T, E> r) {
  if (!r) bench::fail(kProgram, r.error().message());
  return std::move(*r);
}

using bench::status_kib;

// Resets the resident high-water mark to the current resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

double heap_mib() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.arena + info.hblkhd) / (1024.0 * 1024.0);
}

void run(const std::string& dir, std::size_t n) {
  const std::uint64_t cache = bench::env_size("ROZ_BENCH_CACHE_PAGES", core::DatabaseBuilder{}.cache_size);
  ::setenv("ROZ_BENCH_CACHE_PAGES", std::to_string(cache).c_str(), 1);
  auto database = bench::create_database(kProgram, dir, "sql_aggregate_memory.db", core::SyncMode::Normal);
  auto connection = ok(sql::Connection::open(database));
  ok(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"));
  for (std::size_t start = 0; start < n; start += 10'000) {
    ok(connection.execute("BEGIN"));
    for (std::size_t i = start; i < std::min(n, start + 10'000); ++i) {
      std::string s = std::to_string(i * 2654435761u % 1'000'000'007u);
      s.resize(100, 'x');
      const Value row[] = {Value::integer(static_cast<std::int64_t>(i)),
                           Value::integer(static_cast<std::int64_t>(i % 1000)), Value::text(s)};
      ok(connection.execute_params("INSERT INTO t VALUES ($1, $2, $3)", row));
    }
    ok(connection.execute("COMMIT"));
  }
  ok(connection.query("SELECT count(*) FROM t WHERE s LIKE 'zz%'"));  // the hot cache
  for (const char* statement : kStatements) {
    malloc_trim(0);
    reset_peak_resident();
    const long before = status_kib("VmRSS");
    const double heap_before = heap_mib();
    ok(connection.query(statement));
    const long peak = status_kib("VmHWM");
    std::printf("%-40s %10zu %14.1f %14.1f\n", statement, n, static_cast<double>(peak - before) / 1024.0,
                heap_mib() - heap_before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv, "Peak heap growth of whole-table aggregates at two table sizes.", {},
                          {{"ROZ_BENCH_N", "rows of the smaller table (default 250000)"},
                           {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default: the engine's)"},
                           roz::bench::kDirectoryEnv});
  const std::size_t n = bench::env_size("ROZ_BENCH_N", 250'000);
  const std::string dir = bench::bench_directory("sql_aggregate_memory");
  std::printf("%-40s %10s %14s %14s\n", "statement", "rows", "peak RSS +MiB", "heap +MiB");
  run(dir, n);
  run(dir, 4 * n);
  return 0;
}
