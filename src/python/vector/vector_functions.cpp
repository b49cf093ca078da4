#include "python/vector/vector_functions.h"

#include "python/binding/arguments.h"
#include "python/vector/vector_checks.h"
#include "vector/distance.h"

namespace roz::python {
namespace {

namespace distance = vector::distance;

PyResult<PyRef> py_float(float value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }

struct VectorPair {
  std::vector<float> a;
  std::vector<float> b;
};

// Extracts a and b, then (for vector_distance) the metric, then checks the
// contents of a and b and their lengths, in that order.
PyResult<VectorPair> vector_pair(const BoundArgs& args, std::optional<vector::Metric>* metric) {
  auto a = float32_vector_argument(args[0], "a");
  if (!a) return fail(std::move(a.error()));
  auto b = float32_vector_argument(args[1], "b");
  if (!b) return fail(std::move(b.error()));
  if (metric != nullptr) {
    std::string name = "l2";
    if (args[2] != nullptr) {
      auto text = noted(to_string(args[2]), "metric");
      if (!text) return fail(std::move(text.error()));
      name = std::move(*text);
    }
    auto parsed = parse_metric(name);
    if (!parsed) return fail(std::move(parsed.error()));
    *metric = *parsed;
  }
  auto va = checked_vector("a", *a);
  if (!va) return fail(std::move(va.error()));
  auto vb = checked_vector("b", *b);
  if (!vb) return fail(std::move(vb.error()));
  if (va->size() != vb->size()) {
    return fail(PyFailure::value_error("length mismatch: " + std::to_string(va->size()) + " vs " +
                                       std::to_string(vb->size())));
  }
  return VectorPair{std::move(*va), std::move(*vb)};
}

PyResult<VectorPair> two_vectors(const char* display, const CallArgs& call) {
  const Signature signature{display, {{"a", true}, {"b", true}}, {}};
  auto args = bind(signature, call);
  if (!args) return fail(std::move(args.error()));
  return vector_pair(*args, nullptr);
}

// The dot product: the ordered 64-bit sum from -0.0 of exact products,
// rounded to 32 bits (so two empty vectors give -0.0).
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = -0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return static_cast<float>(sum);
}

}  // namespace

PyResult<ArrayView> float32_vector_argument(PyObject* object, const char* name) {
  auto view = ArrayView::of(object, Element::Float32, 1);
  if (!view) return fail(std::move(view.error()));
  if (!*view) {
    return fail(PyFailure::type_error("'" + type_name_of(object) +
                                      "' object is not a one-dimensional numpy array of float32")
                    .with_note(std::string("while processing '") + name + "'"));
  }
  return std::move(**view);
}

PyResult<PyRef> vector_l2_squared_function(PyObject*, const CallArgs& call) {
  auto v = two_vectors("vector_l2_squared()", call);
  if (!v) return fail(std::move(v.error()));
  return py_float(distance::l2_squared(v->a, v->b));
}

PyResult<PyRef> vector_inner_product_function(PyObject*, const CallArgs& call) {
  auto v = two_vectors("vector_inner_product()", call);
  if (!v) return fail(std::move(v.error()));
  return py_float(dot(v->a, v->b));
}

PyResult<PyRef> vector_cosine_function(PyObject*, const CallArgs& call) {
  auto v = two_vectors("vector_cosine()", call);
  if (!v) return fail(std::move(v.error()));
  return py_float(distance::cosine(v->a, v->b));
}

PyResult<PyRef> vector_distance_function(PyObject*, const CallArgs& call) {
  static const Signature signature{"vector_distance()", {{"a", true}, {"b", true}, {"metric"}}, {}};
  auto args = bind(signature, call);
  if (!args) return fail(std::move(args.error()));
  std::optional<vector::Metric> metric;
  auto v = vector_pair(*args, &metric);
  if (!v) return fail(std::move(v.error()));
  switch (*metric) {
    case vector::Metric::L2: return py_float(distance::l2_squared(v->a, v->b));
    case vector::Metric::InnerProduct: return py_float(distance::inner_product(v->a, v->b));
    case vector::Metric::Cosine: return py_float(distance::cosine(v->a, v->b));
  }
  internal_failure("vector_distance: unknown metric");
}

PyResult<PyRef> vector_normalize_function(PyObject*, const CallArgs& call) {
  static const Signature signature{"vector_normalize()", {{"v", true}}, {}};
  auto args = bind(signature, call);
  if (!args) return fail(std::move(args.error()));
  auto view = float32_vector_argument((*args)[0], "v");
  if (!view) return fail(std::move(view.error()));
  auto data = checked_vector("v", *view);
  if (!data) return fail(std::move(data.error()));
  if (!data->empty()) distance::normalize(*data, data->size());
  return float32_array(std::move(*data));
}

}  // namespace roz::python
