#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace roz::cli {
namespace {

// What the signal handlers share with the guard. Only async-signal-safe
// calls touch them inside a handler.
termios g_saved{};
volatile std::sig_atomic_t g_raw = 0;
volatile std::sig_atomic_t g_left_by_signal = 0;
volatile std::sig_atomic_t g_interrupt = 0;

constexpr std::array<int, 6> kEndingSignals = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS};
std::array<struct sigaction, kEndingSignals.size()> g_previous{};
struct sigaction g_previous_interrupt{};

void restore_terminal() {
  if (g_raw != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_raw = 0;
  }
}

void restore_handlers() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  ::sigaction(SIGINT, &g_previous_interrupt, nullptr);
}

// The terminal back first, then the signal does what it did before the
// editor took over (for most, ending the process).
void on_ending_signal(int signal) {
  restore_terminal();
  g_left_by_signal = 1;
  restore_handlers();
  ::raise(signal);
}

void on_interrupt(int) { g_interrupt = 1; }

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool RawMode::enter() {
  if (active_) return true;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved = saved;
  g_left_by_signal = 0;
  g_interrupt = 0;
  struct sigaction ending {};
  ending.sa_handler = on_ending_signal;
  sigemptyset(&ending.sa_mask);
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;  // no SA_RESTART: the read returns
  sigemptyset(&interrupt.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &ending, &g_previous[i]);
  ::sigaction(SIGINT, &interrupt, &g_previous_interrupt);
  g_raw = 1;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    g_raw = 0;
    restore_handlers();
    return false;
  }
  active_ = true;
  return true;
}

void RawMode::leave() {
  if (!active_) return;
  active_ = false;
  if (g_left_by_signal != 0) return;  // the handler restored both already
  restore_terminal();
  restore_handlers();
}

bool RawMode::left_by_signal() const { return active_ && g_left_by_signal != 0; }

bool RawMode::take_interrupt() {
  if (g_interrupt == 0) return false;
  g_interrupt = 0;
  return true;
}

void RawMode::suspend() {
  leave();
  ::raise(SIGTSTP);
  enter();
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void write_terminal(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
