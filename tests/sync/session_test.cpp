// The all-table session between two databases: what a push writes on the
// listener's SQL tables, what it refuses and leaves unchanged, what it
// sends when little or nothing changed, and how either side ends when the
// other misbehaves or the target moves.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "core/cancel_scope.h"
#include "core/statement_cancel.h"
#include "mem/schema.h"
#include "platform/bytes.h"
#include "platform/fault_injection.h"
#include "sql/connection/connection.h"
#include "sql/schema/snapshot_scan.h"
#include "sql/types/display.h"
#include "support/catalog_fixture.h"
#include "sync/key.h"
#include "sync/noise_handshake.h"
#include "sync/session.h"
#include "sync/shell_commands.h"

namespace roz::sync {
namespace {

using test::memory_database;

constexpr std::array<std::uint8_t, 32> kKey{7};

ByteString bytes(std::string_view s) { return ByteString(s.begin(), s.end()); }

// The raw entries of one named table; none when it is missing.
std::vector<std::pair<ByteString, ByteString>> raw_entries(core::Database& db, std::string_view table) {
  txn::ReadTxn r = db.begin_read();
  std::vector<std::pair<ByteString, ByteString>> out;
  auto scanned = sql::scan_catalog_table(r, table, [&](auto k, auto v) -> std::expected<void, sql::SqlError> {
    out.emplace_back(ByteString(k.begin(), k.end()), ByteString(v.begin(), v.end()));
    return {};
  });
  if (!scanned) {
    EXPECT_TRUE(sql::is_table_not_found(scanned.error())) << scanned.error().message();
  }
  return out;
}

// A database and the SQL connection a shell would hold on it.
struct Node {
  std::shared_ptr<core::Database> db = memory_database();
  std::optional<sql::Connection> conn;
  Node() {
    auto c = sql::Connection::open(db);
    EXPECT_TRUE(c) << c.error().message();
    conn.emplace(std::move(*c));
  }
  void run(const std::string& script) {
    auto r = conn->execute_script(script);
    ASSERT_TRUE(r) << script << ": " << r.error().message();
  }
  // Rows as "v|v" joined by " / "; an error as "ERROR " and its message.
  std::string rows(const std::string& query) {
    auto r = conn->execute(query);
    if (!r) return "ERROR " + r.error().message();
    std::string out;
    for (const sql::Row& row : sql::take_rows(std::move(*r)).rows) {
      if (!out.empty()) out += " / ";
      for (std::size_t i = 0; i < row.size(); ++i)
        out += (i ? "|" : "") + (row[i].is_null() ? std::string("NULL") : sql::format_value(row[i]));
    }
    return out;
  }
  // Every stored table with its rows, and the catalog: what "unchanged" means.
  std::string state() {
    std::string out = rows("SELECT table_name FROM information_schema.tables ORDER BY table_name");
    for (std::string_view table : {"_schema", "_views", "_triggers", "_matviews"})
      for (const auto& [k, v] : raw_entries(*db, table))
        out += "\n" + std::string(table) + ":" + std::string(k.begin(), k.end()) + "=" + std::to_string(v.size());
    return out;
  }
  // The table's indexes by name, those made for constraints included.
  std::string indexes(const std::string& table) {
    auto schema = conn->table_schema(table);
    if (!schema || !*schema) return "no table " + table;
    std::vector<std::string> names;
    for (const sql::IndexDef& index : (*schema)->indexes) names.push_back(index.name);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
  }
  bool sound() {
    auto report = db->integrity_check(true, std::nullopt);
    return report && report->findings.empty();
  }
};

// The initiator's side of the channel, noting every message name and
// running a hook when a message of a given name arrives.
class Recording final : public SyncTransport {
 public:
  explicit Recording(SyncTransport& inner) : inner_(inner) {}
  SyncResult<void> send(const SyncMessage& m) override {
    sent.push_back(message_name(m));
    if (std::holds_alternative<msg::DigestRequest>(m)) {
      ++awaited;
      if (!in_run_) ++digest_runs, in_run_ = true;
    }
    if (const auto* data = std::get_if<msg::PatchData>(&m)) {
      if (awaited > 0) patch_among_requests = true;
      auto patch = decode_sync_patch(data->patch);
      EXPECT_TRUE(patch) << patch.error().message();
      if (patch) patches.emplace_back(patch->entries.size(), data->patch.size());
    }
    return inner_.send(m);
  }
  SyncResult<SyncMessage> recv() override {
    in_run_ = false;
    auto m = inner_.recv();
    if (m && std::holds_alternative<msg::DigestResponse>(*m)) --awaited;
    if (m && on_receive && message_name(*m) == hook_on) on_receive();
    // A pusher that predates Progress fails to decode it.
    if (m && older_peer && std::holds_alternative<msg::Progress>(*m))
      return std::unexpected<SyncError>(SyncError::Protocol{ProtocolError{ProtocolError::Kind::UnknownType, {}, 22}});
    return m;
  }
  SyncResult<void> close() override { return inner_.close(); }
  std::vector<std::string> sent;
  // Runs of digest requests sent with no reply read in between.
  std::size_t digest_runs = 0;
  std::size_t awaited = 0;  // digest requests whose replies are still to come
  bool patch_among_requests = false;
  std::vector<std::pair<std::size_t, std::size_t>> patches;  // each PatchData's entries and bytes
  std::string hook_on;
  std::function<void()> on_receive;
  bool older_peer = false;

 private:
  SyncTransport& inner_;
  bool in_run_ = false;
};

struct Outcome {
  std::string initiator;  // "ok" or the error text
  std::string responder;
  SessionReport pushed;
  SessionReport applied;
  std::vector<std::string> sent;
  std::size_t digest_runs = 0;
  bool patch_among_requests = false;
  std::vector<std::pair<std::size_t, std::size_t>> patches;
};

std::string names(const SessionReport& s) {
  std::string out;
  for (const auto& t : s.tables) out += std::string(t.name.begin(), t.name.end()) + "=" + std::to_string(t.applied) + " ";
  return out;
}

// A relay between the two ends of a push that follows the stream's framing,
// whose lengths travel in the clear: one handshake frame each way, then
// messages of a u32 plaintext length and u16-framed chunks. The only
// 5-byte message a pusher sends is Done, and the listener's 29-byte
// messages are its PatchAcks, so the relay can cut the push at either.
class Relay {
 public:
  enum class Rule {
    DropDone,       // Done never arrives; both connections are closed instead
    HoldDone,       // Done never arrives; both stay open until one side leaves
    CutBeforeAck,   // both connections closed instead of passing on PatchAck number `acks`
    CutAfterAck,    // the listener's connection closed once PatchAck number `acks` is on its way;
                    // the pusher's stays open until its Done
  };
  Relay(int pusher, int listener, Rule rule, int acks) : ends_{Socket(pusher), Socket(listener)}, rule_(rule), acks_(acks) {
    threads_[0] = std::thread([this] { pump(0); });
    threads_[1] = std::thread([this] { pump(1); });
  }
  ~Relay() {
    for (std::thread& t : threads_) t.join();
  }

 private:
  // Appends `n` bytes read from `in`.
  static bool take(const Socket& in, std::vector<std::uint8_t>& frame, std::size_t n) {
    const std::size_t at = frame.size();
    frame.resize(at + n);
    return n == 0 || read_exact(in, std::span(frame).subspan(at)).has_value();
  }
  // The next whole frame and its plaintext length (none for a handshake frame).
  static bool next(const Socket& in, bool handshake, std::vector<std::uint8_t>& frame, std::uint32_t& total) {
    frame.clear();
    if (handshake) return take(in, frame, 2) && take(in, frame, platform::load_le<std::uint16_t>(frame, 0));
    if (!take(in, frame, 4)) return false;
    total = platform::load_le<std::uint32_t>(frame, 0);
    for (std::uint32_t plain = 0; plain < total;) {
      const std::size_t at = frame.size();
      if (!take(in, frame, 2)) return false;
      const std::uint16_t chunk = platform::load_le<std::uint16_t>(frame, at);
      if (chunk <= kNoiseTagSize || !take(in, frame, chunk)) return false;
      plain += chunk - kNoiseTagSize;
    }
    return true;
  }
  // From end `from` (0 the pusher, 1 the listener) to the other, frame by
  // frame, until a rule or a side ends it; then both are cut.
  void pump(int from) {
    const Socket& in = ends_[from];
    const Socket& out = ends_[1 - from];
    std::vector<std::uint8_t> frame;
    for (bool handshake = true;; handshake = false) {
      std::uint32_t total = 0;
      if (!next(in, handshake, frame, total)) break;
      const bool done = !handshake && from == 0 && total == 5;
      const bool ack = !handshake && from == 1 && total == 29 && ++seen_acks_ == acks_;
      if (done && rule_ != Rule::HoldDone) break;
      if (done || (from == 0 && listener_cut_)) continue;
      if (ack && rule_ == Rule::CutBeforeAck) break;
      if (ack && rule_ == Rule::CutAfterAck) {
        // Cut first: nothing the pusher answers can reach the listener.
        ::shutdown(ends_[1].fd(), SHUT_RDWR);
        listener_cut_ = true;
      }
      if (!write_all(out, frame)) break;
      if (from == 1 && listener_cut_) return;  // the pusher's pump ends the relay at Done
    }
    for (const Socket& end : ends_) ::shutdown(end.fd(), SHUT_RDWR);
  }

