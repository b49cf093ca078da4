#include "python/memory/reranker_bridge.h"

#include <cmath>
#include <string>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "python/memory/atom_results.h"
#include "python/memory/embedder_bridge.h"
#include "python/memory/mock_reranker.h"
#include "sql/types/utf8.h"

namespace roz::python {
namespace {

std::unexpected<mem::EmbedError> backend(std::string message) {
  return std::unexpected(mem::EmbedError::backend(std::move(message)));
}

class PyRerankerBridge final : public mem::Reranker {
 public:
  PyRerankerBridge(std::string model_id, PyRef object) : model_id_(std::move(model_id)), object_(object.release()) {}
  ~PyRerankerBridge() override { release_ref(object_); }
  PyRerankerBridge(const PyRerankerBridge&) = delete;
  PyRerankerBridge& operator=(const PyRerankerBridge&) = delete;

  std::string_view model_id() const override { return model_id_; }
  mem::RerankResult rerank_with_cancel(std::string_view query, std::span<const std::string_view> passages,
                                       const buffer::SharedCancelToken& token) override {
    return with_lock([&] { return call(query, passages, token); });
  }

 private:
  mem::RerankResult call(std::string_view query, std::span<const std::string_view> passages,
                         const buffer::SharedCancelToken& token);

  std::string model_id_;
  PyObject* object_;
};

mem::RerankResult PyRerankerBridge::call(std::string_view query, std::span<const std::string_view> passages,
                                         const buffer::SharedCancelToken& token) {
  auto query_text = make_str(query);
  if (!query_text) return bridge_failure(query_text.error());
  const std::vector<std::string> texts(passages.begin(), passages.end());
  auto list = py_str_list(texts);
  if (!list) return bridge_failure(list.error());
  std::vector<PyRef> args;
  args.push_back(std::move(*query_text));
  args.push_back(std::move(*list));
  auto returned = call_bridged(object_, "rerank_with_cancel", std::move(args), token);
  if (!returned) return std::unexpected(std::move(returned.error()));
  auto scores = to_f32_list(returned->get());
  if (!scores) return bridge_failure(scores.error());
  if (scores->size() != passages.size()) {
    return backend("rerank returned " + std::to_string(scores->size()) + " scores for " +
                   std::to_string(passages.size()) + " passages");
  }
  for (std::size_t i = 0; i < scores->size(); ++i) {
    if (!std::isfinite((*scores)[i])) {
      return backend("rerank returned non-finite score " + shortest_f32_text((*scores)[i]) + " at index " +
                     std::to_string(i));
    }
  }
  return std::move(*scores);
}

}  // namespace

PyResult<std::shared_ptr<mem::Reranker>> reranker_from_py(PyObject* object) {
  if (mock_reranker_class().is_instance(object)) {
    return std::shared_ptr<mem::Reranker>(value_of<MockRerankerValue>(object).model);
  }
  auto model_attr = get_attr(object, "model_id");
  if (!model_attr) return fail(std::move(model_attr.error()));
  auto model_text = to_string(model_attr->get());
  if (!model_text) return fail(std::move(model_text.error()));
  const std::string model_id(sql::trim_unicode_whitespace(*model_text));
  if (model_id.empty()) return fail(PyFailure::value_error("reranker model_id must be a nonblank string"));
  auto method = get_optional_attr(object, "rerank_with_cancel");
  if (!method) return fail(std::move(method.error()));
  if (!*method || !PyCallable_Check((**method).get())) {
    return fail(PyFailure::type_error(
        "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method"));
  }
  return std::shared_ptr<mem::Reranker>(std::make_shared<PyRerankerBridge>(model_id, PyRef::borrow(object)));
}

}  // namespace roz::python
