// Small utilities every module shares: bounded printf-style formatting, file size and whole-file
// reading, and the local time stamp used in log lines and file names.
#pragma once

#include <cstddef>
#include <string>

namespace lumo {

// Output of formatString is cut at this many characters (a buffer of this size plus the NUL).
inline constexpr std::size_t kFormatStringMaxLength = 16383;

// printf-style formatting into a string of at most kFormatStringMaxLength characters.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Size in bytes of the file at path. A missing file is a failed check of module "stuff".
int fileSize(const std::string& path);

// Reads the text file at path into buffer, which holds at least fileSize(path) + 1 bytes, and
// puts a NUL right after the bytes read. Line ends are read as text: each CR LF pair becomes
// one line feed, so a file written on another platform reads the same and may yield fewer
// bytes than fileSize reported. Never writes more than fileSize(path) + 1 bytes, even if the
// file grows in between. Returns the number of bytes placed before the NUL. A file that cannot
// be opened is a failed check of module "stuff".
std::size_t readFile(const std::string& path, char* buffer);

// The same, into a string.
std::string readFile(const std::string& path);

// Local date and time as "%Y-%m-%d_%H-%M-%S", made per call (no shared buffer).
std::string timeStamp();

} // namespace lumo
