// Reading the process environment for the provider factory. A variable that
// is unset and one whose value is not UTF-8 count alike as absent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace roz::llm {

std::optional<std::string> env_text(const char* name);

// The provider's key variable; the error text names the provider and the
// variable. An empty value is a value.
std::expected<std::string, std::string> require_env(const char* name, std::string_view provider);

}  // namespace roz::llm
