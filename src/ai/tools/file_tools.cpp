#include "ai/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "ai/tools/allowed_roots.h"
#include "ai/tools/tool_arguments.h"
#include "core/open_database_files.h"
#include "llm/json_fields.h"
#include "sql/json/json_render.h"
#include "sql/types/utf8.h"

namespace roz::ai {

namespace {

using sql::json::JsonMember;

constexpr std::string_view kFileRead = "file_read";
constexpr std::string_view kFileWrite = "file_write";
constexpr std::string_view kListDir = "list_dir";

std::string fill_label(std::string_view pattern, const std::string& label) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", from)) {
    out.append(pattern.substr(from, at - from));
    out += label;
    from = at + 2;
  }
  out.append(pattern.substr(from));
  return out;
}

JsonValue property(std::string_view type, std::string description) {
  return llm::make_object({{"description", llm::text(description)}, {"type", llm::text(type)}});
}

JsonValue object_schema(std::vector<JsonMember> properties, std::vector<std::string> required) {
  return llm::make_object({{"properties", llm::make_object(std::move(properties))},
                           {"required", llm::string_array(required)},
                           {"type", llm::text("object")}});
}

ToolError os_failure(std::string_view tool, std::string_view what, int code) {
  return ToolError::failed(std::string(tool), std::string(what) + ": " + std::strerror(code));
}

ToolPermissions filesystem_permissions(std::vector<std::string> read, std::vector<std::string> write) {
  ToolPermissions p;
  p.filesystem = FilesystemPermissions{std::move(read), std::move(write)};
  return p;
}

std::string compact(const JsonValue& value) { return sql::json::to_json_text(value); }

}  // namespace

// ---- file_read

ToolDescriptor FileReadTool::descriptor() const {
  const std::string label = root_label(roots_);
  return {std::string(kFileRead),
          fill_label("Read a UTF-8 text file inside {}. The path may be absolute or relative to that directory.", label),
          object_schema({{"path", property("string", fill_label("absolute path, or a path relative to {}", label))}},
                        {"path"})};
}

ToolPermissions FileReadTool::permissions() const { return filesystem_permissions(roots_, {}); }

ToolResult<std::string> FileReadTool::call(const JsonValue& arguments) const {
  auto path = required_string(arguments, "path", kFileRead);
  if (!path) return std::unexpected(path.error());
  auto resolved = resolve_for_reading(*path, roots_, kFileRead);
  if (!resolved) return std::unexpected(resolved.error());

  auto located = locate_without_links(*resolved);
  if (!located) return std::unexpected(os_failure(kFileRead, "stat", located.error()));
  auto fd = open_located(*located, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    const bool denied = fd.error() == EACCES || fd.error() == EPERM;
    return std::unexpected(os_failure(kFileRead, denied ? "read" : "stat", fd.error()));
  }
  auto st = platform::file_status(fd->get());
  if (!st) return std::unexpected(ToolError::failed(std::string(kFileRead), "stat: " + st.error().message()));
  if (S_ISDIR(st->st_mode)) {
    return std::unexpected(ToolError::bad_arguments(std::string(kFileRead), "path is a directory, not a file"));
  }
  auto over_cap = [](std::uint64_t size) {
    return ToolError::failed(std::string(kFileRead), "file is " + std::to_string(size) + " bytes, over the " +
                                                         std::to_string(kFileReadCap) + "-byte cap");
  };
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > kFileReadCap) return std::unexpected(over_cap(size));

  // Read at most one byte past the cap: a file that grew since its size
  // was taken, or a device whose size says nothing, is refused rather than
  // read without bound, and the refusal says what was read.
  std::string text(kFileReadCap + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    auto n = platform::read_some(fd->get(), {reinterpret_cast<std::uint8_t*>(text.data()) + have, text.size() - have});
    if (!n) return std::unexpected(ToolError::failed(std::string(kFileRead), "read: " + n.error().message()));
    if (*n == 0) break;
    have += *n;
  }
  if (have > kFileReadCap) {
    return std::unexpected(ToolError::failed(std::string(kFileRead), "read " + std::to_string(have) +
                                                                         " bytes, over the " +
                                                                         std::to_string(kFileReadCap) +
                                                                         "-byte cap (its size said " +
                                                                         std::to_string(size) + ")"));
  }
  text.resize(have);
  if (!sql::is_valid_utf8(text)) {
    return std::unexpected(ToolError::failed(std::string(kFileRead), "read: stream did not contain valid UTF-8"));
  }
  return text;
}

// ---- file_write

ToolDescriptor FileWriteTool::descriptor() const {
  const std::string label = root_label(roots_);
  return {std::string(kFileWrite),
          fill_label("Write (overwrite) a text file inside {}. The path may be absolute or relative to that directory.",
                     label),
          object_schema({{"contents", property("string", "the text to write")},
                         {"path", property("string", fill_label("absolute path, or a path relative to {}", label))}},
                        {"path", "contents"})};
}

ToolPermissions FileWriteTool::permissions() const { return filesystem_permissions({}, roots_); }

