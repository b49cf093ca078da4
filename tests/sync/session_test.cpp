// The all-table session between two databases: what a push writes on the
// listener, what it sends when little or nothing changed, and how either
// side ends when the other misbehaves or the target moves.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <future>

#include "support/catalog_fixture.h"
#include "support/txn_fixture.h"
#include "sync/apply.h"
#include "sync/session.h"

namespace roz::sync {
namespace {

using test::memory_database;

constexpr std::array<std::uint8_t, 32> kKey{7};

ByteString bytes(std::string_view s) { return ByteString(s.begin(), s.end()); }

void put(core::Database& db, std::string_view table, std::vector<std::pair<std::string, std::string>> rows) {
  auto w = db.begin_write();
  ASSERT_TRUE(w) << w.error().message();
  if (auto c = w->create_table(bytes(table)); !c) {
    ASSERT_TRUE(c.error().is<io::StorageError::TableAlreadyExists>());
  }
  for (const auto& [k, v] : rows) ASSERT_TRUE(w->insert(bytes(table), bytes(k), bytes(v)));
  ASSERT_TRUE(std::move(*w).commit());
}

std::optional<std::string> get(core::Database& db, std::string_view table, std::string_view key) {
  txn::ReadTxn r = db.begin_read();
  auto v = r.get(bytes(table), bytes(key));
  if (!v || !*v) return std::nullopt;
  return std::string((*v)->begin(), (*v)->end());
}

std::vector<std::pair<std::string, std::string>> rows(int n, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  char key[16];
  for (int i = 0; i < n; ++i) std::snprintf(key, sizeof key, "k%05d", i), out.emplace_back(key, value);
  return out;
}

// The initiator's side of the channel, noting every message name and
// running a hook when a message of a given name arrives.
class Recording final : public SyncTransport {
 public:
  explicit Recording(SyncTransport& inner) : inner_(inner) {}
  SyncResult<void> send(const SyncMessage& m) override {
    sent.push_back(message_name(m));
    return inner_.send(m);
  }
  SyncResult<SyncMessage> recv() override {
    auto m = inner_.recv();
    if (m && on_receive && message_name(*m) == hook_on) on_receive();
    return m;
  }
  SyncResult<void> close() override { return inner_.close(); }
  std::vector<std::string> sent;
  std::string hook_on;
  std::function<void()> on_receive;

