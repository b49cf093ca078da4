#include "llm/provider_env.h"

#include <cstdlib>

#include "sql/types/utf8.h"

namespace roz::llm {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !sql::is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, std::string> require_env(const char* name, std::string_view provider) {
  if (auto value = env_text(name)) return *std::move(value);
  return std::unexpected("llm provider '" + std::string(provider) + "' requires " + name + " to be set");
}

}  // namespace roz::llm
