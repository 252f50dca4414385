// scripts/run as a user starts it: from a directory of their own, which holds their clip and
// their keys.ini. Lumo runs there (relative paths are the user's), takes its read-only data
// from beside the built program, binds the user's keys and writes nothing into their files.
// The build itself is not repeated here (a stand-in for cmake on the PATH): the program run is
// the one the build tree already holds.
#include "fixtures/FFmpegProcess.h"
#include "fixtures/LumoProcess.h"
#include "fixtures/ScratchDir.h"
#include "fixtures/WindowPicture.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace lumo {
namespace {

using namespace std::chrono_literals;
using lumo::test::LumoProcess;
using lumo::test::LumoRun;
using testing::HasSubstr;
namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RunScript, StartsLumoWhereTheUserStandsWithTheirKeysAndFiles) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    const fs::path source = LUMO_SOURCE_DIR;
    if (!fs::exists(source / "build" / "bin" / "lumo")) {
        GTEST_SKIP() << "scripts/run starts build/bin/lumo, which is not built";
    }
    lumo::test::ScratchDir scratch;
    ASSERT_TRUE(lumo::test::runFFmpeg(
        {"-f", "lavfi", "-i", lumo::test::numberedPictureSource(1280, 720, "60000/1001"), "-t",
         "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
         (scratch.path() / "clip.mkv").string()}));
    // cmake stands aside: the tree is built already.
    fs::create_directory(scratch.path() / "stubs");
    const fs::path stub = scratch.path() / "stubs" / "cmake";
    std::ofstream(stub) << "#!/bin/sh\nexit 0\n";
    fs::permissions(stub, fs::perms::owner_all);

    // The user's keys: K ends Lumo, and Escape (the shipped exit key) is bound to nothing.
    const std::string keys = "# my keys\nexit = K\ntoggleStatistics = GLFW_KEY_ESC\n";
    LumoRun run;
    run.program = (source / "scripts" / "run").string();
    run.keysIni = keys;
    run.copyIn["clip.mkv"] = scratch.path() / "clip.mkv";
    run.env["LUMO_DEVICES"] = "media:clip.mkv";
    run.env["PATH"] = (scratch.path() / "stubs").string() + ":" + std::getenv("PATH");
    LumoProcess lumo(run);
    const unsigned long window = lumo.waitForWindow(60s);
    ASSERT_NE(window, 0u) << lumo.standardError() << lumo.standardOutput();
    ASSERT_TRUE(lumo.waitForLog("paced on the mode's clock.\n")) << lumo.log();
    // The clip plays: its numbered pictures move.
    std::optional<int> first;
    for (int i = 0; i < 40 && !first; ++i, std::this_thread::sleep_for(50ms)) {
        first = lumo::test::windowPictureNumber(window);
    }
    std::this_thread::sleep_for(500ms);
    const std::optional<int> later = lumo::test::windowPictureNumber(window);
    ASSERT_TRUE(first && later);
    EXPECT_GT(*later, *first);

    lumo.key("Escape");
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(lumo.running()) << "Escape is not the user's exit key";
    lumo.key("k");
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0)) << lumo.standardError();

    const std::string log = lumo.log();
    EXPECT_THAT(log, HasSubstr("Found Media \"clip.mkv\" capture hardware.\n"));
    EXPECT_EQ(lumo.file("keys.ini"), keys) << "the user's keys.ini is left as it was";
    EXPECT_FALSE(fs::exists(lumo.dir() / "startup.ini"));
    EXPECT_FALSE(fs::exists(lumo.dir() / "shaders")) << "the data stays beside the program";
    EXPECT_EQ(fileText(source / "build" / "bin" / "keys.ini"),
              fileText(source / "data" / "keys.ini"))
        << "the shipped keys.ini beside the program is the shipped one";
}

} // namespace
} // namespace lumo
