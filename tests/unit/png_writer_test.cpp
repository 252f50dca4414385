// writePngFile against a disk that takes only part of the file: the write is checked to its last
// byte, so a file the disk could not hold is reported with the reason and removed, never left
// cut short. The disk is made small for one child process with RLIMIT_FSIZE, which fails a
// write past the limit as a full disk fails it (a short write, then an error).
#include "fixtures/PngFile.h"
#include "fixtures/ScratchDir.h"
#include "video/PngWriter.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

// A picture that compresses badly, so that its PNG is far larger than the limits below.
std::vector<std::uint8_t> noise(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return pixels;
}

// What writePngFile returns in a child process whose files may not grow past limitBytes ("" for
// success), or nullopt when the child did not end normally.
std::optional<std::string> writeInChild(const std::vector<std::uint8_t>& pixels, int width,
                                        int height, const std::string& fileName,
                                        rlim_t limitBytes) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const rlimit limit{limitBytes, limitBytes};
        std::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of ending the child
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(2);
        }
        const std::optional<std::string> failure =
            writePngFile(pixels.data(), width, height, fileName);
        const std::string text = failure.value_or("");
        const bool sent =
            ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

TEST(PngWriter, AFileTheDiskCannotHoldIsReportedAndRemoved) {
    test::ScratchDir scratch;
    PngWriter::initializeDevil();
    constexpr int kSize = 64; // about 12 KiB of PNG
    const std::vector<std::uint8_t> pixels = noise(kSize, kSize);
    struct Case {
        const char* what;
        rlim_t limitBytes;
    };
    for (const Case& c : {Case{"no byte fits", 0}, Case{"a part fits", 4096},
                          Case{"all but the end fits", 12000}}) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("shot-") + std::to_string(c.limitBytes) + ".png";
        EXPECT_EQ(writeInChild(pixels, kSize, kSize, name, c.limitBytes),
                  std::optional<std::string>("File too large"));
        EXPECT_FALSE(std::filesystem::exists(name)) << "a cut file is worse than none";
    }
    // The same picture with room enough is written whole, so the limits above did cut it.
    ASSERT_EQ(writeInChild(pixels, kSize, kSize, "whole.png", 1 << 20),
              std::optional<std::string>(""));
    EXPECT_GT(std::filesystem::file_size("whole.png"), 12000u);
    const std::optional<test::PngImage> png = test::readPng("whole.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, kSize);
    EXPECT_EQ(png->height, kSize);
    // Rows are handed over bottom row first; the file holds them top row first.
    EXPECT_TRUE(std::equal(png->at(0, 0), png->at(0, 0) + kSize * 3,
                           pixels.begin() + static_cast<std::ptrdiff_t>(kSize - 1) * kSize * 3));
}

// A name taken by a file of someone else's is refused, and that file is left as it was.
TEST(PngWriter, AnExistingFileIsNeitherReplacedNorRemoved) {
    test::ScratchDir scratch;
    PngWriter::initializeDevil();
    test::writeBytes("taken.png", "someone else's");
    const std::vector<std::uint8_t> pixels = noise(4, 4);
    EXPECT_EQ(writePngFile(pixels.data(), 4, 4, "taken.png"),
              std::optional<std::string>("a file of that name exists already"));
    EXPECT_EQ(test::slurp("taken.png"), "someone else's");
}

} // namespace
} // namespace lumo
