/*
 * Checks the diagnostic helpers by their exact output: failed-check reports, warning lines,
 * formatted strings, file reading, time stamps and timers. Failing calls mostly run as lambdas
 * inside expectFailure, which turns the raised exception back into the stderr text for comparison.
 * Tests that fail a check or write files make a ScratchDir first and then use relative names such
 * as error.log, so that object has to come before the first such call. Stdout and stderr captures
 * are process-wide, so each one must end before the next of the same stream starts.
 */
#include "base/FailureHandOver.h"
#include "base/RTAssert.h"
#include "base/Timer.h"
#include "base/stuff.h"
#include "fixtures/ScratchDir.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using lumo::test::ScratchDir;
using lumo::test::slurp;
using lumo::test::writeBytes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs fn, expects RTAssertException with its fixed text, and returns what stderr received.
template <typename Fn>
std::string expectFailure(Fn fn) {
    ::testing::internal::CaptureStderr();
    try {
        fn();
        // ADD_FAILURE records the failure without leaving the function, so the capture is still
        // ended below and a later test can start its own.
        ADD_FAILURE() << "no RTAssertException";
    } catch (const RTAssertException& e) {
        // The exception carries only this fixed text; the details of the failed check are found in
        // the captured report.
        EXPECT_STREQ(e.what(), "RT Assertion failed.");
    }
    return ::testing::internal::GetCapturedStderr();
}

TEST(Report, FormatIsExact) {
    // The line break inside the message passes through unchanged, and the report adds one newline
    // of its own after it.
    EXPECT_EQ(assertionReport("Capture", 42, "pDeckLinkIterator != NULL", "Failed.\nTwo lines."),
              "Runtime assertion failed in Capture on line 42\n# Check: pDeckLinkIterator != "
              "NULL\n# Message: Failed.\nTwo lines.\n");
    EXPECT_EQ(glAssertionReport("GLPresenter", 7, "invalid enumerant", "Error during GL init."),
              "Runtime GL assertion failed in GLPresenter on line 7\n# OpenGL error string: "
              "invalid enumerant\n# Message: Error during GL init.\n");
}

TEST(Report, FailedCheckWritesErrorLogAndStderrThenRaises) {
    ScratchDir scratch;
    int line = 0;
    const std::string err = expectFailure([&] {
        // __LINE__ + 1 is the line of the RT_ASSERT directly below, the number the report must
        // show. Keep the two statements adjacent, since a line put between them makes the expected
        // number wrong.
        line = __LINE__ + 1;
        RT_ASSERT("Lumo", 1 + 1 == 3, "1 + 1 == 3", "Bad.");
    });
    const std::string expected = "Runtime assertion failed in Lumo on line " +
                                 std::to_string(line) + "\n# Check: 1 + 1 == 3\n# Message: Bad.\n";
    // Both comparisons are for equality, so any extra text on either channel, or a difference
    // between the two copies, fails the test.
    EXPECT_EQ(err, expected);
    EXPECT_EQ(slurp("error.log"), expected);
}

TEST(Report, ErrorLogHoldsOnlyTheLatestWhileStderrShowsBoth) {
    ScratchDir scratch;
    // The first report is longer, so a missing truncation would leave its tail behind.
    const std::string first =
        expectFailure([] { RT_ASSERT("stuff", false, "a long check text", "first message"); });
    const std::string second = expectFailure([] { RT_ASSERT("stuff", false, "x", "second"); });
    // MatchesRegex has to match the whole text, so a leftover piece of the longer first report
    // after "second" would fail here, where a substring match would let it pass.
    EXPECT_THAT(slurp("error.log"), MatchesRegex("Runtime assertion failed in stuff on line "
                                                 "[0-9]+\n# Check: x\n# Message: second\n"));
    EXPECT_THAT(first, HasSubstr("first message"));
    EXPECT_THAT(second, HasSubstr("second"));
}

