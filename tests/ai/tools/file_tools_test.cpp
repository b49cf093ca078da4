#include "ai/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/tools/allowed_roots.h"
#include "ai/tools/tool_test_support.h"
#include "core/builder.h"
#include "core/database.h"
#include "sql/json/json_render.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"

namespace roz::ai {
namespace {

namespace fs = std::filesystem;
using test::args;
using test::outcome;
using test::str;
using sql::json::JsonValue;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// base/a and base/b are the roots; base/out, base/ab lie outside them.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path()).string();
    for (const char* d : {"a", "b", "out", "ab", "b/notes", "a/sub"}) fs::create_directories(base_ + "/" + d);
    a_ = base_ + "/a";
    b_ = base_ + "/b";
    write_file(base_ + "/out/secret.txt", "outside");
    write_file(a_ + "/in.txt", "inside");
  }

  std::unique_ptr<AgentTool> make(ToolResult<std::unique_ptr<AgentTool>> (*factory)(std::span<const std::string>),
                                  std::vector<std::string> roots) {
    auto tool = factory(roots);
    EXPECT_TRUE(tool) << tool.error().message();
    return tool ? std::move(*tool) : nullptr;
  }
  std::string quoted_roots() const { return "[\"" + a_ + "\", \"" + b_ + "\"]"; }

  roz::test::TempDir dir_;
  std::string base_, a_, b_;
};

