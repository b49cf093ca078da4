#include "core/audit_segment.h"
#include "core/audit_torn_entry.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/hmac_sha256.h"

namespace roz::core {

using io::StorageError;
using platform::load_le;
using platform::store_le;

std::string_view audit_event_name(AuditEvent event) {
  switch (event) {
    case AuditEvent::DatabaseCreated:
      return "Database created";
    case AuditEvent::DatabaseOpened:
      return "Database opened";
    case AuditEvent::DatabaseClosed:
      return "Database closed";
    case AuditEvent::PassphraseChanged:
      return "Passphrase changed";
    case AuditEvent::KeyBackupExported:
      return "Key backup exported";
    case AuditEvent::BackupCreated:
      return "Backup created";
    case AuditEvent::CompactionPerformed:
      return "Compaction performed";
    case AuditEvent::IntegrityCheckPerformed:
      return "Integrity check performed";
  }
  return "unknown";
}

StorageError invalid_data(std::string text) { return StorageError::io(kInvalidData, std::move(text)); }

namespace audit {
namespace {

std::unexpected<StorageError> io_error(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }

// The directory that holds the live file and the live file's name.
struct SplitPath {
  std::string dir;
  std::string name;
};

std::optional<SplitPath> split(const std::string& path) {
  const auto slash = path.rfind('/');
  SplitPath out;
  if (slash == std::string::npos) {
    out.dir = ".";
    out.name = path;
  } else {
    out.dir = slash == 0 ? "/" : path.substr(0, slash);
    out.name = path.substr(slash + 1);
  }
  if (out.name.empty() || out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string error_text(const StorageError& e) {
  if (const auto* io = e.get_if<StorageError::Io>()) return io->error.message();
  return e.message();
}

HeaderBytes AuditHeader::encode() const {
  HeaderBytes b{};
  store_le<std::uint32_t>(b, 0, magic);
  store_le<std::uint32_t>(b, 4, version);
  store_le<std::uint64_t>(b, 8, file_id);
  store_le<std::uint64_t>(b, 16, created_ns);
  store_le<std::uint64_t>(b, 24, entry_count);
  std::copy(predecessor_seed.begin(), predecessor_seed.end(), b.begin() + 32);
  return b;
}

AuditHeader AuditHeader::decode(std::span<const std::uint8_t, kHeaderSize> b) {
  AuditHeader h;
  h.magic = load_le<std::uint32_t>(b, 0);
  h.version = load_le<std::uint32_t>(b, 4);
  h.file_id = load_le<std::uint64_t>(b, 8);
  h.created_ns = load_le<std::uint64_t>(b, 16);
  h.entry_count = load_le<std::uint64_t>(b, 24);
  std::copy_n(b.begin() + 32, 32, h.predecessor_seed.begin());
  return h;
}

std::uint32_t AuditEntry::length() const { return load_le<std::uint32_t>(mac_input, 0); }
std::uint64_t AuditEntry::timestamp_ns() const { return load_le<std::uint64_t>(mac_input, 4); }
std::uint64_t AuditEntry::sequence() const { return load_le<std::uint64_t>(mac_input, 12); }
std::uint16_t AuditEntry::kind() const { return load_le<std::uint16_t>(mac_input, 20); }
std::span<const std::uint8_t> AuditEntry::detail() const { return std::span(mac_input).subspan(24); }

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::vector<std::uint8_t> entry_mac_input(std::uint64_t timestamp_ns, std::uint64_t sequence, AuditEvent kind,
                                          std::span<const std::uint8_t> detail) {
  std::vector<std::uint8_t> b(24 + detail.size());
  store_le<std::uint32_t>(b, 0, static_cast<std::uint32_t>(kEntryLengthBase + detail.size()));
  store_le<std::uint64_t>(b, 4, timestamp_ns);
  store_le<std::uint64_t>(b, 12, sequence);
  store_le<std::uint16_t>(b, 20, static_cast<std::uint16_t>(kind));
  store_le<std::uint16_t>(b, 22, static_cast<std::uint16_t>(detail.size()));
  std::copy(detail.begin(), detail.end(), b.begin() + 24);
  return b;
}

Tip entry_mac(crypto::KeyView audit_key, const Tip& tip, std::span<const std::uint8_t> mac_input) {
  platform::HmacSha256 h(audit_key);
  h.update(tip);
  h.update(mac_input);
  return h.finalize();
}

bool verify_entry_mac(crypto::KeyView audit_key, const Tip& tip, std::span<const std::uint8_t> mac_input,
                      const Tip& stored) {
  return platform::constant_time_equal(entry_mac(audit_key, tip, mac_input), stored);
}

std::string log_path(const std::string& database_path) { return database_path + kLogSuffix; }

std::string generation_path(const std::string& live, std::uint32_t generation) {
  return generation == 0 ? live : live + "." + std::to_string(generation);
}

std::string work_dir_path(const std::string& live) { return live + ".rotation-work"; }

std::string staging_path(const std::string& live, std::uint32_t generation) {
  return work_dir_path(live) + "/generation-" + std::to_string(generation);
}

std::string upgrade_image_path(const std::string& live) { return live + ".upgrade"; }

std::expected<std::optional<AuditEntry>, StorageError> read_entry(FileSystem& fs, int fd, std::uint64_t offset,
                                                                  std::uint64_t length) {
  const std::optional<AuditEntry> none;
  if (offset > length || length - offset < 8) return none;
  std::array<std::uint8_t, 8> head;
  if (auto r = fs.read_exact_at(fd, offset, head); !r) {
    if (r.error().kind() == IoErrorKind::UnexpectedEof) return none;
    return io_error(r.error());
  }
  if (load_le<std::uint32_t>(head, 0) != kEntryTag) return none;
  const std::uint32_t len = load_le<std::uint32_t>(head, 4);
  if (len < kEntryLengthBase || len > kEntryLengthBase + kMaxDetail) return none;
  if (length - offset < 4 + std::uint64_t{len}) return none;

  AuditEntry e;
  e.mac_input.resize(len - 32);
  store_le<std::uint32_t>(e.mac_input, 0, len);
  std::vector<std::uint8_t> rest(len - 4);
  if (auto r = fs.read_exact_at(fd, offset + 8, rest); !r) {
    if (r.error().kind() == IoErrorKind::UnexpectedEof) return none;
    return io_error(r.error());
  }
  std::copy(rest.begin(), rest.end() - 32, e.mac_input.begin() + 4);
  std::copy(rest.end() - 32, rest.end(), e.mac.begin());
  const std::uint16_t kind = e.kind();
  if (kind == 0 || kind > 8) return none;
  if (std::uint32_t{load_le<std::uint16_t>(e.mac_input, 22)} + kEntryLengthBase != len) return none;
  e.end_offset = offset + 4 + len;
  return e;
}

std::expected<bool, StorageError> torn_entry_at(FileSystem& fs, int fd, std::uint64_t offset, std::uint64_t length) {
  if (offset >= length) return false;
  std::array<std::uint8_t, 8> head{};
  const auto present = std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, 8)));
  if (auto r = fs.read_exact_at(fd, offset, present); !r) return io_error(r.error());
  std::array<std::uint8_t, 4> tag;
  store_le<std::uint32_t>(tag, 0, kEntryTag);
  const std::size_t tag_bytes = std::min<std::size_t>(present.size(), tag.size());
  if (!std::equal(present.begin(), present.begin() + tag_bytes, tag.begin())) return false;
  if (present.size() < head.size()) return true;
  const std::uint32_t len = load_le<std::uint32_t>(head, 4);
  if (len < kEntryLengthBase || len > kEntryLengthBase + kMaxDetail) return false;
  return length - offset < 4 + std::uint64_t{len};
}

std::expected<std::optional<std::uint64_t>, StorageError> find_next_tag(FileSystem& fs, int fd, std::uint64_t start,
                                                                        std::uint64_t length) {
  std::array<std::uint8_t, 4> tag;
  store_le<std::uint32_t>(tag, 0, kEntryTag);
  std::vector<std::uint8_t> chunk(kScanChunk);
  std::uint64_t p = start;
  while (p <= length && length - p >= 4) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length - p, kScanChunk));
    const std::span<std::uint8_t> view = std::span(chunk).first(n);
    if (auto r = fs.read_exact_at(fd, p, view); !r) return io_error(r.error());
    const auto hit = std::search(view.begin(), view.end(), tag.begin(), tag.end());
    if (hit != view.end()) return p + static_cast<std::uint64_t>(hit - view.begin());
    if (p + n >= length) break;
    // A tag straddling two chunks is found by overlapping them.
    p += n - 3;
  }
  return std::optional<std::uint64_t>{};
}

