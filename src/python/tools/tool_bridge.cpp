#include "python/tools/tool_bridge.h"

#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/sql/value_conversion.h"
#include "sql/json/json_render.h"

namespace roz::python {
namespace {

class PyToolBridge final : public ai::AgentTool {
 public:
  PyToolBridge(ai::ToolDescriptor descriptor, PyObject* object) : descriptor_(std::move(descriptor)), object_(object) { Py_INCREF(object_); }
  ~PyToolBridge() override { release_ref(object_); }
  PyToolBridge(const PyToolBridge&) = delete;
  PyToolBridge& operator=(const PyToolBridge&) = delete;

  ai::ToolDescriptor descriptor() const override { return descriptor_; }
  ai::ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override {
    return with_lock([&]() -> ai::ToolResult<std::string> {
      auto text = run(arguments);
      if (!text) return std::unexpected(ai::ToolError::failed(descriptor_.name, callback_failure_text(std::move(text.error()))));
      return std::move(*text);
    });
  }

 private:
  PyResult<std::string> run(const sql::json::JsonValue& arguments) const {
    auto value = json_value_to_py(arguments);
    if (!value) return fail(std::move(value.error()));
    auto result = checked(PyObject_CallMethod(object_, "call", "O", value->get()));
    if (!result) return fail(std::move(result.error()));
    if (PyUnicode_Check(result->get())) return to_string(result->get());
    auto json = py_to_json_value(result->get());
    if (!json) return fail(std::move(json.error()));
    std::string text;
    sql::json::write_json_compact(*json, text);
    return text;
  }

  ai::ToolDescriptor descriptor_;
  PyObject* object_;
};

PyResult<std::string> text_attribute(PyObject* object, const char* name) {
  auto value = get_attr(object, name);
  if (!value) return fail(std::move(value.error()));
  return to_string(value->get());
}

}  // namespace

PyResult<std::unique_ptr<ai::AgentTool>> tool_from_py(PyObject* object) {
  ai::ToolDescriptor descriptor;
  auto name = text_attribute(object, "name");
  if (!name) return fail(std::move(name.error()));
  auto description = text_attribute(object, "description");
  if (!description) return fail(std::move(description.error()));
  descriptor.name = std::move(*name);
  descriptor.description = std::move(*description);
  descriptor.input_schema = sql::json::JsonValue::object();
  // A schema that cannot be read counts as none; one that cannot be
  // converted is the caller's mistake.
  PyRef schema = PyRef::steal(PyObject_GetAttrString(object, "input_schema"));
  if (!schema) {
    PyErr_Clear();
  } else if (schema.get() != Py_None) {
    auto json = py_to_json_value(schema.get());
    if (!json) return fail(std::move(json.error()));
    descriptor.input_schema = std::move(*json);
  }
  return std::unique_ptr<ai::AgentTool>(std::make_unique<PyToolBridge>(std::move(descriptor), object));
}

}  // namespace roz::python
