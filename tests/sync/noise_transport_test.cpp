// The Noise transport: interoperation with an independent Noise peer in
// both roles (handshake sizes, chunking), wrong keys on either side, and a
// hostile peer's malformed chunks, each refused with its text.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/bytes.h"
#include "sync/noise_transport.h"

namespace roz::sync {
namespace {

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (std::uint8_t b : bytes) std::snprintf(buf, sizeof buf, "%02x", b), out += buf;
  return out;
}

// The peer script as a child whose standard output we read.
struct Peer {
  FILE* out = nullptr;
  Peer(const std::string& role, std::uint16_t port, int messages) {
    const std::string command = "/usr/bin/python3 " ROZ_SOURCE_DIR "/tests/sync/noise_peer.py " + role + " " +
                                hex(kKey) + " " + std::to_string(port) + " " + std::to_string(messages);
    out = ::popen(command.c_str(), "r");
  }
  std::string line() {
    char buf[4096];
    return out && std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
  }
  ~Peer() {
    if (out) ::pclose(out);
  }
};

// A Done frame and a 100,000-byte PatchData frame, each echoed back whole.
void exchange(NoiseTransport& transport) {
  const SyncMessage patch = msg::PatchData{ByteString(100000 - 5, 0xab)};
  for (const SyncMessage& m : {SyncMessage{msg::Done{}}, patch}) {
    ASSERT_TRUE(transport.send(m));
    auto back = transport.recv();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(encode(*back), encode(m));
  }
}

void expect_report(const std::string& report) {
  EXPECT_NE(report.find("\"protocol\": \"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"chunks\": [[21], [65535, 34497]]"), std::string::npos) << report;
  EXPECT_NE(report.find("\"hs_in\": 48"), std::string::npos) << report;
  EXPECT_NE(report.find("\"hs_out\": 48"), std::string::npos) << report;
}

TEST(NoiseTransport, InteroperatesWithAnIndependentPeerAsResponder) {
  auto listener = Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  Peer peer("initiator", listener->port(), 2);
  pollfd p{listener->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the peer never connected";
  auto socket = listener->accept(nullptr);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(prepare_socket(*socket, kSyncTimeoutSeconds));
  auto transport = responder_handshake(std::move(*socket), kKey);
  ASSERT_TRUE(transport) << transport.error().message();
  exchange(**transport);
  expect_report(peer.line());
}

TEST(NoiseTransport, InteroperatesWithAnIndependentPeerAsInitiator) {
  Peer peer("responder", 0, 2);
  const std::string port = peer.line();
  ASSERT_FALSE(port.empty());
  auto socket = connect_numeric("127.0.0.1:" + port.substr(0, port.size() - 1), kSyncTimeoutSeconds);
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_TRUE(prepare_socket(*socket, kSyncTimeoutSeconds));
  auto transport = initiator_handshake(std::move(*socket), kKey);
  ASSERT_TRUE(transport) << transport.error().message();
  exchange(**transport);
  expect_report(peer.line());
}

std::pair<Socket, Socket> socket_pair(int quiet_seconds = 30) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const timeval tv{quiet_seconds, 0};
  for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {Socket(fds[0]), Socket(fds[1])};
}

TEST(NoiseTransport, WrongKeysFailOnBothSides) {
  auto [a, b] = socket_pair();
  std::array<std::uint8_t, 32> other = kKey;
  other[0] ^= 1;
  auto responder = std::async(std::launch::async, [s = std::move(b), &other]() mutable {
    auto t = responder_handshake(std::move(s), other);
    return t ? std::string("connected") : t.error().message();
  });
  auto initiator = initiator_handshake(std::move(a), kKey);
  ASSERT_FALSE(initiator);
  EXPECT_EQ(initiator.error().message(), "handshake failed: connection lost (wrong sync key?)");
  EXPECT_EQ(responder.get(), "handshake failed: decryption failed (wrong sync key?)");
}

// Either side of the handshake against a peer that does something else
// than its half; the quiet time-out is the socket's.
TEST(NoiseTransport, AFailedHandshakeSaysWhatHappened) {
  const std::string_view http = "GET / HTTP/1.1\r\nHost: listener\r\n\r\n";
  const auto send = [](std::string_view text) {
    return [text](Socket& s) { ASSERT_TRUE(write_all(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})); };
  };
  // As a listener would first: the pusher's 50 bytes read.
  const auto after_first = [](std::function<void(Socket&)> then) {
    return [then](Socket& s) {
      std::array<std::uint8_t, 50> first{};
      ASSERT_TRUE(read_exact(s, first));
      then(s);
    };
  };
  const std::string not_handshake =
      "handshake failed: the peer sent something that is not a sync handshake (a 17735-byte message, where a handshake "
      "message is 48 bytes)";
  struct Case {
    const char* what;
    bool responder;  // our side, else the initiator
    int quiet_seconds;
    std::function<void(Socket&)> peer;
    std::string text;
  } cases[] = {
      {"closed at once", true, 30, [](Socket& s) { s = Socket(); }, "handshake failed: the peer closed the connection"},
      {"quiet", true, 1, [](Socket&) {}, "handshake failed: the peer sent nothing for 1 s"},
      // Refused on its length: waiting for 17,735 bytes would run into the
      // 30 s time-out instead.
      {"HTTP", true, 30, send(http), not_handshake},
      {"closed after the first message", false, 30, after_first([](Socket& s) { s = Socket(); }),
       "handshake failed: connection lost (wrong sync key?)"},
      {"closed within the answer", false, 30, after_first([&](Socket& s) { send("\x30")(s), s = Socket(); }),
       "handshake failed: the peer closed the connection"},
      // A listening port that closes resets the connections it never
      // accepted: the listener was busy with another push, or is gone.
      {"reset after the first message arrived", false, 30,
       [](Socket& s) {
         std::array<std::uint8_t, 1> some{};
         ASSERT_TRUE(read_exact(s, some));
         s = Socket();  // with the rest unread
       },
       "handshake failed: the listener reset the connection without answering (it may be serving another push, or be "
       "gone)"},
      {"quiet after the first message", false, 1, after_first([](Socket&) {}),
       "handshake failed: the peer sent nothing for 1 s (the listener may be serving another push)"},
      {"HTTP answer", false, 30, after_first(send("HTTP/1.1 400 Bad Request\r\n\r\n")),
       "handshake failed: the peer sent something that is not a sync handshake (a 21576-byte message, where a "
       "handshake message is 48 bytes)"},
  };
  for (const Case& c : cases) {
    auto [ours, theirs] = socket_pair(c.quiet_seconds);
    std::thread peer([&, &theirs = theirs] { c.peer(theirs); });
    auto t = c.responder ? responder_handshake(std::move(ours), kKey) : initiator_handshake(std::move(ours), kKey);
    peer.join();
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().message(), c.text) << c.what;
  }
}

