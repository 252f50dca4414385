// Numbers from the user (action arguments, key bindings, startup commands) that reach a size,
// an index or a float-to-int conversion go through these, so that a value that would overflow
// or is not finite is refused instead of becoming undefined behaviour.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace lumo {

// value truncated toward zero, or nothing when it is not finite or its truncation lies outside
// [minimum, maximum].
inline std::optional<int> truncatedToInt(double value,
                                         int minimum = std::numeric_limits<int>::min(),
                                         int maximum = std::numeric_limits<int>::max()) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double truncated = std::trunc(value);
    if (truncated < static_cast<double>(minimum) || truncated > static_cast<double>(maximum)) {
        return std::nullopt;
    }
    return static_cast<int>(truncated);
}

// Writes the warning line for a refused value: "Warning: Ignored <what>: <value> is not a
// usable number (<why>)." and a line feed.
void refuseNumber(const std::string& what, double value, const std::string& why);

} // namespace lumo
