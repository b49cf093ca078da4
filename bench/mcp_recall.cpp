// mem_recall through the MCP server beside the same recall called directly
// on the memory engine, over the same database, in the same run.
//
// Per region mode (plaintext, encrypted): a region of ROZ_BENCH_ATOMS atoms
// (default 2000) with the server's mock embedder (dim 256, cosine) and
// synthetic texts; then, in alternating rounds (ROZ_BENCH_ROUNDS, default
// 3), ROZ_BENCH_QUERIES recalls (default 300) called directly, with the
// query the tool builds from {"query": ...}, and as many tools/call
// mem_recall requests answered by the server program (mcp_main, started
// with --tool-rate-limit high enough that no call waits for a token) over
// pipes, each timed from writing the request line to reading the answer
// line. ROZ_BENCH_MODE (plaintext or encrypted) runs one mode only and
// ROZ_BENCH_SIDE (direct or mcp) one side only, for a profiler. The
// database holds one opener at a time, so each round opens it
// for one side and closes it again; opening is not timed. Prints per side
// the median and p95 latency and the ratio of the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "bench_help.h"
#include "bench_texts.h"
#include "core/builder.h"
#include "mcp/mcp_main.h"
#include "mem/engine.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/remember.h"

namespace {

using namespace roz;
using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "bench_mcp_recall";
constexpr const char* kPassphrase = "bench-key";
constexpr std::size_t kWords = 3000;


// As the server opens it (mcp_main): Argon2 profile Iot, region keys for an
// encrypted region, every other option at its default.
std::shared_ptr<core::Database> open_database(const std::string& path, bool encrypted, bool fresh) {
  core::DatabaseBuilder b;
  b.path = path;
  b.argon2_profile = core::Argon2Profile::Iot;
  b.passphrase(std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase), std::char_traits<char>::length(kPassphrase)));
  b.region_keys = encrypted;
  auto db = fresh ? std::move(b).create() : std::move(b).open();
  if (!db) bench::fail(kProgram, db.error().message());
  return *db;
}

std::shared_ptr<mem::Memory> open_region(const std::string& path, bool encrypted, bool fresh) {
  auto memory = mem::Memory::open(open_database(path, encrypted, fresh));
  if (!memory) bench::fail(kProgram, memory.error().message());
  auto embedder = std::make_shared<mem::MockEmbedder>(256, mem::Metric::Cosine);
  auto made = encrypted ? (*memory)->create_encrypted_region("default", embedder)
                        : (*memory)->create_region("default", embedder);
  if (!made) bench::fail(kProgram, made.error().message());
  return *memory;
}

void populate(const std::string& path, bool encrypted, std::size_t atoms) {
  auto memory = open_region(path, encrypted, true);
  const std::vector<std::string> texts = bench::make_texts(atoms, 7, kWords);
  for (std::size_t at = 0; at < texts.size(); at += 500) {
    std::vector<mem::AtomInput> batch;
    for (std::size_t i = at; i < std::min(texts.size(), at + 500); ++i) {
      mem::AtomInput a;
      a.kind = "fact";
      a.text = texts[i];
      batch.push_back(std::move(a));
    }
    if (auto stored = memory->remember_batch("default", batch); !stored) bench::fail(kProgram, stored.error().message());
  }
}

std::vector<std::string> make_queries(std::size_t n) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, 200);
  std::vector<std::string> out(n);
  for (std::string& q : out) q = "w" + std::to_string(pick(rng)) + " w" + std::to_string(pick(rng));
  return out;
}

// What mem_recall builds from {"query": text}.
mem::RecallQuery tool_query(const std::string& text) {
  mem::RecallQuery base;
  base.text = text;
  base.k = 5;
  return std::move(base).apply_context(mem::RecallContext{});
}

