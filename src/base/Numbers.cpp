/*
 * Reports a refused number as one warning line; deciding what to refuse is the caller's part.
 */
#include "base/Numbers.h"

#include "base/RTAssert.h"
#include "base/stuff.h"

namespace lumo {

void refuseNumber(const std::string& what, double value, const std::string& why) {
    warning(formatString("Ignored %s: %g is not a usable number (%s).", what.c_str(), value,
                         why.c_str()));
}

} // namespace lumo
