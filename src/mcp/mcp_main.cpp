#include "mcp/mcp_main.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "core/builder.h"
#include "core/database.h"
#include "mcp/server/stdio.h"
#include "mem/engine.h"
#include "mem/mock_embedder.h"
#include "platform/path_text.h"
#include "platform/secret.h"
#include "sql/types/utf8.h"

namespace roz::mcp {
namespace {

constexpr std::string_view kPrefix = "rozaradiz-mcp: ";

const std::string kNoModels = " is not available in this build: local semantic embedding models and reranking are not built in";

std::expected<std::uint32_t, std::string> parse_rate(std::string_view text) {
  const std::string failure = "--tool-rate-limit must be a positive integer";
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(failure);
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(failure);
  }
  std::uint32_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n == 0) return std::unexpected(failure);
  return n;
}

std::string_view metric_display(mem::Metric metric) {
  switch (metric) {
    case mem::Metric::Cosine: return "Cosine";
    case mem::Metric::L2: return "L2";
    case mem::Metric::Inner: return "InnerProduct";
  }
  return "Cosine";
}

bool only_white_space(std::string_view text) { return sql::trim_unicode_whitespace(text).empty(); }

// The passphrase, read once and wiped over its whole capacity when released.
class Passphrase {
 public:
  ~Passphrase() { platform::secure_wipe(text_.data(), text_.capacity()); }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::expected<void, std::string> check_embedder_name(std::string_view name) {
  if (name == "mock") return {};
  return std::unexpected("embedder \"" + std::string(name) +
                         "\" is not available: only the mock embedder is built into this server");
}

std::expected<McpArgs, std::string> scan_mcp_args(const std::vector<std::string>& argv) {
  if (!argv.empty() && argv.front() == "pull") {
    return std::unexpected(std::string("the pull command is not available in this build: model download is not built in"));
  }
  McpArgs args;
  bool have_db = false;
  bool have_embedder = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const bool last = i + 1 == argv.size();
    if (a == "--db") {
      if (last) return std::unexpected(std::string("--db needs a path"));
      args.db = argv[++i];
      have_db = true;
    } else if (a == "--region") {
      if (last) return std::unexpected(std::string("--region needs a name"));
      args.region = argv[++i];
    } else if (a == "--region-mode") {
      const std::string value = last ? "(nothing)" : argv[++i];
      if (value == "encrypted") {
        args.encrypted = true;
      } else if (value == "plaintext") {
        args.encrypted = false;
      } else {
        return std::unexpected("--region-mode must be encrypted|plaintext, got " + value);
      }
    } else if (a == "--embedder") {
      if (last) return std::unexpected(std::string("--embedder needs a name"));
      args.embedder = argv[++i];
      have_embedder = true;
    } else if (a == "--tool-rate-limit") {
      if (last) return std::unexpected(std::string("--tool-rate-limit needs calls per minute"));
      auto rate = parse_rate(argv[++i]);
      if (!rate) return std::unexpected(std::move(rate.error()));
      args.tool_rate_limit = *rate;
    } else if (a == "--allow-protected-memory-erasure") {
      args.allow_protected_erasure = true;
    } else if (a == "--model-dir" || a == "--reranker" || a == "--reranker-dir") {
      return std::unexpected(a + kNoModels);
    } else if (a == "--models-dir") {
      return std::unexpected(a + " is not available in this build: model download is not built in");
    } else {
      return std::unexpected("unknown argument: " + a);
    }
  }
  if (!have_db) return std::unexpected(std::string("--db <path> is required"));
  if (!have_embedder) {
    return std::unexpected(std::string(
        "--embedder <name> is required; pass --embedder mock (keyword-only recall, the only embedder in this "
        "build)"));
  }
  args.embedder = std::string(sql::trim_unicode_whitespace(args.embedder));
  if (args.embedder.empty()) return std::unexpected(std::string("--embedder needs a non-empty name"));
  return args;
}

