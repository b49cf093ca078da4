#include "python/memory/embedder_bridge.h"

#include <utility>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/callback_escape.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/mock_embedder.h"
#include "python/sql/cancel_token.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::python {
namespace {

using Vectors = std::vector<std::vector<float>>;
using mem::EmbedResult;

std::unexpected<mem::EmbedError> backend(std::string message) {
  return std::unexpected(mem::EmbedError::backend(std::move(message)));
}

class PyEmbedderBridge final : public mem::Embedder {
 public:
  PyEmbedderBridge(std::string model_id, PyRef object, std::size_t dim, bool has_query_method, mem::Metric metric)
      : model_id_(std::move(model_id)),
        object_(object.release()),
        dim_(dim),
        has_query_method_(has_query_method),
        metric_(metric) {}
  ~PyEmbedderBridge() override { release_ref(object_); }
  PyEmbedderBridge(const PyEmbedderBridge&) = delete;
  PyEmbedderBridge& operator=(const PyEmbedderBridge&) = delete;

  std::size_t dim() const override { return dim_; }
  mem::Metric metric() const override { return metric_; }
  std::string_view model_id() const override { return model_id_; }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    return with_lock([&] { return call("embed_with_cancel", texts, token); });
  }
  EmbedResult embed_queries_with_cancel(std::span<const std::string> texts,
                                        const buffer::SharedCancelToken& token) override {
    const char* method = has_query_method_ ? "embed_queries_with_cancel" : "embed_with_cancel";
    return with_lock([&] { return call(method, texts, token); });
  }

 private:
  EmbedResult call(const char* method, std::span<const std::string> texts, const buffer::SharedCancelToken& token);

  std::string model_id_;
  PyObject* object_;
  std::size_t dim_;
  bool has_query_method_;
  mem::Metric metric_;
};

PyResult<Vectors> to_vectors(PyObject* result) {
  auto rows = to_sequence(result);
  if (!rows) return fail(std::move(rows.error()));
  Vectors out;
  out.reserve(rows->size());
  for (const PyRef& row : *rows) {
    auto vector = to_f32_list(row.get());
    if (!vector) return fail(std::move(vector.error()));
    out.push_back(std::move(*vector));
  }
  return out;
}

EmbedResult PyEmbedderBridge::call(const char* method, std::span<const std::string> texts,
                                   const buffer::SharedCancelToken& token) {
  auto list = py_str_list(texts);
  if (!list) return bridge_failure(list.error());
  std::vector<PyRef> args;
  args.push_back(std::move(*list));
  auto returned = call_bridged(object_, method, std::move(args), token);
  if (!returned) return std::unexpected(std::move(returned.error()));
  auto vectors = to_vectors(returned->get());
  if (!vectors) return bridge_failure(vectors.error());
  if (vectors->size() != texts.size()) {
    return backend(std::string(method) + " returned " + std::to_string(vectors->size()) + " vectors for " +
                   std::to_string(texts.size()) + " texts");
  }
  for (const std::vector<float>& vector : *vectors) {
    if (vector.size() != dim_) {
      return backend(std::string(method) + " returned dim " + std::to_string(vector.size()) + " != declared dim " +
                     std::to_string(dim_));
    }
  }
  return std::move(*vectors);
}

constexpr const char* kDimMessage = "embedder dim must be a positive integer no greater than 65535";

}  // namespace

PyResult<mem::Metric> parse_embedding_metric(std::string_view text) {
  const std::string lowered = sql::ascii_lower(text);
  if (lowered == "cosine" || lowered == "cos") return mem::Metric::Cosine;
  if (lowered == "l2" || lowered == "euclidean") return mem::Metric::L2;
  if (lowered == "inner" || lowered == "ip" || lowered == "dot" || lowered == "inner_product") return mem::Metric::Inner;
  return fail(PyFailure::value_error("unknown embedding metric '" + lowered + "' (cosine|l2|inner)"));
}

std::unexpected<mem::EmbedError> bridge_failure(PyFailure& failure) {
  return std::unexpected(mem::EmbedError::backend(callback_failure_text(std::move(failure))));
}

std::expected<PyRef, mem::EmbedError> call_bridged(PyObject* object, const char* method, std::vector<PyRef> args,
                                                   const buffer::SharedCancelToken& token) {
  PyRef token_object = PyRef::none();
  if (token) {
    auto made = cancel_token_from_flag(token);
    if (!made) return bridge_failure(made.error());
    token_object = std::move(*made);
  }
  args.push_back(std::move(token_object));
  auto name = make_str(method);
  if (!name) return bridge_failure(name.error());
  auto tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return bridge_failure(tuple.error());
  for (std::size_t i = 0; i < args.size(); ++i) {
    PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), args[i].release());
  }
  auto bound = checked(PyObject_GetAttr(object, name->get()));
  if (!bound) return bridge_failure(bound.error());
  auto returned = checked(PyObject_Call(bound->get(), tuple->get(), nullptr));
  if (!returned) {
    if (returned.error().matches(PyExc_InterruptedError)) return std::unexpected(mem::EmbedError::interrupted());
    return bridge_failure(returned.error());
  }
  return std::move(*returned);
}

PyResult<std::shared_ptr<mem::Embedder>> embedder_from_py(PyObject* object) {
  if (mock_embedder_class().is_instance(object)) return std::shared_ptr<mem::Embedder>(value_of<MockEmbedderValue>(object).model);
  auto dim_attr = get_attr(object, "dim");
  if (!dim_attr) return fail(std::move(dim_attr.error()));
  auto dim = to_i64(dim_attr->get());
  if (!dim) return fail(std::move(dim.error()));
  if (*dim < 1 || *dim > 65535 || PyBool_Check(dim_attr->get())) return fail(PyFailure::value_error(kDimMessage));

  auto metric_attr = get_attr(object, "metric");
  if (!metric_attr) return fail(std::move(metric_attr.error()));
  auto metric_text = to_string(metric_attr->get());
  if (!metric_text) return fail(std::move(metric_text.error()));
  auto metric = parse_embedding_metric(*metric_text);
  if (!metric) return fail(std::move(metric.error()));

  auto model_attr = get_attr(object, "model_id");
  if (!model_attr) return fail(std::move(model_attr.error()));
  auto model_text = to_string(model_attr->get());
  if (!model_text) return fail(std::move(model_text.error()));
  const std::string model_id(sql::trim_unicode_whitespace(*model_text));
  const std::string lowered = sql::ascii_lower(model_id);
  if (model_id.empty() || lowered == "unknown" || lowered == "default") {
    return fail(PyFailure::value_error("embedder model_id must be a nonblank string other than 'unknown' or 'default'"));
  }

  auto query_method = get_optional_attr(object, "embed_queries_with_cancel");
  if (!query_method) return fail(std::move(query_method.error()));
  auto method = get_optional_attr(object, "embed_with_cancel");
  if (!method) return fail(std::move(method.error()));
  if (!*method || !PyCallable_Check((*method)->get())) {
    return fail(PyFailure::type_error("embedder must provide a callable embed_with_cancel(texts, cancel_token) method"));
  }
  if (*query_method && !PyCallable_Check((**query_method).get())) {
    return fail(PyFailure::type_error("embedder embed_queries_with_cancel attribute must be callable"));
  }
  return std::shared_ptr<mem::Embedder>(std::make_shared<PyEmbedderBridge>(
      model_id, PyRef::borrow(object), static_cast<std::size_t>(*dim), query_method->has_value(), *metric));
}

}  // namespace roz::python
