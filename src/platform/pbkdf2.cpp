#include "platform/pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

#include "platform/fatal.h"
#include "platform/out_of_memory.h"

namespace roz::platform {

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
  check(iterations >= 1 && iterations <= INT_MAX && password.size() <= INT_MAX && salt.size() <= INT_MAX &&
            out.size() <= INT_MAX,
        "pbkdf2_hmac_sha256: parameters out of range");
  static const std::uint8_t kEmpty[1] = {0};
  const char* pass = reinterpret_cast<const char*>(password.empty() ? kEmpty : password.data());
  // With the parameters in range only the HMAC context can be missing.
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt.empty() ? kEmpty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw OutOfMemory({"out of memory while deriving a key with PBKDF2"});
  }
}

}  // namespace roz::platform
