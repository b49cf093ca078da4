// Sync over a slow link: both sides of a push run in this process, the
// pusher reaching the listener through a local relay on 127.0.0.1 that
// holds every chunk for a fixed one-way delay (ROZ_BENCH_DELAY_MS, default
// 22, so about 44 ms round trip). Printed per push: the round trips (turns
// of the link from listener-to-pusher back to pusher-to-listener, the
// handshake included), the bytes both ways and the wall time, for the first
// full push of a ROZ_BENCH_ROWS-row table (default 100000) beside pushes
// with nothing changed and after changing 1 and 100 rows. Two shapes of the
// pusher's table, each pushed to a fresh listener: rows inserted in key
// order (the listener's copy then has the same leaves, so later pushes send
// only the changed ones) and in shuffled key order (its leaves split
// elsewhere than the listener's, which fills its copy in key order, so
// every push sends the table whole).
//
// Then a table larger than one patch (ROZ_BENCH_LARGE_ROWS, default
// 2000000 rows of t(id INTEGER PRIMARY KEY, n INTEGER)) pushed straight
// over 127.0.0.1 to a listener in a child process, whole and then with one
// changed row: the wall time and each side's resident memory before the
// push, at its peak and after it (what the database keeps: its page cache
// and the mapped file), and at the end the listener's row count and its
// integrity check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_connection.h"
#include "bench_db.h"
#include "bench_help.h"
#include "sync/session.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync_relay: %s\n", what.c_str());
  std::exit(1);
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("relay listen failed");
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("relay connect failed");
  return fd;
}

struct LinkStats {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> round_trips{0};
  std::atomic<int> last_direction{1};  // 0 pusher to listener, 1 back
};

// One direction of the relay: chunks read from `from` are written to `to`
// once `delay` has passed since they arrived.
void pump(int from, int to, int direction, std::chrono::milliseconds delay, LinkStats& stats) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::vector<char>>> line;
  bool ended = false;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended || !line.empty(); });
      if (line.empty()) break;
      auto [due, chunk] = std::move(line.front());
      line.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      for (std::size_t at = 0; at < chunk.size();) {
        const ssize_t n = ::send(to, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(to, SHUT_WR);
  });
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    stats.bytes += static_cast<std::uint64_t>(n);
    if (direction == 0 && stats.last_direction.exchange(0) == 1) ++stats.round_trips;
    if (direction == 1) stats.last_direction = 1;
    std::lock_guard lock(mu);
    line.emplace_back(Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n));
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_one();
  writer.join();
}

struct PushFigures {
  double seconds = 0;
  std::uint64_t round_trips = 0;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

PushFigures push_through_relay(core::Database& pusher, sql::Connection& listener_connection,
                               std::chrono::milliseconds delay, const sync::Psk key) {
  auto listener = sync::Listener::bind("127.0.0.1", 0);
  if (!listener) die(listener.error().message());
  auto served = std::async(std::launch::async, [&] {
    auto socket = listener->accept(nullptr);
    if (!socket) die(socket.error().message());
    return sync::serve_sync(listener_connection, std::move(*socket), key);
  });
  std::uint16_t relay_port = 0;
  const int relay = listen_loopback(relay_port);
  LinkStats stats;
  std::thread relay_thread([&] {
    const int near = ::accept(relay, nullptr, nullptr);
    const int far = connect_loopback(listener->port());
    std::thread back([&] { pump(far, near, 1, delay, stats); });
    pump(near, far, 0, delay, stats);
    back.join();
    ::close(near);
    ::close(far);
  });
  PushFigures figures;
  const auto start = Clock::now();
  auto pushed = sync::push_sync(pusher, "127.0.0.1:" + std::to_string(relay_port), key);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!pushed) die("push: " + pushed.error().message());
  auto result = served.get();
  if (!result) die("listen: " + result.error().message());
  relay_thread.join();
  ::close(relay);
  for (const auto& [_, n] : pushed->tables) figures.entries += n;
  figures.round_trips = stats.round_trips;
  figures.bytes = stats.bytes;
  return figures;
}

void print(const char* what, const PushFigures& f, const PushFigures& full) {
  std::printf("%-22s %9llu entries %6llu round trips %12llu bytes %8.3f s  (%.2fx the full push's time)\n", what,
              static_cast<unsigned long long>(f.entries), static_cast<unsigned long long>(f.round_trips),
              static_cast<unsigned long long>(f.bytes), f.seconds, f.seconds / full.seconds);
}

