// The allowed-root sandbox of the file tools: which file a path the model
// gives names, and opening it without leaving the roots.
//
// Roots are absolute canonical paths (every link resolved), in the order
// the registering caller gave them, duplicates kept. A relative path is
// tried against every root in turn, an absolute one as it is; a candidate
// is canonicalised (realpath) and accepted when its canonical form lies
// inside some root, component by component (/srv/ab is not inside /srv/a).
//
// Resolution and use are separate steps, and the file system may change in
// between (a directory swapped for a link to elsewhere). So the resolved
// path, which is canonical and holds no link, is opened by walking it from
// "/" one component at a time with openat and O_NOFOLLOW: any component that
// has become a link since fails the walk (ELOOP) instead of being followed,
// and what is opened is the object at the checked path.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_error.h"
#include "platform/file.h"

namespace roz::ai {

// The file-read cap, in bytes; a file of exactly this size is read.
inline constexpr std::uint64_t kFileReadCap = 1048576;

// Each path made canonical, order and duplicates kept; a path that cannot
// be fails as `tool` with "allowed root {} is not resolvable: {}".
ToolResult<std::vector<std::string>> canonical_roots(std::span<const std::string> allowed, std::string_view tool);

// The path's bytes as UTF-8, invalid sequences as U+FFFD.
std::string display_path(std::string_view path);
// The display form of the first root, or "an allowed directory".
std::string root_label(const std::vector<std::string>& roots);

bool inside_root(std::string_view path, std::string_view root);

// Both resolutions refuse a path holding a NUL byte before any look-up,
// and quote the path in their errors by its bounded echo (tool_error.h).
//
// The canonical path of an existing file or directory inside the roots.
ToolResult<std::string> resolve_for_reading(std::string_view path, const std::vector<std::string>& roots,
                                            std::string_view tool);
// The canonical path a write goes to (the file need not exist; its
// directory must): the canonical parent joined with the file name, or the
// target of a link there.
ToolResult<std::string> resolve_for_writing(std::string_view path, const std::vector<std::string>& roots,
                                            std::string_view tool);

// A canonical path split into its opened directory and final name (empty
// for "/"), every directory reached without following a link. Errors are
// errno values.
struct LocatedPath {
  platform::UniqueFd directory;  // O_PATH
  std::string directory_path;    // the canonical path it was opened at
  std::string name;
};
std::expected<LocatedPath, int> locate_without_links(std::string_view canonical);

// The final name opened relative to its directory with O_NOFOLLOW added.
std::expected<platform::UniqueFd, int> open_located(const LocatedPath& located, int flags, mode_t mode = 0);

// Replaces the file `located` names with `contents`: a temporary file in
// the same directory, written, flushed, given the owner (where the system
// lets this process give it) and the permission bits of the replaced
// regular file (`existing`, when there is one) without set-user-id and
// set-group-id, renamed over the name (which replaces a link there, never
// following it), then the directory flushed. On failure the system's error
// text, and the temporary file is gone.
//
// The directory held must still be the one at its canonical path, compared
// by device and inode, before the rename and after it: a directory moved
// out of place (out of the roots) meanwhile fails the write, and a new name
// that landed in it is removed again. A file the rename replaced there is
// lost with it: the check narrows the window, it cannot close it.
std::expected<void, std::string> replace_file_contents(const LocatedPath& located, std::string_view contents,
                                                       const struct stat* existing);

}  // namespace roz::ai