std::expected<void, std::string> parse_mcp_args(const McpArgs& args, const McpIo& io) {
  const auto log = [&](std::string_view line) { io.log ? io.log(line) : log_to_stderr(line); };
  if (only_white_space(args.db)) return std::unexpected(std::string("--db needs a non-empty path"));
  if (platform::holds_nul(args.db)) return std::unexpected("--db: " + std::string(platform::kNulInPathMessage));
  if (only_white_space(args.region)) return std::unexpected(std::string("--region needs a non-empty name"));
  if (auto ok = check_embedder_name(args.embedder); !ok) return ok;

  std::shared_ptr<core::Database> database;
  {
    Passphrase passphrase;
    const char* env = std::getenv("KESTRIX_KEY");
    if (env != nullptr) passphrase.text() = env;
    if (env == nullptr || !sql::is_valid_utf8(passphrase.text())) {
      return std::unexpected(std::string("set KESTRIX_KEY to the database passphrase"));
    }
    if (passphrase.text().empty()) return std::unexpected(std::string("KESTRIX_KEY must not be empty"));
    core::DatabaseBuilder builder;
    builder.path = args.db;
    builder.passphrase(std::span(reinterpret_cast<const std::uint8_t*>(passphrase.text().data()), passphrase.text().size()));
    builder.argon2_profile = core::Argon2Profile::Iot;
    builder.region_keys = args.encrypted;
    struct stat st {};
    const bool exists = ::stat(args.db.c_str(), &st) == 0;
    auto opened = exists ? std::move(builder).open() : std::move(builder).create();
    if (!opened) return std::unexpected("open database " + args.db + ": " + opened.error().message());
    database = std::move(*opened);
  }

  auto memory = mem::Memory::open(std::move(database));
  if (!memory) return std::unexpected("open memory engine: " + memory.error().message());
  auto identity = (*memory)->region(args.region);
  if (!identity) return std::unexpected("inspect region '" + args.region + "': " + identity.error().message());
  const std::size_t dim = *identity ? (*identity)->dim : 256;
  const mem::Metric metric = *identity ? (*identity)->metric : mem::Metric::Cosine;
  log(std::string(kPrefix) + "WARNING mock embedder (dim=" + std::to_string(dim) + ", metric=" +
      std::string(metric_display(metric)) +
      ") - keyword-only recall, not semantic. It finds atoms by the words they share with the query and needs "
      "no model download; it is the only embedder in this build.\n");
  auto embedder = std::make_shared<mem::MockEmbedder>(dim, metric);
  if (args.encrypted) {
    auto r = (*memory)->create_encrypted_region(args.region, embedder);
    if (!r) return std::unexpected("attach encrypted region '" + args.region + "': " + r.error().message());
  } else {
    auto r = (*memory)->create_region(args.region, embedder);
    if (!r) return std::unexpected("attach region '" + args.region + "': " + r.error().message());
  }
  log(std::string(kPrefix) + "serving region '" + args.region + "' (" + (args.encrypted ? "encrypted" : "plaintext") +
      ", embedder=" + args.embedder + ") from " + args.db + " (MCP stdio)\n");

  ServerContext context;
  context.tool = ToolContext{*memory, args.region, args.allow_protected_erasure};
  context.log = log;
  StdioServeConfig config{kDefaultFrameLimit, args.tool_rate_limit, args.allow_protected_erasure};
  auto served = serve_stdio(context, config, io.input_fd, io.output_fd);
  if (!served) return std::unexpected("serve: " + served.error());
  return {};
}

int mcp_main(const std::vector<std::string>& argv, const McpIo& io) {
  auto args = scan_mcp_args(argv);
  auto outcome = args ? parse_mcp_args(*args, io) : std::unexpected(std::move(args.error()));
  if (outcome) return 0;
  const std::string line = std::string(kPrefix) + outcome.error() + "\n";
  io.log ? io.log(line) : log_to_stderr(line);
  return 1;
}

}  // namespace roz::mcp
