// Damage to a database's audit log as a user meets it. Each case damages a
// copy of a recorded log (one segment, or a rotated log of a live segment
// and generations .1 to .3, each built once), then opens the database three
// times; at every open both verifications answer (the handle's
// verify_audit_log, which Python's verify_audit_log() returns, and the
// shell's `.audit verify`) and the `.audit` listing shows what verifies.
//
// Held at every open of every case: the database opens (or, for a header
// that is not this log's, is refused with the one error that says to move
// the log aside, and opens once it is moved); the two verifications agree
// on the live segment; what was lost or altered stays reported; the
// listing lists exactly the entries the verification verified; and the
// entries the opens write take numbers above every number the damaged
// files held, without a jump.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/audit_command.h"
#include "core/audit_segment.h"
#include "platform/bytes.h"
#include "support/temp_dir.h"

namespace roz::cli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPassphrase = "pw";
constexpr const char* kDbName = "db.kestrix";
const std::string kLiveName = std::string(kDbName) + ".kestrix-audit";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A whole entry at each position the writer left one, by the length fields.
std::vector<std::size_t> entry_offsets(const Bytes& seg) {
  std::vector<std::size_t> out;
  for (std::size_t at = 64; at + 8 <= seg.size();) {
    const std::uint32_t len = platform::load_le<std::uint32_t>(seg, at + 4);
    if (at + 4 + len > seg.size()) break;
    out.push_back(at);
    at += 4 + len;
  }
  return out;
}

// What a reader of the log finds in a segment file: each readable entry's
// number and MAC, stepping over damage as the engine does.
struct Found {
  std::uint64_t sequence;
  Bytes mac;
};

std::vector<Found> readable_entries(const fs::path& path) {
  core::FileSystem& files = core::FileSystem::posix();
  std::vector<Found> out;
  auto fd = files.open_regular(path.string(), false);
  if (!fd) return out;
  auto length = files.size(fd->get());
  if (!length) return out;
  for (std::uint64_t offset = 64; offset < *length;) {
    auto entry = core::audit::read_entry(files, fd->get(), offset, *length);
    if (!entry) break;
    if (*entry) {
      out.push_back({(*entry)->sequence(), Bytes((*entry)->mac.begin(), (*entry)->mac.end())});
      offset = (*entry)->end_offset;
      continue;
    }
    auto next = core::audit::find_next_tag(files, fd->get(), offset + 1, *length);
    if (!next || !*next) break;
    offset = **next;
  }
  return out;
}

// The audit files of a database directory, by generation (0 is the live
// segment).
std::vector<fs::path> audit_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kLiveName)) out.push_back(e.path());
  }
  return out;
}