// Our responder against a hand-driven initiator that writes raw chunks.
struct RawPeer {
  std::unique_ptr<NoiseTransport> transport;
  Socket raw;
  TransportKeys keys;

  RawPeer() {
    auto [a, b] = socket_pair();
    raw = std::move(b);
    auto responder = std::async(std::launch::async, [s = std::move(a)]() mutable { return responder_handshake(std::move(s), kKey); });
    auto hs = NoiseHandshake::initiator(kKey);
    auto first = hs->write_message();
    ByteString frame{std::uint8_t(first->size()), 0};
    frame.insert(frame.end(), first->begin(), first->end());
    EXPECT_TRUE(write_all(raw, frame));
    std::array<std::uint8_t, 2> len{};
    EXPECT_TRUE(read_exact(raw, len));
    ByteString reply(len[0]);
    EXPECT_TRUE(read_exact(raw, reply));
    EXPECT_TRUE(hs->read_message(reply));
    keys = std::move(*hs->split());
    auto t = responder.get();
    EXPECT_TRUE(t);
    if (t) transport = std::move(*t);
  }
};

TEST(NoiseTransport, RefusesMalformedStreams) {
  const ByteString done = *encode(msg::Done{});
  struct Case {
    std::uint32_t total;
    std::vector<ByteString> chunks;
    bool seal;
    const char* text;
  } cases[] = {
      {67108865, {}, true, "transport I/O error: message too large: 67108865 bytes"},
      {5, {ByteString{}}, true, "transport I/O error: Noise frame made no progress"},
      {5, {ByteString(10, 1)}, false, "handshake failed: ciphertext shorter than its tag"},
      {5, {ByteString(20, 1)}, false, "handshake failed: authentication failed"},
      {4, {done}, true, "transport I/O error: Noise chunk exceeds the declared message length"},
      {6, {ByteString(done.begin(), done.begin() + 3), ByteString(3, 0)}, true,
       "protocol error: message frame: expected exactly 5 bytes, got 6"},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    ASSERT_TRUE(peer.transport);
    ByteString out(4);
    platform::store_le<std::uint32_t>(out, 0, c.total);
    for (const ByteString& plain : c.chunks) {
      ByteString body = c.seal ? *peer.keys.send.encrypt({}, plain) : plain;
      out.push_back(std::uint8_t(body.size())), out.push_back(std::uint8_t(body.size() >> 8));
      out.insert(out.end(), body.begin(), body.end());
    }
    ASSERT_TRUE(write_all(peer.raw, out));
    auto m = peer.transport->recv();
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.text);
  }
}

TEST(NoiseTransport, NothingIsSentAfterClose) {
  RawPeer peer;
  ASSERT_TRUE(peer.transport);
  ASSERT_TRUE(peer.transport->close());
  auto sent = peer.transport->send(msg::Done{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "transport closed");
  EXPECT_EQ(peer.transport->recv().error().message(), "transport closed");
  std::uint8_t byte;
  EXPECT_EQ(::recv(peer.raw.fd(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace roz::sync
