// FFmpeg's error texts and the routing of its messages into the log (any thread).
#include "platform/decklink/media/MediaFFmpeg.h"

#include "base/RTAssert.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace lumo::decklink {
namespace {

constexpr int kMessagesPerSecond = 5;
// A message said is not said again for this long (a broken stream repeats itself).
constexpr std::int64_t kRepeatSeconds = 60;
constexpr std::size_t kRemembered = 64;

struct Said {
    std::string text; // the message without the context's address
    std::int64_t second = 0;
};

std::mutex saidMutex;
std::deque<Said> said;          // guarded by saidMutex, the newest last
std::int64_t messageSecond = 0; // guarded by saidMutex
int messagesThisSecond = 0;     // guarded by saidMutex

// "[h264 @ 0x55d1c0] non-existing PPS 0 referenced" without " @ 0x55d1c0": one decoder's
// message is another's.
std::string withoutAddress(std::string text) {
    const std::size_t at = text.find(" @ 0x");
    if (at != std::string::npos) {
        const std::size_t end = text.find(']', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return text;
}

// Whether a message is to be logged now: not one said within kRepeatSeconds, and not more than
// kMessagesPerSecond a second.
bool sayNow(const std::string& text) {
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    const std::string key = withoutAddress(text);
    std::lock_guard lock(saidMutex);
    for (const Said& earlier : said) {
        if (earlier.text == key && second - earlier.second < kRepeatSeconds) {
            return false;
        }
    }
    if (messageSecond != second) {
        messageSecond = second;
        messagesThisSecond = 0;
    }
    if (++messagesThisSecond > kMessagesPerSecond) {
        return false;
    }
    std::erase_if(said, [&](const Said& earlier) { return earlier.text == key; });
    if (said.size() == kRemembered) {
        said.pop_front();
    }
    said.push_back({key, second});
    return true;
}

void logCallback(void* object, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) {
        return;
    }
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    std::string text = "FFmpeg: ";
    text += line;
    if (text.back() != '\n') {
        text += '\n';
    }
    if (sayNow(text)) {
        logText(text);
    }
}

} // namespace

std::string ffmpegErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0) {
        std::snprintf(text, sizeof text, "error %d", error);
    }
    return text;
}

void routeFFmpegMessagesToLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logCallback); });
}

} // namespace lumo::decklink
