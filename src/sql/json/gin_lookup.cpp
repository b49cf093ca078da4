#include "sql/json/gin_lookup.h"

#include <algorithm>

#include "sql/json/json_path_argument.h"

namespace roz::sql::json {

namespace {

GinTerm tagged(std::uint8_t tag, std::string_view text) {
  GinTerm term(1 + text.size());
  term[0] = tag;
  std::copy(text.begin(), text.end(), term.begin() + 1);
  return term;
}

}  // namespace

std::optional<std::vector<GinTerm>> single_term_groups(const GinLookup& lookup) {
  std::vector<GinTerm> terms;
  terms.reserve(lookup.size());
  for (const std::vector<GinTerm>& group : lookup) {
    if (group.size() != 1) return std::nullopt;
    terms.push_back(group.front());
  }
  return terms;
}

std::expected<GinLookup, SqlError> gin_containment_lookup(const Value& constant, std::uint8_t op_class,
                                                          const CancelFlag* cancel) {
  auto keys = jsonb_gin_keys(constant, op_class, cancel);
  if (!keys) return std::unexpected(std::move(keys.error()));
  GinLookup lookup;
  for (GinTerm& key : *keys) {
    if ((op_class & 1) == 0 && key.front() == kGinKeyTerm) continue;
    lookup.push_back({std::move(key)});
  }
  return lookup;
}

std::expected<std::optional<GinLookup>, SqlError> gin_key_lookup(GinKeyTest test, const Value& keys,
                                                                 std::uint8_t op_class, const CancelFlag* cancel) {
  if (op_class != kJsonbOps) return std::optional<GinLookup>();
  if (test == GinKeyTest::HasKey) {
    if (keys.kind() != ValueKind::Text) return std::optional<GinLookup>();
    return GinLookup{{tagged(kGinKeyTerm, keys.as_text()), tagged(kGinElementTerm, keys.as_text())}};
  }
  CancelPoll poll(cancel);
  auto list = parse_key_list_argument(keys, poll);
  if (!list) return std::unexpected(std::move(list.error()));
  GinLookup lookup;
  if (test == GinKeyTest::HasAnyKey) lookup.emplace_back();
  for (const std::string& key : *list) {
    if (test == GinKeyTest::HasAnyKey) {
      lookup.front().push_back(tagged(kGinKeyTerm, key));
    } else {
      lookup.push_back({tagged(kGinKeyTerm, key)});
    }
  }
  return std::optional<GinLookup>(std::move(lookup));
}

}  // namespace roz::sql::json
