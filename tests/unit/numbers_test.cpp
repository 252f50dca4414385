/*
 * Checks the conversion of a double to an int between two bounds, which gives no value for a
 * number it cannot use, and the warning line that is printed when a number is refused.
 */
#include "base/Numbers.h"

#include <gtest/gtest.h>
#include <limits>

namespace lumo {
namespace {

TEST(Numbers, TruncationIsRefusedOutsideTheRangeAndForWhatIsNotFinite) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int minimum;
        int maximum;
        std::optional<int> expected;
    };
    constexpr int lo = std::numeric_limits<int>::min();
    constexpr int hi = std::numeric_limits<int>::max();
    // The fraction is cut off towards zero before the bounds are tested: 2147483647.9 becomes
    // 2147483647 and passes, while 0.5 becomes 0 and falls below the minimum of 1.
    const Case cases[] = {
        {720.9, lo, hi, 720},
        {-1.5, lo, hi, -1},
        {2147483647.9, lo, hi, hi},
        {2147483648.0, lo, hi, std::nullopt},
        {-2147483648.5, lo, hi, lo},
        {-2147483649.0, lo, hi, std::nullopt},
        {inf, lo, hi, std::nullopt},
        {-inf, lo, hi, std::nullopt},
        {std::nan(""), lo, hi, std::nullopt},
        {16384.0, 1, 16384, 16384},
        {16385.0, 1, 16384, std::nullopt},
        {0.5, 1, 16384, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(truncatedToInt(c.value, c.minimum, c.maximum), c.expected) << c.value;
    }
}

TEST(Numbers, ARefusalIsOneWarningLine) {
    testing::internal::CaptureStdout();
    refuseNumber("1:N factor", 1e300, "the picture would not fit any window");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Ignored 1:N factor: 1e+300 is not a usable number (the picture would not "
              "fit any window).\n");
}

} // namespace
} // namespace lumo
