// The shell's line history and its file. The file starts with the line
// "#V2", then one entry per line, oldest first, a backslash written as two
// and a line feed as a backslash and n. At most 100 entries are kept. The
// file is written only when lines were added, rewritten whole with mode 0600
// under an exclusive advisory lock. Lines that may carry a secret (`.rekey`
// and its arguments, `.sync` and `.listen` with their sync key) are never
// stored.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace roz::cli {

inline constexpr std::size_t kHistoryLimit = 100;

class History {
 public:
  // Adds a line unless it is empty, repeats the newest entry or may carry a
  // secret.
  void add(std::string_view line);
  const std::deque<std::string>& entries() const { return entries_; }
  bool changed() const { return changed_; }

  // A missing or unreadable file leaves the history as it is.
  void load(const std::string& path);
  // Errors are ignored, as a history is only a convenience.
  void save(const std::string& path) const;

 private:
  std::deque<std::string> entries_;
  bool changed_ = false;
};

// "kestrix/history" under the user's data directory ($XDG_DATA_HOME, else
// ~/.local/share, the home directory being $HOME or the user database's),
// with the directory created; none when no home directory is known.
std::optional<std::string> history_file_path();

}  // namespace roz::cli