std::vector<double> direct_round(const std::string& path, bool encrypted, const std::vector<std::string>& queries) {
  auto memory = open_region(path, encrypted, false);
  std::vector<double> out;
  for (std::size_t i = 0; i < queries.size() + 20; ++i) {
    const std::string& q = queries[i % queries.size()];
    const auto start = Clock::now();
    auto hits = memory->recall("default", tool_query(q));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!hits) bench::fail(kProgram, hits.error().message());
    if (i >= 20) out.push_back(s);  // the first calls warm the caches
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) bench::fail(kProgram, "server input closed");
    done += static_cast<std::size_t>(n);
  }
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::string next() {
    while (true) {
      const std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) bench::fail(kProgram, "server output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

std::vector<double> server_round(const std::string& path, bool encrypted, const std::vector<std::string>& queries) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) bench::fail(kProgram, "pipe");
  std::thread server([&] {
    const std::vector<std::string> argv = {"--db", path, "--embedder", "mock", "--region-mode",
                                           encrypted ? "encrypted" : "plaintext", "--tool-rate-limit", "4000000000"};
    const int code = mcp::mcp_main(argv, mcp::McpIo{in[0], out[1], [](std::string_view line) {
      if (!line.starts_with("rozaradiz-mcp: WARNING") && !line.starts_with("rozaradiz-mcp: serving")) {
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }});
    if (code != 0) bench::fail(kProgram, "server exited with " + std::to_string(code));
    ::close(out[1]);
  });
  LineReader answers(out[0]);
  write_all(in[1],
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"bench","version":"1"}}})"
            "\n");
  (void)answers.next();
  write_all(in[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                   "\n");
  std::vector<double> times;
  for (std::size_t i = 0; i < queries.size() + 20; ++i) {
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                                R"(,"method":"tools/call","params":{"name":"mem_recall","arguments":{"query":")" +
                                queries[i % queries.size()] + "\"}}}\n";
    const auto start = Clock::now();
    write_all(in[1], request);
    const std::string answer = answers.next();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.find("\"hits\"") == std::string::npos || answer.find("\"isError\":true") != std::string::npos) {
      bench::fail(kProgram, "unexpected answer: " + answer.substr(0, 300));
    }
    if (i >= 20) times.push_back(s);
  }
  ::close(in[1]);
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  return times;
}

double percentile_ms(std::vector<double> s, double p) {
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(static_cast<double>(s.size()) * p))] * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  roz::bench::answer_help(
      argc, argv, "mem_recall through the MCP server beside the same recall called directly on the memory engine.", {},
      {{"ROZ_BENCH_ATOMS", "atoms per region (default 2000)"},
       {"ROZ_BENCH_QUERIES", "queries (default 300)"},
       {"ROZ_BENCH_ROUNDS", "alternating rounds (default 3)"},
       {"ROZ_BENCH_MODE", "plaintext or encrypted: that region mode only"},
       roz::bench::kDirectoryEnv});
  const std::size_t atoms = bench::env_size("ROZ_BENCH_ATOMS", 2000);
  const std::size_t rounds = std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_ROUNDS", 3));
  const std::vector<std::string> queries = make_queries(std::max<std::size_t>(1, bench::env_size("ROZ_BENCH_QUERIES", 300)));
  ::setenv("KESTRIX_KEY", kPassphrase, 1);
  const std::string dir = bench::bench_directory("bench_mcp_recall");
  std::printf("mem_recall through MCP beside the direct engine call: %zu atoms, %zu queries x %zu rounds\n", atoms,
              queries.size(), rounds);
  std::printf("%-12s %-22s %10s %10s %12s\n", "region", "path", "p50 ms", "p95 ms", "vs direct");
  const std::string side = std::getenv("ROZ_BENCH_SIDE") != nullptr ? std::getenv("ROZ_BENCH_SIDE") : "";
  const std::string only = std::getenv("ROZ_BENCH_MODE") != nullptr ? std::getenv("ROZ_BENCH_MODE") : "";
  for (bool encrypted : {false, true}) {
    if (!only.empty() && only != (encrypted ? "encrypted" : "plaintext")) continue;
    const std::string path = dir + "/m.kestrix";
    bench::remove_files_of(dir, "m.kestrix");
    populate(path, encrypted, atoms);
    std::vector<double> direct;
    std::vector<double> served;
    for (std::size_t r = 0; r < rounds; ++r) {
      if (side != "mcp") {
        auto d = direct_round(path, encrypted, queries);
        direct.insert(direct.end(), d.begin(), d.end());
      }
      if (side != "direct") {
        auto s = server_round(path, encrypted, queries);
        served.insert(served.end(), s.begin(), s.end());
      }
    }
    if (direct.empty() || served.empty()) continue;
    const char* mode = encrypted ? "encrypted" : "plaintext";
    const double d50 = percentile_ms(direct, 0.5);
    const double s50 = percentile_ms(served, 0.5);
    std::printf("%-12s %-22s %10.3f %10.3f %12s\n", mode, "direct Memory::recall", d50, percentile_ms(direct, 0.95), "1.00x");
    std::printf("%-12s %-22s %10.3f %10.3f %11.2fx\n", mode, "MCP tools/call", s50, percentile_ms(served, 0.95),
                s50 / d50);
  }
  bench::remove_files_of(dir, "m.kestrix");
  return 0;
}
