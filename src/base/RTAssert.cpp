/*
 * Formats failure reports and carries text to error.log, standard error and standard output. A
 * failed check builds its report in memory, writes it to both failure channels under one mutex and
 * then throws. Warnings go through stdio to standard output instead and, while keeping is on, also
 * into a bounded list with a mutex of its own. Wide text is converted to UTF-8 and joins the same
 * standard output path.
 */
#include "base/RTAssert.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

// Serialises whole reports: without it two threads could truncate "error.log" one after the
// other and then both write at offset 0, leaving a mixture of the two.
std::mutex& reportMutex() {
    // Made on first use, so a check that fails during static initialisation finds it ready.
    static std::mutex mutex;
    return mutex;
}

// Writes all of text to fd, continuing after partial writes and signals.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            // A signal arrived before any byte was written, so the same text is tried again.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

std::string assertionReport(std::string_view source, int line, std::string_view checkText,
                            std::string_view message) {
    std::ostringstream report;
    report << "Runtime assertion failed in " << source << " on line " << line
           << "\n# Check: " << checkText << "\n# Message: " << message << "\n";
    return report.str();
}

std::string glAssertionReport(std::string_view source, int line, std::string_view glErrorText,
                              std::string_view message) {
    std::ostringstream report;
    report << "Runtime GL assertion failed in " << source << " on line " << line
           << "\n# OpenGL error string: " << glErrorText << "\n# Message: " << message << "\n";
    return report.str();
}

void writeFailureReport(std::string_view report) {
    std::lock_guard lock(reportMutex());
    int fd = ::open("error.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Saved at once, since the writes below may change errno before strerror needs it. It is used
    // only when open failed.
    const int openError = errno;
    if (fd >= 0) {
        writeAll(fd, report);
        ::close(fd);
    }
    writeAll(STDERR_FILENO, report);
    if (fd < 0) {
        writeAll(STDERR_FILENO, std::string("Warning: Could not write error.log (") +
                                    std::strerror(openError) +
                                    "); the report above is its only copy.\n");
    }
}

void failAssertion(std::string_view source, int line, std::string_view checkText,
                   std::string_view message) {
    writeFailureReport(assertionReport(source, line, checkText, message));
    throw RTAssertException();
}

void failAssertionWithHint(std::string_view source, int line, std::string_view checkText,
                           std::string_view message, std::string_view hint) {
    writeFailureReport(assertionReport(source, line, checkText, message));
    writeStandardError(std::string(hint) + "\n");
    throw RTAssertException();
}

void writeStandardError(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

void logText(std::string_view text) {
    // stdio locks the stream for the duration of one call.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

namespace {

constexpr std::size_t kMaxKeptWarnings = 64;
// Read on every warning; the list is touched only while keeping is on (start-up).
std::atomic<bool> keepingWarnings{false};
std::mutex keptMutex;
std::vector<std::string> keptWarnings; // guarded by keptMutex

} // namespace

void warning(std::string_view text) {
    std::string line;
    // Ten more bytes: nine for "Warning: " and one for the line feed.
    line.reserve(text.size() + 10);
    line.append("Warning: ").append(text).append("\n");
    logText(line);
    if (keepingWarnings.load(std::memory_order_relaxed)) {
        std::lock_guard lock(keptMutex);
        // The line is printed before it is moved into the list. A 65th warning is still printed
        // but not kept.
        if (keptWarnings.size() < kMaxKeptWarnings) {
            keptWarnings.push_back(std::move(line));
        }
    }
}

void keepWarningLines(bool keep) {
    // Switching off does not clear the list; lines kept so far stay readable. Relaxed is enough
    // because the list has its own mutex.
    keepingWarnings.store(keep, std::memory_order_relaxed);
}

std::vector<std::string> keptWarningLines() {
    std::lock_guard lock(keptMutex);
    // The copy is made before the lock is released, so the caller can read it while other threads
    // add warnings.
    return keptWarnings;
}

// Takes each wchar_t as one whole code point. Surrogates are not joined: a pair would come out as
// two replacement characters.
std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        // Unsigned from here on, so a negative wchar_t becomes a value above 0x10FFFF and is
        // replaced.
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD; // not a Unicode scalar value
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two bytes, with 5 and 6 bits: U+00E9 gives C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes, with 4, 6 and 6 bits: U+20AC gives E2 82 AC. The replacement character
            // also takes this branch, as EF BF BD.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes, with 3, 6, 6 and 6 bits: U+1F600 gives F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

void logTextWide(std::wstring_view text) {
    logText(toUtf8(text));
}

} // namespace lumo