 private:
  SyncTransport& inner_;
};

struct Outcome {
  std::string initiator;  // "ok" or the error text
  std::string responder;
  std::vector<TableSyncSummary> pushed;
  std::vector<TableSyncSummary> applied;
  std::vector<std::string> sent;
};

std::string names(const std::vector<TableSyncSummary>& s) {
  std::string out;
  for (const auto& t : s) out += std::string(t.name.begin(), t.name.end()) + "=" + std::to_string(t.applied) + " ";
  return out;
}

Outcome push(core::Database& from, core::Database& to, std::function<void(Recording&)> setup = {}) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const timeval tv{30, 0};
  for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Outcome out;
  auto responder = std::async(std::launch::async, [&, fd = fds[1]] {
    auto t = responder_handshake(Socket(fd), kKey);
    if (!t) return std::string(t.error().message());
    auto r = run_responder(to, **t);
    if (!r) return r.error().message();
    out.applied = std::move(*r);
    return std::string("ok");
  });
  auto t = initiator_handshake(Socket(fds[0]), kKey);
  EXPECT_TRUE(t);
  Recording recording(**t);
  if (setup) setup(recording);
  auto r = run_initiator(from, recording, 42);
  out.initiator = r ? "ok" : r.error().message();
  if (r) out.pushed = std::move(*r);
  t->reset();  // a failed session drops its end, which ends the responder's wait
  out.responder = responder.get();
  out.sent = recording.sent;
  return out;
}

TEST(SyncSession, PushesEveryTableAndSkipsEqualOnes) {
  auto a = memory_database(), b = memory_database();
  put(*a, "t1", rows(3, "v"));
  put(*a, "t2", {});
  put(*b, "t3", rows(2, "theirs"));
  put(*b, "t1", {{"k00000", "old"}, {"only-b", "kept"}});
  Outcome first = push(*a, *b);
  ASSERT_EQ(first.initiator, "ok");
  ASSERT_EQ(first.responder, "ok");
  EXPECT_EQ(names(first.pushed), "t1=3 t2=0 ");
  EXPECT_EQ(names(first.applied), "t1=3 t2=0 ");
  EXPECT_EQ(get(*b, "t1", "k00000"), "v");
  EXPECT_EQ(get(*b, "t1", "only-b"), "kept");  // a push deletes nothing
  EXPECT_EQ(get(*b, "t3", "k00001"), "theirs");
  txn::ReadTxn r = b->begin_read();
  EXPECT_TRUE(r.table(bytes("t2")));

  // Now t2 is equal on both sides, t1 still differs by the row only b has.
  auto again = push(*a, *b);
  ASSERT_EQ(again.initiator, "ok");
  EXPECT_EQ(again.sent, (std::vector<std::string>{"TableListRequest", "TableSyncBegin", "DigestRequest", "PatchData",
                                                  "TableSyncEnd", "TableSyncBegin", "TableSyncEnd", "Done"}));
  // Equal tables on both sides: only the list and Done.
  auto c = memory_database();
  put(*c, "t", rows(5, "x"));
  auto d = memory_database();
  ASSERT_EQ(push(*c, *d).initiator, "ok");
  auto equal = push(*c, *d);
  EXPECT_EQ(equal.sent, (std::vector<std::string>{"TableListRequest", "Done"}));
  EXPECT_TRUE(equal.pushed.empty() && equal.applied.empty());
}

TEST(SyncSession, OneChangedRowSendsOnlyItsLeaf) {
  auto a = memory_database(), b = memory_database();
  put(*a, "t", rows(3000, std::string(60, 'v')));
  ASSERT_EQ(push(*a, *b).initiator, "ok");
  put(*a, "t", {{"k01500", "changed"}});
  auto changed = push(*a, *b);
  ASSERT_EQ(changed.initiator, "ok") << changed.responder;
  ASSERT_EQ(changed.pushed.size(), 1u);
  EXPECT_GT(changed.pushed[0].applied, 0u);
  EXPECT_LT(changed.pushed[0].applied, 200u);  // one leaf of about a hundred, not the table
  EXPECT_EQ(get(*b, "t", "k01500"), "changed");
}

TEST(SyncSession, ACommitOnTheTargetDuringTheSessionStopsThePatch) {
  auto a = memory_database(), b = memory_database();
  put(*a, "t", rows(3, "v"));
  auto out = push(*a, *b, [&](Recording& r) {
    r.hook_on = "TableListResponse";
    r.on_receive = [&] { put(*b, "other", {{"x", "y"}}); };
  });
  EXPECT_EQ(out.initiator, "remote error: sync target changed after its table list was advertised");
  EXPECT_EQ(out.responder, "database error: sync error: sync target changed after its table list was advertised");
  EXPECT_EQ(get(*b, "t", "k00000"), std::nullopt);
}

TEST(SyncSession, ReservedTablesStopEitherSide) {
  auto a = memory_database(), b = memory_database();
  put(*a, "__x", {});
  auto out = push(*a, *b);
  EXPECT_EQ(out.initiator, "database error: sync error: all-table sync does not support reserved table '__x'");
  EXPECT_EQ(out.responder, "remote error: all-table sync does not support reserved table '__x'");
  auto back = push(*b, *a);
  EXPECT_EQ(back.initiator, "remote error: all-table sync does not support reserved table '__x'");
}

// A hand-driven initiator against the responder; `responder` gives its
// outcome.
struct Scripted {
  std::future<std::string> responder;
  SyncResult<std::unique_ptr<NoiseTransport>> transport = std::unexpected<SyncError>(SyncError::TransportClosed{});
  explicit Scripted(core::Database& db) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    responder = std::async(std::launch::async, [&db, fd = fds[1]] {
      auto t = responder_handshake(Socket(fd), kKey);
      auto r = run_responder(db, **t);
      return r ? std::string("ok") : r.error().message();
    });
    transport = initiator_handshake(Socket(fds[0]), kKey);
  }
};

