#include "ai/tools/environment_scrub.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "ai/tools/scrub_table.h"

namespace roz::ai {
namespace {

void expect_table(std::span<const test::ScrubCase> cases) {
  for (const test::ScrubCase& c : cases) {
    EXPECT_EQ(is_scrubbed_variable(c.name, c.value), c.scrubbed) << c.name << "=" << c.value;
  }
}

TEST(EnvironmentScrub, TheNameTableRowByRow) { expect_table(test::kScrubNameRows); }

TEST(EnvironmentScrub, TheValueTableRowByRow) { expect_table(test::kScrubValueRows); }

TEST(EnvironmentScrub, TheEnvironmentKeepsWhatPassesInOrder) {
  char a[] = "PATH=/bin";
  char b[] = "kestrix_key=x";
  char c[] = "HOME=/root";
  char d[] = "github_token=t";
  char e[] = "ALL_PROXY=socks5://u:p@h:1080";
  char f[] = "NUM_TOKENS=5";
  char g[] = "BARE";
  char* env[] = {a, b, c, d, e, f, g, nullptr};
  EXPECT_EQ(scrubbed_environment(env), (std::vector<std::string>{"PATH=/bin", "HOME=/root", "NUM_TOKENS=5", "BARE"}));
}

}  // namespace
}  // namespace roz::ai
