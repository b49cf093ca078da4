// Whether one document contains another (`@>`; `<@` swaps the operands).
//
// Objects contain objects whose every member is matched by a member of the
// same key and kind that contains it; arrays contain arrays whose every
// element is contained by some element of the same kind (order and
// repetition ignored); scalars contain only equal scalars; and at the top
// level an array contains a scalar equal to one of its elements. The tree
// form compares numbers by their text and knows one Bool kind; the byte form
// compares scalars by their node bytes (so integer 1 and real 1.0 differ,
// true and false are different kinds). Both forms give the same answers with
// and without polling.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

std::expected<bool, JsonError> json_tree_contains(const JsonValue& container, const JsonValue& candidate,
                                                  CancelPoll& poll);
bool json_tree_contains_plain(const JsonValue& container, const JsonValue& candidate);

// Only heads are read; malformed bytes that the walk reaches fail with the
// head reader's errors.
std::expected<bool, JsonError> jsonb_contains(std::span<const std::uint8_t> container,
                                              std::span<const std::uint8_t> candidate, CancelPoll& poll);
std::expected<bool, JsonError> jsonb_contains_plain(std::span<const std::uint8_t> container,
                                                    std::span<const std::uint8_t> candidate);

}  // namespace roz::sql::json