std::expected<AuditHeader, StorageError> read_header(FileSystem& fs, int fd) {
  HeaderBytes b;
  if (auto r = fs.read_exact_at(fd, 0, b); !r) return io_error(r.error());
  AuditHeader h = AuditHeader::decode(b);
  if (h.magic != kSegmentMagic) return std::unexpected(StorageError::InvalidMagic{kSegmentMagic, h.magic});
  if (h.version != 1 && h.version != 2) return std::unexpected(StorageError::UnsupportedVersion{h.version});
  return h;
}

bool GenerationListing::contiguous() const {
  if (generations.empty()) return false;
  for (std::size_t i = 0; i < generations.size(); ++i) {
    if (generations[i].number != i) return false;
  }
  return true;
}

bool GenerationListing::has_retained() const {
  return std::any_of(generations.begin(), generations.end(), [](const Generation& g) { return g.number >= 1; });
}

std::expected<GenerationListing, StorageError> list_generations(FileSystem& fs, const std::string& live) {
  const auto parts = split(live);
  if (!parts) return std::unexpected(invalid_data("audit log path has no file name"));
  GenerationListing out;
  auto live_status = fs.status(live);
  if (!live_status) return io_error(live_status.error());
  if (live_status->type != EntryType::Missing) out.generations.push_back({live, 0});

  auto names = fs.list_directory(parts->dir);
  if (!names) return io_error(names.error());
  const std::string prefix = parts->name + ".";
  std::vector<Generation> found;
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    if (!all_digits(digits)) continue;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool canonical =
        ec == std::errc{} && end == digits.data() + digits.size() && n >= 1 && std::to_string(n) == digits;
    const std::string path = generation_path(live, n);
    if (!canonical) {
      out.malformed = true;
      continue;
    }
    auto st = fs.status(path);
    if (!st) return io_error(st.error());
    if (st->type != EntryType::Regular) {
      out.malformed = true;
      continue;
    }
    found.push_back({path, n});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Generation& a, const Generation& b) { return a.number < b.number; });
  for (Generation& g : found) {
    if (!out.generations.empty() && out.generations.back().number == g.number) {
      out.malformed = true;
      continue;
    }
    out.generations.push_back(std::move(g));
  }
  return out;
}

