#pragma once

#include <simdjson.h>

#include <optional>
#include <string_view>

#include "core/json.h"

// Values of a report parsed by simdjson, read as the `Json` parser builds them from the same
// text: non-negative integers unsigned, negative ones signed, keys in their order, and a key
// that appears twice keeps its first place and its last value.
namespace BambuReportTree {

using Element = simdjson::dom::element;

Json toJson(Element value);
// Whether toJson(value) equals `json` exactly, without building it: the same types (an integer
// is not the real of the same value) and bit-identical reals (0.0 is not -0.0).
bool same(Element value, const Json& json);
// The value of `key` in `object` as `Json` keeps it (the last of a repeated key), or nothing.
std::optional<Element> find(simdjson::dom::object object, std::string_view key);
// `find` in `value` when it is an object.
std::optional<Element> findIn(Element value, std::string_view key);

} // namespace BambuReportTree