  Socket ends_[2];
  Rule rule_;
  int acks_;
  int seen_acks_ = 0;  // the listener's pump alone counts
  std::atomic<bool> listener_cut_{false};
  std::thread threads_[2];
};

struct RelayPlan {
  Relay::Rule rule;
  int acks = 0;
  int pusher_timeout = 30;  // seconds each side's socket waits for the other
  int listener_timeout = 30;
};

// The listener's side of the channel, noting when its watch found the
// pusher gone.
class Watched final : public SyncTransport {
 public:
  Watched(SyncTransport& inner, std::atomic<bool>& saw_gone) : inner_(inner), saw_gone_(saw_gone) {}
  SyncResult<void> send(const SyncMessage& m) override { return inner_.send(m); }
  SyncResult<SyncMessage> recv() override { return inner_.recv(); }
  SyncResult<void> close() override { return inner_.close(); }
  std::optional<SyncError> hung_up() override {
    auto gone = inner_.hung_up();
    if (gone) saw_gone_ = true;
    return gone;
  }

 private:
  SyncTransport& inner_;
  std::atomic<bool>& saw_gone_;
};

// What a test sets of a push beyond its relay and patch limits.
struct PushExtras {
  ResponderOptions listener;
  int pusher_quiet = 30;  // seconds the pusher waits for the listener, on a direct connection
  std::function<void(int pusher_fd)> connected;
  std::function<void()> pusher_ended;  // once the pusher's side returned and dropped its connection
  buffer::SharedCancelToken listener_command;  // the token the listener's command runs under, as the shell's
  std::atomic<bool>* pusher_seen_gone = nullptr;  // set once the listener's watch finds the pusher gone
};

Outcome push(Node& from, Node& to, std::function<void(Recording&)> setup = {},
             std::optional<RelayPlan> relayed = std::nullopt, PatchLimits limits = {}, PushExtras extras = {}) {
  int near[2], far[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, near), 0);
  if (relayed) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, far), 0);
  } else {
    far[1] = near[1];
  }
  const auto limit = [](int fd, int seconds) {
    const timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  };
  limit(near[0], relayed ? relayed->pusher_timeout : extras.pusher_quiet);
  limit(far[1], relayed ? relayed->listener_timeout : 30);
  if (extras.connected) extras.connected(near[0]);
  std::optional<Relay> relay;
  if (relayed) relay.emplace(near[1], far[0], relayed->rule, relayed->acks);
  Outcome out;
  auto responder = std::async(std::launch::async, [&, fd = far[1]] {
    std::optional<core::CancelScope> command;
    if (extras.listener_command) command.emplace(to.db.get(), extras.listener_command);
    auto t = responder_handshake(Socket(fd), kKey);
    if (!t) return std::string(t.error().message());
    std::atomic<bool> unwatched{false};
    Watched watched(**t, extras.pusher_seen_gone ? *extras.pusher_seen_gone : unwatched);
    auto r = run_responder(*to.conn, watched, extras.listener);
    if (!r) return r.error().message();
    out.applied = std::move(*r);
    return std::string("ok");
  });
  auto t = initiator_handshake(Socket(near[0]), kKey);
  EXPECT_TRUE(t);
  Recording recording(**t);
  if (setup) setup(recording);
  auto r = run_initiator(*from.db, recording, 42, limits);
  out.initiator = r ? "ok" : r.error().message();
  if (r) out.pushed = std::move(*r);
  t->reset();  // a failed session drops its end, which ends the responder's wait
  if (extras.pusher_ended) extras.pusher_ended();
  out.responder = responder.get();
  out.sent = recording.sent;
  out.digest_runs = recording.digest_runs;
  out.patch_among_requests = recording.patch_among_requests;
  out.patches = recording.patches;
  return out;
}

TEST(SyncSession, PushesSqlTablesAndSkipsEqualOnes) {
  Node a, b;
  a.run("CREATE TABLE t1 (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t1 VALUES (1, 'a'), (2, 'b'), (3, 'c');"
        "CREATE TABLE t2 (id INTEGER PRIMARY KEY)");
  b.run("CREATE TABLE t3 (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t3 VALUES (1, 'theirs');"
        "CREATE TABLE t1 (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t1 VALUES (1, 'old'), (9, 'kept')");
  Outcome first = push(a, b);
  ASSERT_EQ(first.initiator, "ok") << first.responder;
  ASSERT_EQ(first.responder, "ok");
  // The catalog entry of t2 makes the table; t1's is the same on both sides.
  EXPECT_EQ(names(first.pushed), "_schema=1 t1=3 t2=0 ");
  EXPECT_EQ(names(first.applied), "_schema=1 t1=3 t2=0 ");
  EXPECT_EQ(b.rows("SELECT * FROM t1 ORDER BY id"), "1|a / 2|b / 3|c / 9|kept");  // a push deletes nothing
  EXPECT_EQ(b.rows("SELECT * FROM t3"), "1|theirs");
  EXPECT_EQ(b.rows("SELECT count(*) FROM t2"), "0");
  EXPECT_TRUE(b.sound());

  // Equal databases: only the list and Done.
  Node c, d;
  c.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE); INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  ASSERT_EQ(push(c, d).initiator, "ok");
  auto equal = push(c, d);
  ASSERT_EQ(equal.initiator, "ok");
  EXPECT_EQ(equal.sent, (std::vector<std::string>{"TableListRequest", "Done"}));
  EXPECT_TRUE(equal.pushed.tables.empty() && equal.applied.tables.empty());
}

TEST(SyncSession, OneChangedRowSendsOnlyItsLeafAndDigestsArePipelined) {
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  a.run("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 3000) INSERT INTO t SELECT x, '" +
        std::string(60, 'v') + "' FROM s");
  ASSERT_EQ(push(a, b).initiator, "ok");
  a.run("UPDATE t SET v = 'changed' WHERE id = 1500");
  auto changed = push(a, b);
  ASSERT_EQ(changed.initiator, "ok") << changed.responder;
  ASSERT_EQ(changed.pushed.tables.size(), 1u);
  EXPECT_GT(changed.pushed.tables[0].applied, 0u);
  EXPECT_LT(changed.pushed.tables[0].applied, 200u);  // one leaf of about a hundred, not the table
  EXPECT_EQ(b.rows("SELECT v FROM t WHERE id = 1500"), "changed");

  // A change in every leaf: the digest requests of one level go out
  // together, so the runs of requests follow the tree's depth.
  a.run("UPDATE t SET v = 'again' WHERE id % 25 = 0");
  auto many = push(a, b);
  ASSERT_EQ(many.initiator, "ok") << many.responder;
  EXPECT_EQ(b.rows("SELECT count(*) FROM t WHERE v = 'again'"), "120");
  EXPECT_LE(many.digest_runs, 4u);
  EXPECT_GT(std::count(many.sent.begin(), many.sent.end(), "DigestRequest"), 20);
  EXPECT_TRUE(b.sound());
}

std::string fill(const std::string& table, int rows, const std::string& value) {
  return "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(rows) +
         ") INSERT INTO " + table + " SELECT x, " + value + " FROM s";
}

// The patches of the pushed table (the first PatchData is `_schema`'s).
std::vector<std::pair<std::size_t, std::size_t>> table_patches(const Outcome& out) {
  return {out.patches.begin() + (out.patches.empty() ? 0 : 1), out.patches.end()};
}

