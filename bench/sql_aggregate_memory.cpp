// The working memory of aggregates over whole tables, primary-key ranges and
// index ranges, and of ordered walks past a large OFFSET: the peak heap
// growth of one statement at several table sizes, which must not grow with
// the table. A table of id INTEGER
// PRIMARY KEY, a INTEGER (indexed) and s TEXT (100 characters) is loaded
// with each size in turn (ROZ_BENCH_SIZES, a comma-separated list, default
// 250000,1000000,4000000; ROZ_BENCH_QUICK=1: 25000,100000; ROZ_BENCH_N=N:
// N and 4N); after each load the heap is trimmed and each statement runs once
// on a hot page cache, the file's pages already mapped in. Printed per statement and size: the rows of the
// table, the peak resident growth during the statement (the kernel's
// high-water mark, reset before it), the heap the allocator holds after
// it (what it kept of its high-water mark) and the statement's plan. The database has the default
// page cache unless ROZ_BENCH_CACHE_PAGES asks for another; files go under
// ROZ_BENCH_DIR (default $TMPDIR or /tmp).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "bench_help.h"
#include "core/builder.h"
#include "sql/connection/connection.h"
#include "sql/types/display.h"

namespace {

using namespace roz;
using sql::Value;

constexpr const char* kProgram = "bench_sql_aggregate_memory";
const char* const kStatements[] = {"SELECT sum(length(s)) FROM t", "SELECT sum(a) FROM t",
                                   "SELECT max(length(s)) FROM t", "SELECT count(*), min(a), max(a) FROM t",
                                   "SELECT sum(length(s)), max(a) FROM t",
                                   "SELECT sum(length(s)), max(a) FROM t WHERE id >= 0",
                                   "SELECT count(*), sum(id) FROM t WHERE a >= 0",
                                   // The skipped rows of a walk are counted, not kept.
                                   "SELECT id, s FROM t WHERE a >= 0 ORDER BY a LIMIT 10 OFFSET 200000",
                                   "SELECT id, s FROM t WHERE a >= 0 ORDER BY a LIMIT 10 OFFSET 999999999",
                                   "SELECT id, s FROM t ORDER BY id LIMIT 10 OFFSET 200000",
                                   "SELECT id, s FROM t ORDER BY id DESC LIMIT 10 OFFSET 200000",
                                   "SELECT id, s FROM t WHERE id >= 0 ORDER BY id LIMIT 10 OFFSET 200000",
                                   "SELECT id, s FROM t WHERE id >= 0 ORDER BY id DESC LIMIT 10 OFFSET 200000",
                                   "SELECT id, s FROM t ORDER BY id DESC LIMIT 10 OFFSET 999999999",
                                   // A sort keeps LIMIT + OFFSET rows, whatever the table.
                                   "SELECT id, s FROM t ORDER BY s LIMIT 10 OFFSET 200000"};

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
  ok(connection.execute("CREATE INDEX t_a ON t (a)"));
  // The hot cache, and every page of the table and the index mapped in: the
  // file is read through a memory map, whose pages count as resident.
  ok(connection.query("SELECT count(*) FROM t WHERE s LIKE 'zz%'"));
  ok(connection.query("SELECT count(*) FROM t WHERE a >= 0"));
  for (const char* statement : kStatements) {
    std::string plan;
    for (const auto& row : ok(connection.query(std::string("EXPLAIN ") + statement)).rows) {
      plan += std::string(plan.empty() ? "" : "; ") + (row.empty() ? std::string() : sql::format_value(row.front()));
    }
    malloc_trim(0);
    reset_peak_resident();
    const long before = status_kib("VmRSS");
    const double heap_before = heap_mib();
    ok(connection.query(statement));
    const long peak = status_kib("VmHWM");
    std::printf("%-72s %10zu %14.1f %14.1f  %s\n", statement, n, static_cast<double>(peak - before) / 1024.0,
                heap_mib() - heap_before, plan.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(argc, argv,
                          "Peak heap growth of aggregates over whole tables, key ranges and index ranges, and of "
                          "ordered walks past a large OFFSET, at several table sizes.",
                          {},
                          {{"ROZ_BENCH_SIZES", "table sizes, comma-separated (default 250000,1000000,4000000)"},
                           {"ROZ_BENCH_QUICK", "1: the short run (25000,100000)"},
                           {"ROZ_BENCH_N", "N: the sizes N and 4N"},
                           {"ROZ_BENCH_CACHE_PAGES", "page cache, in pages (default: the engine's)"},
                           roz::bench::kDirectoryEnv});
  std::vector<std::size_t> sizes;
  if (const char* listed = std::getenv("ROZ_BENCH_SIZES")) {
    std::istringstream in(listed);
    for (std::string item; std::getline(in, item, ',');) {
      const std::size_t size = std::strtoull(item.c_str(), nullptr, 10);
      if (size == 0) bench::fail(kProgram, "ROZ_BENCH_SIZES must list positive row counts");
      sizes.push_back(size);
    }
  } else if (const std::size_t n = bench::env_size("ROZ_BENCH_N", 0); n != 0) {
    sizes = {n, 4 * n};
  } else if (bench::env_size("ROZ_BENCH_QUICK", 0) != 0) {
    sizes = {25'000, 100'000};
  } else {
    sizes = {250'000, 1'000'000, 4'000'000};
  }
  const std::string dir = bench::bench_directory("sql_aggregate_memory");
  std::printf("%-72s %10s %14s %14s  %s\n", "statement", "rows", "peak RSS +MiB", "heap +MiB", "plan");
  for (const std::size_t size : sizes) run(dir, size);
  return 0;
}
