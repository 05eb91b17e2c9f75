// The calculator on any expression the model may send: a number or a description of what cannot be evaluated,
// in time (no deep recursion, no runaway loops); the tool's answer is always JSON.

#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "tools/math_tools.hpp"

#include "core/json_value.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string expression = utf8_lossy(fuzz::as_text(data, size));
    auto value = evaluate_expression(expression);
    if (!value)
        FUZZ_CHECK(!value.error().empty() && is_valid_utf8(value.error()), value.error());
    auto answer = calculate_tool(expression);
    FUZZ_CHECK(answer.has_value() == value.has_value(), answer ? "" : answer.error());
    if (answer)
        (void)answer->dump();
    return 0;
}
