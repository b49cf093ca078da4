#include "tavex-ann/error.h"

namespace roz::tavex {

std::string TavexError::to_string() const {
  switch (kind) {
    case Kind::InvalidInput:
      return "invalid input: " + message;
    case Kind::InvalidFormat:
      return "invalid format: " + message;
    case Kind::Overflow:
      return "overflow: " + message;
  }
  return message;
}

}  // namespace roz::tavex
