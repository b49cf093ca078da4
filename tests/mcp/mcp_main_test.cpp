#include "mcp/mcp_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "mcp/mcp_fixture.h"
#include "support/temp_dir.h"

namespace roz::mcp {
namespace {

// What a scan gives: its failure text, or the fields it set.
std::string scanned(const std::vector<std::string>& argv) {
  auto a = scan_mcp_args(argv);
  if (!a) return a.error();
  return "db=" + a->db + " region=" + a->region + " embedder=" + a->embedder + " rate=" +
         std::to_string(a->tool_rate_limit) + (a->encrypted ? " encrypted" : " plaintext") +
         (a->allow_protected_erasure ? " erasure" : "");
}

TEST(McpMain, CommandLineScan) {
  struct Case {
    std::vector<std::string> argv;
    std::string outcome;
  };
  const std::string models = " is not available in this build: local semantic embedding models and reranking are not built in";
  const std::string ok = "db=x region=default embedder=mock rate=";
  // Names only what this build serves.
  const std::string missing_embedder =
      "--embedder <name> is required; pass --embedder mock (keyword-only recall, the only embedder in this build)";
  const Case cases[] = {
      {{}, "--db <path> is required"},
      {{"--db", "x"},
       missing_embedder},
      {{"--db", "x", "--embedder", "  mock\xe3\x80\x80"}, ok + "120 encrypted"},
      {{"--db", "x", "--embedder", " "}, "--embedder needs a non-empty name"},
      {{"--db"}, "--db needs a path"},
      {{"--db", "--region"}, missing_embedder},
      {{"--db", "x", "--region"}, "--region needs a name"},
      {{"--db", "x", "--embedder"}, "--embedder needs a name"},
      {{"--db", "x", "--region-mode"}, "--region-mode must be encrypted|plaintext, got (nothing)"},
      {{"--db", "x", "--region-mode", "Encrypted"}, "--region-mode must be encrypted|plaintext, got Encrypted"},
      {{"--db", "x", "--embedder", "mock", "--region-mode", "plaintext", "--allow-protected-memory-erasure"},
       ok + "120 plaintext erasure"},
      {{"--db", "x", "--embedder", "mock", "--tool-rate-limit", "+7"}, ok + "7 encrypted"},
      {{"--db", "x", "--embedder", "mock", "--tool-rate-limit", "4294967295"}, ok + "4294967295 encrypted"},
      {{"--db", "x", "--tool-rate-limit"}, "--tool-rate-limit needs calls per minute"},
      {{"--db", "a", "--db", "x", "--region", "r", "--embedder", "mock"}, "db=x region=r embedder=mock rate=120 encrypted"},
      {{"--db", "x", "--help"}, "unknown argument: --help"},
      {{"--db=x"}, "unknown argument: --db=x"},
      {{"pull", "--db"}, "the pull command is not available in this build: model download is not built in"},
      {{"--db", "x", "pull"}, "unknown argument: pull"},
      {{"--model-dir", "m"}, "--model-dir" + models},
      {{"--db", "x", "--reranker"}, "--reranker" + models},
      {{"--reranker-dir"}, "--reranker-dir" + models},
      {{"--models-dir"}, "--models-dir is not available in this build: model download is not built in"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanned(c.argv), c.outcome) << ::testing::PrintToString(c.argv);
  for (const char* bad : {"0", "-5", "7.0", "", " 7", "+", "4294967296", "7 "}) {
    EXPECT_EQ(scanned({"--db", "x", "--embedder", "mock", "--tool-rate-limit", bad}),
              "--tool-rate-limit must be a positive integer")
        << bad;
  }
}

// Runs the program with an empty standard input and collects standard error.
class Program : public ::testing::Test {
 protected:
  std::pair<int, std::string> run(std::vector<std::string> argv, const char* key = "pw") {
    if (key != nullptr) {
      ::setenv("KESTRIX_KEY", key, 1);
    } else {
      ::unsetenv("KESTRIX_KEY");
    }
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    ::close(in[1]);
    std::string err;
    const int code = mcp_main(argv, McpIo{in[0], out[1], [&](std::string_view line) { err += line; }});
    ::close(in[0]);
    ::close(out[1]);
    char c;
    EXPECT_EQ(::read(out[0], &c, 1), 0) << "standard output carries no frame";
    ::close(out[0]);
    ::unsetenv("KESTRIX_KEY");
    return {code, err};
  }
  std::vector<std::string> args(std::string path, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"--db", std::move(path), "--embedder", " mock "};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  roz::test::TempDir dir_;
};

TEST_F(Program, StartUpFailures) {
  const std::string db = dir_.file("m.kestrix");
  struct Case {
    std::vector<std::string> argv;
    const char* key;
    std::string line;
  };
  const Case cases[] = {
      {{}, "pw", "--db <path> is required"},
      {args(" \t"), "pw", "--db needs a non-empty path"},
      {args(db, {"--region", " "}), "pw", "--region needs a non-empty name"},
      {{"--db", db, "--embedder", "e5-large"}, "pw",
       "embedder \"e5-large\" is not available: only the mock embedder is built into this server"},
      {args(db), nullptr, "set KESTRIX_KEY to the database passphrase"},
      {args(db), "\xff", "set KESTRIX_KEY to the database passphrase"},
      {args(db), "", "KESTRIX_KEY must not be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.argv, c.key), std::make_pair(1, "rozaradiz-mcp: " + c.line + "\n"))
        << ::testing::PrintToString(c.argv);
  }
  auto [code, err] = run(args(dir_.file("no/such/dir/m.kestrix")));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("rozaradiz-mcp: open database " + dir_.file("no/such/dir/m.kestrix") + ": ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(Program, CreatesServesAndReopens) {
  const std::string db = dir_.file("m.kestrix");
  const std::string warning =
      "rozaradiz-mcp: WARNING mock embedder (dim=256, metric=Cosine) - keyword-only recall, not semantic. It "
      "finds atoms by the words they share with the query and needs no model download; it is the only embedder "
      "in this build.\n";
  const std::string serving =
      "rozaradiz-mcp: serving region 'default' (encrypted, embedder=mock) from " + db + " (MCP stdio)\n";
  EXPECT_EQ(run(args(db)), std::make_pair(0, warning + serving));
  // The second start finds the database and the region it made.
  EXPECT_EQ(run(args(db)), std::make_pair(0, warning + serving));
  auto wrong = run(args(db), "other");
  EXPECT_EQ(wrong.first, 1);
  EXPECT_TRUE(wrong.second.starts_with("rozaradiz-mcp: open database " + db + ": ")) << wrong.second;
  // Plaintext mode opens the database without region keys, so its encrypted
  // region cannot even be inspected.
  auto [code, err] = run(args(db, {"--region-mode", "plaintext"}));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("rozaradiz-mcp: inspect region 'default': ")) << err;

  const std::string plain = dir_.file("p.kestrix");
  const std::string plain_serving =
      warning + "rozaradiz-mcp: serving region 'notes' (plaintext, embedder=mock) from " + plain + " (MCP stdio)\n";
  EXPECT_EQ(run(args(plain, {"--region", "notes", "--region-mode", "plaintext"})), std::make_pair(0, plain_serving));
  EXPECT_EQ(run(args(plain, {"--region", "notes", "--region-mode", "plaintext"})), std::make_pair(0, plain_serving));
  auto encrypted = run(args(plain, {"--region", "notes"}));
  EXPECT_EQ(encrypted.first, 1);
  EXPECT_TRUE(encrypted.second.starts_with(warning + "rozaradiz-mcp: attach encrypted region 'notes': ")) << encrypted.second;
}

}  // namespace
}  // namespace roz::mcp
