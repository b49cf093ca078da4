#include "python/memory/recall_options.h"

#include "python/binding/arguments.h"
#include "python/memory/edges.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

PyFailure tuple_length(std::size_t wanted, Py_ssize_t got) {
  return PyFailure::type_error("expected tuple of length " + std::to_string(wanted) + ", but got tuple of length " +
                               std::to_string(got));
}

PyResult<mem::FusionWeights> weights_of(PyObject* object) {
  if (!PyTuple_Check(object)) return fail(not_an_instance(object, "PyTuple"));
  if (PyTuple_GET_SIZE(object) != 4) return fail(tuple_length(4, PyTuple_GET_SIZE(object)));
  float values[4];
  for (Py_ssize_t i = 0; i < 4; ++i) {
    auto value = to_f32(PyTuple_GET_ITEM(object, i));
    if (!value) return fail(std::move(value.error()));
    values[i] = *value;
  }
  return mem::FusionWeights{values[0], values[1], values[2], values[3]};
}

struct GraphShape {
  std::uint64_t depth = 0;
  std::vector<std::string> names;
};

PyResult<GraphShape> graph_shape_of(PyObject* object) {
  if (!PyTuple_Check(object)) return fail(not_an_instance(object, "PyTuple"));
  if (PyTuple_GET_SIZE(object) != 2) return fail(tuple_length(2, PyTuple_GET_SIZE(object)));
  auto depth = to_count(PyTuple_GET_ITEM(object, 0), "depth");
  if (!depth) return fail(std::move(depth.error()));
  auto names = to_string_list(PyTuple_GET_ITEM(object, 1));
  if (!names) return fail(std::move(names.error()));
  return GraphShape{*depth, std::move(*names)};
}

PyResult<PyRef> options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"RecallOptions.__new__()",
                                   {},
                                   {{"payload_filter"}, {"weights"}, {"as_of_micros"}, {"graph_expand"},
                                    {"include_superseded"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  RecallOptionsValue options;
  if (a->present(1)) {
    auto weights = noted(weights_of((*a)[1]), "weights");
    if (!weights) return fail(std::move(weights.error()));
    options.weights = *weights;
  }
  if (a->present(2)) {
    auto as_of = noted(to_i64((*a)[2]), "as_of_micros");
    if (!as_of) return fail(std::move(as_of.error()));
    options.as_of_micros = *as_of;
  }
  std::optional<GraphShape> shape;
  if (a->present(3)) {
    auto given = noted(graph_shape_of((*a)[3]), "graph_expand");
    if (!given) return fail(std::move(given.error()));
    shape = std::move(*given);
  }
  if ((*a)[4] != nullptr) {
    auto flag = noted(to_bool((*a)[4]), "include_superseded");
    if (!flag) return fail(std::move(flag.error()));
    options.include_superseded = *flag;
  }
  if (a->present(0)) {
    auto filter = py_to_json_value((*a)[0]);
    if (!filter) return fail(std::move(filter.error()));
    options.payload_filter = std::move(*filter);
  }
  if (shape) {
    mem::GraphExpand expand;
    expand.depth = shape->depth;
    for (const std::string& name : shape->names) {
      auto kind = edge_kind_from_name(name);
      if (!kind) return fail(std::move(kind.error()));
      expand.edge_kinds.push_back(*kind);
    }
    options.graph_expand = std::move(expand);
  }
  return make_instance<RecallOptionsValue>(type, std::move(options));
}

PyClass the_class({
    .qualified_name = "builtins.RecallOptions",
    .doc = "RecallOptions(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, "
           "include_superseded=False)\n--\n\nAdvanced `recall` modifiers (all optional): `payload_filter`, fusion\n"
           "`weights`, `as_of_micros` recency anchor, and `graph_expand`.\n"
           "\n"
           "`weights` is a 4-tuple of floats (semantic, keyword, recency, importance),\n"
           "kept as given: negative ones too, which rank an atom lower the higher it\n"
           "scores there; `recall` raises DataError for a weight that is not finite\n"
           "(\"recall fusion weight 'semantic' must be finite\") or weights whose\n"
           "positive or negative parts add up past the 32-bit float range;\n"
           "`as_of_micros` an int of microseconds since the epoch; `graph_expand` a\n"
           "2-tuple (depth, edge_kinds): an int of 0 or more and a list of edge-kind\n"
           "names; `include_superseded` a bool.\n"
           "\n"
           "Raises:\n"
           "  TypeError: a `weights` or `graph_expand` that is no tuple or has another\n"
           "    length (\"expected tuple of length 4, but got tuple of length 3\").\n"
           "  ValueError: a negative depth (\"depth must not be negative, got -1\"), or an\n"
           "    unknown edge kind.",
    .basicsize = sizeof(Instance<RecallOptionsValue>),
    .dealloc = dealloc_entry<&release_instance<RecallOptionsValue>>,
    .constructor = new_entry<&options_new>,
});

}  // namespace

PyClass& recall_options_class() { return the_class; }

}  // namespace roz::python