void run(sql::Connection& pusher_sql, const std::string& statement) {
  auto r = pusher_sql.execute(statement);
  if (!r) die(statement + ": " + r.error().message());
}

// A multiplier that walks 0..rows-1 in a scattered order: coprime with rows.
std::size_t scatter(std::size_t rows) {
  std::size_t m = 48271;
  while (std::gcd(m, rows) != 1) m += 2;
  return m;
}

void push_shape(const char* shape, bool shuffled, std::size_t rows, std::chrono::milliseconds delay,
                const sync::Psk key) {
  const std::string dir = bench::bench_directory(shuffled ? "sync_relay_shuffled" : "sync_relay_ordered");
  auto a = bench::create_database("bench_sync_relay", dir, "pusher.kdb", core::SyncMode::Normal);
  auto b = bench::create_database("bench_sync_relay", dir, "listener.kdb", core::SyncMode::Normal);
  auto a_sql = sql::Connection::open(a);
  auto b_sql = sql::Connection::open(b);
  if (!a_sql || !b_sql) die("connection failed");
  run(*a_sql, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT, n INTEGER)");
  const std::string id = shuffled ? "(x * " + std::to_string(scatter(rows)) + ") % " + std::to_string(rows) + " + 1"
                                  : std::string("x");
  // A recursive CTE runs at most 10000 steps: the rows go in by batches.
  for (std::size_t from = 1; from <= rows; from += 10000) {
    const std::size_t to = std::min(rows, from + 9999);
    run(*a_sql, "WITH RECURSIVE s(x) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT x + 1 FROM s WHERE x < " +
                    std::to_string(to) + ") INSERT INTO t SELECT " + id + ", 'row body text number ' || (" + id +
                    "), (" + id + ") % 97 FROM s");
  }
  std::printf("%s:\n", shape);
  const PushFigures full = push_through_relay(*a, *b_sql, delay, key);
  print("full push", full, full);
  print("nothing changed", push_through_relay(*a, *b_sql, delay, key), full);
  run(*a_sql, "UPDATE t SET n = -1 WHERE id = " + std::to_string(std::max<std::size_t>(rows / 2, 1)));
  print("after 1 changed row", push_through_relay(*a, *b_sql, delay, key), full);
  run(*a_sql, "UPDATE t SET n = -2 WHERE id % " + std::to_string(std::max<std::size_t>(rows / 100, 1)) + " = 7");
  print("after 100 changed rows", push_through_relay(*a, *b_sql, delay, key), full);
}

constexpr const char* kListenerFlag = "--large-listener";

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

sync::Psk bench_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x5a);
    return k;
  }();
  return key;
}

// The child's side of the large pushes: a fresh listener in `dir`, serving
// `pushes` pushes; it writes its port, then a line per push (entries
// applied, resident KiB before the push and at its peak), then the rows of
// t and whether the integrity check is clean.
int serve_large(const std::string& dir, int pushes) {
  auto db = bench::create_database("bench_sync_relay", dir, "listener.kdb", core::SyncMode::Normal);
  auto connection = sql::Connection::open(db);
  if (!connection) die(connection.error().message());
  auto listener = sync::Listener::bind("127.0.0.1", 0);
  if (!listener) die(listener.error().message());
  std::printf("port %u\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  for (int i = 0; i < pushes; ++i) {
    const long before = bench::status_kib("VmRSS");
    reset_peak();
    auto socket = listener->accept(nullptr);
    if (!socket) die(socket.error().message());
    auto served = sync::serve_sync(*connection, std::move(*socket), bench_key());
    if (!served) die("listen: " + served.error().message());
    std::uint64_t entries = 0;
    for (const auto& [_, n] : served->tables) entries += n;
    std::printf("served %llu %ld %ld %ld\n", static_cast<unsigned long long>(entries), before, bench::status_kib("VmHWM"),
                bench::status_kib("VmRSS"));
    std::fflush(stdout);
  }
  auto count = connection->execute("SELECT count(*) FROM t");
  if (!count) die(count.error().message());
  const auto rows = sql::take_rows(std::move(*count)).rows;
  auto report = db->integrity_check(true, std::nullopt);
  std::printf("verified %lld %s\n", static_cast<long long>(rows.at(0).at(0).as_integer()),
              report && report->findings.empty() ? "clean" : "FINDINGS");
  return 0;
}