TEST(SyncSession, ATableLargerThanOnePatchGoesInSeveralAndAppliesWhole) {
  const std::string entries = "one entry past the entry cap", bytes = "rows past the byte cap";
  struct Case {
    std::string what;
    std::string rows;  // of t (id INTEGER PRIMARY KEY, v TEXT)
    PatchLimits limits;
  } cases[] = {
      {entries, fill("t", 1001, "'v' || x"), {1000, SYNC_PAYLOAD_LIMIT}},
      {bytes, fill("t", 300, "'" + std::string(1000, 'b') + "' || x"), {MAX_PATCH_ENTRIES, 64 * 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node a, b;
    a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    a.run(c.rows);
    const std::string all = "SELECT count(*), sum(id), sum(length(v)), min(v), max(v) FROM t";
    const auto within_caps = [&](const Outcome& out) {
      EXPECT_FALSE(out.patch_among_requests);
      for (const auto& [n, size] : out.patches) EXPECT_TRUE(n <= c.limits.entries && size <= c.limits.bytes);
    };
    auto whole = push(a, b, {}, std::nullopt, c.limits);
    ASSERT_EQ(whole.initiator, "ok") << whole.responder;
    within_caps(whole);
    const std::size_t rows = c.what == entries ? 1001 : 300;
    const auto sent = table_patches(whole);
    if (c.what == entries) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0].first, 1000u);
      EXPECT_EQ(sent[1].first, 1u);
    } else {
      EXPECT_GT(sent.size(), 2u);
    }
    // One summary a table, the patches' counts summed, on both sides.
    EXPECT_EQ(names(whole.pushed), "_schema=1 t=" + std::to_string(rows) + " ");
    EXPECT_EQ(names(whole.applied), names(whole.pushed));
    EXPECT_EQ(b.rows(all), a.rows(all));
    EXPECT_TRUE(b.sound());

    // Changes in every leaf: the digest exchange's entries go in patches
    // too, none while a digest request waits for its reply.
    a.run("UPDATE t SET v = v || '!' WHERE id % 5 = 0");
    auto changed = push(a, b, {}, std::nullopt, c.limits);
    ASSERT_EQ(changed.initiator, "ok") << changed.responder;
    within_caps(changed);
    EXPECT_GT(changed.patches.size(), 1u);
    EXPECT_EQ(b.rows(all), a.rows(all));
    a.run("UPDATE t SET v = 'one' WHERE id = 150");
    auto one = push(a, b, {}, std::nullopt, c.limits);
    ASSERT_EQ(one.initiator, "ok") << one.responder;
    EXPECT_EQ(one.patches.size(), 1u);
    EXPECT_EQ(b.rows("SELECT v FROM t WHERE id = 150"), "one");
    EXPECT_TRUE(b.sound());
  }
}

TEST(SyncSession, ARowNoPatchCanCarryIsRefusedNamingItsKey) {
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'small'), (2, '" +
        std::string(7000, 'x') + "')");
  const std::size_t row = raw_entries(*a.db, "t")[1].second.size();
  const PatchLimits limits{MAX_PATCH_ENTRIES, 8192};
  const std::string before = b.state();
  auto out = push(a, b, {}, std::nullopt, limits);
  const std::string why = "table 't' was not synced: the row with key id = 2 is " + std::to_string(row) +
                          " bytes, over the sync limit of " + std::to_string(limits.value_limit()) + " bytes";
  EXPECT_EQ(out.initiator, "sync error: " + why);
  EXPECT_EQ(out.responder, "remote error: " + why);
  EXPECT_EQ(b.state(), before);
  static_assert(PatchLimits{}.value_limit() == SYNC_VALUE_LIMIT);
}

TEST(SyncSession, ATableDefinedDifferentlyIsRefusedNamingEveryDifference) {
  const std::string key = "CREATE TABLE d (id INTEGER PRIMARY KEY, a TEXT";
  struct Case {
    std::string pusher, listener;
    std::string differences;  // as the refusal lists them
  } cases[] = {
      {key + ")", key + ", c TEXT)", "'c TEXT' on the listener only"},
      {key + ", c TEXT)", key + ")", "'c TEXT' on the pusher only"},
      {"CREATE TABLE d (id INTEGER, a TEXT, PRIMARY KEY (id, a))", key + ")",
       "'PRIMARY KEY (id, a)' on the pusher, 'PRIMARY KEY (id)' on the listener"},
      {key + ")", "CREATE TABLE d (id INTEGER, a TEXT, PRIMARY KEY (id, a))",
       "'PRIMARY KEY (id)' on the pusher, 'PRIMARY KEY (id, a)' on the listener"},
      // A column NOT NULL on both sides, by the key on one of them or both:
      // only the key differs.
      {"CREATE TABLE d (id INTEGER, a TEXT NOT NULL, PRIMARY KEY (id, a))", key + " NOT NULL)",
       "'PRIMARY KEY (id, a)' on the pusher, 'PRIMARY KEY (id)' on the listener"},
      {key + " NOT NULL)", "CREATE TABLE d (id INTEGER NOT NULL, a TEXT PRIMARY KEY)",
       "'PRIMARY KEY (id)' on the pusher, 'PRIMARY KEY (a)' on the listener"},
      // What differs beyond the key is still named.
      {"CREATE TABLE d (id INTEGER, a TEXT NOT NULL, PRIMARY KEY (id, a))",
       "CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER)",
       "'PRIMARY KEY (id, a)' on the pusher, 'PRIMARY KEY (id)' on the listener; 'a TEXT NOT NULL' on the pusher, "
       "'a INTEGER' on the listener"},
      {key + ", b TEXT)", "CREATE TABLE d (id INTEGER PRIMARY KEY, b TEXT, a TEXT)",
       "column order 'id, a, b' on the pusher, 'id, b, a' on the listener"},
      {key + ")", "CREATE TABLE d (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, extra TEXT)",
       "'a TEXT' on the pusher, 'a INTEGER NOT NULL' on the listener; 'extra TEXT' on the listener only"},
      {key + " UNIQUE, b INTEGER CHECK (b > 0))", key + ", b INTEGER CHECK (b > 1), c TEXT)",
       "'b INTEGER CHECK (b > 0)' on the pusher, 'b INTEGER CHECK (b > 1)' on the listener; 'c TEXT' on the listener "
       "only; 'UNIQUE (a)' on the pusher only"},
  };
  for (const Case& c : cases) {
    Node a, b;
    a.run(c.pusher + "; INSERT INTO d (id, a) VALUES (1, 'from-a')");
    b.run(c.listener + "; INSERT INTO d (id, a) VALUES (2, '2')");
    const std::string before = b.state();
    auto out = push(a, b);
    const std::string why =
        "table 'd' was not synced: its definition differs between the pusher and the listener (" + c.differences + ")";
    EXPECT_EQ(out.initiator, "remote error: " + why);
    EXPECT_EQ(out.responder, "sync error: " + why);
    EXPECT_EQ(b.state(), before);
    EXPECT_EQ(b.rows("SELECT id, a FROM d"), "2|2");
    EXPECT_TRUE(b.sound());
  }

  // The same DDL, one side with a later ADD COLUMN, is the same definition.
  Node c, d;
  c.run("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT, y INTEGER); INSERT INTO t VALUES (1, 'c', 5)");
  d.run("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT); ALTER TABLE t ADD COLUMN y INTEGER;"
        "INSERT INTO t VALUES (2, 'd', 6)");
  auto same = push(c, d);
  ASSERT_EQ(same.initiator, "ok") << same.responder;
  EXPECT_EQ(d.rows("SELECT * FROM t ORDER BY id"), "1|c|5 / 2|d|6");
}

TEST(SyncSession, PlainIndexesAreEachSidesOwnAndUniqueOnesMustMatch) {
  const std::string table = "CREATE TABLE s3 (id INTEGER PRIMARY KEY, v TEXT, w TEXT UNIQUE);";
  Node a, b;
  a.run(table + "CREATE INDEX pusher_w ON s3 (w); INSERT INTO s3 VALUES (1, 'x', 'p'), (2, 'y', 'q');"
                "CREATE TABLE other (id INTEGER PRIMARY KEY); INSERT INTO other VALUES (7)");
  b.run(table + "CREATE INDEX s3_v ON s3 (v); INSERT INTO s3 VALUES (3, 'x', 'r')");
  auto out = push(a, b);
  ASSERT_EQ(out.initiator, "ok") << out.responder;
  EXPECT_EQ(b.rows("SELECT id FROM s3 WHERE v = 'x' ORDER BY id"), "1 / 3");  // through s3_v, kept current
  EXPECT_EQ(b.indexes("s3").find("pusher_w"), std::string::npos);  // not made on a table the listener has
  EXPECT_NE(b.indexes("s3").find("s3_v"), std::string::npos);
  EXPECT_EQ(b.rows("SELECT * FROM other"), "7");
  EXPECT_TRUE(b.sound());

  // A UNIQUE index is part of the definition, whichever side has it.
  Node c;
  c.run(table + "CREATE UNIQUE INDEX s3_u ON s3 (v)");
  const std::string before = c.state();
  auto refused = push(a, c);
  EXPECT_EQ(refused.responder,
            "sync error: table 's3' was not synced: its definition differs between the pusher and the listener "
            "('CREATE UNIQUE INDEX s3_u ON s3 (v)' on the listener only)");
  EXPECT_EQ(c.state(), before);
}

