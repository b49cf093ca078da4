#include "ai/tools/allowed_roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "ai/tools/tool_arguments.h"
#include "llm/http/error_reply.h"

namespace roz::ai {

namespace {

// The components of a path: "/" and empty and "." components dropped,
// ".." and names kept in order.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// realpath, or the errno of its failure.
std::expected<std::string, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

std::string join(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

bool inside_some_root(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (inside_root(path, root)) return true;
  }
  return false;
}

ToolResult<std::string> name_check(std::string_view path, std::string_view tool) {
  if (auto clean = refuse_nul(path, "path", tool); !clean) return std::unexpected(clean.error());
  for (std::string_view part : components(path)) {
    if (part != "..") return std::string();
  }
  return std::unexpected(ToolError::bad_arguments(std::string(tool),
                                                  "path must name a file (it was empty or only '.'/'..')"));
}

ToolError unresolved(std::string_view path, const std::vector<std::string>& roots, bool outside,
                     std::string_view tool) {
  if (outside) return ToolError::failed(std::string(tool), "path outside allowed roots");
  std::vector<std::string> shown;
  shown.reserve(roots.size());
  for (const std::string& root : roots) shown.push_back(display_path(root));
  return ToolError::failed(std::string(tool), display_path(echo_prefix(path)) + echo_suffix(path) +
                                                  " did not resolve inside an allowed root; give an absolute path "
                                                  "or one relative to " +
                                                  quoted_list(shown));
}

std::vector<std::string> read_candidates(std::string_view path, const std::vector<std::string>& roots) {
  if (path.starts_with('/')) return {std::string(path)};
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) out.push_back(join(root, path));
  return out;
}

}  // namespace

ToolResult<std::vector<std::string>> canonical_roots(std::span<const std::string> allowed, std::string_view tool) {
  std::vector<std::string> out;
  out.reserve(allowed.size());
  for (const std::string& root : allowed) {
    auto c = canonical(root);
    if (!c) {
      return std::unexpected(ToolError::failed(
          std::string(tool),
          "allowed root " + display_path(root) + " is not resolvable: " + std::strerror(c.error())));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

std::string display_path(std::string_view path) { return llm::decode_utf8_lossy(path); }

std::string root_label(const std::vector<std::string>& roots) {
  return roots.empty() ? std::string("an allowed directory") : display_path(roots.front());
}

bool inside_root(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

ToolResult<std::string> resolve_for_reading(std::string_view path, const std::vector<std::string>& roots,
                                            std::string_view tool) {
  if (auto checked = name_check(path, tool); !checked) return std::unexpected(checked.error());
  bool outside = false;
  for (const std::string& candidate : read_candidates(path, roots)) {
    auto resolved = canonical(candidate);
    if (!resolved) continue;
    if (inside_some_root(*resolved, roots)) return std::move(*resolved);
    outside = true;
  }
  return std::unexpected(unresolved(path, roots, outside, tool));
}

ToolResult<std::string> resolve_for_writing(std::string_view path, const std::vector<std::string>& roots,
                                            std::string_view tool) {
  if (auto checked = name_check(path, tool); !checked) return std::unexpected(checked.error());
  const std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..") {
    return std::unexpected(ToolError::bad_arguments(std::string(tool), "path must end in a normal file name"));
  }
  const std::string_view file_name = parts.back();
  const std::string_view parent_rest = path.substr(0, path.rfind(file_name));

  std::vector<std::string> parents;
  if (path.starts_with('/')) {
    parents.push_back(parent_rest.empty() ? std::string("/") : std::string(parent_rest));
  } else {
    for (const std::string& root : roots) parents.push_back(parent_rest.empty() ? root : join(root, parent_rest));
  }

  bool outside = false;
  for (const std::string& parent : parents) {
    auto dir = canonical(parent);
    if (!dir) continue;  // directories are never created
    std::string joined = join(*dir, file_name);
    std::string result = joined;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      auto target = canonical(joined);
      if (!target) continue;  // a dangling link
      result = std::move(*target);
    }
    if (inside_some_root(result, roots)) return result;
    outside = true;
  }
  return std::unexpected(unresolved(path, roots, outside, tool));
}

std::expected<LocatedPath, int> locate_without_links(std::string_view canonical_path) {
  const std::vector<std::string_view> parts = components(canonical_path);
  platform::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    if (part == "..") return std::unexpected(EINVAL);  // a canonical path has none
    platform::UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    // O_PATH with O_NOFOLLOW opens a link itself; one here was swapped in
    // after resolution and is not followed.
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    dir = std::move(next);
  }
  std::string directory_path = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) directory_path += '/';
    directory_path += parts[i];
  }
  LocatedPath out{std::move(dir), std::move(directory_path), parts.empty() ? std::string() : std::string(parts.back())};
  if (out.name == "..") return std::unexpected(EINVAL);
  return out;
}

std::expected<platform::UniqueFd, int> open_located(const LocatedPath& located, int flags, mode_t mode) {
  const char* name = located.name.empty() ? "." : located.name.c_str();
  int fd;
  do {
    fd = ::openat(located.directory.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return platform::UniqueFd(fd);
}

namespace {

// Whether the directory `located` holds is still the one at its path.
bool directory_in_place(const LocatedPath& located) {
  auto parent = locate_without_links(located.directory_path);
  if (!parent) return false;
  auto again = open_located(*parent, O_PATH | O_DIRECTORY);
  if (!again) return false;
  struct stat held {};
  struct stat now {};
  return ::fstat(located.directory.get(), &held) == 0 && ::fstat(again->get(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

constexpr std::string_view kDirectoryMoved = "the file's directory was moved during the write; nothing was written";

}  // namespace

std::expected<void, std::string> replace_file_contents(const LocatedPath& located, std::string_view contents,
                                                       const struct stat* existing) {
  static std::atomic<std::uint64_t> counter{0};
  const int dir = located.directory.get();
  std::string temp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 64 && !fd.valid(); ++attempt) {
    temp = ".roz-write-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    const int raw = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw >= 0) {
      fd.reset(raw);
    } else if (errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(EEXIST)));

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(std::move(text));
  };
  if (existing != nullptr && S_ISREG(existing->st_mode)) {
    // Whose the file was stays so where this process may say so (as root);
    // elsewhere the new file is this process's user's. Set-user-id and
    // set-group-id never carry over onto contents the agent wrote. The
    // owner goes first: a change of owner clears those bits again.
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) (void)::fchown(fd.get(), -1, existing->st_gid);
    const mode_t mode = existing->st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (auto r = platform::set_permissions(fd.get(), mode); !r) return fail(r.error().message());
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
  if (auto r = platform::write_all(fd.get(), bytes); !r) return fail(r.error().message());
  if (auto r = platform::full_flush(fd.get()); !r) return fail(r.error().message());
  if (auto r = platform::close_fd(std::move(fd)); !r) return fail(r.error().message());
  if (!directory_in_place(located)) return fail(std::string(kDirectoryMoved));
  if (::renameat(dir, temp.c_str(), dir, located.name.c_str()) != 0) return fail(std::strerror(errno));
  if (!directory_in_place(located)) {
    ::unlinkat(dir, located.name.c_str(), 0);
    return std::unexpected(std::string(kDirectoryMoved));
  }

  platform::UniqueFd dir_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  if (auto r = platform::full_flush(dir_fd.get()); !r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace roz::ai
