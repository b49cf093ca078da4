// The shell's few terminal services: whether standard input is a terminal,
// and reading a passphrase from it with echo switched off.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace roz::cli {

bool stdin_is_terminal();

// Shows `prompt` on standard error, reads one line from standard input with
// echo off and returns it without its line end; the text of the I/O error
// when reading fails.
std::expected<platform::SecretBuffer, std::string> read_passphrase(std::string_view prompt);

}  // namespace roz::cli