TEST(SyncSession, ForeignKeysIndexesAndUniqueSyncInAnyOrder) {
  Node a, b;
  const std::string schema =
      "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL REFERENCES p (id), v INTEGER);"
      "CREATE INDEX c_v ON c (v);"
      "CREATE TABLE node (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES node (id));";
  a.run(schema);
  b.run(schema);
  // The child `c` sorts before its parent `p`; node 1 names node 2 as its parent.
  a.run("INSERT INTO p VALUES (1, 'one'), (2, 'two');"
        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 50) INSERT INTO c SELECT x, 1 + x % 2, x % 7 FROM s;"
        "INSERT INTO node VALUES (2, NULL), (1, 2)");
  b.run("INSERT INTO p VALUES (3, 'three'); INSERT INTO c VALUES (100, 3, 5);"
        "CREATE TABLE own (id INTEGER PRIMARY KEY, k TEXT UNIQUE); INSERT INTO own VALUES (1, 'k')");
  auto out = push(a, b);
  ASSERT_EQ(out.initiator, "ok") << out.responder;
  ASSERT_EQ(out.responder, "ok");
  EXPECT_EQ(b.rows("SELECT count(*) FROM c"), "51");
  for (int v = 0; v < 7; ++v) {
    const std::string by_index = b.rows("SELECT id FROM c WHERE v = " + std::to_string(v) + " ORDER BY id");
    EXPECT_EQ(by_index, b.rows("SELECT id FROM c WHERE v + 0 = " + std::to_string(v) + " ORDER BY id"));
  }
  EXPECT_EQ(b.rows("SELECT id FROM p WHERE name = 'two'"), "2");
  EXPECT_EQ(b.rows("SELECT count(*) FROM c WHERE pid = 2"), "25");
  EXPECT_EQ(b.rows("SELECT parent FROM node WHERE id = 1"), "2");
  EXPECT_EQ(b.rows("INSERT INTO p VALUES (9, 'two')").substr(0, 5), "ERROR");  // the unique index holds the new row
  EXPECT_EQ(b.rows("DELETE FROM p WHERE id = 1").substr(0, 5), "ERROR");       // and the foreign key its children
  EXPECT_TRUE(b.sound());

  // A listener without the tables makes them, indexes and keys included.
  Node fresh;
  auto made = push(a, fresh);
  ASSERT_EQ(made.initiator, "ok") << made.responder;
  EXPECT_EQ(fresh.rows("SELECT id FROM c WHERE v = 3 ORDER BY id"), a.rows("SELECT id FROM c WHERE v = 3 ORDER BY id"));
  EXPECT_EQ(fresh.indexes("c"), a.indexes("c"));
  EXPECT_NE(fresh.indexes("c").find("c_v"), std::string::npos);
  EXPECT_EQ(fresh.rows("INSERT INTO c VALUES (99, 7, 1)").substr(0, 5), "ERROR");
  EXPECT_TRUE(fresh.sound());
  auto again = push(a, fresh);
  ASSERT_EQ(again.initiator, "ok");
  EXPECT_EQ(again.sent, (std::vector<std::string>{"TableListRequest", "Done"}));
}

TEST(SyncSession, RowsTradeUniqueValuesAndKeysHoldWhenThePushCommits) {
  Node a, b;
  const std::string schema =
      "CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code) ON UPDATE CASCADE);"
      "CREATE TABLE r (id INTEGER PRIMARY KEY, pcode TEXT REFERENCES p (code) ON UPDATE RESTRICT);";
  a.run(schema + "INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c'); INSERT INTO c VALUES (10, 'a'), (20, 'b')");
  ASSERT_EQ(push(a, b).initiator, "ok");
  // Rows only the listener has, referencing the codes the pusher moves.
  b.run("INSERT INTO c VALUES (30, 'a'); INSERT INTO r VALUES (1, 'b')");
  // Three codes rotate in one transaction; the pusher's cascade moves its
  // own children with them.
  a.run("BEGIN; UPDATE p SET code = 'tmp' WHERE id = 1; UPDATE p SET code = 'a' WHERE id = 2;"
        "UPDATE p SET code = 'b' WHERE id = 3; UPDATE p SET code = 'c' WHERE id = 1; COMMIT");
  auto rotated = push(a, b);
  ASSERT_EQ(rotated.initiator, "ok") << rotated.responder;
  EXPECT_EQ(b.rows("SELECT * FROM p ORDER BY id"), "1|c / 2|a / 3|b");
  for (const char* code : {"a", "b", "c"}) {
    const std::string where = std::string(" WHERE code = '") + code + "'";
    EXPECT_EQ(b.rows("SELECT id FROM p" + where), b.rows("SELECT id FROM p WHERE code || ''" + where.substr(11)));
  }
  // The pushed children as the pusher has them; the listener's own rows
  // are not cascaded (nor refused by RESTRICT) and still find a parent.
  EXPECT_EQ(b.rows("SELECT * FROM c ORDER BY id"), "10|c / 20|a / 30|a");
  EXPECT_EQ(b.rows("SELECT * FROM r"), "1|b");
  EXPECT_EQ(b.rows("INSERT INTO p VALUES (4, 'a')").substr(0, 5), "ERROR");
  EXPECT_TRUE(b.sound());
  a.run("INSERT INTO p VALUES (4, 'd')");
  ASSERT_EQ(push(a, b).initiator, "ok");  // and later pushes apply as well

  // An end state that breaks a constraint is refused whole.
  struct Case {
    std::string change;   // on the pusher
    std::string listener;  // the listener's own row first
    std::string refusal;
  } cases[] = {
      {"UPDATE p SET code = 'x' WHERE id = 3", "INSERT INTO p VALUES (9, 'x')",
       "sync error: push refused: unique constraint violated on table 'p' (code)"},
      {"UPDATE p SET code = 'e' WHERE id = 3", "", "sync error: push refused: FOREIGN KEY constraint violated"},
  };
  for (const Case& k : cases) {
    if (!k.listener.empty()) b.run(k.listener);
    const std::string before = b.state() + b.rows("SELECT * FROM p ORDER BY id") + b.rows("SELECT * FROM c ORDER BY id");
    a.run(k.change);
    auto refused = push(a, b);
    EXPECT_EQ(refused.responder.substr(0, k.refusal.size()), k.refusal) << refused.responder;
    EXPECT_EQ(b.state() + b.rows("SELECT * FROM p ORDER BY id") + b.rows("SELECT * FROM c ORDER BY id"), before);
    EXPECT_TRUE(b.sound());
  }
}

TEST(SyncSession, SyncedRowsFireNoTriggersAndMemoryTablesStayHome) {
  Node a, b;
  a.run(std::string(mem::kSchemaScript));
  a.run("CREATE TABLE memory_notes (id INTEGER PRIMARY KEY, t TEXT); INSERT INTO memory_notes VALUES (1, 'n');"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'x')");
  // The atom tables a region names stay home; one named like them that no
  // region names is the user's.
  a.run("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, created_at) "
        "VALUES (1, 'r', 8, 'cosine', 'm', 0, '2026-01-01 00:00:00');"
        "CREATE TABLE memory_atoms_d8_cosine (id INTEGER PRIMARY KEY, t TEXT); "
        "INSERT INTO memory_atoms_d8_cosine VALUES (1, 'atom');"
        "CREATE TABLE memory_atoms_d32_cosine (id INTEGER PRIMARY KEY, note TEXT); "
        "INSERT INTO memory_atoms_d32_cosine VALUES (1, 'mine')");
  b.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT);"
        "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (new.id, 'fired'); END");
  auto out = push(a, b);
  ASSERT_EQ(out.initiator, "ok") << out.responder;
  EXPECT_TRUE(out.pushed.memory_tables_skipped);
  EXPECT_EQ(b.rows("SELECT * FROM t"), "1|x");
  EXPECT_EQ(b.rows("SELECT count(*) FROM log"), "0");
  EXPECT_EQ(b.rows("SELECT * FROM memory_notes"), "1|n");  // a user table, whatever its name
  EXPECT_EQ(b.rows("SELECT * FROM memory_atoms_d32_cosine"), "1|mine");
  EXPECT_EQ(b.rows("SELECT count(*) FROM information_schema.tables WHERE table_name = 'memory_meta'"), "0");
  const std::set<std::string, std::less<>> named = {"memory_atoms_d8_cosine"};
  for (const auto& [key, _] : raw_entries(*b.db, "_schema"))
    EXPECT_FALSE(mem::is_memory_table(std::string(key.begin(), key.end()), named));
  // The trigger still fires for the listener's own statements.
  b.run("INSERT INTO t VALUES (2, 'y')");
  EXPECT_EQ(b.rows("SELECT * FROM log"), "2|fired");
  EXPECT_TRUE(b.sound());
}

