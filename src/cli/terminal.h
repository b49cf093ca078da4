// The shell's few terminal services: whether standard input and output are
// terminals, reading a passphrase with echo switched off, and the raw mode
// the line editor edits in.
//
// RawMode switches the terminal on standard input to raw mode (no echo, no
// line gathering, no signals from keys, so Ctrl-C and Ctrl-Z arrive as
// bytes) and restores the saved mode on every way out: when the guard goes,
// and when a signal that ends the process arrives (the handler restores the
// terminal, then lets the signal act as it would have). A SIGINT sent to
// the process while in raw mode counts as Ctrl-C. One guard at a time.
// Entering raw mode waits for the output written so far and keeps the input
// typed ahead (while a statement ran) for the editor to read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace roz::cli {

bool stdin_is_terminal();
bool stdout_is_terminal();

// Shows `prompt` on standard error, reads one line from standard input with
// echo off and returns it without its line end, whatever its length (a
// terminal's line mode would keep 4095 bytes of it: the line is read byte by
// byte, with the terminal's own erase, kill and word-erase keys); the text
// of the I/O error when reading fails, "interrupted" when the terminal's
// interrupt key (Ctrl-C) or a SIGINT abandons the prompt, and "end of
// input" when the input ends (Ctrl-D) before anything was typed.
std::expected<platform::SecretBuffer, std::string> read_passphrase(std::string_view prompt);

class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { leave(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // False when standard input is no terminal or refuses the mode.
  bool enter();
  void leave();
  // True once a signal took the terminal out of raw mode (a handler that
  // returned); `enter` again resumes.
  bool left_by_signal() const;
  // True once, after a SIGINT arrived in raw mode.
  bool take_interrupt();
  // Back to the saved mode, stopped by SIGTSTP as from the keyboard, and
  // raw again once continued.
  void suspend();

 private:
  bool active_ = false;
};

// The terminal's columns (80 when unknown).
std::size_t terminal_width();

// Writes all bytes to standard output, unbuffered.
void write_terminal(std::string_view bytes);

}  // namespace roz::cli
