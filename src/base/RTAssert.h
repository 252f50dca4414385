// Failure reports, warning lines and log lines: the three text channels every module uses.
//
// A failed runtime check builds its whole report in memory, writes it to "error.log" (truncated,
// so the file only ever holds the latest report) and to standard error, each in a single write,
// and then raises RTAssertException. Reports from two threads never mix: each destination
// receives each report whole.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// Raised by every failed runtime check; the details are in the report, not in the exception.
class RTAssertException : public std::runtime_error {
public:
    RTAssertException()
        : std::runtime_error("RT Assertion failed.") {}
};

// "Runtime assertion failed in <source> on line <line>\n# Check: <check>\n# Message: <msg>\n"
std::string assertionReport(std::string_view source, int line, std::string_view checkText,
                            std::string_view message);

// The GL form: the check text is replaced by the text of the pending GL error.
std::string glAssertionReport(std::string_view source, int line, std::string_view glErrorText,
                              std::string_view message);

// Writes a finished report to "error.log" in the working directory (truncating it) and to
// standard error. When error.log cannot be written, a warning line after the report on standard
// error says so; nothing else changes.
void writeFailureReport(std::string_view report);

// Writes the report of a failed check and raises RTAssertException.
[[noreturn]] void failAssertion(std::string_view source, int line, std::string_view checkText,
                                std::string_view message);

// The same, with one more line for the user after the report on standard error (a hint that
// names the fix; the report and error.log stay exactly as without it).
[[noreturn]] void failAssertionWithHint(std::string_view source, int line,
                                        std::string_view checkText, std::string_view message,
                                        std::string_view hint);

// Text on standard error, in one write.
void writeStandardError(std::string_view text);

// "Warning: <text>\n" on standard output. Never stops anything.
void warning(std::string_view text);

// While on, every warning line is also kept (the first 64), so that a start-up that fails can
// repeat them after its report, where the user sees the failure. Off by default.
void keepWarningLines(bool keep);
// The lines kept so far, each with its "Warning: " and line feed.
std::vector<std::string> keptWarningLines();

// A log line (or any text) on standard output, in one write so that lines from two threads
// do not interleave.
void logText(std::string_view text);

// Wide text on standard output. A C stream on this platform has a single orientation, so wide
// text is converted to UTF-8 and written through the same narrow stream as everything else.
void logTextWide(std::wstring_view text);

std::string toUtf8(std::wstring_view text);

} // namespace lumo

// Runtime check. The message expression is evaluated only when the check fails, so it may
// assemble strings freely. The check text is given explicitly: it names the condition as the
// report should show it.
#define RT_ASSERT(source, condition, checkText, message)                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::lumo::failAssertion((source), __LINE__, (checkText), (message));                     \
        }                                                                                          \
    } while (false)