TEST(SyncSession, MemoryTablesAreOnlyThoseOfADatabaseWithTheMemoryEngine) {
  Node user, fresh;
  user.run("CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
           "CREATE TABLE memory_edges (a INTEGER PRIMARY KEY, b TEXT);"
           "INSERT INTO memory_meta VALUES ('k', 1); INSERT INTO memory_edges VALUES (1, 'e')");
  auto out = push(user, fresh);
  ASSERT_EQ(out.initiator, "ok") << out.responder;
  EXPECT_EQ(names(out.pushed), "_schema=2 memory_edges=1 memory_meta=1 ");
  EXPECT_FALSE(out.pushed.memory_tables_skipped || out.applied.memory_tables_skipped);
  EXPECT_EQ(fresh.rows("SELECT * FROM memory_meta"), "k|1");
  EXPECT_EQ(fresh.rows("SELECT * FROM memory_edges"), "1|e");

  // On a listener with the memory engine those names are its own tables.
  Node engine;
  engine.run(std::string(mem::kSchemaScript));
  const std::string before = engine.state();
  auto refused = push(user, engine);
  EXPECT_EQ(refused.responder,
            "sync error: table 'memory_edges' was not synced: the listener's memory engine keeps a table of that name");
  EXPECT_EQ(engine.state(), before);
  // Both sides say which of them left memory tables out.
  Node plain;
  plain.run("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)");
  auto kept = push(plain, engine);
  ASSERT_EQ(kept.initiator, "ok") << kept.responder;
  EXPECT_TRUE(kept.applied.memory_tables_skipped);
  EXPECT_FALSE(kept.pushed.memory_tables_skipped);
  EXPECT_EQ(engine.rows("SELECT count(*) FROM memory_meta"), "2");
}

// A listener's digest service in the same process, answering the requests
// in order from its own snapshot and with an Error at the n-th reply.
class DigestPeer final : public SyncTransport {
 public:
  DigestPeer(SyncTableSnapshot& remote, std::size_t error_at) : remote_(remote), error_at_(error_at) {}
  SyncResult<void> send(const SyncMessage& m) override {
    pending_.push_back(std::get<msg::DigestRequest>(m).pages[0]);
    ++sent;
    return {};
  }
  SyncResult<SyncMessage> recv() override {
    const std::uint32_t page = pending_.front();
    pending_.erase(pending_.begin());
    if (++replies == error_at_) return msg::Error{"refused"};
    return msg::DigestResponse{{*remote_.page_digest(page)}};
  }
  SyncResult<void> close() override { return {}; }
  std::size_t sent = 0;
  std::size_t replies = 0;

 private:
  SyncTableSnapshot& remote_;
  std::size_t error_at_;
  std::vector<std::uint32_t> pending_;
};

TEST(SyncDiff, AnErrorReplyMidWindowEndsTheDiff) {
  Node a, b;
  for (Node* n : {&a, &b}) {
    n->run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    n->run("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 3000) INSERT INTO t SELECT x, '" +
           std::string(60, n == &a ? 'v' : 'w') + "' FROM s");
  }
  auto mine = local_tables(*a.db), theirs = local_tables(*b.db);
  ASSERT_TRUE(mine && theirs);
  auto table = [](LocalTables& l) {
    for (auto& t : l.tables)
      if (t->name() == bytes("t")) return t.get();
    return static_cast<SyncTableSnapshot*>(nullptr);
  };
  SyncTableSnapshot* remote = table(*theirs);
  // Every leaf differs; the third reply, a leaf's, is an Error.
  DigestPeer peer(*remote, 3);
  std::size_t patches = 0;
  PatchStream out("t", 42, {}, [&](ByteString) -> StorageResult<void> { return ++patches, StorageResult<void>{}; },
                  [](auto) { return std::string(); });
  auto diff = diff_table(*table(*mine), peer, remote->root_page(), remote->root_hash(), out);
  ASSERT_FALSE(diff);
  EXPECT_EQ(patches, 0u);
  EXPECT_EQ(diff.error().message(), "I/O error: refused");
  EXPECT_EQ(peer.replies, 3u);
  EXPECT_GT(peer.sent, 3u);  // the error came with requests still in flight
  EXPECT_LE(peer.sent, 1 + kDigestWindow);
}

TEST(SyncSession, TheListenersCachedAnnIndexSeesSyncedRows) {
  Node a, b;
  for (Node* n : {&a, &b}) {
    n->run("CREATE TABLE docs (id INTEGER PRIMARY KEY, emb VECTOR(2));"
           "CREATE INDEX docs_emb ON docs USING ann (emb) WITH (metric = 'l2')");
    for (int id : {1, 2}) {
      const float v[2] = {10.0f * id, 10.0f * id};
      const sql::Value params[] = {sql::Value::integer(id), sql::Value::vector(v)};
      ASSERT_TRUE(n->conn->execute_params("INSERT INTO docs VALUES ($1, $2)", params));
    }
  }
  const float near[2] = {0.1f, 0.1f};
  const sql::Value row[] = {sql::Value::integer(3), sql::Value::vector(near)};
  ASSERT_TRUE(a.conn->execute_params("INSERT INTO docs VALUES ($1, $2)", row));
  const float origin[2] = {0, 0};
  const sql::Value query[] = {sql::Value::vector(origin)};
  auto nearest = [&](Node& n) {
    auto r = n.conn->query("SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 1", query);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->rows.size() == 1 ? r->rows[0][0].as_integer() : -1;
  };
  EXPECT_EQ(nearest(b), 1);  // the listener's index is built and cached now
  ASSERT_EQ(push(a, b).initiator, "ok");
  EXPECT_EQ(nearest(b), 3);
}

TEST(SyncSession, ACommitOnTheTargetDuringTheSessionStopsThePush) {
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2)");
  auto out = push(a, b, [&](Recording& r) {
    r.hook_on = "TableListResponse";
    r.on_receive = [&] { b.run("CREATE TABLE other (id INTEGER PRIMARY KEY)"); };
  });
  EXPECT_EQ(out.initiator, "remote error: sync target changed after its table list was advertised");
  EXPECT_EQ(out.responder, "sync error: sync target changed after its table list was advertised");
  EXPECT_EQ(b.rows("SELECT count(*) FROM information_schema.tables WHERE table_name = 't'"), "0");
}

// A hand-driven initiator against the responder; `responder` gives its
// outcome.
struct Scripted {
  std::future<std::string> responder;
  SyncResult<std::unique_ptr<NoiseTransport>> transport = std::unexpected<SyncError>(SyncError::TransportClosed{});
  explicit Scripted(Node& node) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    responder = std::async(std::launch::async, [&node, fd = fds[1]] {
      auto t = responder_handshake(Socket(fd), kKey);
      auto r = run_responder(*node.conn, **t);
      return r ? std::string("ok") : r.error().message();
    });
    transport = initiator_handshake(Socket(fds[0]), kKey);
  }
};

struct TablePatch {
  std::string table;
  std::vector<PatchEntry> entries;
};

PatchEntry put_entry(ByteString key, ByteString value) {
  return PatchEntry{PatchEntryKind::Put, std::move(key), std::move(value), std::nullopt};
}
PatchEntry tombstone(ByteString key) { return PatchEntry{PatchEntryKind::Tombstone, std::move(key), {}, std::nullopt}; }

