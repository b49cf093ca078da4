#include "mcp/server/memory/shapes.h"

#include <gtest/gtest.h>

#include <limits>

#include "mcp/mcp_fixture.h"
#include "mcp/server/memory/schemas.h"

namespace roz::mcp {
namespace {

using test::json;
using test::text;

TEST(MemoryShapes, AtomObjectHasAllTwelveKeys) {
  mem::AtomHit hit;
  hit.id = 7;
  hit.kind = "fact";
  hit.text = "t";
  hit.importance = 0.5f;
  hit.confidence = 1.0f;
  hit.relevance = std::numeric_limits<float>::infinity();
  hit.created_at = -3;
  EXPECT_EQ(text(atom_to_json(hit)),
            R"({"confidence":1.0,"created_at":-3,"distance":null,"expires_at":null,"graph_depth":null,"id":7,)"
            R"("immutable":false,"importance":0.5,"kind":"fact","payload":null,"relevance":null,"text":"t"})");
  hit.relevance = 0.25f;
  hit.distance = std::numeric_limits<float>::quiet_NaN();
  hit.graph_depth = 2;
  hit.expires_at = 9;
  hit.payload = json(R"({"a":[1]})");
  const JsonValue o = atom_to_json(hit);
  EXPECT_EQ(text(*o.as_object().find("relevance")), "0.25");
  EXPECT_TRUE(o.as_object().find("distance")->is_null());
  EXPECT_EQ(text(*o.as_object().find("graph_depth")), "2");
  EXPECT_EQ(text(*o.as_object().find("payload")), R"({"a":[1]})");
  EXPECT_EQ(text(atoms_to_json({})), "[]");
}

TEST(MemoryShapes, EdgesAndCursor) {
  mem::Edge plain{1, 2, mem::EdgeKind::DerivedFrom, 1.0f, std::nullopt};
  mem::Edge noted{3, 4, mem::EdgeKind::SimilarTo, 0.5f, json(R"("because")")};
  const std::vector<mem::Edge> edges = {plain, noted};
  EXPECT_EQ(text(edges_to_json(edges)),
            R"([{"dst":2,"evidence":null,"kind":"derived_from","src":1,"weight":1.0},)"
            R"({"dst":4,"evidence":"because","kind":"similar_to","src":3,"weight":0.5}])");
  EXPECT_EQ(text(edge_cursor_to_json(5, 6, mem::EdgeKind::DependsOn)), R"({"dst":6,"kind":"depends_on","src":5})");
}

TEST(MemoryShapes, ResourceLinksSkipWhatIsNoAtom) {
  const JsonArray values = json(R"([{"id":4},7,{"x":1},{"id":"5"},{"id":1.5},{"id":4}])").as_array();
  auto links = atom_resource_links(values);
  ASSERT_EQ(links.size(), 2u);
  for (const auto& link : links) {
    EXPECT_EQ(link.uri, "memory://atom/4");
    EXPECT_EQ(link.name, "atom 4");
    EXPECT_EQ(link.mime_type, "application/json");
    EXPECT_FALSE(link.description);
  }
  EXPECT_TRUE(atom_resource_links({}).empty());
}

TEST(MemoryShapes, SchemaFragments) {
  EXPECT_EQ(text(atom_id_schema()), R"({"maximum":9007199254740991,"minimum":1,"type":"integer"})");
  EXPECT_EQ(text(nullable_schema(float32_schema())),
            R"({"anyOf":[{"maximum":3.4028235e38,"minimum":-3.4028235e38,"type":"number"},{"type":"null"}]})");
  EXPECT_EQ(text(nullable_integer_schema()), R"({"type":["integer","null"]})");
  EXPECT_EQ(text(edge_kind_names()),
            R"(["causes","contradicts","refines","precedes","supersedes","derived_from","depends_on","similar_to"])");
  const JsonObject atom = atom_output_schema().as_object();
  EXPECT_EQ(atom.find("required")->as_array().size(), 12u);
  EXPECT_EQ(atom.find("properties")->as_object().size(), 14u);
  EXPECT_EQ(atom_properties_schema().as_object().size(), 8u);
  EXPECT_EQ(text(*atom_properties_schema().as_object().find("kind")),
            R"j({"description":"atom kind (default 'fact'); at most 512 bytes of UTF-8","maxLength":512,"minLength":1,"type":"string"})j");
}

}  // namespace
}  // namespace roz::mcp
