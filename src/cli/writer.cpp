#include "cli/writer.h"

namespace roz::cli {

bool StreamWriter::write(std::string_view text) {
  ::flockfile(stream_);
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream_) == text.size() && std::fflush(stream_) == 0;
  ::funlockfile(stream_);
  return ok;
}

}  // namespace roz::cli
