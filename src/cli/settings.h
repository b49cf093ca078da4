// ShellSettings: the one record of session settings every part of the shell
// reads or changes: how results are rendered, where they go and what is
// printed around them. Start-up builds it from the command line, the reading
// loop owns it, dot commands change it in place and the formatter reads it
// for every result. Releasing the record closes an open `.output` file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret.h"

namespace roz::cli {

enum class OutputMode : std::uint8_t { Box, Table, Csv, Json, Line };

// "box", "table", "csv", "json", "line".
std::string_view mode_name(OutputMode mode);
// Byte for byte: "BOX" names no mode.
std::optional<OutputMode> mode_from_name(std::string_view name);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileCloser>;

struct ShellSettings {
  std::string null_display = "NULL";
  std::vector<std::uint64_t> widths;
  std::vector<std::string> read_stack;  // canonical paths of the `.read` files running, outermost first
  OutputFile output;                    // none: results go to standard output
  // The passphrase the interactive loop holds to reopen its database; a
  // `.rekey` replaces it. None outside that loop.
  platform::SecretBuffer* held_passphrase = nullptr;
  bool headers = true;
  bool timer = false;
  bool changes = false;
  bool color = false;
  OutputMode mode = OutputMode::Box;
};

}  // namespace roz::cli
