// Tool-server output: the reply found in any output is an object whose "id" is the integer 1, taken from one
// line of it, and what the exchange passes on from it can be written as JSON.

#include "core/json.hpp"
#include "custom_tools/mcp_exchange.hpp"
#include "fuzz_support.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view output = fuzz::as_text(data, size);
    const auto reply = find_mcp_reply(output);
    if (!reply)
        return 0;
    FUZZ_CHECK(reply->is_object(), reply->dump());
    const auto id = reply->find("id");
    FUZZ_CHECK(id != reply->end() && id->is_number_integer() && *id == 1, reply->dump());
    const std::string compact = write_json_compact(*reply);
    FUZZ_CHECK(compact.find('\n') == std::string::npos, compact);
    auto again = parse_json_value(compact);
    FUZZ_CHECK(again && *again == *reply, compact);
    return 0;
}
