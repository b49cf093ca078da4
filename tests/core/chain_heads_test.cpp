#include "core/chain_heads.h"

#include <gtest/gtest.h>

#include "core/audit_verify.h"
#include "core/audit_display.h"

namespace roz::core {
namespace {

TEST(ChainHeads, ARecordReadsBackAndOnlyARecordReadsAsOne) {
  const ChainHeadRecord head{7, "notes", 42, 5, std::string(60, 'a') + "0f9e"};
  auto detail = encode_chain_head(head);
  ASSERT_TRUE(detail);
  EXPECT_EQ(decode_chain_head(*detail), head);
  // As the audit listing shows it, and an integrity check's error count as before.
  EXPECT_EQ(audit_detail_text(audit::decode_detail(8, *detail)),
            "agent audit chain of region 'notes' verified up to atom 42 (5 checks)");
  const std::uint8_t count[] = {2, 0, 0, 0};
  EXPECT_EQ(audit_detail_text(audit::decode_detail(8, count)), "2 errors");

  for (auto bad : {ChainHeadRecord{7, "notes", 42, 5, "abc"}, ChainHeadRecord{7, "notes", 42, 5, std::string(64, 'G')},
                   ChainHeadRecord{7, std::string(70000, 'r'), 42, 5, std::string(64, 'a')}}) {
    EXPECT_FALSE(encode_chain_head(bad));
  }
  std::vector<std::uint8_t> cut = *detail;
  cut.pop_back();
  EXPECT_FALSE(decode_chain_head(cut));
  std::vector<std::uint8_t> versioned = *detail;
  versioned[4] = 2;
  EXPECT_FALSE(decode_chain_head(versioned));
  EXPECT_FALSE(decode_chain_head(count));
}

}  // namespace
}  // namespace roz::core
