#include "mcp/server/memory/shapes.h"

#include <charconv>

#include "llm/float_text.h"
#include "mcp/server/memory/arguments.h"

namespace roz::mcp {

namespace {

JsonValue optional_float(const std::optional<float>& value) {
  return value ? llm::float_json(*value) : JsonValue::null();
}

template <typename T, typename Render>
JsonValue render_list(std::span<const T> items, Render render) {
  JsonArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(render(item));
  return JsonValue::array(std::move(out));
}

}  // namespace

JsonValue atom_to_json(const mem::AtomHit& hit) {
  JsonObject o;
  o.insert_or_assign("id", integer_json(hit.id));
  o.insert_or_assign("kind", JsonValue::string(hit.kind));
  o.insert_or_assign("text", JsonValue::string(hit.text));
  o.insert_or_assign("importance", llm::float_json(hit.importance));
  o.insert_or_assign("confidence", llm::float_json(hit.confidence));
  o.insert_or_assign("relevance", optional_float(hit.relevance));
  o.insert_or_assign("distance", optional_float(hit.distance));
  o.insert_or_assign("graph_depth", hit.graph_depth ? unsigned_json(*hit.graph_depth) : JsonValue::null());
  o.insert_or_assign("created_at", integer_json(hit.created_at));
  o.insert_or_assign("expires_at", hit.expires_at ? integer_json(*hit.expires_at) : JsonValue::null());
  o.insert_or_assign("immutable", JsonValue::boolean(hit.immutable));
  o.insert_or_assign("payload", hit.payload);
  return JsonValue::object(std::move(o));
}

JsonValue atoms_to_json(std::span<const mem::AtomHit> hits) { return render_list(hits, atom_to_json); }

JsonValue edge_to_json(const mem::Edge& edge) {
  JsonObject o;
  o.insert_or_assign("src", integer_json(edge.src));
  o.insert_or_assign("dst", integer_json(edge.dst));
  o.insert_or_assign("kind", JsonValue::string(std::string(mem::edge_kind_name(edge.kind))));
  o.insert_or_assign("weight", llm::float_json(edge.weight));
  o.insert_or_assign("evidence", edge.evidence ? *edge.evidence : JsonValue::null());
  return JsonValue::object(std::move(o));
}

JsonValue edges_to_json(std::span<const mem::Edge> edges) { return render_list(edges, edge_to_json); }

JsonValue edge_cursor_to_json(std::int64_t src, std::int64_t dst, mem::EdgeKind kind) {
  JsonObject o;
  o.insert_or_assign("src", integer_json(src));
  o.insert_or_assign("dst", integer_json(dst));
  o.insert_or_assign("kind", JsonValue::string(std::string(mem::edge_kind_name(kind))));
  return JsonValue::object(std::move(o));
}

JsonValue attestation_to_json(const mem::AtomAttestation& attestation) {
  JsonObject o;
  o.insert_or_assign("atom", integer_json(attestation.atom_id));
  o.insert_or_assign("verdict", JsonValue::string(std::string(mem::verdict_text(attestation.verdict))));
  o.insert_or_assign("aadBound", JsonValue::boolean(attestation.aad_bound));
  o.insert_or_assign("keySlot", attestation.key_slot ? unsigned_json(*attestation.key_slot) : JsonValue::null());
  o.insert_or_assign("keyGen", attestation.key_gen ? unsigned_json(*attestation.key_gen) : JsonValue::null());
  return JsonValue::object(std::move(o));
}

std::optional<std::int64_t> integer_member(const JsonValue& object, std::string_view key) {
  const JsonValue* id = member(object, key);
  if (id == nullptr || !id->is_number()) return std::nullopt;
  const std::string& t = id->number_text();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

ContentItem atom_link(std::int64_t id) {
  const std::string decimal = std::to_string(id);
  return ContentItem{.uri = "memory://atom/" + decimal, .name = "atom " + decimal, .mime_type = "application/json"};
}

std::vector<ContentItem> atom_resource_links(std::span<const JsonValue> values) {
  std::vector<ContentItem> links;
  for (const auto& value : values) {
    if (auto id = integer_member(value, "id")) links.push_back(atom_link(*id));
  }
  return links;
}

std::vector<ContentItem> atom_links_under(const JsonValue& result, std::string_view key) {
  if (!result.is_object()) return {};
  const JsonValue* atoms = result.as_object().find(key);
  if (atoms == nullptr || !atoms->is_array()) return {};
  return atom_resource_links(atoms->as_array());
}

}  // namespace roz::mcp
