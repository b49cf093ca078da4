// One test per statement file under tests/sql/logic: each file runs in a
// fresh connection on a new in-memory database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "connection_session.h"
#include "sql-json-path/sql_json_path.h"
#include "statement_file.h"

namespace roz::sql::logic {
namespace {

const std::filesystem::path& logic_root() {
  static const std::filesystem::path root = std::filesystem::path(ROZ_SOURCE_DIR) / "tests" / "sql" / "logic";
  return root;
}

std::vector<std::string> statement_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logic_root())) {
    if (entry.is_regular_file() && entry.path().extension() == ".test") {
      files.push_back(std::filesystem::relative(entry.path(), logic_root()).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class StatementFile : public ::testing::TestWithParam<std::string> {
 protected:
  // The path language is there as in the Python module, which installs it
  // at import.
  static void SetUpTestSuite() { jsonpath::install_sql_json_path(); }
};

TEST_P(StatementFile, Passes) {
  ConnectionSession session;
  for (const std::string& failure : run_statement_file((logic_root() / GetParam()).string(), session)) {
    ADD_FAILURE() << failure;
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Logic, StatementFile, ::testing::ValuesIn(statement_files()), test_name);

}  // namespace
}  // namespace roz::sql::logic
