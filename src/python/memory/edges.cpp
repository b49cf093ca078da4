#include "python/memory/edges.h"

#include <string>

#include "python/binding/dict_helpers.h"
#include "python/sql/value_conversion.h"
#include "sql/types/ascii_text.h"

namespace roz::python {

PyResult<mem::EdgeKind> edge_kind_from_name(std::string_view name) {
  const std::string lowered = sql::ascii_lower(name);
  for (std::uint8_t tag = 0; tag <= static_cast<std::uint8_t>(mem::EdgeKind::SimilarTo); ++tag) {
    const auto kind = static_cast<mem::EdgeKind>(tag);
    if (mem::edge_kind_name(kind) == lowered) return kind;
  }
  return fail(PyFailure::value_error(
      "unknown edge kind '" + lowered +
      "' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)"));
}

PyResult<PyRef> edge_to_dict(const mem::Edge& edge) {
  auto dict = new_dict();
  if (!dict) return dict;
  PyObject* d = dict->get();
  if (auto r = dict_set_int(d, "src", edge.src); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_int(d, "dst", edge.dst); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_text(d, "kind", mem::edge_kind_name(edge.kind)); !r) return fail(std::move(r.error()));
  if (auto r = dict_set_float(d, "weight", edge.weight); !r) return fail(std::move(r.error()));
  if (!edge.evidence) {
    if (auto r = dict_set_none(d, "evidence"); !r) return fail(std::move(r.error()));
    return dict;
  }
  auto evidence = json_value_to_py(*edge.evidence);
  if (!evidence) return evidence;
  if (auto r = dict_set_object(d, "evidence", std::move(*evidence)); !r) return fail(std::move(r.error()));
  return dict;
}

PyResult<PyRef> edge_dict_list(std::span<const mem::Edge> edges) { return py_list(edges, edge_to_dict); }

}  // namespace roz::python