TEST_F(FileToolsTest, WritesResolveInsideTheRootsOrFailWithTheRightMessage) {
  auto write = make(make_file_write_tool, {a_, b_});
  // Links are tried against root a alone: with b as well, a relative name
  // that fails in a is written fresh in b.
  auto write_a = make(make_file_write_tool, {a_});
  fs::create_symlink(base_ + "/out/secret.txt", a_ + "/to_outside");
  fs::create_symlink(a_ + "/in.txt", a_ + "/to_inside");
  fs::create_symlink(a_ + "/nowhere.txt", a_ + "/dangling");
  const std::string did_not_resolve = " did not resolve inside an allowed root; give an absolute path or one relative to ";
  struct Case {
    std::string path;
    std::string expected;
    bool only_a = false;
  };
  const std::string did_not_resolve_a = did_not_resolve + "[\"" + a_ + "\"]";
  const Case cases[] = {
      {"notes/a.txt", "ok: {\"bytes\":1,\"path\":\"" + b_ + "/notes/a.txt\",\"status\":\"written\"}"},
      {"missing/a.txt", "tool file_write failed: missing/a.txt" + did_not_resolve + quoted_roots()},
      {"../x.txt", "tool file_write failed: path outside allowed roots"},
      {base_ + "/ab/x.txt", "tool file_write failed: path outside allowed roots"},
      {"x.txt/..", "bad arguments for file_write: path must end in a normal file name"},
      {"", "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')"},
      {"..", "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')"},
      {"to_outside", "tool file_write failed: path outside allowed roots", true},
      {"to_inside", "ok: {\"bytes\":1,\"path\":\"" + a_ + "/in.txt\",\"status\":\"written\"}", true},
      {"dangling", "tool file_write failed: dangling" + did_not_resolve_a, true},
      {"sub", "bad arguments for file_write: path is a directory, not a file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.only_a ? *write_a : *write, args({{"path", str(c.path)}, {"contents", str("x")}})),
              c.expected)
        << c.path;
  }
  EXPECT_EQ(read_file(b_ + "/notes/a.txt"), "x");
  EXPECT_EQ(read_file(a_ + "/in.txt"), "x");
  EXPECT_EQ(read_file(base_ + "/out/secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(base_ + "/x.txt"));
  EXPECT_FALSE(fs::exists(a_ + "/nowhere.txt"));

  // The path is checked before the contents are read.
  EXPECT_EQ(outcome(*write, args({{"path", str("in.txt")}})), "bad arguments for file_write: missing string 'contents'");
  EXPECT_EQ(outcome(*write, args({{"path", str("..")}})),
            "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')");
}

TEST_F(FileToolsTest, ReadsResolveLikeWritesAndWithoutRootsNothingResolves) {
  auto read = make(make_file_read_tool, {a_, b_});
  fs::create_symlink(base_ + "/out", a_ + "/out_dir");
  fs::create_symlink(a_ + "/nowhere.txt", a_ + "/dangling");
  fs::create_symlink(a_ + "/nowhere.txt", b_ + "/dangling");
  EXPECT_EQ(outcome(*read, args({{"path", str("in.txt")}})), "ok: inside");
  EXPECT_EQ(outcome(*read, args({{"path", str(a_ + "/sub/../in.txt")}})), "ok: inside");
  EXPECT_EQ(outcome(*read, args({{"path", str("../out/secret.txt")}})),
            "tool file_read failed: path outside allowed roots");
  EXPECT_EQ(outcome(*read, args({{"path", str("out_dir/secret.txt")}})),
            "tool file_read failed: path outside allowed roots");
  EXPECT_EQ(outcome(*read, args({{"path", str("dangling")}})),
            "tool file_read failed: dangling did not resolve inside an allowed root; give an absolute path or one "
            "relative to " + quoted_roots());
  EXPECT_EQ(outcome(*read, args({{"path", str(".")}})),
            "bad arguments for file_read: path must name a file (it was empty or only '.'/'..')");
  EXPECT_EQ(outcome(*read, args({{"path", str(a_)}})), "bad arguments for file_read: path is a directory, not a file");
  EXPECT_EQ(outcome(*read, args({{"path", JsonValue::null()}})), "bad arguments for file_read: missing string 'path'");

  auto rootless = make(make_file_read_tool, {});
  EXPECT_EQ(outcome(*rootless, args({{"path", str(a_ + "/in.txt")}})),
            "tool file_read failed: path outside allowed roots");
  EXPECT_EQ(outcome(*rootless, args({{"path", str("in.txt")}})),
            "tool file_read failed: in.txt did not resolve inside an allowed root; give an absolute path or one "
            "relative to []");
  EXPECT_EQ(rootless->descriptor().description,
            "Read a UTF-8 text file inside an allowed directory. The path may be absolute or relative to that "
            "directory.");

  auto unresolvable = make_file_read_tool(std::vector<std::string>{base_ + "/gone"});
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().message(),
            "tool file_read failed: allowed root " + base_ + "/gone is not resolvable: No such file or directory");
}

TEST_F(FileToolsTest, ReadsUpToTheCapAndOnlyUtf8) {
  auto read = make(make_file_read_tool, {a_});
  write_file(a_ + "/exact.txt", std::string(kFileReadCap, 'x'));
  write_file(a_ + "/over.txt", std::string(kFileReadCap + 1, 'x'));
  write_file(a_ + "/bad.txt", "ok\xff");
  auto exact = read->call(args({{"path", str("exact.txt")}}));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kFileReadCap);
  EXPECT_EQ(outcome(*read, args({{"path", str("over.txt")}})),
            "tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap");
  EXPECT_EQ(outcome(*read, args({{"path", str("bad.txt")}})),
            "tool file_read failed: read: stream did not contain valid UTF-8");
  // A device's size says nothing: the refusal says what was read.
  auto devices = make(make_file_read_tool, {"/dev"});
  EXPECT_EQ(outcome(*devices, args({{"path", str("zero")}})),
            "tool file_read failed: read 1048577 bytes, over the 1048576-byte cap (its size said 0)");
}