TEST(SyncSession, ResponderRefusesRequestsOutOfPlaceAndGoesOn) {
  auto b = memory_database();
  put(*b, "t", rows(3, "secret"));
  Scripted peer(*b);
  auto& t = peer.transport;
  auto& responder = peer.responder;
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->send(msg::TableListRequest{false}));
  auto list = (*t)->recv();
  ASSERT_TRUE(list);
  const auto tables = std::get<msg::TableListResponse>(*list).tables;
  ASSERT_EQ(tables.size(), 1u);
  const std::uint32_t root = tables[0].root_page;
  const ByteString t_name = bytes("t");
  struct Step {
    SyncMessage send;
    const char* reply;  // null: no reply expected
  } steps[] = {
      {msg::DigestRequest{{root}}, "digest request outside a table sync"},
      {msg::PatchData{}, "patch outside a table sync"},
      {msg::TableSyncBegin{bytes("__t"), 1, {}}, "reserved tables cannot be synchronized directly"},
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
  auto b = memory_database();
  Scripted peer(*b);
  auto& t = peer.transport;
  auto& responder = peer.responder;
  ASSERT_TRUE((*t)->send(msg::TableListRequest{true}));
  auto reply = (*t)->recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<msg::Error>(*reply).text, "peers use different CRDT modes");
  EXPECT_EQ(responder.get(), "handshake failed: peer uses a different CRDT mode");
}

TEST(SyncApply, AppliesWholeOrNotAtAll) {
  test::OpenDb db = test::create_db(txn::SyncMode::Normal, 16);
  txn::TxnManager& m = *db.manager;
  const std::uint64_t start = m.generation();
  SyncPatch patch{{PatchEntry{PatchEntryKind::Put, bytes("a"), bytes("1"), std::nullopt},
                   PatchEntry{PatchEntryKind::Tombstone, bytes("absent"), {}, std::nullopt},
                   PatchEntry{PatchEntryKind::Put, bytes("c"), ByteString(4 << 20, 'x'), std::nullopt}},
                  1, false};
  // The third entry's pages cannot be written: the first two stay out too.
  db.io->arm({test::FaultInjectingIo::Op::Write, test::FaultInjectingIo::Effect::Fail, 1});
  auto failed = apply_patch(m, bytes("t"), patch, start);
  db.io->disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<io::StorageError::Io>()) << failed.error().message();
  EXPECT_EQ(m.generation(), start);
  EXPECT_FALSE(m.begin_read().table(bytes("t")));
  // Without the oversized third entry both apply; a tombstone of an absent
  // key counts.
  patch.entries.pop_back();
  auto applied = apply_patch(m, bytes("t"), patch, start);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->applied, 2u);
  EXPECT_EQ((*applied)->generation, start + 1);
  // A stale generation writes nothing.
  auto stale = apply_patch(m, bytes("t"), patch, start);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  // An empty patch for an existing table commits nothing.
  auto empty = apply_patch(m, bytes("t"), SyncPatch{}, start + 1);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->generation, start + 1);
}

TEST(SyncSession, ServesAndPushesOverTcp) {
  auto a = memory_database(), b = memory_database();
  put(*a, "t", rows(2, "v"));
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto served = std::async(std::launch::async, [&] {
    auto s = listener->accept(nullptr);
    return s ? serve_sync(*b, std::move(*s), kKey) : std::unexpected(io::StorageError::io(s.error()));
  });
  auto pushed = push_sync(*a, "127.0.0.1:" + std::to_string(listener->port()), kKey);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(*pushed, (SyncSummaries{{"t", 2}}));
  auto result = served.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (SyncSummaries{{"t", 2}}));
  EXPECT_EQ(get(*b, "t", "k00001"), "v");
}

}  // namespace
}  // namespace roz::sync
