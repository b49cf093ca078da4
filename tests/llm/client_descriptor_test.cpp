#include "llm/client_descriptor.h"

#include <gtest/gtest.h>

namespace roz::llm {
namespace {

TEST(ClientDescriptor, EndpointDigest) {
  // Checked against Python's hashlib over the framed label and URL.
  EXPECT_EQ(endpoint_sha256("https://api.anthropic.com/v1/messages"),
            "b42cab7c4d9bc8f4d096bf4ba2159f8a9b68bc2057a1bccd202b7f5bd333865c");
  const std::string base = endpoint_sha256("https://h/v1");
  EXPECT_EQ(endpoint_sha256("https://h/v1/"), base);
  EXPECT_EQ(endpoint_sha256("https://h/v1///"), base);
  EXPECT_NE(endpoint_sha256("https://H/v1"), base);
  EXPECT_NE(endpoint_sha256("https://h/v1/?"), base);
  EXPECT_EQ(endpoint_sha256("///"), endpoint_sha256(""));
}

TEST(ClientDescriptor, WireDefaultsDigest) {
  EXPECT_EQ(wire_defaults_sha256({{"wire", "completion-request-v1"}}),
            "21a00b3ea787e34c9fef8b28b5aa064e6944dddda1bb494a2302323d408458cd");
  const std::string ab = wire_defaults_sha256({{"a", "1"}, {"b", "2"}});
  EXPECT_NE(wire_defaults_sha256({{"b", "2"}, {"a", "1"}}), ab);
  // The length prefixes tell "ab"+"c" from "a"+"bc".
  EXPECT_NE(wire_defaults_sha256({{"ab", "c"}}), wire_defaults_sha256({{"a", "bc"}}));
  EXPECT_NE(wire_defaults_sha256({}), wire_defaults_sha256({{"", ""}}));
}

TEST(ClientDescriptor, InProcess) {
  const ClientDescriptor d = ClientDescriptor::in_process();
  EXPECT_EQ(d.provider, "in-process");
  EXPECT_EQ(d.endpoint_sha256, endpoint_sha256("in-process://llm-client"));
}

}  // namespace
}  // namespace roz::llm