std::expected<platform::UniqueFd, StorageError> create_segment(FileSystem& fs, const std::string& path,
                                                               const AuditHeader& header) {
  // Owner only: the log names the paths of backups and key backups.
  auto fd = fs.create_new(path, 0600);
  // Nothing was created when the create itself failed: an existing file at
  // the path is not ours to remove.
  if (!fd) return io_error(fd.error());
  const HeaderBytes bytes = header.encode();
  auto written = [&]() -> FsResult<void> {
    if (auto w = fs.write_at(fd->get(), 0, bytes); !w) return w;
    if (auto f = fs.flush(fd->get()); !f) return f;
    return fs.sync_parent_dir(path);
  }();
  if (written) return std::move(*fd);

  fd->reset();
  auto cleanup = [&]() -> FsResult<void> {
    auto st = fs.status(path);
    if (!st) return std::unexpected(st.error());
    if (st->type != EntryType::Regular) return {};
    if (auto r = fs.remove_file(path); !r) return r;
    return fs.sync_parent_dir(path);
  }();
  if (!cleanup) {
    return std::unexpected(
        StorageError::io(IoErrorKind::Other, "audit header creation failed (" + written.error().message() +
                                                 "); cleanup also failed (" + cleanup.error().message() + ")"));
  }
  return io_error(written.error());
}

std::expected<void, StorageError> remove_regular_if_present(FileSystem& fs, const std::string& path) {
  auto st = fs.status(path);
  if (!st) return io_error(st.error());
  if (st->type == EntryType::Missing) return {};
  if (st->type != EntryType::Regular) {
    return io_error(io_failure(IoErrorKind::InvalidInput, path + " is not a regular file"));
  }
  if (auto r = fs.remove_file(path); !r) return io_error(r.error());
  return {};
}

std::expected<void, StorageError> require_regular(FileSystem& fs, const std::string& path) {
  auto fd = fs.open_regular(path, false);
  if (!fd) return io_error(fd.error());
  return {};
}

}  // namespace audit
}  // namespace roz::core
