#pragma once

// The shortest decimal text of a float: the fewest digits that read back as the same value (the closest such
// digits when there are several), in the layout JSON writers commonly use: plain digits with a ".0" or a fraction
// for moderate magnitudes, "de±x" or "d.ddde±x" otherwise.
//
//   32-bit: plain from 1e-6 up to below 1e13 ("1.0", "0.1", "0.000001", "1000000000000.0"), else "1e13",
//           "1e-7", "3.4028235e38", "1e-45";
//   64-bit: plain from 1e-5 up to below 1e16 ("0.00001", "1e-6", "1e16", "1.5e300").
// Zero keeps its sign ("-0.0").

#include <cstddef>

namespace kestrune {

// The longest texts, sign included ("-0.0000012345678", "-1.2345678901234567e-308").
inline constexpr std::size_t SHORTEST_FLOAT32_MAX_CHARS = 17;
inline constexpr std::size_t SHORTEST_FLOAT_MAX_CHARS = 24;

// Writes the text of a finite value at `out` and returns its end.
char* format_shortest(float value, char* out);
char* format_shortest(double value, char* out);

} // namespace kestrune
