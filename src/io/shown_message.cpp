#include "io/shown_message.h"

namespace roz::io {

std::string shown_message(const StorageError& error) {
  if (const IoError* memory = error.ran_out_of_memory()) return memory->message();
  return error.message();
}

}  // namespace roz::io
