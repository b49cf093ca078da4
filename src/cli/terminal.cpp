#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace roz::cli {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::expected<platform::SecretBuffer, std::string> read_passphrase(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  termios saved{};
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  platform::SecretBuffer line;
  line.reserve(128);
  int error = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    break;
  }
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace roz::cli