TEST_F(FileToolsTest, AWriteReplacesTheWholeFileAndKeepsItsPermissions) {
  auto write = make(make_file_write_tool, {a_});
  write_file(a_ + "/ten.txt", "0123456789");
  ::chmod((a_ + "/ten.txt").c_str(), 0640);
  EXPECT_EQ(outcome(*write, args({{"path", str("ten.txt")}, {"contents", str("ab")}})),
            "ok: {\"bytes\":2,\"path\":\"" + a_ + "/ten.txt\",\"status\":\"written\"}");
  EXPECT_EQ(read_file(a_ + "/ten.txt"), "ab");
  struct stat st {};
  ASSERT_EQ(::stat((a_ + "/ten.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(outcome(*write, args({{"path", str("ten.txt")}, {"contents", str("\xc3\xa9")}})),
            "ok: {\"bytes\":2,\"path\":\"" + a_ + "/ten.txt\",\"status\":\"written\"}");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(a_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.txt", "sub", "ten.txt"}));
}

// What stands at the path decides what the written file is: the replaced
// file's permission bits without set-user-id and set-group-id, and its
// owner where this process may give it (as root).
TEST_F(FileToolsTest, WhatStandsAtThePathDecidesTheWrittenFile) {
  auto write = make(make_file_write_tool, {a_});
  const uid_t self = ::geteuid();
  const gid_t group = ::getegid();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    mode_t written_mode;
  };
  const Case cases[] = {
      {"own.txt", 0640, self, 0640},
      {"own-setuid", 04755, self, 0755},
      {"own-setgid", 02775, self, 0775},
      {"other-setuid", 04755, 65534, 0755},
      {"other.txt", 0644, 65534, 0644},
  };
  for (const Case& c : cases) {
    if (c.owner != self && self != 0) continue;  // only root can hand a file to another user
    const std::string path = a_ + "/" + c.name;
    write_file(path, "old");
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner == self ? group : c.owner), 0) << c.name;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
    EXPECT_EQ(outcome(*write, args({{"path", str(c.name)}, {"contents", str("new")}})),
              "ok: {\"bytes\":3,\"path\":\"" + path + "\",\"status\":\"written\"}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.written_mode) << c.name;
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(read_file(path), "new") << c.name;
  }
}

// A path ending in "/" names a directory: a write answers as a read of it.
TEST_F(FileToolsTest, APathEndingInASlashIsNoFileToWrite) {
  auto write = make(make_file_write_tool, {a_});
  auto read = make(make_file_read_tool, {a_});
  for (const char* path : {"in.txt/", "in.txt/.", "missing/", "sub/", "sub/.", "sub//"}) {
    std::string expected = outcome(*read, args({{"path", str(path)}}));
    expected.replace(expected.find("file_read"), 9, "file_write");
    EXPECT_EQ(outcome(*write, args({{"path", str(path)}, {"contents", str("x")}})), expected) << path;
  }
  EXPECT_EQ(outcome(*write, args({{"path", str("sub/")}, {"contents", str("x")}})),
            "bad arguments for file_write: path is a directory, not a file");
  EXPECT_EQ(read_file(a_ + "/in.txt"), "inside");
  EXPECT_FALSE(fs::exists(a_ + "/missing"));
}

// The database file and every side file of a database open in this
// process, however the path names it, are refused; the database opens
// again afterwards, and once it is closed the refusal goes with it.
TEST_F(FileToolsTest, TheFilesOfAnOpenDatabaseAreNeverWritten) {
  const std::string db_path = a_ + "/d.kestrix";
  core::DatabaseBuilder builder = roz::test::cheap_builder(db_path);
  builder.audit.enabled = true;
  auto db = std::move(builder).create();
  ASSERT_TRUE(db) << db.error().message();
  fs::create_symlink(db_path, a_ + "/link");
  fs::create_hard_link(db_path + ".kestrix-keys", base_ + "/b/hard");
  fs::create_directory(db_path + ".kestrix-audit.rotation-work");
  auto write = make(make_file_write_tool, {a_, b_});
  struct Case {
    std::string path;
    const char* label;
  };
  const Case cases[] = {
      {"d.kestrix", "database file"},
      {db_path, "database file"},
      {"sub/../d.kestrix", "database file"},
      {"link", "database file"},
      {"d.kestrix.kestrix-keys", "key file"},
      {b_ + "/hard", "key file"},
      {"d.kestrix.kestrix-audit", "audit log"},
      {"d.kestrix.kestrix-audit.2", "rotated audit log"},
      {"d.kestrix.kestrix-audit.upgrade", "audit upgrade image"},
      {"d.kestrix.kestrix-audit.rotation-work/x", "audit rotation journal"},
      {"d.kestrix.kestrix-regions", "region key store"},
      {"d.kestrix.kestrix-atomkeys", "atom key store"},
  };
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(a_)) {
    if (e.is_regular_file()) before[e.path().string()] = read_file(e.path().string());
  }
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(*write, args({{"path", str(c.path)}, {"contents", str("garbage")}})),
              "tool file_write failed: path is the " + std::string(c.label) + " of the database " + db_path +
                  ", which is open in this process")
        << c.path;
  }
  for (const auto& [path, contents] : before) EXPECT_EQ(read_file(path), contents) << path;
  EXPECT_FALSE(fs::exists(db_path + ".kestrix-regions"));
  EXPECT_TRUE(outcome(*write, args({{"path", str("d.txt")}, {"contents", str("x")}})).starts_with("ok: "));

  db->reset();
  fs::remove(db_path + ".kestrix-audit.rotation-work");
  core::DatabaseBuilder again = roz::test::cheap_builder(db_path);
  again.audit.enabled = true;
  auto reopened = std::move(again).open();
  ASSERT_TRUE(reopened) << reopened.error().message();
  reopened->reset();
  EXPECT_TRUE(outcome(*write, args({{"path", str("link")}, {"contents", str("x")}})).starts_with("ok: "));
}

