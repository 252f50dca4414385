#include "base/stuff.h"

#include "base/RTAssert.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/stat.h>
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

int fileSize(const std::string& path) {
    struct stat fileStats {};
    RT_ASSERT("stuff", ::stat(path.c_str(), &fileStats) == 0, "stat(name, &fileStats) == 0",
              "Could not 'stat' shader file \"" + path + "\" to determine its size.");
    return static_cast<int>(fileStats.st_size);
}

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle openTextFile(const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "r"));
    RT_ASSERT("stuff", file != nullptr, "file != NULL", "Could not open file \"" + path + "\".");
    return file;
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

std::size_t readFile(const std::string& path, char* buffer) {
    FileHandle file = openTextFile(path);
    return readText(file.get(), static_cast<std::size_t>(fileSize(path)), buffer);
}

std::string readFile(const std::string& path) {
    FileHandle file = openTextFile(path);
    std::vector<char> buffer(static_cast<std::size_t>(fileSize(path)) + 1);
    const std::size_t length = readText(file.get(), buffer.size() - 1, buffer.data());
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

} // namespace lumo