void push_large(std::size_t rows) {
  const std::string dir = bench::bench_directory("sync_relay_large");
  auto a = bench::create_database("bench_sync_relay", dir, "pusher.kdb", core::SyncMode::Normal);
  auto a_sql = sql::Connection::open(a);
  if (!a_sql) die("connection failed");
  run(*a_sql, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
  for (std::size_t from = 1; from <= rows; from += 10000) {
    const std::size_t to = std::min(rows, from + 9999);
    run(*a_sql, "WITH RECURSIVE s(x) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT x + 1 FROM s WHERE x < " +
                    std::to_string(to) + ") INSERT INTO t SELECT x, x % 1000 FROM s");
  }
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = "bench_sync_relay", flag = kListenerFlag, pushes = "2";
  char* argv[] = {program.data(), flag.data(), const_cast<char*>(dir.c_str()), pushes.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) die("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* from_child = ::fdopen(out[0], "r");
  char line[256];
  unsigned port = 0;
  if (!std::fgets(line, sizeof line, from_child) || std::sscanf(line, "port %u", &port) != 1) die("listener gave no port");
  std::printf("%zu rows of t(id INTEGER PRIMARY KEY, n INTEGER), straight over 127.0.0.1, the listener in a child process:\n",
              rows);
  const auto one = [&](const char* what) {
    const long before = bench::status_kib("VmRSS");
    reset_peak();
    const auto start = Clock::now();
    auto pushed = sync::push_sync(*a, "127.0.0.1:" + std::to_string(port), bench_key());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!pushed) die("push: " + pushed.error().message());
    const long peak = bench::status_kib("VmHWM"), after = bench::status_kib("VmRSS");
    unsigned long long entries = 0;
    long child_before = 0, child_peak = 0, child_after = 0;
    if (!std::fgets(line, sizeof line, from_child) ||
        std::sscanf(line, "served %llu %ld %ld %ld", &entries, &child_before, &child_peak, &child_after) != 4)
      die("listener gave no figures");
    std::printf("%-20s %8llu entries %7.3f s  resident MiB before / peak / after: pusher %.1f / %.1f / %.1f, "
                "listener %.1f / %.1f / %.1f\n",
                what, entries, seconds, mib(before), mib(peak), mib(after), mib(child_before), mib(child_peak),
                mib(child_after));
  };
  one("whole table");
  run(*a_sql, "UPDATE t SET n = -1 WHERE id = " + std::to_string(std::max<std::size_t>(rows / 2, 1)));
  one("after 1 changed row");
  long long listener_rows = 0;
  char verdict[32] = {};
  if (!std::fgets(line, sizeof line, from_child) || std::sscanf(line, "verified %lld %31s", &listener_rows, verdict) != 2)
    die("listener did not verify");
  std::printf("listener: %lld rows, integrity check %s\n", listener_rows, verdict);
  std::fclose(from_child);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == kListenerFlag) return serve_large(argv[2], std::atoi(argv[3]));
  roz::bench::answer_help(
      argc, argv,
      "Sync pushes over a slow local link (a delaying relay on 127.0.0.1): round trips, bytes and wall time, for a "
      "table filled in key order and one filled in shuffled order; then a table larger than one patch pushed to a "
      "listener in a child process: time and each side's peak memory.",
      {},
      {{"ROZ_BENCH_ROWS", "rows pushed over the relay (default 100000)"},
       {"ROZ_BENCH_DELAY_MS", "one-way delay in ms (default 22)"},
       {"ROZ_BENCH_LARGE_ROWS", "rows of the large push (default 2000000; 0 skips it)"},
       roz::bench::kCacheEnv,
       roz::bench::kDirectoryEnv});
  const std::size_t rows = bench::env_size("ROZ_BENCH_ROWS", 100000);
  const std::size_t large = bench::env_size("ROZ_BENCH_LARGE_ROWS", 2000000);
  const std::chrono::milliseconds delay(bench::env_size("ROZ_BENCH_DELAY_MS", 22));
  std::printf("%zu rows, one-way delay %lld ms\n", rows, static_cast<long long>(delay.count()));
  if (rows > 0) {
    push_shape("rows inserted in key order", false, rows, delay, bench_key());
    push_shape("rows inserted in shuffled key order", true, rows, delay, bench_key());
  }
  if (large > 0) push_large(large);
  return 0;
}
