// McpResource: something an assistant reads by uri, and the registry of
// resources. Resources are offered through templates only; a read is
// offered to every resource in registry order and the first that handles
// the uri decides.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/protocol/json_rpc.h"
#include "mcp/server/tool.h"

namespace roz::mcp {

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string description;
  std::string mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string text;
  std::string mime_type;
};

// TooLarge: the read is refused by the request's read limits; it is the
// request that cannot be served as asked, so it is answered as invalid
// params, naming the uri, whatever the protocol generation.
struct ResourceError {
  enum class Kind : std::uint8_t { NotFound, InvalidParams, Failed, Internal, TooLarge };
  Kind kind;
  std::string message;
};

struct NotHandled {};
using ResourceRead = std::variant<NotHandled, std::vector<ResourceContents>, ResourceError>;

class McpResource {
 public:
  virtual ~McpResource() = default;
  virtual ResourceTemplate resource_template() const = 0;
  virtual ResourceRead read(const ToolContext& context, std::string_view uri) const = 0;
};

class ResourceRegistry {
 public:
  explicit ResourceRegistry(std::vector<std::shared_ptr<const McpResource>> resources)
      : resources_(std::move(resources)) {}
  const std::vector<std::shared_ptr<const McpResource>>& resources() const { return resources_; }

 private:
  std::vector<std::shared_ptr<const McpResource>> resources_;
};

// The server's resources, created at the first call.
const ResourceRegistry& resource_registry();

}  // namespace roz::mcp
