// Small utilities every module shares: bounded printf-style formatting, rates as text, file size
// and whole-file reading, and the local time stamp used in log lines and file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo {

// Output of formatString is cut at this many characters (a buffer of this size plus the NUL).
inline constexpr std::size_t kFormatStringMaxLength = 16383;

// printf-style formatting into a string of at most kFormatStringMaxLength characters.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// text without the spaces, tabs and line ends at either end.
std::string_view trimmed(std::string_view text);
// text in lower case (ASCII letters only).
std::string lowerCase(std::string_view text);

// A rate for the user: whole numbers as they are ("50"), others with the decimals they need, at
// most three ("59.94", "23.976").
std::string rateText(double hertz);

// Size in bytes of the file at path. A missing file, one that is not a regular file (a FIFO, a
// directory, a device) and one of 2 GiB or more (beyond the int the size is given in) are a
// failed check of module "stuff" with the 'stat' message.
int fileSize(const std::string& path);

// Reads the text file at path into buffer, which holds bufferSize bytes (at least 1): at most
// bufferSize - 1 bytes of the file, then a NUL right after the bytes read. Callers size the
// buffer fileSize(path) + 1; a file that grew since is read only as far as the buffer allows,
// never past it. Line ends are read as text: each CR LF pair becomes one line feed, so a file
// written on another platform reads the same and may yield fewer bytes than fileSize reported.
// Returns the number of bytes placed before the NUL. A file that cannot be opened is a failed
// check of module "stuff" ("Could not open file ..."); one that opens but is not a regular file
// of a usable size is refused with fileSize's 'stat' message, and a FIFO never blocks the open.
std::size_t readFile(const std::string& path, char* buffer, std::size_t bufferSize);

// The same into an array, whose size is the buffer's.
template <std::size_t N>
std::size_t readFile(const std::string& path, char (&buffer)[N]) {
    return readFile(path, buffer, N);
}

// The whole file into a string, sized from the open file itself.
std::string readFile(const std::string& path);

// Local date and time as "%Y-%m-%d_%H-%M-%S", made per call (no shared buffer).
std::string timeStamp();

// The line that heads a group of log lines of one moment: "---------- <timeStamp()>\n".
std::string timeStampLine();

} // namespace lumo
