#include "python/vector/vector_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "python/binding/arguments.h"
#include "python/binding/gil.h"
#include "python/errors/error_mapping.h"
#include "python/vector/numpy_arrays.h"
#include "python/vector/vector_checks.h"
#include "python/vector/vector_functions.h"
#include "tavex-ann/ann_index.h"
#include "vector/filter.h"

namespace roz::python {
namespace {

struct VectorIndexValue {
  tavex::AnnIndex index;
  // Columns given at build time (0 without attrs; the index itself keeps
  // one column of zeros then).
  std::uint64_t attribute_count = 0;
  std::uint64_t rows = 0;
  // Cosine only: the ids of the vectors of zeros, ascending. They have no
  // distance (the index holds them at 1): a search gives them NaN, after
  // every real hit, as SQL ranks a NULL distance.
  std::vector<std::uint64_t> zero_ids;
};

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

struct FilterValue {
  vector::AnnFilter filter;
};

PyFailure noted_type_error(std::string message, const char* name) {
  return PyFailure::type_error(std::move(message)).with_note(std::string("while processing '") + name + "'");
}

PyResult<ArrayView> array_argument(PyObject* object, Element element, int ndim, const char* what, const char* name) {
  auto view = ArrayView::of(object, element, ndim);
  if (!view) return fail(std::move(view.error()));
  if (!*view) {
    return fail(noted_type_error("'" + type_name_of(object) + "' object is not a " + what, name));
  }
  return std::move(**view);
}

PyResult<PyRef> index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{
      "VectorIndex.__new__()", {{"vectors", true}, {"ids", true}, {"metric"}}, {{"attrs"}}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  auto vectors = array_argument((*a)[0], Element::Float32, 2, "two-dimensional numpy array of float32", "vectors");
  if (!vectors) return fail(std::move(vectors.error()));
  auto ids = array_argument((*a)[1], Element::Int64, 1, "one-dimensional numpy array of int64", "ids");
  if (!ids) return fail(std::move(ids.error()));
  std::string metric_text = "l2";
  if ((*a)[2] != nullptr) {
    auto text = noted(to_string((*a)[2]), "metric");
    if (!text) return fail(std::move(text.error()));
    metric_text = std::move(*text);
  }
  std::optional<ArrayView> attrs;
  if (a->present(3)) {
    auto view = array_argument((*a)[3], Element::UInt32, 2, "two-dimensional numpy array of uint32", "attrs");
    if (!view) return fail(std::move(view.error()));
    attrs.emplace(std::move(*view));
  }
  auto metric = parse_metric(metric_text);
  if (!metric) return fail(std::move(metric.error()));
  const std::size_t rows = vectors->extent(0);
  const std::size_t dim = vectors->extent(1);
  if (rows == 0) return fail(PyFailure::value_error("vectors must have at least one row"));
  if (dim < 1 || dim > 65535) {
    return fail(PyFailure::value_error("dim " + std::to_string(dim) + " out of range (1..=65535)"));
  }
  if (ids->extent(0) != rows) {
    return fail(PyFailure::value_error("ids length " + std::to_string(ids->extent(0)) + " != " +
                                       std::to_string(rows) + " vector rows"));
  }
  std::vector<tavex::AnnBuildRow> build_rows(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    build_rows[i].vector.resize(dim);
    for (std::size_t j = 0; j < dim; ++j) build_rows[i].vector[j] = vectors->at<float>(i, j);
    if (auto r = check_finite("vectors", build_rows[i].vector); !r) return fail(std::move(r.error()));
  }
  std::uint64_t attribute_count = 0;
  if (attrs) {
    if (attrs->extent(0) != rows) return fail(PyFailure::value_error("attrs rows must match vectors rows"));
    attribute_count = attrs->extent(1);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    build_rows[i].row_id = static_cast<std::uint64_t>(ids->at<std::int64_t>(i));
    if (attrs) {
      build_rows[i].attributes.resize(attribute_count);
      for (std::size_t j = 0; j < attribute_count; ++j) build_rows[i].attributes[j] = attrs->at<std::uint32_t>(i, j);
    }
  }
  const vector::Metric m = *metric;
  std::vector<std::uint64_t> zero_ids;
  if (m == vector::Metric::Cosine) {
    for (const auto& row : build_rows) {
      if (all_zero(row.vector)) zero_ids.push_back(row.row_id);
    }
    std::sort(zero_ids.begin(), zero_ids.end());
  }
  auto built = without_lock([&] {
    return tavex::AnnIndex::build(std::move(build_rows), attribute_count, m, static_cast<std::uint16_t>(dim));
  });
  if (!built) return fail(ann_build_error_to_pyerr(built.error()));
  return make_instance<VectorIndexValue>(type,
                                         VectorIndexValue{std::move(*built), attribute_count, rows, std::move(zero_ids)});
}

VectorIndexValue& index_of(PyObject* self) { return value_of<VectorIndexValue>(self); }

// The index's hits, with the cosine vectors of zeros (or, for a query of
// zeros, every vector) ranked without a distance: NaN, after every real
// hit, by id. The search widens while such vectors keep real ones out.
PyResult<std::vector<tavex::AnnHit>> ranked_hits(const VectorIndexValue& v, std::span<const float> query,
                                                 std::uint64_t k, std::uint64_t ef,
                                                 std::span<const vector::FilterConstraint> constraints) {
  const bool zero_query = v.index.metric() == vector::Metric::Cosine && all_zero(query);
  if (!zero_query && v.zero_ids.empty()) {
    auto hits = v.index.search(query, k, ef, constraints);
    if (!hits) return fail(PyFailure::value_error(hits.error().to_string()));
    return std::move(*hits);
  }
  const auto unranked = [&](const tavex::AnnHit& hit) {
    return zero_query || std::binary_search(v.zero_ids.begin(), v.zero_ids.end(), hit.row_id);
  };
  // A query of zeros ranks nothing: every matching vector is met, and the
  // first k by id are kept.
  std::uint64_t wanted = zero_query ? v.rows : std::min(k, v.rows);
  std::vector<tavex::AnnHit> real;
  std::vector<tavex::AnnHit> rest;
  while (true) {
    auto hits = v.index.search(query, wanted, std::max(ef, wanted), constraints);
    if (!hits) return fail(PyFailure::value_error(hits.error().to_string()));
    real.clear();
    rest.clear();
    for (const tavex::AnnHit& hit : *hits) (unranked(hit) ? rest : real).push_back(hit);
    if (real.size() >= k || hits->size() < wanted || wanted >= v.rows) break;
    wanted = std::min(v.rows, wanted > v.rows / 2 ? v.rows : 2 * wanted);
  }
  if (real.size() > k) real.resize(static_cast<std::size_t>(k));
  std::sort(rest.begin(), rest.end(), [](const tavex::AnnHit& a, const tavex::AnnHit& b) { return a.row_id < b.row_id; });
  for (tavex::AnnHit hit : rest) {
    if (real.size() >= k) break;
    hit.distance = std::numeric_limits<float>::quiet_NaN();
    real.push_back(hit);
  }
  return real;
}

PyResult<PyRef> search(PyObject* self, const CallArgs& call) {
  static const Signature signature{"VectorIndex.search()", {{"query", true}, {"k"}}, {{"ef"}, {"filter"}}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto hold = instance_of<VectorIndexValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  auto query = float32_vector_argument((*a)[0], "query");
  if (!query) return fail(std::move(query.error()));
  std::uint64_t k = 10;
  if ((*a)[1] != nullptr) {
    auto v = to_count((*a)[1], "k");
    if (!v) return fail(std::move(v.error()));
    k = *v;
  }
  std::optional<std::uint64_t> ef;
  if (a->present(2)) {
    auto v = to_count((*a)[2], "ef");
    if (!v) return fail(std::move(v.error()));
    ef = *v;
  }
  const vector::AnnFilter* filter = nullptr;
  std::optional<BorrowFlag::Shared> filter_hold;
  if (a->present(3)) {
    PyObject* f = (*a)[3];
    if (!filter_class().is_instance(f)) {
      return fail(not_an_instance(f, "Filter").with_note("while processing 'filter'"));
    }
    auto shared = instance_of<FilterValue>(f)->borrow.shared();
    if (!shared) return fail(std::move(shared.error()).with_note("while processing 'filter'"));
    filter_hold.emplace(std::move(*shared));
    filter = &value_of<FilterValue>(f).filter;
  }
  auto q = checked_vector("query", *query);
  if (!q) return fail(std::move(q.error()));
  const VectorIndexValue& v = index_of(self);
  if (q->size() != v.index.dim()) {
    return fail(PyFailure::value_error("query dim " + std::to_string(q->size()) + " != index dim " +
                                       std::to_string(v.index.dim())));
  }
  if (!ef) {
    const std::uint64_t widened = k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k;
    ef = std::max(widened, v.index.index().params.beam_width);
  }
  std::span<const vector::FilterConstraint> constraints;
  if (filter != nullptr) constraints = filter->constraints();
  // An index built without attributes has no attribute columns to filter
  // on (the index's own placeholder column is not one).
  for (const auto& c : constraints) {
    if (c.attribute >= v.attribute_count) {
      return fail(PyFailure::value_error(
          tavex::TavexError::invalid_input("attribute index " + std::to_string(c.attribute) + " is out of range for " +
                                           std::to_string(v.attribute_count) + " attributes")
              .to_string()));
    }
  }
  auto hits = ranked_hits(v, *q, k, *ef, constraints);
  if (!hits) return fail(std::move(hits.error()));
  std::vector<std::uint64_t> ids;
  std::vector<float> distances;
  ids.reserve(hits->size());
  distances.reserve(hits->size());
  for (const auto& hit : *hits) {
    ids.push_back(hit.row_id);
    distances.push_back(hit.distance);
  }
  auto id_array = uint64_array(std::move(ids));
  if (!id_array) return id_array;
  auto distance_array = float32_array(std::move(distances));
  if (!distance_array) return distance_array;
  return checked(PyTuple_Pack(2, id_array->get(), distance_array->get()));
}

PyResult<Py_ssize_t> index_length(PyObject* self) { return static_cast<Py_ssize_t>(index_of(self).rows); }

PyResult<PyRef> index_dim(PyObject* self) { return checked(PyLong_FromUnsignedLong(index_of(self).index.dim())); }

PyResult<PyRef> index_metric(PyObject* self) { return make_str(metric_name(index_of(self).index.metric())); }

PyResult<PyRef> index_repr(PyObject* self) {
  const VectorIndexValue& v = index_of(self);
  return make_str("VectorIndex(len=" + std::to_string(v.rows) + ", dim=" + std::to_string(v.index.dim()) +
                  ", metric=" + metric_name(v.index.metric()) + ")");
}

PyMethodDef index_methods[] = {
    {"search", method_cast(call_entry<&search>), METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, k=10, *, ef=None, filter=None)\n--\n\nTop-k search. Returns `(ids, distances)` as numpy "
     "arrays (uint64, float32),\nascending by distance. `filter` restricts by the build-time attributes.\n"
     "Under cosine a vector of zeros (or a query of zeros) has no distance: NaN,\n"
     "after every real hit, by id.\n"
     "An id given as a negative int64 comes back as its unsigned 64-bit value\n"
     "(-5 as 18446744073709551611); `ids.astype(np.int64)` gives it back.\n"
     "\n"
     "Raises:\n"
     "  ValueError: a negative `k` or `ef` (\"k must not be negative, got -1\"), a\n"
     "    query of another dimension than the index's or not C-contiguous, or a\n"
     "    `filter` on an attribute the index was built without.\n"
     "  OverflowError: `k` or `ef` past 64 bits.\n"
     "  TypeError: a `query` that is no float32 array, or a `filter` that is no\n"
     "    `Filter`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef index_properties[] = {
    {"dim", getter_entry<&index_dim>, nullptr, "The dimension of the indexed vectors (int).", nullptr},
    {"metric", getter_entry<&index_metric>, nullptr, "The distance metric the index was built with (str: \"l2\",\n"
     "\"inner\" or \"cosine\").", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyClass index_class({
    .qualified_name = "builtins.VectorIndex",
    .doc = "VectorIndex(vectors, ids, metric=\"l2\", *, attrs=None)\n--\n\nIn-memory filtered ANN index over a fixed "
           "`(id, vector)` snapshot. Immutable:\nrebuild to change its contents.\n"
           "\n"
           "`vectors` is a 2-D float32 array (one row per vector), `ids` a 1-D int64\n"
           "array with one id per row (`search` returns ids as uint64, so a negative\n"
           "id comes back as its unsigned value), and `attrs`, when given, a 2-D uint32 array with\n"
           "one row of filter attribute values per vector, which `Filter` constraints\n"
           "test by column.",
    .basicsize = sizeof(Instance<VectorIndexValue>),
    .dealloc = dealloc_entry<&release_instance<VectorIndexValue>>,
    .constructor = new_entry<&index_new>,
    .repr = repr_entry<&index_repr>,
    .length = length_entry<&index_length>,
    .methods = index_methods,
    .properties = index_properties,
});

PyResult<std::vector<std::uint32_t>> codes_of(PyObject* object) {
  auto items = to_sequence(object);
  if (!items) return fail(std::move(items.error()));
  std::vector<std::uint32_t> codes;
  codes.reserve(items->size());
  for (const PyRef& item : *items) {
    auto code = to_u64(item.get());
    if (!code) return fail(std::move(code.error()));
    if (*code > std::numeric_limits<std::uint32_t>::max()) {
      return fail(PyFailure::overflow_error("out of range integral type conversion attempted"));
    }
    codes.push_back(static_cast<std::uint32_t>(*code));
  }
  return codes;
}

PyResult<std::vector<vector::FilterConstraint>> constraints_of(PyObject* object) {
  auto items = to_sequence(object);
  if (!items) return fail(std::move(items.error()));
  std::vector<vector::FilterConstraint> out;
  out.reserve(items->size());
  for (const PyRef& item : *items) {
    if (!PyTuple_Check(item.get())) return fail(not_an_instance(item.get(), "tuple"));
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return fail(PyFailure::type_error("expected tuple of length 2, but got tuple of length " +
                                        std::to_string(PyTuple_GET_SIZE(item.get()))));
    }
    auto attribute = to_u64(PyTuple_GET_ITEM(item.get(), 0));
    if (!attribute) return fail(std::move(attribute.error()));
    auto codes = codes_of(PyTuple_GET_ITEM(item.get(), 1));
    if (!codes) return fail(std::move(codes.error()));
    out.push_back({*attribute, std::move(*codes)});
  }
  return out;
}

PyResult<PyRef> filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"Filter.__new__()", {{"constraints"}}, {}};
  auto a = bind(signature, args, kwargs);
  if (!a) return fail(std::move(a.error()));
  std::vector<vector::FilterConstraint> constraints;
  if (a->present(0)) {
    auto c = noted(constraints_of((*a)[0]), "constraints");
    if (!c) return fail(std::move(c.error()));
    constraints = std::move(*c);
  }
  return make_instance<FilterValue>(type, FilterValue{vector::AnnFilter(std::move(constraints))});
}

PyResult<PyRef> filter_eq(PyObject* /*unused*/, const CallArgs& call) {
  static const Signature signature{"Filter.eq()", {{"attr", true}, {"val", true}}, {}};
  auto a = bind(signature, call);
  if (!a) return fail(std::move(a.error()));
  auto attr = noted(to_u64((*a)[0]), "attr");
  if (!attr) return fail(std::move(attr.error()));
  auto val = noted(to_u32((*a)[1]), "val");
  if (!val) return fail(std::move(val.error()));
  return make_instance<FilterValue>(filter_class().type(), FilterValue{vector::AnnFilter(std::vector<vector::FilterConstraint>{{*attr, {*val}}})});
}

PyResult<PyRef> filter_strength(PyObject* self) {
  auto hold = instance_of<FilterValue>(self)->borrow.shared();
  if (!hold) return fail(std::move(hold.error()));
  return checked(PyLong_FromSize_t(value_of<FilterValue>(self).filter.constraints().size()));
}

PyMethodDef filter_methods[] = {
    {"eq", method_cast(call_entry<&filter_eq>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "eq(attr, val)\n--\n\nA filter requiring attribute `attr` to equal `val`."},
    {"strength", method_cast(object_entry<&filter_strength>), METH_NOARGS,
     "strength($self)\n--\n\nThe number of attributes the filter constrains (int; constraints on one\n"
     "attribute merge into one); 0 for a filter that matches everything."},
    {nullptr, nullptr, 0, nullptr},
};

PyClass filter_class_object({
    .qualified_name = "builtins.Filter",
    .doc = "Filter(constraints=None)\n--\n\nA conjunctive attribute filter for `VectorIndex.search`. `constraints` is a\n"
           "sequence of `(attr, values)` tuples: attribute column `attr` (int) must hold\n"
           "one of `values` (a sequence of int).\n"
           "\n"
           "Raises:\n"
           "  TypeError: a constraint that is no 2-tuple (\"expected tuple of length 2,\n"
           "    but got tuple of length 3\"), or values that are no ints.",
    .basicsize = sizeof(Instance<FilterValue>),
    .dealloc = dealloc_entry<&release_instance<FilterValue>>,
    .constructor = new_entry<&filter_new>,
    .methods = filter_methods,
});

}  // namespace

PyClass& vector_index_class() { return index_class; }
PyClass& filter_class() { return filter_class_object; }

}  // namespace roz::python