core::DatabaseBuilder builder(const fs::path& dir, const core::AuditConfig& audit) {
  core::DatabaseBuilder b;
  b.path = (dir / kDbName).string();
  b.argon2_profile = core::Argon2Profile::Iot;
  b.audit = audit;
  b.passphrase(std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
  return b;
}

void record_checks(core::Database& db, int n) {
  for (int i = 0; i < n; ++i) {
    const std::uint8_t detail[4] = {static_cast<std::uint8_t>(i), 0, 0, 0};
    ASSERT_TRUE(db.audit_event(core::AuditEvent::IntegrityCheckPerformed, detail));
  }
}

// A recorded database, built once; each case works on a copy of its files.
struct Recorded {
  test::TempDir dir;
  core::AuditConfig audit;
  std::uint64_t live_entries = 0;
};

// One segment of six entries: created, four integrity checks, closed.
const Recorded& single() {
  static const Recorded* made = [] {
    auto* r = new Recorded;
    auto db = builder(fs::path(r->dir.path()), r->audit).create();
    EXPECT_TRUE(db) << db.error().message();
    record_checks(**db, 4);
    db->reset();
    r->live_entries = 6;
    return r;
  }();
  return *made;
}

// Generations .1, .2 and .3 of 16 entries each before a live segment of
// three: small segments, so that a rotation is a few entries away.
const Recorded& rotated() {
  static const Recorded* made = [] {
    auto* r = new Recorded;
    r->audit.max_file_size = 1024;
    r->audit.max_rotated_files = 3;
    auto db = builder(fs::path(r->dir.path()), r->audit).create();
    EXPECT_TRUE(db) << db.error().message();
    while (!fs::exists(fs::path(r->dir.path()) / (kLiveName + ".3"))) record_checks(**db, 1);
    record_checks(**db, 1);
    db->reset();
    r->live_entries = entry_offsets(read_file(fs::path(r->dir.path()) / kLiveName)).size();
    EXPECT_EQ(r->live_entries, 3u);
    return r;
  }();
  return *made;
}

// The files of one case's database, by generation.
struct Files {
  fs::path dir;
  fs::path seg(int g) const { return dir / (g == 0 ? kLiveName : kLiveName + "." + std::to_string(g)); }
  Bytes read(int g) const { return read_file(seg(g)); }
  void write(int g, const Bytes& b) const { write_file(seg(g), b); }
  void edit(int g, const std::function<void(Bytes&)>& change) const {
    Bytes b = read(g);
    change(b);
    write(g, b);
  }
  void swap(int a, int b) const {
    const Bytes x = read(a);
    write(a, read(b));
    write(b, x);
  }
};

using Damage = std::function<void(const Files&)>;

// Damage to the live segment's bytes, given where its entries start.
Damage live(std::function<void(Bytes&, const std::vector<std::size_t>&)> change) {
  return [change](const Files& f) { f.edit(0, [&](Bytes& b) { change(b, entry_offsets(b)); }); };
}
Damage flip(std::size_t entry, std::size_t at, std::uint8_t bits = 0x01) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) { b[e[entry] + at] ^= bits; });
}
Damage flip_mac(std::size_t entry) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) {
    const std::size_t end = entry + 1 < e.size() ? e[entry + 1] : b.size();
    b[end - 1] ^= 0x01;
  });
}
Damage keep_entries(std::size_t n) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) { b.resize(n < e.size() ? e[n] : b.size()); });
}
Damage cut_inside(std::size_t entry) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) { b.resize(e[entry] + 30); });
}
Damage set_count(std::uint64_t count) {
  return live([=](Bytes& b, const std::vector<std::size_t>&) { platform::store_le<std::uint64_t>(b, 24, count); });
}
Damage insert_at(std::function<std::size_t(const Bytes&, const std::vector<std::size_t>&)> where, Bytes what) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) {
    const std::size_t at = where(b, e);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  });
}
std::vector<std::uint8_t> entry_bytes(const Bytes& b, const std::vector<std::size_t>& e, std::size_t i) {
  const std::size_t end = i + 1 < e.size() ? e[i + 1] : b.size();
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(e[i]), b.begin() + static_cast<std::ptrdiff_t>(end));
}
Damage remove_entry(std::size_t i) {
  return live([=](Bytes& b, const std::vector<std::size_t>& e) {
    const std::size_t end = i + 1 < e.size() ? e[i + 1] : b.size();
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(e[i]), b.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

const Bytes kForeign(10, 0xAB);

enum class Verdict { Valid, Broken };

struct Case {
  const char* name;
  const Recorded* base;
  Damage damage;
  Verdict live;     // verify_audit_log, at every open
  Verdict history;  // `.audit verify`, at every open
  std::optional<std::uint64_t> break_at = std::nullopt;  // verify_audit_log's break, at every open
  std::uint64_t missing = 0;                            // missing_at_open at the first open
  bool again = false;         // the damage is done again before every open
  bool refused = false;       // every open is refused until the live segment is moved aside
  bool all_verified = false;  // verify_audit_log verifies every entry of the live segment
};

// The live segment's line of `.audit verify`, as verify_audit_log answers.
std::string live_line(const core::AuditSegmentReport& r) {
  if (r.chain_valid) return kLiveName + ": valid (" + std::to_string(r.entries_verified) + " entries)\n";
  std::string text = kLiveName + ": BROKEN\n";
  if (r.chain_break_at) text += "  chain break at sequence: " + std::to_string(*r.chain_break_at) + "\n";
  return text;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One open of the case's database, with both verifications and the
// listing checked against the case.
void open_and_check(const Case& c, const Files& files, int open) {
  SCOPED_TRACE("open " + std::to_string(open));
  auto db = builder(files.dir, c.base->audit).open();
  ASSERT_TRUE(db) << db.error().message();
  auto report = (*db)->verify_audit_log();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->chain_valid, c.live == Verdict::Valid) << live_line(*report);
  if (c.break_at) {
    EXPECT_EQ(report->chain_break_at, c.break_at);
  }
  if (c.all_verified) {
    EXPECT_EQ(report->entries_verified, readable_entries(files.seg(0)).size());
  }
  const std::uint64_t missing = (*db)->audit_missing_at_open().value_or(0);
  if (c.again) {
    EXPECT_GT(missing, 0u);
  } else {
    EXPECT_EQ(missing, open == 1 ? c.missing : 0u);
  }

  StringWriter verified;
  const bool whole = audit_command({"verify"}, **db, verified);
  EXPECT_EQ(whole, c.history == Verdict::Valid && missing == 0) << verified.text();
  EXPECT_EQ(c.history == Verdict::Broken, verified.text().find("HMAC chain: BROKEN\n") != std::string::npos)
      << verified.text();
  // One question, one answer: the shell's row for the live segment.
  EXPECT_TRUE(verified.text().starts_with(live_line(*report))) << verified.text();

  auto rows = (*db)->verify_audit_history();
  ASSERT_TRUE(rows) << rows.error().message();
  std::uint64_t entries = 0;
  for (const auto& row : *rows) entries += row.entries_verified;
  StringWriter listed;
  const bool clean = audit_command({}, **db, listed);
  EXPECT_EQ(count_of(listed.text(), "[seq="), entries) << listed.text();
  EXPECT_EQ(clean, whole) << listed.text();
}

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  for (const auto& e : fs::directory_iterator(fs::path(c.base->dir.path()))) {
    fs::copy(e.path(), fs::path(dir.path()) / e.path().filename());
  }
  const Files files{fs::path(dir.path())};
  c.damage(files);

  // Every number the damaged files hold, and the MACs of their entries.
  std::uint64_t highest = 0;
  std::set<Bytes> before;
  for (const auto& path : audit_files(fs::path(dir.path()))) {
    for (const Found& f : readable_entries(path)) {
      if (f.sequence <= (std::uint64_t{1} << 63)) highest = std::max(highest, f.sequence);
      before.insert(f.mac);
    }
  }

  if (c.refused) {
    for (int open = 1; open <= 3; ++open) {
      auto db = builder(files.dir, c.base->audit).open();
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().is<io::StorageError::AuditLogUnusable>()) << db.error().diagnostic();
      EXPECT_TRUE(db.error().message().starts_with("audit log " + files.seg(0).string() + ": "))
          << db.error().message();
      EXPECT_TRUE(db.error().message().ends_with(
          "; move this file aside and the database opens, starting a new audit log (the moved file keeps its "
          "entries)"))
          << db.error().message();
    }
    fs::rename(files.seg(0), fs::path(dir.path()) / "moved-aside");
    auto db = builder(files.dir, c.base->audit).open();
    ASSERT_TRUE(db) << db.error().message();
    return;
  }

  for (int open = 1; open <= 3; ++open) {
    if (c.again && open > 1) c.damage(files);
    open_and_check(c, files, open);
  }

  // The entries the opens wrote go on above every number held before.
  std::vector<std::uint64_t> written;
  for (const auto& path : audit_files(fs::path(dir.path()))) {
    for (const Found& f : readable_entries(path)) {
      if (!before.contains(f.mac)) written.push_back(f.sequence);
    }
  }
  ASSERT_EQ(written.size(), 6u);
  std::sort(written.begin(), written.end());
  EXPECT_TRUE(std::adjacent_find(written.begin(), written.end()) == written.end());
  EXPECT_GT(written.front(), highest);
  EXPECT_LE(written.back(), highest + 12);
}

TEST(AuditDamage, EveryDamageStaysReportedAndNothingKeepsTheDatabaseShut) {
  const Recorded* one = &single();
  const Recorded* rot = &rotated();
  const std::uint64_t rot_live = rot->live_entries;
  const auto middle = [](const Bytes&, const std::vector<std::size_t>& e) { return e[3]; };
  const auto second = [](const Bytes&, const std::vector<std::size_t>& e) { return e[1]; };
  const auto end = [](const Bytes& b, const std::vector<std::size_t>&) { return b.size(); };
  const auto after_header = [](const Bytes&, const std::vector<std::size_t>&) { return std::size_t{64}; };
  constexpr auto V = Verdict::Valid;
  constexpr auto B = Verdict::Broken;
  // Entry fields: tag 0, length 4, timestamp 8, sequence 16, kind 24,
  // detail_len 26, detail 28; the third entry is an integrity check.
  const std::vector<Case> cases = {
      {"untouched", one, [](const Files&) {}, V, V},
      {"tag of entry 3", one, flip(2, 0), B, B, 3, 1},
      {"length of entry 3", one, flip(2, 4), B, B, 3, 1},
      {"timestamp of entry 3", one, flip(2, 8), B, B, 3},
      {"sequence of entry 3", one, flip(2, 16), B, B, 3},
      {"kind of entry 3", one, flip(2, 24), B, B, 3, 1},
      {"detail length of entry 3", one, flip(2, 26), B, B, 3, 1},
      {"detail of entry 3", one, flip(2, 28), B, B, 3},
      {"MAC of entry 3", one, flip_mac(2), B, B, 3},
      {"tag of the newest entry", one, flip(5, 0), B, B, 6, 1},
      {"sequence of the newest entry", one, flip(5, 16), B, B, 6},
      {"a high bit of the newest entry's sequence", one, flip(5, 23, 0x40), B, B, 6},
      {"kind of the newest entry", one, flip(5, 24), B, B, 6},
      {"MAC of the newest entry", one, flip_mac(5), B, B, 6},
      {"cut to the header", one, keep_entries(0), B, B, 1, 6},
      {"cut after entry 1", one, keep_entries(1), B, B, 2, 5},
      {"cut after entry 3", one, keep_entries(3), B, B, 4, 3},
      {"cut after entry 5", one, keep_entries(5), B, B, 6, 1},
      {"cut inside entry 1", one, cut_inside(0), B, B, 1, 6},
      {"cut inside entry 4", one, cut_inside(3), B, B, 4, 3},
      {"cut inside the newest entry", one, cut_inside(5), B, B, 6, 1},
      {"a torn append", one,
       [](const Files& f) {
         cut_inside(5)(f);
         set_count(5)(f);
       },
       V, V},
      {"entry 3 removed", one, remove_entry(2), B, B, 3, 1},
      {"entry 1 removed", one, remove_entry(0), B, B, 1, 1},
      {"entry 3 repeated after itself", one,
       live([](Bytes& b, const std::vector<std::size_t>& e) {
         const Bytes copy = entry_bytes(b, e, 2);
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(e[3]), copy.begin(), copy.end());
       }),
       B, B, 4},
      {"entries 3 and 4 swapped", one,
       live([](Bytes& b, const std::vector<std::size_t>& e) {
         const Bytes third = entry_bytes(b, e, 2), fourth = entry_bytes(b, e, 3);
         Bytes both = fourth;
         both.insert(both.end(), third.begin(), third.end());
         std::copy(both.begin(), both.end(), b.begin() + static_cast<std::ptrdiff_t>(e[2]));
       }),
       B, B, 3},
      {"count lowered to 0", one, set_count(0), V, V},
      {"count lowered to 2", one, set_count(2), V, V},
      {"count raised by 1", one, set_count(7), B, B, 7, 1},
      {"count raised to 1000", one, set_count(1000), B, B, 7, 994},
      {"count at the largest value", one, set_count(std::numeric_limits<std::uint64_t>::max()), B, B, 7,
       std::numeric_limits<std::uint64_t>::max() - 6},
      // A hand that raises the count before every open costs one number an
      // open, never a jump that opens compound.
      {"count raised before every open", one, set_count(150'000'000'000'000'000), B, B, 7,
       150'000'000'000'000'000 - 6, true},
      // Bytes that are no entry: one break where they are, and the entries
      // after them verified on.
      {"foreign bytes appended", one, insert_at(end, kForeign), B, B, 7, 0, false, false, true},
      {"foreign bytes between entries 3 and 4", one, insert_at(middle, kForeign), B, B, 4, 0, false, false, true},
      {"foreign bytes after the header", one, insert_at(after_header, kForeign), B, B, 1, 0, false, false, true},
      // What a front cut leaves is numbered on from the numbers it holds.
      {"a front cut to the newest entry, the count rewritten", one,
       [](const Files& f) {
         f.edit(0, [](Bytes& b) {
           const auto e = entry_offsets(b);
           b.erase(b.begin() + 64, b.begin() + static_cast<std::ptrdiff_t>(e[5]));
           platform::store_le<std::uint64_t>(b, 24, 1);
         });
       },
       B, B, 1},
      {"the log deleted", one, [](const Files& f) { fs::remove(f.seg(0)); }, V, V},
      // A header that is not this log's keeps the database shut with one
      // error that names the way out.
      {"magic", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b[0] ^= 1; }); }, V, V, {}, 0, false, true},
      {"version 3", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b[4] = 3; }); }, V, V, {}, 0, false, true},
      {"version 0", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b[4] = 0; }); }, V, V, {}, 0, false, true},
      {"file_id", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b[8] ^= 1; }); }, V, V, {}, 0, false, true},
      {"a version-1 header", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b[4] = 1; }); }, V, V, {}, 0, false,
       true},
      {"30 bytes", one, [](const Files& f) { f.edit(0, [](Bytes& b) { b.resize(30); }); }, V, V, {}, 0, false, true},
      {"empty", one, [](const Files& f) { f.write(0, {}); }, V, V, {}, 0, false, true},

      {"rotated, untouched", rot, [](const Files&) {}, V, V},
      // Started anew after the generations' numbers, the loss reported.
      {"rotated, the live segment deleted", rot, [](const Files& f) { fs::remove(f.seg(0)); }, B, B},
      {"rotated, the live segment cut to its header", rot, keep_entries(0), B, B, {}, rot_live},
      // The full segment swapped in is rotated at the first append; the
      // numbers go on past those of the segment swapped out.
      {"rotated, the live segment and .1 swapped", rot, [](const Files& f) { f.swap(0, 1); }, V, B},
      {"rotated, the live segment's newest entry cut", rot, cut_inside(2), B, B, {}, 1},
      {"rotated, foreign bytes in the live segment", rot, insert_at(second, kForeign), B, B, {}, 0, false, false,
       true},
      {"rotated, .3 removed", rot, [](const Files& f) { fs::remove(f.seg(3)); }, V, V},
      {"rotated, .2 removed", rot, [](const Files& f) { fs::remove(f.seg(2)); }, V, B},
      {"rotated, .1 removed", rot, [](const Files& f) { fs::remove(f.seg(1)); }, B, B},
      {"rotated, .1 and .2 swapped", rot, [](const Files& f) { f.swap(1, 2); }, B, B},
      {"rotated, .1 copied over .2", rot, [](const Files& f) { f.write(2, f.read(1)); }, V, B},
      {"rotated, .3 renamed .4", rot, [](const Files& f) { fs::rename(f.seg(3), f.seg(4)); }, V, B},
      {"rotated, .2's magic", rot, [](const Files& f) { f.edit(2, [](Bytes& b) { b[0] ^= 1; }); }, V, B},
      {"rotated, an entry of .1", rot, [](const Files& f) { f.edit(1, [](Bytes& b) { b[64 + 4 * 64 + 30] ^= 1; }); },
       V, B},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace roz::cli
