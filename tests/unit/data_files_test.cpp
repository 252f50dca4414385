#include "base/DataFiles.h"
#include "fixtures/ScratchDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace lumo {
namespace {

// The working directory wins; beside it come the executable's directory and the installed
// data directory; a file found nowhere keeps its own path, so that opening it fails with the
// report that names it.
TEST(DataFiles, TheWorkingDirectoryFirstThenBesideTheProgramThenTheInstalledData) {
    const test::ScratchDir scratch;
    const std::filesystem::path exeDir =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(dataDirectories(),
              (std::vector<std::string>{exeDir.string(),
                                        (exeDir.parent_path() / "share" / "lumo").string()}));

    EXPECT_EQ(dataFilePath("shaders/nowhere.glsl"), "shaders/nowhere.glsl");
    std::filesystem::create_directories("shaders");
    test::writeBytes("shaders/here.glsl", "void main() {}");
    EXPECT_EQ(dataFilePath("shaders/here.glsl"), "shaders/here.glsl");

    // The test program lives in a directory of its own; a file beside it is found from any
    // working directory.
    const std::filesystem::path beside = exeDir / "data_files_test_probe.txt";
    test::writeBytes(beside.string(), "x");
    EXPECT_EQ(dataFilePath("data_files_test_probe.txt"), beside.string());
    test::writeBytes("data_files_test_probe.txt", "y");
    EXPECT_EQ(dataFilePath("data_files_test_probe.txt"), "data_files_test_probe.txt");
    std::filesystem::remove(beside);
}

} // namespace
} // namespace lumo
