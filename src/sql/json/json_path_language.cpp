#include "sql/json/json_path_language.h"

#include <atomic>

namespace roz::sql::json {

namespace {
std::atomic<const JsonPathLanguage*> installed_language{nullptr};
}  // namespace

void install_json_path_language(const JsonPathLanguage& language) {
  installed_language.store(&language, std::memory_order_release);
}

const JsonPathLanguage* json_path_language() { return installed_language.load(std::memory_order_acquire); }

}  // namespace roz::sql::json