// Pushes the patches as a pusher with the key would; the first Error text
// the listener answers with, or "ok" once it answered Done with Done.
std::string push_patches(Node& listener, const std::vector<TablePatch>& patches) {
  Scripted peer(listener);
  auto& t = *peer.transport;
  auto error = [&](SyncResult<SyncMessage> m) -> std::optional<std::string> {
    if (!m) return m.error().message();
    if (const auto* e = std::get_if<msg::Error>(&*m)) return e->text;
    return std::nullopt;
  };
  std::string outcome = "ok";
  [&] {
    if (!t->send(msg::TableListRequest{false})) return void(outcome = "send failed");
    if (auto e = error(t->recv())) return void(outcome = *e);
    for (const TablePatch& p : patches) {
      const ByteString name = bytes(p.table);
      (void)t->send(msg::TableSyncBegin{name, 1, {}});
      (void)t->send(msg::PatchData{*encode_for_sending(SyncPatch{p.entries, 9, false})});
      if (auto e = error(t->recv())) return void(outcome = *e);
      (void)t->send(msg::TableSyncEnd{name});
    }
    (void)t->send(msg::Done{});
    auto verdict = t->recv();
    if (auto e = error(std::move(verdict))) return void(outcome = *e);
  }();
  t.reset();
  peer.responder.get();
  return outcome;
}

TEST(SyncSession, HostilePatchesAreRefusedWholeAndChangeNothing) {
  Node b;
  b.run("CREATE TABLE c (id INTEGER PRIMARY KEY, x TEXT NOT NULL CHECK (length(x) < 10), u TEXT UNIQUE);"
        "INSERT INTO c VALUES (1, 'ok', 'u1');"
        "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id));"
        "INSERT INTO p VALUES (1); INSERT INTO ch VALUES (1, 1)");
  // Rows a looser table of the same names holds, as a forger would send them.
  Node forger;
  forger.run("CREATE TABLE c (id INTEGER PRIMARY KEY, x TEXT, u TEXT);"
             "INSERT INTO c VALUES (2, NULL, 'a'), (3, 'waytoolongvalue', 'b'), (4, 'fine', 'u1'), (5, 'good', 'u5');"
             "CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER); INSERT INTO ch VALUES (2, 7);"
             "CREATE TABLE c2 (id INTEGER PRIMARY KEY)");
  const auto c = raw_entries(*forger.db, "c");
  const auto orphan = raw_entries(*forger.db, "ch")[0];
  const auto parent = raw_entries(*b.db, "p")[0];
  ByteString forged_c, new_c2;
  for (const auto& [k, v] : raw_entries(*forger.db, "_schema")) {
    if (k == bytes("c")) forged_c = v;
    if (k == bytes("c2")) new_c2 = v;
  }
  const PatchEntry good = put_entry(c[3].first, c[3].second);
  ByteString trailing = c[3].second;
  trailing.push_back(0);
  struct Case {
    std::vector<TablePatch> patches;
    std::string refusal;  // a part of the text the pusher is told
  } cases[] = {
      {{{"c", {good, put_entry(c[0].first, c[0].second)}}}, "NOT NULL"},
      {{{"c", {put_entry(c[1].first, c[1].second), good}}}, "CHECK"},
      {{{"c", {good, put_entry(c[2].first, c[2].second)}}}, "unique constraint violated"},
      {{{"c", {put_entry(c[0].first, {0xff, 0x00, 0x07})}}}, "table 'c' refused: entry 0:"},
      {{{"c", {put_entry({0x09}, c[3].second)}}}, "table 'c' refused: entry 0:"},
      {{{"c", {good, put_entry(c[3].first, trailing)}}}, "table 'c' refused: entry 1: invalid value: row has 1 bytes after its last column"},
      {{{"_schema", {put_entry(bytes("c2"), {1, 2, 3})}}}, "catalog entry of table 'c2' refused"},
      {{{"_schema", {put_entry(bytes("c"), forged_c)}}}, "table 'c' was not synced: its definition differs"},
      {{{"_schema", {put_entry(bytes("c3"), new_c2)}}}, "catalog entry of table 'c3' defines table 'c2'"},
      {{{"hidden", {put_entry(bytes("k"), bytes("v"))}}}, "table 'hidden' is not a SQL table on the listener"},
      {{{"_views", {}}, {"c", {good}}, {"ch", {put_entry(orphan.first, orphan.second)}}}, "FOREIGN KEY"},
      {{{"p", {tombstone(parent.first)}}}, "FOREIGN KEY"},
  };
  const std::string before = b.state();
  for (const Case& k : cases) {
    const std::string outcome = push_patches(b, k.patches);
    EXPECT_NE(outcome.find(k.refusal), std::string::npos) << outcome;
    EXPECT_EQ(b.state(), before) << k.refusal;
  }
  EXPECT_EQ(b.rows("SELECT * FROM c"), "1|ok|u1");
  EXPECT_TRUE(b.sound());
  // The honest parts alone apply; a catalog tombstone drops nothing.
  EXPECT_EQ(push_patches(b, {{"_schema", {tombstone(bytes("c")), put_entry(bytes("c2"), new_c2)}}, {"c", {good}}}), "ok");
  EXPECT_EQ(b.rows("SELECT * FROM c ORDER BY id"), "1|ok|u1 / 5|good|u5");
  EXPECT_EQ(b.rows("SELECT count(*) FROM c2"), "0");
}

TEST(SyncSession, ResponderRefusesRequestsOutOfPlaceAndGoesOn) {
  Node b;
  b.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'secret')");
  Scripted peer(b);
  auto& t = peer.transport;
  auto& responder = peer.responder;
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->send(msg::TableListRequest{false}));
  auto list = (*t)->recv();
  ASSERT_TRUE(list);
  const auto tables = std::get<msg::TableListResponse>(*list).tables;
  ASSERT_EQ(tables.size(), 2u);  // `_schema` and t
  const std::uint32_t root = tables[1].root_page;
  const ByteString t_name = bytes("t");
  struct Step {
    SyncMessage send;
    const char* reply;  // null: no reply expected
  } steps[] = {
      {msg::DigestRequest{{root}}, "digest request outside a table sync"},
      {msg::PatchData{}, "patch outside a table sync"},
      {msg::TableSyncBegin{bytes("__t"), 1, {}}, "reserved tables cannot be synchronized directly"},
      {msg::TableSyncBegin{{}, 1, {}}, "invalid table sync name length 0"},
      {msg::TableSyncBegin{ByteString(2049, 'n'), 1, {}}, "invalid table sync name length 2049"},
      {msg::TableSyncBegin{bytes("nope"), kNoPage, {}}, "table was advertised by neither peer"},
      {msg::TableSyncEnd{t_name}, "table sync end does not match the active table"},
      {msg::TableSyncBegin{t_name, 1, {}}, nullptr},
      {msg::TableSyncBegin{t_name, 1, {}}, "nested table sync scope"},
      {msg::EntriesRequest{{root}}, "entries requests are not served by a sync listener"},
      {msg::DigestRequest{{root, root}}, "digest request must contain exactly one page"},
      {msg::DigestRequest{{root + 1}}, "database file is corrupted"},
      {msg::PatchAck{}, "unexpected message in table sync"},
      {msg::DigestRequest{{root}}, "DigestResponse"},
      {msg::EntriesRequest{{root}}, "entries requests are not served by a sync listener"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE((*t)->send(s.send));
    if (!s.reply) continue;
    auto reply = (*t)->recv();
    ASSERT_TRUE(reply) << s.reply;
    if (const auto* e = std::get_if<msg::Error>(&*reply)) {
      EXPECT_EQ(e->text, s.reply);
    } else {
      EXPECT_EQ(message_name(*reply), s.reply);
    }
  }
  ASSERT_TRUE((*t)->send(msg::Done{}));
  EXPECT_EQ(responder.get(), "unexpected message: expected TableSyncEnd, got Done");
}

TEST(SyncSession, ResponderRefusesCrdtMode) {
  Node b;
  Scripted peer(b);
  auto& t = peer.transport;
  auto& responder = peer.responder;
  ASSERT_TRUE((*t)->send(msg::TableListRequest{true}));
  auto reply = (*t)->recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<msg::Error>(*reply).text, "peers use different CRDT modes");
  EXPECT_EQ(responder.get(), "handshake failed: peer uses a different CRDT mode");
}