// A directory moved out of the roots after its path was checked takes no
// write: the held directory is no longer the one at the checked path.
TEST_F(FileToolsTest, ADirectoryMovedAwayDuringAWriteTakesNothing) {
  auto resolved = resolve_for_writing("sub/new.txt", {a_}, "file_write");
  ASSERT_TRUE(resolved) << resolved.error().message();
  auto located = locate_without_links(*resolved);
  ASSERT_TRUE(located);
  fs::rename(a_ + "/sub", base_ + "/out/sub");
  fs::create_directory(a_ + "/sub");
  auto written = replace_file_contents(*located, "x", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the file's directory was moved during the write; nothing was written");
  EXPECT_TRUE(fs::is_empty(base_ + "/out/sub"));
  EXPECT_TRUE(fs::is_empty(a_ + "/sub"));
}

TEST_F(FileToolsTest, ALinkSwappedInAfterResolutionIsNeverFollowed) {
  // A directory on the resolved path replaced by a link to the outside.
  write_file(a_ + "/sub/f.txt", "inside");
  auto read_path = resolve_for_reading("sub/f.txt", {a_}, "file_read");
  ASSERT_TRUE(read_path) << read_path.error().message();
  auto write_path = resolve_for_writing("sub/new.txt", {a_}, "file_write");
  ASSERT_TRUE(write_path) << write_path.error().message();
  fs::remove_all(a_ + "/sub");
  fs::create_symlink(base_ + "/out", a_ + "/sub");
  write_file(base_ + "/out/f.txt", "outside");
  for (const std::string& path : {*read_path, *write_path}) {
    auto located = locate_without_links(path);
    ASSERT_FALSE(located) << path;
    EXPECT_EQ(located.error(), ELOOP) << path;
  }

  // The final name replaced by a link: opening refuses it, and a write
  // replaces the link instead of writing through it.
  auto file_path = resolve_for_reading("in.txt", {a_}, "file_read");
  ASSERT_TRUE(file_path);
  auto located = locate_without_links(*file_path);
  ASSERT_TRUE(located);
  fs::remove(a_ + "/in.txt");
  fs::create_symlink(base_ + "/out/secret.txt", a_ + "/in.txt");
  auto opened = open_located(*located, O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), ELOOP);
  ASSERT_TRUE(replace_file_contents(*located, "new", nullptr));
  EXPECT_EQ(read_file(base_ + "/out/secret.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(a_ + "/in.txt"));
  EXPECT_EQ(read_file(a_ + "/in.txt"), "new");
}

TEST_F(FileToolsTest, ListsOneLevelSortedByNameWithoutFollowingLinks) {
  auto list = make(make_list_dir_tool, {a_, b_});
  write_file(a_ + "/B", "");
  fs::create_symlink(a_ + "/sub", a_ + "/link_to_dir");
  const std::string root_listing = "ok: {\"entries\":[{\"is_dir\":false,\"name\":\"B\"},{\"is_dir\":false,\"name\":"
                                   "\"in.txt\"},{\"is_dir\":false,\"name\":\"link_to_dir\"},{\"is_dir\":true,\"name\":"
                                   "\"sub\"}],\"path\":\"" + a_ + "\"}";
  for (const JsonValue& path : {str(" . "), str(""), JsonValue::null(), JsonValue::number("42")}) {
    EXPECT_EQ(outcome(*list, args({{"path", path}})), root_listing) << sql::json::to_json_text(path);
  }
  EXPECT_EQ(outcome(*list, JsonValue::object()), root_listing);
  EXPECT_EQ(outcome(*list, args({{"path", str("sub")}})), "ok: {\"entries\":[],\"path\":\"" + a_ + "/sub\"}");
  EXPECT_EQ(outcome(*list, args({{"path", str("notes")}})), "ok: {\"entries\":[],\"path\":\"" + b_ + "/notes\"}");
  EXPECT_EQ(outcome(*list, args({{"path", str("in.txt")}})), "bad arguments for list_dir: path is not a directory");
  EXPECT_EQ(outcome(*list, args({{"path", str("./")}})),
            "bad arguments for list_dir: path must name a file (it was empty or only '.'/'..')");
  EXPECT_EQ(outcome(*list, args({{"path", str("..")}})),
            "bad arguments for list_dir: path must name a file (it was empty or only '.'/'..')");

  auto rootless = make(make_list_dir_tool, {});
  EXPECT_EQ(outcome(*rootless, JsonValue::object()), "tool list_dir failed: no allowed roots");
}

TEST_F(FileToolsTest, APathHoldingANulByteIsRefusedBeforeAnythingIsOpened) {
  auto read = make(make_file_read_tool, {a_});
  auto write = make(make_file_write_tool, {a_});
  auto list = make(make_list_dir_tool, {a_});
  write_file(a_ + "/ok.txt", "ok");
  using namespace std::string_literals;
  struct Case {
    const AgentTool* tool;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {write.get(), "n\0ul"s, "bad arguments for file_write: path must not contain a NUL byte"},
      {write.get(), "\0"s, "bad arguments for file_write: path must not contain a NUL byte"},
      {read.get(), "ok.txt\0../../out/secret.txt"s, "bad arguments for file_read: path must not contain a NUL byte"},
      {list.get(), "sub\0/../.."s, "bad arguments for list_dir: path must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(*c.tool, args({{"path", str(c.path)}, {"contents", str("x")}})), c.expected) << c.path.size();
  }
  EXPECT_FALSE(fs::exists(a_ + "/n"));
  EXPECT_EQ(read_file(a_ + "/ok.txt"), "ok");
}

TEST_F(FileToolsTest, AnUnresolvedPathIsQuotedByItsFirstBytesAndItsLength) {
  auto read = make(make_file_read_tool, {a_});
  // Cut before a two-byte character that straddles the bound.
  const std::string huge = std::string(kEchoPrefixBytes - 1, 'p') + "\xc3\xa9" + std::string(8 << 20, 'q');
  EXPECT_EQ(outcome(*read, args({{"path", str(huge)}})),
            "tool file_read failed: " + std::string(kEchoPrefixBytes - 1, 'p') + "... (" +
                std::to_string(huge.size()) + " bytes) did not resolve inside an allowed root; give an absolute "
                "path or one relative to [\"" + a_ + "\"]");
  const std::string bound(kEchoPrefixBytes, 'p');
  EXPECT_EQ(outcome(*read, args({{"path", str(bound)}})),
            "tool file_read failed: " + bound + " did not resolve inside an allowed root; give an absolute path or "
            "one relative to [\"" + a_ + "\"]");
}

TEST_F(FileToolsTest, DeclaredPermissions) {
  const std::vector<std::string> roots{a_, a_};
  FilesystemPermissions read_only{roots, {}};
  FilesystemPermissions write_only{{}, roots};
  EXPECT_EQ(make(make_file_read_tool, roots)->permissions().filesystem, read_only);
  EXPECT_EQ(make(make_list_dir_tool, roots)->permissions().filesystem, read_only);
  auto write = make(make_file_write_tool, roots);
  EXPECT_EQ(write->permissions().filesystem, write_only);
  EXPECT_FALSE(write->permissions().exec || write->permissions().network);
  EXPECT_EQ(sql::json::to_json_text(write->descriptor().input_schema),
            "{\"properties\":{\"contents\":{\"description\":\"the text to write\",\"type\":\"string\"},\"path\":{"
            "\"description\":\"absolute path, or a path relative to " + a_ +
                "\",\"type\":\"string\"}},\"required\":[\"path\",\"contents\"],\"type\":\"object\"}");
}

}  // namespace
}  // namespace roz::ai
