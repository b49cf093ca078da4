#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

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
  // Drained, not flushed: what was typed while a statement ran is read next.
  if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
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

namespace {

bool is_key(const termios& mode, int index, std::uint8_t c) {
  return mode.c_cc[index] != _POSIX_VDISABLE && mode.c_cc[index] == c;
}

// The line editing that the terminal's line mode gives a passphrase prompt,
// done here because that mode keeps only the first 4095 bytes of a line and
// drops the rest: the erase, kill and word-erase keys and the next-key
// quote, each as the terminal has it set, and the end-of-file key, which
// hands over what was typed (ending the input when nothing was). Bytes once
// handed over are not erased. The signal keys arrive as bytes too: the
// interrupt key abandons the prompt; the quit and suspend keys send their
// signals as the terminal would.
class PassphraseLine {
 public:
  enum class Step { More, End, Interrupted, Signal };
  explicit PassphraseLine(const termios& mode) : mode_(mode) {}

  Step take(std::uint8_t c, platform::SecretBuffer& line) {
    if (quoted_) {
      quoted_ = false;
      line.push_back(c);
      return Step::More;
    }
    const bool extended = (mode_.c_lflag & IEXTEN) != 0;
    const bool signals = (mode_.c_lflag & ISIG) != 0;
    if (signals && is_key(mode_, VINTR, c)) return Step::Interrupted;
    if (signals && (is_key(mode_, VQUIT, c) || is_key(mode_, VSUSP, c))) {
      signal_ = is_key(mode_, VQUIT, c) ? SIGQUIT : SIGTSTP;
      return Step::Signal;
    }
    if (is_key(mode_, VERASE, c)) {
      erase_char(line);
    } else if (is_key(mode_, VKILL, c)) {
      line.resize(handed_);
    } else if (extended && is_key(mode_, VWERASE, c)) {
      while (line.size() > handed_ && is_blank(line.back())) line.pop_back();
      while (line.size() > handed_ && !is_blank(line.back())) line.pop_back();
    } else if (extended && is_key(mode_, VLNEXT, c)) {
      quoted_ = true;
    } else if (extended && is_key(mode_, VREPRINT, c)) {
      // Nothing is shown to show again.
    } else if (is_key(mode_, VEOF, c)) {
      if (line.size() == handed_) return Step::End;
      handed_ = line.size();
    } else {
      line.push_back(c);
    }
    return Step::More;
  }
  // The signal of the key that gave Step::Signal.
  int signal() const { return signal_; }

 private:
  static bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t'; }
  // One character: with the terminal in UTF-8 mode, all the bytes of it.
  void erase_char(platform::SecretBuffer& line) const {
    if (line.size() == handed_) return;
#ifdef IUTF8
    if ((mode_.c_iflag & IUTF8) != 0) {
      while (line.size() > handed_ + 1 && (line.back() & 0xC0) == 0x80) line.pop_back();
    }
#endif
    line.pop_back();
  }

  termios mode_;
  std::size_t handed_ = 0;
  bool quoted_ = false;
  int signal_ = 0;
};

volatile std::sig_atomic_t g_prompt_interrupt = 0;
void on_prompt_interrupt(int) { g_prompt_interrupt = 1; }

// While a terminal prompt reads: its mode, and SIGINT sent to the process
// (not by the key, which arrives as a byte) abandoning the prompt as the
// key does, unless the process ignores SIGINT. Both back when it goes.
class PromptMode {
 public:
  explicit PromptMode(const termios& saved) : saved_(saved) {
    quiet_ = saved;
    quiet_.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    quiet_.c_cc[VMIN] = 1;
    quiet_.c_cc[VTIME] = 0;
    g_prompt_interrupt = 0;
    ::sigaction(SIGINT, nullptr, &previous_);
    if (previous_.sa_handler != SIG_IGN) {
      struct sigaction interrupt {};
      interrupt.sa_handler = on_prompt_interrupt;  // no SA_RESTART: the read returns
      sigemptyset(&interrupt.sa_mask);
      ::sigaction(SIGINT, &interrupt, nullptr);
    }
    // Flushed: nothing typed before the prompt shows becomes part of the
    // passphrase.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet_);
  }
  ~PromptMode() {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    ::sigaction(SIGINT, &previous_, nullptr);
  }
  PromptMode(const PromptMode&) = delete;
  PromptMode& operator=(const PromptMode&) = delete;

  bool interrupted() const { return g_prompt_interrupt != 0; }
  // The key's signal, with the terminal as it was while the signal acts
  // (a stop, or the end of the process), and quiet again after it.
  void pass_on(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    ::raise(signal);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet_);
  }

 private:
  termios saved_;
  termios quiet_;
  struct sigaction previous_ {};
};

}  // namespace

std::expected<platform::SecretBuffer, std::string> read_passphrase(std::string_view prompt) {
  termios saved{};
  std::optional<PromptMode> mode;
  // Byte by byte, without echo and with every editing and signal key left
  // to PassphraseLine.
  if (::tcgetattr(STDIN_FILENO, &saved) == 0) mode.emplace(saved);
  // Shown once the mode is set, whose change discards what was typed
  // before: what is typed after the prompt is all kept.
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  PassphraseLine editing(saved);
  platform::SecretBuffer line;
  line.reserve(128);
  int error = 0;
  bool interrupted = false;
  bool ended = false;  // the input ended: the end-of-file key, or no more bytes
  for (;;) {
    std::uint8_t c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      if (!mode) {
        line.push_back(c);
        continue;
      }
      const PassphraseLine::Step step = editing.take(c, line);
      if (step == PassphraseLine::Step::More) continue;
      if (step == PassphraseLine::Step::Signal) {
        mode->pass_on(editing.signal());
        continue;
      }
      interrupted = step == PassphraseLine::Step::Interrupted;
      ended = step == PassphraseLine::Step::End;
      break;
    }
    ended = n == 0;
    if (n < 0 && errno == EINTR) {
      if (mode && mode->interrupted()) {
        interrupted = true;
        break;
      }
      continue;
    }
    if (n < 0) error = errno;
    break;
  }
  if (mode) {
    mode.reset();
    // The line end that the terminal no longer echoes.
    std::fputs(interrupted ? "^C\n" : "\n", stderr);
    std::fflush(stderr);
  }
  if (interrupted) return std::unexpected(std::string("interrupted"));
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  // Input that ends before anything was typed abandons the prompt, as the
  // interrupt key does: it is no passphrase, not even an empty one.
  if (ended && line.empty()) return std::unexpected(std::string("end of input"));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace roz::cli
