#include "ai/tools/tool_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sql/json/json_reader.h"

namespace roz::ai {
namespace {

using sql::json::JsonValue;

// Answers with the shared description and echoes its arguments' "say"
// member; notes its destruction.
class EchoTool final : public AgentTool {
 public:
  EchoTool(std::string name, std::shared_ptr<std::string> description, bool* dropped = nullptr)
      : name_(std::move(name)), description_(std::move(description)), dropped_(dropped) {}
  ~EchoTool() override {
    if (dropped_ != nullptr) *dropped_ = true;
  }
  ToolDescriptor descriptor() const override { return {name_, *description_, JsonValue::object()}; }
  ToolPermissions permissions() const override {
    ToolPermissions p;
    p.network = NetworkPermissions{{name_ + ".example"}};
    return p;
  }
  ToolResult<std::string> call(const JsonValue& arguments) const override {
    const JsonValue* say = arguments.is_object() ? arguments.as_object().find("say") : nullptr;
    if (say == nullptr || !say->is_string()) return std::unexpected(ToolError::failed(name_, "nothing to say"));
    return say->as_string();
  }

 private:
  std::string name_;
  std::shared_ptr<std::string> description_;
  bool* dropped_;
};

llm::ToolCall call_of(std::string name, std::string_view arguments) {
  return llm::ToolCall{"id-1", std::move(name), *sql::json::parse_json_text(arguments)};
}

TEST(ToolRegistry, EmptyRegistryKnowsNoTool) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.names().empty());
  EXPECT_TRUE(registry.descriptors().empty());
  EXPECT_FALSE(registry.contains("mem_recall"));
  EXPECT_FALSE(registry.permissions("mem_recall").has_value());
  auto r = registry.call(call_of("mem_recall", "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ToolError::Kind::UnknownTool);
  EXPECT_EQ(r.error().message(), "unknown tool: mem_recall");
}

TEST(ToolRegistry, CallsReachTheToolByExactNameAndItsResultComesBackUnchanged) {
  ToolRegistry registry;
  auto description = std::make_shared<std::string>("echo");
  registry.register_tool(std::make_unique<EchoTool>("echo", description));
  EXPECT_TRUE(registry.contains("echo"));
  EXPECT_FALSE(registry.contains("Echo"));

  auto ok = registry.call(call_of("echo", R"({"say":"hi"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hi");
  auto failed = registry.call(call_of("echo", "[]"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ToolError::failed("echo", "nothing to say"));
  EXPECT_EQ(registry.call(call_of("Echo", "{}")).error().message(), "unknown tool: Echo");

  ToolPermissions expected;
  expected.network = NetworkPermissions{{"echo.example"}};
  EXPECT_EQ(registry.permissions("echo"), expected);
}

TEST(ToolRegistry, ASecondToolOfTheSameNameReplacesTheFirstAtOnce) {
  ToolRegistry registry;
  auto first = std::make_shared<std::string>("first");
  auto second = std::make_shared<std::string>("second");
  bool first_dropped = false;
  registry.register_tool(std::make_unique<EchoTool>("echo", first, &first_dropped));
  registry.register_tool(std::make_unique<EchoTool>("echo", second));
  EXPECT_TRUE(first_dropped);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"echo"});
  ASSERT_EQ(registry.descriptors().size(), 1u);
  EXPECT_EQ(registry.descriptors()[0].description, "second");
}

TEST(ToolRegistry, SpecsAreAskedAgainOnEveryListing) {
  ToolRegistry registry;
  auto description = std::make_shared<std::string>("before");
  registry.register_tool(std::make_unique<EchoTool>("echo", description));
  *description = "after";
  ASSERT_EQ(registry.descriptors().size(), 1u);
  EXPECT_EQ(registry.descriptors()[0].description, "after");
}

TEST(ToolRegistry, SameRegistrationsListInTheSameOrderAndTakingEmptiesTheRegistry) {
  auto d = std::make_shared<std::string>("d");
  auto fill = [&](ToolRegistry& r) {
    for (const char* name : {"run_command", "mem_recall", "file_read", "request_replan"}) {
      r.register_tool(std::make_unique<EchoTool>(name, d));
    }
  };
  ToolRegistry a;
  ToolRegistry b;
  fill(a);
  fill(b);
  EXPECT_EQ(a.names(), b.names());
  EXPECT_EQ(a.names().size(), 4u);

  ToolRegistry taken = a.take();
  EXPECT_TRUE(a.names().empty());
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(taken.names(), b.names());
  EXPECT_TRUE(taken.call(call_of("mem_recall", R"({"say":"x"})")).has_value());
}

}  // namespace
}  // namespace roz::ai
