// The strict JSON reader and the writer: whatever the bytes, reading gives a value or an error text; an accepted
// text is plain JSON (the general-purpose parser reads the same value), and writing the value in either layout
// reads back as the same value.

#include "core/json.hpp"
#include "fuzz_support.hpp"

#include "core/json_value.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    auto tree = parse_json_tree(text);
    auto value = parse_json_value(text);
    FUZZ_CHECK(tree.has_value() == value.has_value(), tree ? value.error() : tree.error());
    if (!tree) {
        FUZZ_CHECK(!tree.error().empty(), "an empty error text");
        return 0;
    }

    const nlohmann::json from_tree = tree->to_json();
    FUZZ_CHECK(from_tree == *value, "the tree and the free value differ");

    // Every text the strict reader takes is JSON to any reader.
    nlohmann::json general;
    try {
        general = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    FUZZ_CHECK(general == *value, "the general-purpose parser reads another value");

    for (const std::string& written : { write_json_compact(*value), write_json_indented(*value) }) {
        auto again = parse_json_value(written);
        FUZZ_CHECK(again.has_value(), again ? written : again.error() + "\n" + written);
        FUZZ_CHECK(*again == *value, written);
    }
    return 0;
}