ToolResult<std::string> FileWriteTool::call(const JsonValue& arguments) const {
  auto path = required_string(arguments, "path", kFileWrite);
  if (!path) return std::unexpected(path.error());
  const auto directory = [] {
    return std::unexpected(ToolError::bad_arguments(std::string(kFileWrite), "path is a directory, not a file"));
  };
  // A path that ends in "/" (or "/.") names a directory, as file_read
  // reads it: one that resolves is a directory, and one that does not
  // fails as file_read fails on it, never as a write of the file before.
  if (path->ends_with('/') || path->ends_with("/.")) {
    auto as_read = resolve_for_reading(*path, roots_, kFileWrite);
    if (!as_read) return std::unexpected(as_read.error());
    return directory();
  }
  auto resolved = resolve_for_writing(*path, roots_, kFileWrite);
  if (!resolved) return std::unexpected(resolved.error());

  auto located = locate_without_links(*resolved);
  if (!located) return std::unexpected(os_failure(kFileWrite, "write", located.error()));
  struct stat st {};
  const bool exists = ::fstatat(located->directory.get(), located->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) return directory();
  // Replacing a file of an open database under its handle destroys the
  // database (the handle goes on with the old file, the key is lost).
  if (const auto own = core::open_database_file_at(located->directory.get(), located->name)) {
    return std::unexpected(ToolError::failed(std::string(kFileWrite), "path is the " + own->label +
                                                                          " of the database " +
                                                                          display_path(own->database) +
                                                                          ", which is open in this process"));
  }
  // Read only now, so that a bad path is reported before missing contents.
  auto contents = required_string(arguments, "contents", kFileWrite);
  if (!contents) return std::unexpected(contents.error());

  if (exists && S_ISREG(st.st_mode)) {
    // Replacing by rename must not write where opening for writing would
    // be refused.
    auto probe = open_located(*located, O_WRONLY | O_NONBLOCK);
    if (!probe && (probe.error() == EACCES || probe.error() == EPERM)) {
      return std::unexpected(os_failure(kFileWrite, "write", probe.error()));
    }
  }
  if (auto written = replace_file_contents(*located, *contents, exists ? &st : nullptr); !written) {
    return std::unexpected(ToolError::failed(std::string(kFileWrite), "write: " + written.error()));
  }
  return compact(llm::make_object({{"bytes", llm::unsigned_number(contents->size())},
                                   {"path", llm::text(display_path(*resolved))},
                                   {"status", llm::text("written")}}));
}

// ---- list_dir

ToolDescriptor ListDirTool::descriptor() const {
  const std::string label = root_label(roots_);
  return {std::string(kListDir),
          fill_label("List one directory level inside {}, returning each entry's name and whether it is a "
                     "directory. The path may be absolute, relative to that directory, or omitted (or \".\") for "
                     "the directory itself.",
                     label),
          object_schema({{"path", property("string", fill_label("directory to list: absolute, relative to {}, or "
                                                                "omitted/\".\" for the root",
                                                                label))}},
                        {})};
}

ToolPermissions ListDirTool::permissions() const { return filesystem_permissions(roots_, {}); }

ToolResult<std::string> ListDirTool::call(const JsonValue& arguments) const {
  std::string directory;
  const JsonValue* given = argument(arguments, "path");
  const std::string_view trimmed =
      given != nullptr && given->is_string() ? sql::trim_unicode_whitespace(given->as_string()) : std::string_view();
  if (trimmed.empty() || trimmed == ".") {
    if (roots_.empty()) return std::unexpected(ToolError::failed(std::string(kListDir), "no allowed roots"));
    directory = roots_.front();
  } else {
    auto resolved = resolve_for_reading(trimmed, roots_, kListDir);
    if (!resolved) return std::unexpected(resolved.error());
    directory = std::move(*resolved);
  }

  auto located = locate_without_links(directory);
  if (!located) return std::unexpected(os_failure(kListDir, "stat", located.error()));
  auto handle = open_located(*located, O_PATH);
  if (!handle) return std::unexpected(os_failure(kListDir, "stat", handle.error()));
  auto st = platform::file_status(handle->get());
  if (!st) return std::unexpected(ToolError::failed(std::string(kListDir), "stat: " + st.error().message()));
  if (S_ISLNK(st->st_mode)) return std::unexpected(os_failure(kListDir, "stat", ELOOP));
  if (!S_ISDIR(st->st_mode)) {
    return std::unexpected(ToolError::bad_arguments(std::string(kListDir), "path is not a directory"));
  }
  const int raw = ::openat(handle->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_failure(kListDir, "read_dir", errno));
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    const int code = errno;
    ::close(raw);
    return std::unexpected(os_failure(kListDir, "read_dir", code));
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> owned(listing);

  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os_failure(kListDir, "entry", errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat entry {};
    const bool is_dir = ::fstatat(::dirfd(listing), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(entry.st_mode);
    entries.push_back({display_path(name), is_dir});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return !a.is_dir && b.is_dir;
  });

  sql::json::JsonArray items;
  items.reserve(entries.size());
  for (Entry& e : entries) {
    items.push_back(llm::make_object({{"is_dir", JsonValue::boolean(e.is_dir)}, {"name", llm::text(e.name)}}));
  }
  return compact(llm::make_object({{"entries", JsonValue::array(std::move(items))},
                                   {"path", llm::text(display_path(directory))}}));
}

// ---- registration

namespace {

template <typename Tool>
ToolResult<std::unique_ptr<AgentTool>> make_rooted(std::span<const std::string> allowed, std::string_view tool) {
  auto roots = canonical_roots(allowed, tool);
  if (!roots) return std::unexpected(roots.error());
  return std::make_unique<Tool>(std::move(*roots));
}

}  // namespace

ToolResult<std::unique_ptr<AgentTool>> make_file_read_tool(std::span<const std::string> allowed) {
  return make_rooted<FileReadTool>(allowed, kFileRead);
}
ToolResult<std::unique_ptr<AgentTool>> make_file_write_tool(std::span<const std::string> allowed) {
  return make_rooted<FileWriteTool>(allowed, kFileWrite);
}
ToolResult<std::unique_ptr<AgentTool>> make_list_dir_tool(std::span<const std::string> allowed) {
  return make_rooted<ListDirTool>(allowed, kListDir);
}

}  // namespace roz::ai
