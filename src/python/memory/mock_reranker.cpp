#include "python/memory/mock_reranker.h"

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/errors/error_mapping.h"
#include "python/sql/cancel_token.h"

namespace roz::python {
namespace {

PyResult<PyRef> mock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"MockReranker.__new__()", {}, {}};
  if (auto a = bind(signature, args, kwargs); !a) return fail(std::move(a.error()));
  return make_instance<MockRerankerValue>(type, MockRerankerValue{std::make_shared<mem::MockReranker>()});
}

// query, passages, and with `cancellable` the optional cancel_token.
PyResult<PyRef> rerank_call(PyObject* self, const CallArgs& call, const char* display, bool cancellable) {
  const Signature signature = cancellable
                                  ? Signature{display, {{"query", true}, {"passages", true}, {"cancel_token"}}, {}}
                                  : Signature{display, {{"query", true}, {"passages", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto query = noted(to_string((*a)[0]), "query");
  if (!query) return fail(std::move(query.error()));
  auto passages = noted(to_string_list((*a)[1]), "passages");
  if (!passages) return fail(std::move(passages.error()));
  auto flag = optional_cancel_flag(cancellable ? (*a)[2] : nullptr, "cancel_token");
  if (!flag) return fail(std::move(flag.error()));
  const std::vector<std::string_view> views(passages->begin(), passages->end());
  auto scores = value_of<MockRerankerValue>(self).model->rerank_with_cancel(*query, views, *flag);
  if (!scores) return fail(embed_error_to_pyerr(scores.error()));
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(scores->size())));
  if (!list) return list;
  for (std::size_t i = 0; i < scores->size(); ++i) {
    auto value = checked(PyFloat_FromDouble((*scores)[i]));
    if (!value) return value;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), value->release());
  }
  return list;
}

PyResult<PyRef> rerank(PyObject* self, const CallArgs& call) {
  return rerank_call(self, call, "MockReranker.rerank()", false);
}
PyResult<PyRef> rerank_with_cancel(PyObject* self, const CallArgs& call) {
  return rerank_call(self, call, "MockReranker.rerank_with_cancel()", true);
}
PyResult<PyRef> model_id_getter(PyObject* self) {
  return make_str(value_of<MockRerankerValue>(self).model->model_id());
}

PyMethodDef methods[] = {
    {"rerank", method_cast(call_entry<&rerank>), METH_FASTCALL | METH_KEYWORDS, "rerank($self, query, passages)\n--\n\nScore each passage against `query` (a str; `passages` a sequence of str):\n"
     "a list of floats, one per passage in order, higher for a closer match.\n"
     "\n"
     "Raises:\n"
     "  TypeError: `query` is not a str, or `passages` is a str or holds a\n"
     "    non-str."},
    {"rerank_with_cancel", method_cast(call_entry<&rerank_with_cancel>), METH_FASTCALL | METH_KEYWORDS,
     "rerank_with_cancel($self, query, passages, cancel_token=None)\n--\n\nAs `rerank`, stopping when "
     "`cancel_token` (a `CancelToken` or None) is\ntripped; this is the method `Memory.set_reranker` calls.\n"
     "\n"
     "Raises:\n"
     "  OperationalError: the token is tripped (\"embedding operation\n"
     "    interrupted\").\n"
     "  TypeError: as `rerank`, or a `cancel_token` that is no `CancelToken`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"model_id", getter_entry<&model_id_getter>, nullptr, "Model id (str).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.MockReranker",
    .doc = "MockReranker()\n--\n\nDeterministic hashed cross-encoder (no models, no network); for tests and\n"
           "quickstarts. Plugs into `Memory.set_reranker`.",
    .basicsize = sizeof(Instance<MockRerankerValue>),
    .dealloc = dealloc_entry<&release_instance<MockRerankerValue>>,
    .constructor = new_entry<&mock_new>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& mock_reranker_class() { return the_class; }

}  // namespace roz::python
