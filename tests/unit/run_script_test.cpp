// What scripts/run installs on a machine that has nothing: the packages to build and run Lumo,
// none of the test and style tools that scripts/test adds. The package tools are stand-ins on
// the PATH that record what they were asked; the build is not started.
#include "fixtures/ScratchDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::Not;

void writeStub(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// The packages `script` (with `argument`) asks apt-get to install when dpkg knows none.
std::vector<std::string> packagesInstalledBy(const std::string& script,
                                             const std::string& argument) {
    test::ScratchDir scratch;
    const fs::path stubs = scratch.path() / "stubs";
    fs::create_directory(stubs);
    const fs::path record = scratch.path() / "apt-get.txt";
    writeStub(stubs / "dpkg-query", "exit 1");
    writeStub(stubs / "id", "echo 0");
    writeStub(stubs / "apt-get", "echo \"$@\" >>'" + record.string() + "'");
    writeStub(stubs / "cmake", "exit 3"); // stops the script once the packages are in
    const std::string command = "PATH='" + stubs.string() + ":'\"$PATH\" bash '" +
                                (fs::path(LUMO_SOURCE_DIR) / "scripts" / script).string() + "' " +
                                argument + " >/dev/null 2>&1";
    std::system(command.c_str());
    std::ifstream in(record);
    std::vector<std::string> packages;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word != "install") {
            continue;
        }
        while (words >> word) {
            if (word[0] != '-') {
                packages.push_back(word);
            }
        }
    }
    return packages;
}

TEST(RunScript, InstallsWhatBuildingAndRunningNeedAndNoTestTool) {
    const std::vector<std::string> testTools = {
        "googletest",   "libgtest-dev", "libgmock-dev", "libbenchmark-dev",
        "clang-format", "clang-tidy",   "clang",        "xdotool",
        "openbox",      "ffmpeg",       "dbus-daemon"};
    const std::vector<std::string> forRun = packagesInstalledBy("run", "");
    ASSERT_FALSE(forRun.empty()) << "scripts/run installed nothing on an empty machine";
    for (const char* needed : {"cmake", "g++", "libglfw3-dev", "libavcodec-dev", "xvfb"}) {
        EXPECT_THAT(forRun, Contains(needed));
    }
    const std::vector<std::string> forTest = packagesInstalledBy("install-deps", "--test");
    for (const std::string& tool : testTools) {
        EXPECT_THAT(forRun, Not(Contains(tool)));
        EXPECT_THAT(forTest, Contains(tool)) << "scripts/test needs it";
    }
    for (const std::string& package : forRun) {
        EXPECT_THAT(forTest, Contains(package));
    }
}

} // namespace
} // namespace lumo
