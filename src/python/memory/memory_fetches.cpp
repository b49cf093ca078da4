// The read methods of Memory that need no query embedding.
#include "python/binding/dict_helpers.h"
#include "python/binding/gil.h"
#include "mem/atom_kind.h"
#include "mem/read_limits.h"
#include "mem/summarize.h"
#include "python/memory/atom_count.h"
#include "python/memory/atom_results.h"
#include "python/memory/attestation_result.h"
#include "python/memory/edges.h"
#include "python/memory/memory.h"
#include "python/memory/payload_filter_check.h"
#include "python/memory/region_ann.h"
#include "python/sql/database.h"
#include "python/sql/value_conversion.h"

namespace roz::python {
namespace {

PyResult<PyRef> summary_to_dict(const mem::SummaryPage& page) {
  auto dict = new_dict();
  if (!dict) return dict;
  if (auto r = dict_set_int(dict->get(), "total", page.total); !r) return fail(std::move(r.error()));
  auto kinds = checked(PyList_New(static_cast<Py_ssize_t>(page.kinds.size())));
  if (!kinds) return kinds;
  for (std::size_t i = 0; i < page.kinds.size(); ++i) {
    const mem::KindSummary& k = page.kinds[i];
    auto item = new_dict();
    if (!item) return item;
    PyObject* d = item->get();
    if (auto r = dict_set_text(d, "kind", k.kind); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_int(d, "count", k.count); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_int(d, "earliest", k.earliest); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_int(d, "latest", k.latest); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_float(d, "avg_importance", k.avg_importance); !r) return fail(std::move(r.error()));
    if (auto r = dict_set_float(d, "avg_confidence", k.avg_confidence); !r) return fail(std::move(r.error()));
    PyList_SET_ITEM(kinds->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  if (auto r = dict_set_object(dict->get(), "kinds", std::move(*kinds)); !r) return fail(std::move(r.error()));
  auto next = page.next_after_kind ? dict_set_text(dict->get(), "next_after_kind", *page.next_after_kind)
                                   : dict_set_none(dict->get(), "next_after_kind");
  if (!next) return fail(std::move(next.error()));
  return dict;
}

}  // namespace

PyResult<std::string> kind_argument(PyObject* object) {
  auto kind = string_argument(object, "kind");
  if (!kind) return kind;
  if (auto blank = mem::blank_refusal(*kind, "kind")) return fail(PyFailure::value_error(std::move(*blank)));
  return kind;
}

PyResult<std::vector<std::int64_t>> id_list_argument(PyObject* object, const char* name) {
  auto items = noted(to_sequence(object), name);
  if (!items) return fail(std::move(items.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(items->size());
  for (const PyRef& item : *items) {
    auto id = noted(to_i64(item.get()), name);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

PyResult<void> fetch_options_arguments(const BoundArgs& a, mem::FetchRequest& request) {
  if (a[3] != nullptr) {
    auto limit = to_count(a[3], "limit");
    if (!limit) return fail(std::move(limit.error()));
    request.limit = *limit;
  }
  if (a[4] != nullptr) {
    auto newest = noted(to_bool(a[4]), "newest");
    if (!newest) return fail(std::move(newest.error()));
    request.newest = *newest;
  }
  if (a.present(5)) {
    auto after = noted(to_i64(a[5]), "after_id");
    if (!after) return fail(std::move(after.error()));
    request.after_id = *after;
  }
  if (a.present(2)) {
    auto filter = py_to_json_value(a[2]);
    if (!filter) return fail(std::move(filter.error()));
    request.payload_filter = std::move(*filter);
  }
  return {};
}

PyResult<PyRef> memory_fetch(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.fetch()",
                                   {{"region", true}, {"kind", true}},
                                   {{"payload_filter"}, {"limit"}, {"newest"}, {"after_id"}}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  mem::FetchRequest request;
  auto kind = kind_argument(c->a[1]);
  if (!kind) return fail(std::move(kind.error()));
  request.kind = std::move(*kind);
  if (auto options = fetch_options_arguments(c->a, request); !options) return fail(std::move(options.error()));
  auto hits = memory_result(without_lock([&] {
    return after_payload_filter_check(*c->held.engine, c->region, request.payload_filter,
                                      [&] { return c->held.engine->fetch(c->region, request); });
  }));
  if (!hits) return fail(std::move(hits.error()));
  return atom_hit_list(std::move(*hits));
}

PyResult<PyRef> memory_fetch_one(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.fetch_one()", {{"region", true}, {"atom_id", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto id = noted(to_i64(c->a[1]), "atom_id");
  if (!id) return fail(std::move(id.error()));
  auto hit = memory_result(without_lock([&] { return c->held.engine->fetch_one(c->region, *id); }));
  if (!hit) return fail(std::move(hit.error()));
  return optional_atom_hit(std::move(*hit));
}

PyResult<PyRef> memory_fetch_by_ids(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.fetch_by_ids()", {{"region", true}, {"ids", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto ids = id_list_argument(c->a[1], "ids");
  if (!ids) return fail(std::move(ids.error()));
  auto hits = memory_result(without_lock([&] { return c->held.engine->fetch_by_ids(c->region, *ids); }));
  if (!hits) return fail(std::move(hits.error()));
  return optional_atom_hit_list(std::move(*hits));
}

PyResult<PyRef> memory_fetch_last(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.fetch_last()", {{"region", true}, {"kind", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto kind = kind_argument(c->a[1]);
  if (!kind) return fail(std::move(kind.error()));
  auto hit = memory_result(without_lock([&] { return c->held.engine->fetch_last(c->region, *kind); }));
  if (!hit) return fail(std::move(hit.error()));
  return optional_atom_hit(std::move(*hit));
}

PyResult<PyRef> memory_fetch_edges(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.fetch_edges()", {{"region", true}}, {{"src"}, {"dst"}, {"kind"}, {"limit"}}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  mem::EdgeQuery query{.limit = 1000};
  for (std::size_t i : {1, 2}) {
    if (!c->a.present(i)) continue;
    const char* name = i == 1 ? "src" : "dst";
    auto id = noted(to_i64(c->a[i]), name);
    if (!id) return fail(std::move(id.error()));
    (i == 1 ? query.src : query.dst) = *id;
  }
  if (c->a.present(3)) {
    auto name = string_argument(c->a[3], "kind");
    if (!name) return fail(std::move(name.error()));
    auto kind = noted(edge_kind_from_name(*name), "kind");
    if (!kind) return fail(std::move(kind.error()));
    query.kind = *kind;
  }
  if (c->a[4] != nullptr) {
    auto limit = to_count(c->a[4], "limit");
    if (!limit) return fail(std::move(limit.error()));
    query.limit = *limit;
  }
  auto edges = memory_result(without_lock([&]() -> mem::Result<std::vector<mem::Edge>> {
    auto read = c->held.engine->fetch_edges(c->region, query);
    if (!read) return read;
    // What is handed back counts against the caller's result budget too.
    for (const mem::Edge& edge : *read) {
      if (auto charged = mem::read_limits::charge_json(mem::ReadLimitKind::Result, edge.evidence); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
    }
    return read;
  }));
  if (!edges) return fail(std::move(edges.error()));
  return edge_dict_list(*edges);
}

PyResult<PyRef> memory_verify(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.verify()", {{"region", true}, {"ids", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto ids = id_list_argument(c->a[1], "ids");
  if (!ids) return fail(std::move(ids.error()));
  auto attestations = memory_result(without_lock([&] { return c->held.engine->verify(c->region, *ids); }));
  if (!attestations) return fail(std::move(attestations.error()));
  return attestation_list(*attestations);
}

PyResult<PyRef> memory_summarize(PyObject* self, const CallArgs& call) {
  static const Signature signature{
      "Memory.summarize()", {{"region", true}, {"since_micros", true}}, {{"after_kind"}, {"limit"}}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  mem::SummaryRequest request;
  auto since = noted(to_i64(c->a[1]), "since_micros");
  if (!since) return fail(std::move(since.error()));
  request.since_micros = *since;
  if (c->a.present(2)) {
    auto after = string_argument(c->a[2], "after_kind");
    if (!after) return fail(std::move(after.error()));
    request.after_kind = std::move(*after);
  }
  if (c->a[3] != nullptr) {
    auto limit = to_count(c->a[3], "limit");
    if (!limit) return fail(std::move(limit.error()));
    request.limit = *limit;
  }
  auto page = memory_result(without_lock([&] { return c->held.engine->summarize(c->region, request); }));
  if (!page) return fail(std::move(page.error()));
  return summary_to_dict(*page);
}

PyResult<PyRef> memory_count(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.count()", {{"region", true}, {"kind", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto kind = kind_argument(c->a[1]);
  if (!kind) return fail(std::move(kind.error()));
  auto counted = memory_result(without_lock([&] { return count_kind(*c->held.engine, c->region, *kind); }));
  if (!counted) return fail(std::move(counted.error()));
  return py_uint(*counted);
}

PyResult<PyRef> memory_persist_ann_index(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.persist_ann_index()", {{"region", true}}, {}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  auto manifest = memory_result(without_lock([&] { return persist_region_ann_index(*c->held.engine, c->region); }));
  if (!manifest) return fail(std::move(manifest.error()));
  return ann_manifest_to_dict(*manifest);
}

PyResult<PyRef> memory_ann_cache_status(PyObject* self, const CallArgs& call) {
  static const Signature signature{"Memory.ann_cache_status()", {{"region", true}}, {{"wait"}}};
  auto c = region_call(self, call, signature);
  if (!c) return fail(std::move(c.error()));
  bool wait = true;
  if (c->a[1] != nullptr) {
    auto given = noted(to_bool(c->a[1]), "wait");
    if (!given) return fail(std::move(given.error()));
    wait = *given;
  }
  auto status =
      memory_result(without_lock([&] { return region_ann_cache_status(*c->held.engine, c->region, wait); }));
  if (!status) return fail(std::move(status.error()));
  return ann_status_to_dict(*status, false);
}

}  // namespace roz::python
