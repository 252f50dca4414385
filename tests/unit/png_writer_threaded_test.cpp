// The background PNG writer, where the main thread and its worker meet: queued files are all
// written before the writer goes, a failure reaches the log from the worker and the console
// only through the main thread, and names stay taken while their files are pending.
#include "fixtures/PngFile.h"
#include "fixtures/ScratchDir.h"
#include "text/Console.h"
#include "video/PngWriter.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lumo {
namespace {

using test::ScratchDir;

PngJob job(const std::string& name, int size, std::uint8_t shade) {
    return PngJob{std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 3, shade), size,
                  size, name};
}

TEST(PngWriterThreads, EveryQueuedFileIsWrittenBeforeTheWriterGoes) {
    ScratchDir scratch;
    PngWriter::initializeDevil();
    constexpr int kFiles = 12;
    {
        PngWriter writer;
        for (int i = 0; i < kFiles; ++i) {
            writer.write(
                job("file" + std::to_string(i) + ".png", 256, static_cast<std::uint8_t>(i)));
            EXPECT_TRUE(writer.isTaken("file" + std::to_string(i) + ".png"));
        }
    } // as at the end of the process: no wait but this one
    for (int i = 0; i < kFiles; ++i) {
        const std::optional<test::PngImage> png =
            test::readPng("file" + std::to_string(i) + ".png");
        ASSERT_TRUE(png) << i;
        EXPECT_EQ(png->width, 256);
        EXPECT_EQ(png->rgb[0], i);
    }
}

TEST(PngWriterThreads, AFailureIsAWarningAtOnceAndAConsoleLineWhenTheMainThreadAsks) {
    ScratchDir scratch;
    PngWriter::initializeDevil();
    PngWriter writer;
    Console& console = Console::instance();
    const std::size_t before = console.allMessages().size();
    ::testing::internal::CaptureStdout();
    writer.write(job("missing/shot.png", 8, 0));
    writer.write(job("fine.png", 8, 0));
    // The main thread keeps asking while the worker writes.
    for (int i = 0; i < 1000 && writer.isTaken("missing/shot.png"); ++i) {
        writer.showFailures();
    }
    writer.waitUntilIdle();
    std::fflush(stdout);
    const std::string report = "Could not save missing/shot.png: the directory missing does not "
                               "exist; create it in the working directory.";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: " + report + "\n");
    writer.showFailures();
    ASSERT_EQ(console.allMessages().size(), before + 1);
    EXPECT_EQ(console.allMessages().back().text, report);
    writer.showFailures();
    EXPECT_EQ(console.allMessages().size(), before + 1) << "each failure is shown once";
    EXPECT_FALSE(writer.isTaken("missing/shot.png"));
    EXPECT_TRUE(writer.isTaken("fine.png")) << "written, so the name stays taken";
}

} // namespace
} // namespace lumo
