/*
 * Converts simdjson DOM elements into `Json` values, and compares an element with an existing
 * `Json` without building one, following the integer, key-order and repeated-key rules the header
 * states. toJson recurses through objects and arrays. same walks an element and a `Json` in step
 * and stops at the first difference. find scans every field so the last value of a repeated key
 * wins, and findIn first checks that the element is an object.
 */
#include "printers/bambu/bambu_report_tree.h"

#include <cstring>

namespace BambuReportTree {

using simdjson::dom::element_type;

Json toJson(Element value) {
    switch (value.type()) {
    case element_type::OBJECT: {
        Json object = Json::object();
        // Assigning through operator[] overwrites a key that is already there, so a repeated key
        // keeps its first place and takes its last value.
        for (const auto field : simdjson::dom::object(value))
            object[std::string(field.key)] = toJson(field.value);
        return object;
    }
    case element_type::ARRAY: {
        Json array = Json::array();
        const simdjson::dom::array items(value);
        // Reserving the item count up front avoids regrowth while each converted item is pushed.
        array.get_ref<Json::array_t&>().reserve(items.size());
        for (const Element item : items)
            array.push_back(toJson(item));
        return array;
    }
    case element_type::INT64: {
        const int64_t v = int64_t(value);
        // A non-negative int64 becomes unsigned and a negative one stays signed, as the `Json`
        // parser types them: 5 is stored as uint64 5 and -5 as int64 -5.
        return v < 0 ? Json(v) : Json(static_cast<uint64_t>(v));
    }
    case element_type::UINT64:
        return Json(uint64_t(value));
    case element_type::DOUBLE:
        return Json(double(value));
    case element_type::STRING:
        return Json(std::string(std::string_view(value)));
    case element_type::BOOL:
        return Json(bool(value));
    case element_type::NULL_VALUE:
        // Null falls through to the default-constructed `Json` below, which is null.
        break;
    }
    return Json();
}

bool same(Element value, const Json& json) {
    switch (value.type()) {
    case element_type::OBJECT: {
        if (!json.is_object())
            return false;
        // Object fields and `Json` members are compared position by position; a different key or
        // value, or one side running out first, means not the same.
        auto it = json.begin();
        for (const auto field : simdjson::dom::object(value)) {
            // In step: a repeated key makes the counts differ, and is then "not the same".
            if (it == json.end() || it.key() != field.key || !same(field.value, *it))
                return false;
            ++it;
        }
        return it == json.end();
    }
    case element_type::ARRAY: {
        if (!json.is_array())
            return false;
        auto it = json.begin();
        for (const Element item : simdjson::dom::array(value)) {
            if (it == json.end() || !same(item, *it))
                return false;
            ++it;
        }
        return it == json.end();
    }
    case element_type::INT64: {
        const int64_t v = int64_t(value);
        // A negative value must be a signed integer in `Json`, and a non-negative one must be
        // unsigned, so 3 compared with a signed 3 is not the same.
        if (v < 0)
            return json.is_number_integer() && !json.is_number_unsigned() && json.get<int64_t>() == v;
        return json.is_number_unsigned() && json.get<uint64_t>() == static_cast<uint64_t>(v);
    }
    case element_type::UINT64:
        return json.is_number_unsigned() && json.get<uint64_t>() == uint64_t(value);
    case element_type::DOUBLE: {
        if (!json.is_number_float())
            return false;
        const double a = double(value);
        const double b = json.get<double>();
        // Comparing bit patterns tells 0.0 from -0.0, and makes a NaN equal only to a NaN with
        // identical bits.
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case element_type::STRING:
        return json.is_string() && json.get_ref<const std::string&>() == std::string_view(value);
    case element_type::BOOL:
        return json.is_boolean() && json.get<bool>() == bool(value);
    case element_type::NULL_VALUE:
        return json.is_null();
    }
    return false;
}

std::optional<Element> find(simdjson::dom::object object, std::string_view key) {
    std::optional<Element> found;
    // The scan goes on after a match so the last occurrence is returned: for {"a":1,"a":2}, key
    // "a" gives 2.
    for (const auto field : object)
        if (field.key == key)
            found = field.value;
    return found;
}

std::optional<Element> findIn(Element value, std::string_view key) {
    if (value.type() != element_type::OBJECT)
        return std::nullopt;
    return find(simdjson::dom::object(value), key);
}

} // namespace BambuReportTree
