#include "base/stuff.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumo {

std::string formatString(const char* format, ...) {
    char buffer[kFormatStringMaxLength + 1];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0) {
        return std::string();
    }
    return std::string(
        buffer, std::min<std::size_t>(static_cast<std::size_t>(length), kFormatStringMaxLength));
}

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string rateText(double hertz) {
    std::string text = formatString("%.3f", hertz);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

namespace {

// The largest size the int of fileSize can carry.
constexpr off_t kLargestFileSize = std::numeric_limits<int>::max();

[[noreturn]] void failStat(const std::string& path) {
    failAssertion("stuff", __LINE__, "stat(name, &fileStats) == 0",
                  "Could not 'stat' shader file \"" + path + "\" to determine its size.");
}

// The size of a file from its status record, or the failed 'stat' check: only a regular file
// of a size that fits an int is a data file.
int checkedSize(const struct stat& fileStats, const std::string& path) {
    if (!S_ISREG(fileStats.st_mode) || fileStats.st_size > kLargestFileSize) {
        failStat(path);
    }
    return static_cast<int>(fileStats.st_size);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// An open text file and its size. The file is opened without waiting (a FIFO would otherwise
// block until a writer came) and its status is read from the open descriptor, so the size
// belongs to the file that is read, whatever the path names by then.
struct OpenTextFile {
    FileHandle file;
    std::size_t size;
};

[[noreturn]] void failOpen(const std::string& path) {
    failAssertion("stuff", __LINE__, "file != NULL", "Could not open file \"" + path + "\".");
}

OpenTextFile openTextFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failOpen(path);
    }
    FileHandle file(::fdopen(fd, "r"));
    if (file == nullptr) {
        ::close(fd);
        failOpen(path);
    }
    struct stat fileStats {};
    if (::fstat(fd, &fileStats) != 0) {
        failStat(path);
    }
    const int size = checkedSize(fileStats, path);
    // A regular file reads the same with or without O_NONBLOCK; clear it all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {std::move(file), static_cast<std::size_t>(size)};
}

// Reads at most size bytes, turns CR LF pairs into LF in place (the text only gets shorter)
// and ends it with a NUL. buffer holds size + 1 bytes.
std::size_t readText(std::FILE* file, std::size_t size, char* buffer) {
    const std::size_t read = std::fread(buffer, 1, size, file);
    std::size_t out = 0;
    for (std::size_t in = 0; in < read; ++in) {
        if (buffer[in] == '\r' && in + 1 < read && buffer[in + 1] == '\n') {
            continue;
        }
        buffer[out++] = buffer[in];
    }
    buffer[out] = '\0';
    return out;
}

} // namespace

int fileSize(const std::string& path) {
    struct stat fileStats {};
    if (::stat(path.c_str(), &fileStats) != 0) {
        failStat(path);
    }
    return checkedSize(fileStats, path);
}

std::size_t readFile(const std::string& path, char* buffer, std::size_t bufferSize) {
    if (bufferSize == 0) {
        return 0; // no room even for the NUL
    }
    const OpenTextFile text = openTextFile(path);
    return readText(text.file.get(), std::min(text.size, bufferSize - 1), buffer);
}

std::string readFile(const std::string& path) {
    const OpenTextFile text = openTextFile(path);
    std::vector<char> buffer(text.size + 1);
    const std::size_t length = readText(text.file.get(), text.size, buffer.data());
    return std::string(buffer.data(), length);
}

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(text, length);
}

std::string timeStampLine() {
    return "---------- " + timeStamp() + "\n";
}

} // namespace lumo
