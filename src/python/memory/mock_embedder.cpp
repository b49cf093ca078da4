#include "python/memory/mock_embedder.h"

#include "python/binding/arguments.h"
#include "python/binding/dict_helpers.h"
#include "python/errors/error_mapping.h"
#include "python/memory/embedder_bridge.h"
#include "python/sql/cancel_token.h"

namespace roz::python {
namespace {

mem::MockEmbedder& model(PyObject* self) { return *value_of<MockEmbedderValue>(self).model; }

PyResult<PyRef> mock_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"MockEmbedder.__new__()", {{"dim", true}, {"metric"}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  std::string metric_text = "cosine";
  if ((*a)[1] != nullptr) {
    auto given = noted(to_string((*a)[1]), "metric");
    if (!given) return fail(std::move(given.error()));
    metric_text = std::move(*given);
  }
  auto dim = to_i64((*a)[0]);
  if (!dim) return fail(std::move(dim.error()));
  if (*dim < 1 || *dim > 65535 || PyBool_Check((*a)[0])) {
    return fail(PyFailure::value_error("embedder dim must be a positive integer no greater than 65535"));
  }
  auto metric = parse_embedding_metric(metric_text);
  if (!metric) return fail(std::move(metric.error()));
  return make_instance<MockEmbedderValue>(
      type, MockEmbedderValue{std::make_shared<mem::MockEmbedder>(static_cast<std::size_t>(*dim), *metric)});
}

PyResult<PyRef> vectors_to_py(const std::vector<std::vector<float>>& vectors) {
  auto list = checked(PyList_New(static_cast<Py_ssize_t>(vectors.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    auto row = checked(PyList_New(static_cast<Py_ssize_t>(vectors[i].size())));
    if (!row) return row;
    for (std::size_t j = 0; j < vectors[i].size(); ++j) {
      auto value = checked(PyFloat_FromDouble(vectors[i][j]));
      if (!value) return value;
      PyList_SET_ITEM(row->get(), static_cast<Py_ssize_t>(j), value->release());
    }
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), row->release());
  }
  return list;
}

// texts, and with `cancellable` the optional cancel_token.
PyResult<PyRef> embed_call(PyObject* self, const CallArgs& call, const char* display, bool cancellable) {
  const Signature signature = cancellable ? Signature{display, {{"texts", true}, {"cancel_token"}}, {}}
                                          : Signature{display, {{"texts", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto texts = noted(to_string_list((*a)[0]), "texts");
  if (!texts) return fail(std::move(texts.error()));
  auto flag = optional_cancel_flag(cancellable ? (*a)[1] : nullptr, "cancel_token");
  if (!flag) return fail(std::move(flag.error()));
  auto vectors = model(self).embed_with_cancel(*texts, *flag);
  if (!vectors) return fail(embed_error_to_pyerr(vectors.error()));
  return vectors_to_py(*vectors);
}

PyResult<PyRef> embed(PyObject* self, const CallArgs& call) {
  return embed_call(self, call, "MockEmbedder.embed()", false);
}
PyResult<PyRef> embed_with_cancel(PyObject* self, const CallArgs& call) {
  return embed_call(self, call, "MockEmbedder.embed_with_cancel()", true);
}
PyResult<PyRef> embed_queries(PyObject* self, const CallArgs& call) {
  return embed_call(self, call, "MockEmbedder.embed_queries()", false);
}
PyResult<PyRef> embed_queries_with_cancel(PyObject* self, const CallArgs& call) {
  return embed_call(self, call, "MockEmbedder.embed_queries_with_cancel()", true);
}

PyResult<PyRef> dim_getter(PyObject* self) { return py_uint(model(self).dim()); }
PyResult<PyRef> metric_getter(PyObject* self) { return make_str(mem::metric_name(model(self).metric())); }
PyResult<PyRef> model_id_getter(PyObject* self) { return make_str(model(self).model_id()); }

#define ROZ_CALL(name, body, doc) {name, method_cast(call_entry<&body>), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef methods[] = {
    ROZ_CALL("embed", embed,
             "embed($self, texts)\n--\n\nEmbed `texts` (a list of str) by their keywords: a list of vectors, each a\n"
             "list of `dim` floats."),
    ROZ_CALL("embed_with_cancel", embed_with_cancel,
             "embed_with_cancel($self, texts, cancel_token=None)\n--\n\n"
             "`embed`, for the memory engine, which passes its `cancel_token`."),
    ROZ_CALL("embed_queries", embed_queries,
             "embed_queries($self, texts)\n--\n\nQuery-side embedding (symmetric for the mock: equals `embed`)."),
    ROZ_CALL("embed_queries_with_cancel", embed_queries_with_cancel,
             "embed_queries_with_cancel($self, texts, cancel_token=None)\n--\n\n"
             "`embed_queries`, for the memory engine, which passes its `cancel_token`."),
    {nullptr, nullptr, 0, nullptr},
};

#undef ROZ_CALL

PyGetSetDef properties[] = {
    {"dim", getter_entry<&dim_getter>, nullptr, "Vector dimension (int).", nullptr},
    {"metric", getter_entry<&metric_getter>, nullptr, "Distance metric (str).", nullptr},
    {"model_id", getter_entry<&model_id_getter>, nullptr, "Model id (str).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass the_class({
    .qualified_name = "builtins.MockEmbedder",
    .doc = "MockEmbedder(dim, metric=\"cosine\")\n--\n\nDeterministic hashed bag-of-words embedder (no models, no "
           "network); satisfies\nthe embedder protocol for tests and quickstarts.",
    .basicsize = sizeof(Instance<MockEmbedderValue>),
    .dealloc = dealloc_entry<&release_instance<MockEmbedderValue>>,
    .constructor = new_entry<&mock_new>,
    .methods = methods,
    .properties = properties,
});

}  // namespace

PyClass& mock_embedder_class() { return the_class; }

}  // namespace roz::python
