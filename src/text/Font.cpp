#include "text/Font.h"

#include "base/DataFiles.h"
#include "base/GLTexture.h"
#include "base/RTAssert.h"
#include "base/stuff.h"
#include "text/Console.h"

#include <GL/glew.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stb/stb_truetype.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

// Main thread only, like everything here.
struct FontState {
    bool loaded = false; // loadFont has run
    bool usable = false; // ... and baked a font into `texture`
    GLTexture texture;   // the atlas
    // Entry i is character 32 + i; entries the bake did not fill stay zero.
    std::array<stbtt_bakedchar, kCharacterCount> baked{};
};
// Never destroyed: the atlas goes with the GL context at the end of the process, and text may
// be drawn until then.
FontState& fontState() {
    static FontState* const state = new FontState();
    return *state;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file in a buffer of exactly its size, or empty with `problem` saying why not.
std::vector<unsigned char> readFontFile(const char* path, std::string& problem) {
    // Non-blocking so that a FIFO in the font's place is refused instead of waited on; it has
    // no effect on reading a regular file.
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        problem = formatString("cannot open it: %s", std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        problem = formatString("cannot read it: %s", std::strerror(errno));
        return {};
    }
    if (!S_ISREG(status.st_mode)) {
        problem = "it is not a regular file";
        return {};
    }
    if (status.st_size == 0) {
        problem = "it is empty";
        return {};
    }
    if (status.st_size > kMaxFontFileBytes) {
        problem = formatString("it is larger than %ld bytes", kMaxFontFileBytes);
        return {};
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            problem = formatString("cannot read it: %s", std::strerror(errno));
            return {};
        }
        if (n == 0) {
            problem = "it became shorter while being read";
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::uint32_t bigEndian16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t bigEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// stb_truetype takes no buffer size and trusts the table directory, so before it sees the
// file this checks what its initialisation and the bake reach directly: the header and the
// directory lie inside the buffer, every table lies inside the buffer (a truncated file fails
// here), the tables the reader requires for TrueType outlines exist, and those read at fixed
// offsets are long enough for them. CFF outlines are refused: the reader's CFF path does not
// bound itself to its table. The contents of cmap, loca and glyf are the reader's to follow.
// Returns the offset of the font in the file, or -1 with `problem` set.
long checkFontTables(const std::vector<unsigned char>& bytes, std::string& problem) {
    const std::size_t size = bytes.size();
    const unsigned char* data = bytes.data();
    // The collection header names the first font's offset at bytes 12 to 15; a single font's
    // header is 12 bytes.
    const bool collection = size >= 4 && std::memcmp(data, "ttcf", 4) == 0;
    if (size < (collection ? 16u : 12u)) {
        problem = "it is too short for a font";
        return -1;
    }
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0) {
        problem = "it is not a TrueType font";
        return -1;
    }
    const auto start = static_cast<std::uint64_t>(offset);
    if (start + 12 > size) {
        problem = "its font header lies past the end of the file";
        return -1;
    }
    const std::uint32_t tableCount = bigEndian16(data + start + 4);
    if (start + 12 + 16 * std::uint64_t{tableCount} > size) {
        problem = "its table directory lies past the end of the file";
        return -1;
    }
    struct Required {
        const char* tag;
        std::uint32_t minimumLength;
        bool found;
    };
    std::array<Required, 7> required{{{"cmap", 4, false},
                                      {"head", 54, false},
                                      {"hhea", 36, false},
                                      {"hmtx", 0, false},
                                      {"loca", 0, false},
                                      {"glyf", 0, false},
                                      {"maxp", 6, false}}};
    for (std::uint32_t i = 0; i < tableCount; ++i) {
        const unsigned char* entry = data + start + 12 + 16 * std::uint64_t{i};
        const std::string tag(reinterpret_cast<const char*>(entry), 4);
        const std::uint64_t tableOffset = bigEndian32(entry + 8);
        const std::uint32_t length = bigEndian32(entry + 12);
        if (tableOffset + length > size) {
            problem = "its table '" + tag + "' lies past the end of the file";
            return -1;
        }
        for (Required& r : required) {
            // The reader uses the first entry of a tag.
            if (!r.found && tag == r.tag) {
                r.found = true;
                if (length < r.minimumLength) {
                    problem = "its table '" + tag + "' is too short";
                    return -1;
                }
            }
        }
    }
    for (const Required& r : required) {
        if (!r.found) {
            problem = formatString("it has no '%s' table (TrueType outlines are needed)", r.tag);
            return -1;
        }
    }
    stbtt_fontinfo info{};
    if (stbtt_InitFont(&info, data, offset) == 0) {
        problem = "the font reader does not accept it";
        return -1;
    }
    return offset;
}

} // namespace

bool loadFont() {
    if (fontState().loaded) {
        return fontState().usable;
    }
    fontState().loaded = true;
    // Set whether or not there is a font: the console's translucent band and boxes rely on it.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    std::string problem;
    std::vector<unsigned char> bytes = readFontFile(dataFilePath(kFontFileName).c_str(), problem);
    const long offset = bytes.empty() ? -1 : checkFontTables(bytes, problem);
    if (offset < 0) {
        warning(formatString("Cannot use %s (%s): no text will be shown.", kFontFileName,
                             problem.c_str()));
        return false;
    }

    std::vector<unsigned char> atlas(static_cast<std::size_t>(kAtlasSize) * kAtlasSize, 0);
    // The result (the first free row, or minus the characters that fitted) does not matter:
    // characters that did not fit keep zero entries and draw as empty quads.
    stbtt_BakeFontBitmap(bytes.data(), static_cast<int>(offset), kFontPixelHeight, atlas.data(),
                         kAtlasSize, kAtlasSize, kFirstCharacter, kCharacterCount,
                         fontState().baked.data());

    // Linear filtering and GL_REPEAT wrap are GL's defaults for magnification and wrap, so only
    // the minification filter differs from a fresh texture. The atlas rows are 512 bytes, so
    // the unpack alignment in force does not matter.
    fontState().texture = GLTexture(kAtlasSize, kAtlasSize, GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE,
                                    GL_LINEAR, GL_REPEAT, atlas.data());
    fontState().usable = true;
    return true;
}

bool fontLoaded() {
    return fontState().loaded;
}

TextExtent drawText(const char* text, float x, float y, bool measureOnly) {
    const Console& console = Console::instance();
    return drawText(text, x, y, measureOnly, console.areaWidth, console.areaHeight);
}

TextExtent drawText(const char* text, float x, float y, bool measureOnly, int areaWidth,
                    int areaHeight) {
    TextExtent extent;
    if (!loadFont()) {
        return extent;
    }
    const float inverseWidth = 1.0f / static_cast<float>(areaWidth);
    const float inverseHeight = 1.0f / static_cast<float>(areaHeight);
    constexpr float inverseAtlas = 1.0f / static_cast<float>(kAtlasSize);
    if (!measureOnly) {
        glBindTexture(GL_TEXTURE_2D, fontState().texture.name());
        glBegin(GL_QUADS);
    }
    float penX = x;
    float penY = y;
    for (const char* p = text; *p != '\0'; ++p) {
        // As a signed character, 128 to 255 are negative and so fall outside 32..127.
        const auto c = static_cast<signed char>(*p);
        if (c >= kFirstCharacter) {
            const stbtt_bakedchar& e =
                fontState().baked[static_cast<std::size_t>(c - kFirstCharacter)];
            const int rx = static_cast<int>(std::floor((penX + e.xoff) + 0.5f));
            const int ry = static_cast<int>(std::floor((penY + e.yoff) + 0.5f));
            const float left = static_cast<float>(rx) * inverseWidth - 1.0f;
            const float right = static_cast<float>(rx + (e.x1 - e.x0)) * inverseWidth - 1.0f;
            const float top = 1.0f - static_cast<float>(ry) * inverseHeight;
            const float bottom = 1.0f - static_cast<float>(ry + (e.y1 - e.y0)) * inverseHeight;
            penX += e.xadvance;
            if (!measureOnly) {
                const float s0 = e.x0 * inverseAtlas;
                const float t0 = e.y0 * inverseAtlas;
                const float s1 = e.x1 * inverseAtlas;
                const float t1 = e.y1 * inverseAtlas;
                glTexCoord2f(s0, t1);
                glVertex2f(left, bottom);
                glTexCoord2f(s1, t1);
                glVertex2f(right, bottom);
                glTexCoord2f(s1, t0);
                glVertex2f(right, top);
                glTexCoord2f(s0, t0);
                glVertex2f(left, top);
            }
            extent.maxLeft = std::max(extent.maxLeft, left);
            extent.minTop = std::min(extent.minTop, top);
        }
        if (c == '\n') {
            penX = x;
            penY += kLineFeedUnits;
        }
    }
    if (!measureOnly) {
        glEnd();
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    return extent;
}

void unloadFont() {
    fontState().texture.release();
    fontState() = FontState{};
}

} // namespace lumo