TEST(Report, PassingCheckDoesNothingAndBuildsNoMessage) {
    ScratchDir scratch;
    int messagesBuilt = 0;
    // Counts how often the message expression is evaluated. RT_ASSERT may evaluate it only once
    // the check has failed; if it were an ordinary function, its argument would be built first and
    // the count would be 1.
    auto message = [&] {
        ++messagesBuilt;
        return std::string("never");
    };
    RT_ASSERT("stuff", true, "true", message());
    EXPECT_EQ(messagesBuilt, 0);
    EXPECT_FALSE(std::filesystem::exists("error.log"));
}

TEST(Report, AnUnwritableErrorLogIsSaidBesideTheReport) {
    ScratchDir scratch;
    std::filesystem::create_directory("error.log"); // cannot be opened as a file
    // expectFailure also demands the exception, so being unable to write the log must not keep the
    // failed check from raising.
    const std::string err = expectFailure([] { RT_ASSERT("stuff", false, "c", "m"); });
    EXPECT_THAT(err, MatchesRegex("Runtime assertion failed in stuff on line [0-9]+\n# Check: c\n"
                                  "# Message: m\nWarning: Could not write error.log \\(Is a "
                                  "directory\\); the report above is its only copy.\n"));
}

// Start-up keeps its warning lines so that a failed start can repeat them; the run does not.
TEST(LogLines, WarningsAreKeptOnlyWhileAskedAndOnlyTheFirst64) {
    ::testing::internal::CaptureStdout();
    // Logged before keeping is switched on, so it must not take the first place, which belongs to
    // "kept 0".
    warning("before");
    keepWarningLines(true);
    for (int i = 0; i < 70; ++i) {
        warning("kept " + std::to_string(i));
    }
    keepWarningLines(false);
    warning("after");
    ::testing::internal::GetCapturedStdout();
    // Read after keeping was switched off, which must stop the collecting without emptying the
    // list.
    const std::vector<std::string> kept = keptWarningLines();
    // Fatal on a mismatch, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front(), "Warning: kept 0\n");
    EXPECT_EQ(kept.back(), "Warning: kept 63\n");
}

TEST(Report, ExceptionIsARuntimeError) {
    // Compiles only while RTAssertException derives publicly from std::runtime_error. Binding the
    // temporary to a const reference keeps it alive to the end of the test.
    const std::runtime_error& base = RTAssertException();
    EXPECT_STREQ(base.what(), "RT Assertion failed.");
}