TEST(SyncSession, OnlyTheListenersDoneConfirmsAPush) {
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  b.run("CREATE TABLE own (id INTEGER PRIMARY KEY); INSERT INTO own VALUES (1)");
  const std::string before = b.state();
  const std::string rolled_back = "sync error: the pusher closed the connection during the push; the push was rolled back";
  const std::string unconfirmed =
      "sync error: the listener did not confirm the push (it closed the connection); it may not have been applied";
  using Rule = Relay::Rule;
  const struct Case {
    RelayPlan plan;
    std::string pusher;
    std::string listener;
  } cases[] = {
      {{Rule::DropDone}, unconfirmed, rolled_back},
      // The second of the two patches (`_schema` and t) acknowledged, then
      // the listener cut off.
      {{Rule::CutAfterAck, 2}, unconfirmed, rolled_back},
      {{Rule::CutBeforeAck, 2},
       "sync error: the listener closed the connection during the push; the push was rolled back", rolled_back},
      {{Rule::HoldDone, 0, 30, 2}, unconfirmed,
       "sync error: the pusher sent nothing for 2 s during the push; the push was rolled back"},
      {{Rule::HoldDone, 0, 2, 30},
       "sync error: the listener did not confirm the push (it sent nothing for 2 s); it may not have been applied",
       rolled_back},
  };
  for (const Case& c : cases) {
    const Outcome out = push(a, b, {}, c.plan);
    EXPECT_EQ(out.initiator, c.pusher);
    EXPECT_EQ(out.responder, c.listener);
    EXPECT_EQ(b.state(), before) << c.pusher;
  }
  EXPECT_TRUE(b.sound());
  const Outcome direct = push(a, b);
  ASSERT_EQ(direct.initiator, "ok") << direct.responder;
  EXPECT_EQ(b.rows("SELECT v FROM t ORDER BY id"), "x / y");
}

// The listener's work held by a test hook while the pusher, with a quiet
// time of 1 s, waits for its answer: a listener that sends Progress is
// waited for as long as it works (the hold ends after 200 beats of 10 ms,
// two quiet times at the least), at a patch or at the commit; one that
// sends none (as a listener that predates Progress) is refused after the
// quiet time; and a pusher that predates Progress ends the push at the
// first one, which the listener names only when the pusher left at once: a
// current pusher that leaves later (here later than 10 ms) is not blamed as
// an older one. A refused push leaves the listener as it was.
TEST(SyncSession, AListenerAtWorkIsNeverTakenForASilentOne) {
  constexpr int kBeats = 200;
  using std::chrono::milliseconds;
  const std::string pusher_left = "sync error: the pusher closed the connection during the push";
  struct Case {
    const char* what;
    bool at_commit;  // the work held is the commit, else a row of t
    std::optional<milliseconds> beat;
    bool older_pusher;
    int pusher_quiet;
    std::string pusher, listener;  // "ok" or the errors
    bool leaves_later = false;     // the pusher closes its connection a while after the first beat
  } cases[] = {
      {"a long patch", false, milliseconds{10}, false, 1, "ok", "ok"},
      {"a long commit", true, milliseconds{10}, false, 1, "ok", "ok"},
      {"a listener without Progress", false, std::nullopt, false, 1,
       "sync error: the listener sent nothing for 1 s during the push; the push was rolled back",
       pusher_left + "; the push was rolled back"},
      // The older pusher leaves at the first beat, long before a second.
      {"a pusher older than Progress", false, milliseconds{1000}, true, 30, "protocol error: unknown message type: 22",
       pusher_left + ", right after the listener's first progress message (a pusher older than the listener ends the "
                     "push there); the push was rolled back"},
      {"a pusher that leaves a while after the first beat", false, milliseconds{1000}, false, 30,
       "sync error: the listener closed the connection during the push; the push was rolled back",
       pusher_left + "; the push was rolled back", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node a, b;
    a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    a.run(fill("t", 50, "'v' || x"));
    const std::string before = b.state();
    const bool refused = c.pusher != "ok";
    std::latch release(1);
    int beats = 0;
    PushExtras extras;
    extras.pusher_quiet = c.pusher_quiet;
    extras.listener.progress_interval = c.beat;
    if (c.leaves_later) extras.listener.older_pusher_window = milliseconds{10};
    int pusher = -1;
    extras.connected = [&](int fd) { pusher = fd; };
    if (c.at_commit) {
      extras.listener.hooks.before_commit = [&] { release.wait(); };
    } else {
      extras.listener.hooks.before_row = [&](std::string_view, std::uint64_t entry) {
        if (entry == 25) release.wait();
      };
    }
    // A refused pusher lets the work go once its side has ended.
    if (refused) extras.pusher_ended = [&] { release.count_down(); };
    auto out = push(
        a, b,
        [&](Recording& r) {
          r.older_peer = c.older_pusher;
          r.hook_on = "Progress";
          r.on_receive = [&] {
            if (++beats == kBeats && !refused) release.count_down();
            if (c.leaves_later && beats == 1) {
              std::this_thread::sleep_for(milliseconds{100});  // well past the window, however loaded the machine
              ::shutdown(pusher, SHUT_RDWR);
            }
          };
        },
        std::nullopt, {}, extras);
    EXPECT_EQ(out.initiator, c.pusher);
    EXPECT_EQ(out.responder, c.listener);
    if (refused) {
      EXPECT_EQ(b.state(), before);
    } else {
      // A beat already due when the hold ends may still arrive.
      EXPECT_GE(beats, kBeats);
      EXPECT_EQ(b.rows("SELECT count(*), min(v), max(v) FROM t"), a.rows("SELECT count(*), min(v), max(v) FROM t"));
    }
    EXPECT_TRUE(b.sound());
  }
}

// Memory running out on the listener, an allocation failure injected at a
// row of the first patch, of a later one, at the commit, or inside the
// commit's page writes (a failed commit, whose handle goes on): the whole
// push is rolled back and the pusher told so; the listener's own later
// write and a later push are kept, its indexes current.
TEST(SyncSession, AListenerOutOfMemoryRollsThePushBackAndSaysSo) {
  const std::string oom = out_of_memory_refusal();
  struct Case {
    const char* what;
    std::optional<int> row;  // the row of t, counted over the push, else the commit
    bool in_page_writes = false;
  } cases[] = {{"the first row", 0},
               {"a row of the third patch", 2500},
               {"the commit", std::nullopt},
               {"the commit's page writes", std::nullopt, true}};
  const std::string schema =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE, doc TEXT); CREATE INDEX t_doc ON t USING fts (doc)";
  const std::string all = "SELECT count(*), sum(id), min(v), max(v) FROM t";
  const auto words = [](Node& n, const std::string& word) {
    return n.rows("SELECT count(*) FROM t WHERE doc @@ TO_TSQUERY('simple', '" + word + "')");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node a, b;
    a.run(schema);
    b.run(schema);
    a.run(fill("t", 3000, "'v' || x, 'word' || (x % 7) || ' text'"));
    b.run("INSERT INTO t VALUES (0, 'own', 'word3 listener')");
    const std::string before = b.state() + b.rows("SELECT * FROM t");
    PushExtras extras;
    int rows = 0;
    if (c.row) {
      extras.listener.hooks.before_row = [&](std::string_view table, std::uint64_t) {
        if (table == "t" && rows++ == *c.row) throw std::bad_alloc();
      };
    } else if (c.in_page_writes) {
      extras.listener.hooks.before_commit = [] {
        platform::arm_fault(platform::kPoolTaskFaultSite, 0, platform::FaultKind::OutOfMemory);
      };
    } else {
      extras.listener.hooks.before_commit = [] { throw std::bad_alloc(); };
    }
    auto out = push(a, b, {}, std::nullopt, PatchLimits{1000, SYNC_PAYLOAD_LIMIT}, extras);
    if (c.in_page_writes) {
      EXPECT_TRUE(platform::fault_fired());
      platform::disarm_fault();
    }
    EXPECT_EQ(out.initiator, "remote error: " + oom);
    EXPECT_EQ(out.responder, "sync error: " + oom);
    EXPECT_EQ(b.state() + b.rows("SELECT * FROM t"), before);
    EXPECT_EQ(words(b, "word3"), "1");
    EXPECT_TRUE(b.sound());

    b.run("INSERT INTO t VALUES (9999, 'later', 'word3 kept')");
    auto again = push(a, b);
    ASSERT_EQ(again.initiator, "ok") << again.responder;
    EXPECT_EQ(b.rows(all), "3002|4511499|later|v999");
    EXPECT_EQ(words(b, "word3"), std::to_string(std::stoi(words(a, "word3")) + 2));
    EXPECT_EQ(b.rows("SELECT doc FROM t WHERE v = 'later'"), "word3 kept");
    EXPECT_TRUE(b.sound());
  }
}

