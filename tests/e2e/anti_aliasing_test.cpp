// The real program without one of its SMAA tables: start-up stops with the table's report,
// whichever anti-aliasing mode would have been used, and the desktop is left as it was.
#include "fixtures/LumoProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AntiAliasingEndToEnd, AMissingTableStopsStartUp) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    const int before = lumo::test::screenSaverTimeout();
    for (const char* table : {"textures/smaa_area.raw", "textures/smaa_search.raw"}) {
        SCOPED_TRACE(table);
        LumoRun run;
        run.args = {"-disable-audio"};
        run.remove = {table};
        LumoProcess lumo(run);
        EXPECT_EQ(lumo.waitForExit(), std::optional<int>(1));
        const std::string report = lumo.errorLog();
        EXPECT_THAT(report, StartsWith("Runtime assertion failed in AAManager on line "));
        EXPECT_THAT(report, EndsWith(std::string("\n# Check: f != NULL\n# Message: ") + table +
                                     " not found.\n"));
        EXPECT_THAT(lumo.standardError(), HasSubstr(report));
        EXPECT_EQ(lumo::test::screenSaverTimeout(), before);
    }
}

} // namespace
} // namespace lumo