// The first failure is the cause; what fails after it is a consequence, reported already.
TEST(FailureHandOverOrder, TheFirstFailureWins) {
    FailureHandOver handOver;
    for (const char* text : {"first", "second", "third"}) {
        // make_exception_ptr stores a std::runtime_error, the type caught below. The second and
        // third calls must leave the stored failure as it is.
        handOver.handOver(std::make_exception_ptr(std::runtime_error(text)));
    }
    try {
        handOver.raiseIfPending();
        ADD_FAILURE() << "nothing raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

TEST(LogLines, WarningAndWideTextGoToStdout) {
    ::testing::internal::CaptureStdout();
    warning("Input Format changed! Not implemented.");
    // Wide text is written as UTF-8 with nothing added: U+00E9 becomes c3 a9, U+03BB becomes ce bb
    // and U+1F600 the four bytes f0 9f 98 80. By contrast, warning adds its prefix and a newline.
    logTextWide(L"Found Caf\u00e9 \u03bb\U0001F600 capture hardware.\n");
    // Pushes out what stdio still buffers, so that the capture below sees all of it.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: Input Format changed! Not implemented.\n"
              "Found Caf\xc3\xa9 \xce\xbb\xf0\x9f\x98\x80 capture hardware.\n");
}

TEST(FormatString, CutsAt16383Characters) {
    struct Case {
        std::size_t length;
        std::size_t expected;
    };
    // The lengths sit on both sides of the limit: 16383 passes whole, while 16384 loses one
    // character and 50000 is cut to the same 16383.
    for (const Case c : {Case{1, 1}, Case{16382, 16382}, Case{16383, 16383}, Case{16384, 16383},
                         Case{50000, 16383}}) {
        // The * takes the field width from the argument and the 0 flag pads with zeros, so a
        // length of 5 would give "00000". The result is as long as the width and holds nothing but
        // zeros.
        const std::string result = formatString("%0*d", static_cast<int>(c.length), 0);
        EXPECT_EQ(result.size(), c.expected) << c.length;
        EXPECT_EQ(result.find_first_not_of('0'), std::string::npos);
    }
    EXPECT_EQ(formatString("Volume: %d%%", 75), "Volume: 75%");
    // The space flag puts a blank where a plus sign would stand, giving " 3.14", and the width of
    // 6 adds one more in front.
    EXPECT_EQ(formatString("% 6.2lf ms", 3.14159), "  3.14 ms");
}

TEST(Files, SizeAndContents) {
    ScratchDir scratch;
    struct Case {
        const char* name;
        std::string bytes;
        std::string text; // as readFile gives it
    };
    // Only a carriage return directly before a line feed is dropped, so "a\r\r\nb" keeps its first
    // one and a lone one stays. The binary case passes its length of 3 because a plain literal
    // would end at the zero byte.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain", "line one\nline two\n", "line one\nline two\n"},
        {"crlf", "a\r\nb\r\n", "a\nb\n"},
        {"lone cr", "a\rb\r", "a\rb\r"},
        {"cr before crlf", "a\r\r\nb", "a\r\nb"},
        {"binary", std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const Case& c : cases) {
        writeBytes(c.name, c.bytes);
        // The size counts raw bytes, before line ends are converted: the crlf case has 6 bytes on
        // disk but gives 4 characters of text.
        EXPECT_EQ(fileSize(c.name), static_cast<int>(c.bytes.size())) << c.name;

        // The buffer is exactly fileSize + 1 bytes with guard bytes behind it.
        std::vector<char> buffer(c.bytes.size() + 1 + 8, '#');
        // The last argument is the capacity including the terminator, hence one more than the file
        // size.
        const std::size_t read = readFile(c.name, buffer.data(), c.bytes.size() + 1);
        EXPECT_EQ(read, c.text.size()) << c.name;
        EXPECT_EQ(std::string(buffer.data(), read), c.text) << c.name;
        // The terminator follows the converted text, not the raw size: index 4 for the crlf case,
        // although the file has 6 bytes.
        EXPECT_EQ(buffer[read], '\0') << c.name;
        EXPECT_EQ(std::string(buffer.end() - 8, buffer.end()), "########") << c.name;

        EXPECT_EQ(readFile(std::string(c.name)), c.text) << c.name;
    }
}

TEST(Files, MissingFileMessages) {
    ScratchDir scratch;
    EXPECT_THAT(expectFailure([] { fileSize("shaders/missing.glsl"); }),
                MatchesRegex("Runtime assertion failed in stuff on line [0-9]+\n# Check: "
                             "stat\\(name, &fileStats\\) == 0\n# Message: Could not 'stat' "
                             "shader file \"shaders/missing.glsl\" to determine its size.\n"));
    char buffer[16];
    // A missing file fails here at the open, with a check and message different from those of
    // fileSize above.
    EXPECT_THAT(expectFailure([&] { readFile("keys.ini", buffer); }),
                MatchesRegex("Runtime assertion failed in stuff on line [0-9]+\n# Check: file "
                             "!= NULL\n# Message: Could not open file \"keys.ini\".\n"));
    EXPECT_THAT(expectFailure([] { readFile(std::string("keys.ini")); }),
                HasSubstr("Could not open file \"keys.ini\"."));
}

// The caller sizes the buffer from its own fileSize; a file that grows before the read must
// not make readFile write past that size.
TEST(Files, AGrowingFileNeverOverrunsTheCallersBuffer) {
    ScratchDir scratch;
    writeBytes("growing.ini", "short\n");
    // "short\n" has 6 bytes, so 7 are allowed. After the rewrite the read must stop at 6
    // characters, put the terminator at index 6 and leave the guard bytes from index 7 on
    // untouched.
    const std::size_t allowed = static_cast<std::size_t>(fileSize("growing.ini")) + 1;
    writeBytes("growing.ini", "a good deal longer than before\n");
    std::vector<char> buffer(allowed + 8, '#');
    const std::size_t read = readFile("growing.ini", buffer.data(), allowed);
    EXPECT_EQ(read, allowed - 1);
    EXPECT_EQ(buffer[read], '\0');
    EXPECT_EQ(std::string(buffer.begin() + static_cast<std::ptrdiff_t>(allowed), buffer.end()),
              "########");
}

// Refused with the stat message of the file's path: what cannot be a data file (a FIFO would
// block the open until a writer came; a directory or a device has no text of its own), and a
// file too large for the size the report format gives.
TEST(Files, NonRegularAndHugeFilesGetTheStatReport) {
    ScratchDir scratch;
    ASSERT_EQ(::mkfifo("fifo.glsl", 0600), 0);
    std::filesystem::create_directory("directory.glsl");
    {
        // The size is 2147483649 bytes, two more than the largest value of a 32-bit signed int.
        std::FILE* huge = std::fopen("huge.raw", "w");
        ASSERT_NE(huge, nullptr);
        // Sparse: 2 GiB and one byte of size, no disk space.
        ASSERT_EQ(::ftruncate(::fileno(huge), (off_t{1} << 31) + 1), 0);
        std::fclose(huge);
    }
    for (const char* path : {"fifo.glsl", "directory.glsl", "/dev/null", "huge.raw"}) {
        SCOPED_TRACE(path);
        const std::string report = "\n# Check: stat(name, &fileStats) == 0\n# Message: Could not "
                                   "'stat' shader file \"" +
                                   std::string(path) + "\" to determine its size.\n";
        EXPECT_THAT(expectFailure([&] { fileSize(path); }), HasSubstr(report));

        // readFile runs on a thread of its own: should it block in the open, a writer that
        // comes and goes at once releases it, and the test fails instead of hanging.
        std::future<std::string> outcome = std::async(std::launch::async, [&] {
            ::testing::internal::CaptureStderr();
            // Each way out of this block ends the capture, since one left open would break the
            // next path's. The returned word or exception text then fails the substring check
            // below and shows what happened instead.
            try {
                readFile(std::string(path));
                ::testing::internal::GetCapturedStderr();
                return std::string("read");
            } catch (const RTAssertException&) {
                return ::testing::internal::GetCapturedStderr();
            } catch (const std::exception& e) {
                ::testing::internal::GetCapturedStderr();
                return std::string("other exception: ") + e.what();
            }
        });
        if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            // With O_NONBLOCK, opening a FIFO that has no reader fails at once, so this rescue
            // cannot itself hang.
            const int writer = ::open(path, O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
            ADD_FAILURE() << "readFile blocked on " << path;
        }
        // get() waits for the thread to finish, so its stderr capture is closed before the next
        // path begins.
        EXPECT_THAT(outcome.get(), HasSubstr(report));
    }
}

TEST(TimeStamp, HasTheFileNameFormat) {
    EXPECT_THAT(timeStamp(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}"));
}

TEST(TimerTest, TimersMeasureIndependently) {
    Timer first;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Timer second;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The second timer is read first on purpose. The difference is then the 20 ms between the two
    // starts plus the time between the reads; in the opposite order that time would be subtracted
    // and could push it below 20000.
    const double secondElapsed = second.elapsedMicroseconds();
    const double firstElapsed = first.elapsedMicroseconds();
    // Only lower bounds are checked, because sleep_for may sleep longer than asked but not
    // shorter.
    EXPECT_GE(secondElapsed, 5000.0);
    EXPECT_GE(firstElapsed - secondElapsed, 20000.0);
    EXPECT_DOUBLE_EQ(Timer::microsecondsPerTick(), 0.001); // nanosecond ticks
    // Two timers exist by now, yet the frequency was queried once, so the value is shared by the
    // whole process.
    EXPECT_EQ(Timer::frequencyQueries(), 1);
}

} // namespace
} // namespace lumo