// What becomes of the listener's work when the pusher goes (its connection
// shut), which the beat sees, or the listener's command is cancelled (the
// shell's Ctrl-C trips the token its statements run under), which the beat
// passes on: a patch is stopped at the row it was at, rather than at its
// end, and the push rolled back; the commit of a push that came whole
// goes on without the pusher. The next push is served whole.
TEST(SyncSession, WhatBecomesOfTheListenersWorkWhenThePusherGoes) {
  struct Case {
    const char* what;
    bool at_commit;    // else at row 10 of t's patch
    bool pusher_goes;  // else the command is cancelled
    std::string listener;
  } cases[] = {
      {"the pusher goes mid-patch", false, true,
       "sync error: the pusher closed the connection during the push; the push was rolled back"},
      {"the command is cancelled mid-patch", false, false,
       "sync error: the listener cancelled the push; the push was rolled back"},
      {"the pusher goes during the commit", true, true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node a, b;
    a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    a.run(fill("t", 3000, "'v' || x"));
    const std::string before = b.state();
    int pusher = -1;
    std::uint64_t rows = 0;
    std::atomic<bool> seen_gone{false};
    const auto command = std::make_shared<buffer::CancelToken>();
    PushExtras extras;
    extras.connected = [&](int fd) { pusher = fd; };
    extras.listener_command = command;
    extras.pusher_seen_gone = &seen_gone;
    // Until the beat has seen what the hook did.
    const auto stop_here = [&] {
      if (c.pusher_goes) {
        ::shutdown(pusher, SHUT_RDWR);
      } else {
        command->cancel();
      }
      while (c.at_commit ? !seen_gone.load() : !buffer::is_cancelled(core::statement_cancel_token(*b.db)))
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    };
    extras.listener.hooks.before_row = [&](std::string_view table, std::uint64_t entry) {
      if (table != "t") return;
      ++rows;
      if (!c.at_commit && entry == 10) stop_here();
    };
    if (c.at_commit) extras.listener.hooks.before_commit = stop_here;
    auto out = push(a, b, {}, std::nullopt, {}, extras);
    if (!c.pusher_goes) {
      EXPECT_EQ(out.initiator, "remote error: the listener cancelled the push; the push was rolled back");
    }
    EXPECT_EQ(out.responder, c.listener);
    if (c.at_commit) {
      EXPECT_EQ(b.rows("SELECT count(*) FROM t"), "3000");
    } else {
      EXPECT_EQ(rows, 11u);  // rows 0 to 10: none after the work was stopped
      EXPECT_EQ(b.state(), before);
    }
    a.run("UPDATE t SET v = 'again' WHERE id = 7");
    auto again = push(a, b);
    ASSERT_EQ(again.initiator, "ok") << again.responder;
    EXPECT_EQ(b.rows("SELECT count(*), max(v) FROM t"), "3000|v999");
    EXPECT_EQ(b.rows("SELECT v FROM t WHERE id = 7"), "again");
    EXPECT_TRUE(b.sound());
  }
}

// While `.listen` serves one push, a second pusher with the right key waits
// in the port's queue; when the first push ends the port closes and resets
// it, and the second pusher is told the listener may be busy or gone, not
// that its key may be wrong.
TEST(SyncSession, ASecondPusherWhileOneIsServedIsNotBlamedOnItsKey) {
  Node a, b;
  std::promise<std::string> listening;
  std::string listened;  // every line of the listener
  std::thread listener([&] {
    bool told = false;
    listen_command({"0", encode_key(kKey)}, *b.db, *b.conn, [&](std::string_view line) {
      listened += line;
      if (!told && line.starts_with("Listening on 0.0.0.0:")) {
        told = true;
        const std::string_view port = line.substr(21, line.find("...") - 21);
        listening.set_value("127.0.0.1:" + std::string(port));
      }
    });
  });
  const std::string address = listening.get_future().get();
  const auto connected = [&] {
    auto socket = connect_numeric(address, kSyncTimeoutSeconds);
    EXPECT_TRUE(socket && prepare_socket(*socket, kSyncTimeoutSeconds));
    return socket ? std::move(*socket) : Socket();
  };
  // The first pusher, driven by hand, is served once its table list came.
  auto first = initiator_handshake(connected(), kKey);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->send(msg::TableListRequest{false}));
  ASSERT_TRUE((*first)->recv());
  // The second one's connection is queued once it is made.
  auto second = std::async(std::launch::async, [socket = connected()]() mutable {
    auto t = initiator_handshake(std::move(socket), kKey);
    return t ? std::string("connected") : t.error().message();
  });
  ASSERT_TRUE((*first)->send(msg::Done{}));
  auto verdict = (*first)->recv();
  ASSERT_TRUE(verdict && std::holds_alternative<msg::Done>(*verdict));
  listener.join();
  EXPECT_NE(listened.find("No tables synced."), std::string::npos) << listened;
  EXPECT_EQ(second.get(),
            "handshake failed: the listener reset the connection without answering (it may be serving another push, "
            "or be gone)");
}

// A peer that sends its bytes one at a time, each in less than the
// per-read time-out, is dropped at the handshake's one deadline (here
// 300 ms), whether it drips the handshake or the first message after it;
// the next pusher is served whole, and once the first message has come a
// pause longer than that deadline ends nothing.
TEST(SyncSession, AHandshakeHasOneDeadlineHoweverSlowlyItsBytesCome) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLimit{300};
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'v'), (2, 'w')");
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = "127.0.0.1:" + std::to_string(listener->port());
  const auto serve_one = [&] {
    return std::async(std::launch::async, [&] {
      auto s = listener->accept(nullptr);
      return s ? serve_sync(*b.conn, std::move(*s), kKey, kLimit) : std::unexpected(io::StorageError::io(s.error()));
    });
  };
  // A real handshake message, then the head of a first message whose
  // chunk never comes whole.
  auto initiator = NoiseHandshake::initiator(kKey);
  ASSERT_TRUE(initiator);
  auto hello = initiator->write_message();
  ASSERT_TRUE(hello);
  std::vector<std::uint8_t> stream(2 + hello->size() + 6 + 1016);
  platform::store_le<std::uint16_t>(stream, 0, static_cast<std::uint16_t>(hello->size()));
  std::copy(hello->begin(), hello->end(), stream.begin() + 2);
  const std::size_t after_hello = 2 + hello->size();
  platform::store_le<std::uint32_t>(stream, after_hello, 1000);
  platform::store_le<std::uint16_t>(stream, after_hello + 4, 1016);
  for (const std::size_t dripped_from : {std::size_t{0}, after_hello}) {
    SCOPED_TRACE(dripped_from);
    auto served = serve_one();
    auto socket = connect_numeric(address, kSyncTimeoutSeconds);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(write_all(*socket, std::span(stream).first(dripped_from)));
    // One byte every 20 ms until the listener hangs up: its 30 s per read
    // would let the stream run to its end.
    for (std::size_t at = dripped_from; at < stream.size(); ++at) {
      if (!write_all(*socket, std::span(stream).subspan(at, 1))) break;
      if (served.wait_for(milliseconds{20}) == std::future_status::ready) break;
    }
    auto result = served.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "sync error: handshake failed: the peer did not finish the handshake within 300 ms");
  }
  EXPECT_EQ(b.rows("SELECT count(*) FROM information_schema.tables WHERE table_name = 't'"), "0");

  auto pushed_served = serve_one();
  auto pushed = push_sync(*a.db, address, kKey);
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_TRUE(pushed_served.get());
  EXPECT_EQ(b.rows("SELECT v FROM t WHERE id = 2"), "w");

  auto paused_served = serve_one();
  auto socket = connect_numeric(address, kSyncTimeoutSeconds);
  ASSERT_TRUE(socket && prepare_socket(*socket, kSyncTimeoutSeconds));
  auto paused = initiator_handshake(std::move(*socket), kKey);
  ASSERT_TRUE(paused);
  ASSERT_TRUE((*paused)->send(msg::TableListRequest{false}));
  ASSERT_TRUE((*paused)->recv());
  std::this_thread::sleep_for(2 * kLimit);  // the deadline is past, whatever the machine's load
  ASSERT_TRUE((*paused)->send(msg::Done{}));
  auto verdict = (*paused)->recv();
  ASSERT_TRUE(verdict && std::holds_alternative<msg::Done>(*verdict));
  auto result = paused_served.get();
  EXPECT_TRUE(result) << result.error().message();
}

TEST(SyncSession, ServesAndPushesOverTcp) {
  Node a, b;
  a.run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'v'), (2, 'w')");
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto served = std::async(std::launch::async, [&] {
    auto s = listener->accept(nullptr);
    return s ? serve_sync(*b.conn, std::move(*s), kKey) : std::unexpected(io::StorageError::io(s.error()));
  });
  auto pushed = push_sync(*a.db, "127.0.0.1:" + std::to_string(listener->port()), kKey);
  ASSERT_TRUE(pushed) << pushed.error().message();
  const SyncSummaries expected{{{"t", 2}}, false};
  EXPECT_EQ(*pushed, expected);
  auto result = served.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(b.rows("SELECT v FROM t WHERE id = 2"), "w");
}

}  // namespace
}  // namespace roz::sync
