#include "cli/history.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sql/types/ascii_text.h"

namespace roz::cli {
namespace {

bool may_carry_secret(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t') break;
    word += sql::ascii_lower_char(c);
  }
  return word == ".rekey" || word == ".sync" || word == ".listen";
}

std::string escaped(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

void History::add(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos || may_carry_secret(line)) return;
  if (!entries_.empty() && entries_.back() == line) return;
  entries_.emplace_back(line);
  while (entries_.size() > kHistoryLimit) entries_.pop_front();
  changed_ = true;
}

void History::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != "#V2") return;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    entries_.push_back(unescaped(line));
    while (entries_.size() > kHistoryLimit) entries_.pop_front();
  }
}

void History::save(const std::string& path) const {
  if (!changed_) return;
  // Shells ending at the same time take turns on the lock; each replaces the
  // file through a temporary one, so a reader never sees half a history.
  const int lock = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return;
  if (::flock(lock, LOCK_EX) == 0) {
    std::string text = "#V2\n";
    for (const auto& entry : entries_) {
      text += escaped(entry);
      text += '\n';
    }
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      const bool written = done == text.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
      ::close(fd);
      if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
    }
    ::flock(lock, LOCK_UN);
  }
  ::close(lock);
}

std::optional<std::string> history_file_path() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
      if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        home_dir = user->pw_dir;
      }
    }
    if (home_dir.empty()) return std::nullopt;
    base = std::filesystem::path(home_dir) / ".local" / "share";
  }
  const auto dir = base / "kestrix";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return (dir / "history").string();
}

}  // namespace roz::cli
