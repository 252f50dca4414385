// FFmpeg's error texts and the routing of its messages into the log (any thread).
#include "platform/decklink/media/MediaFFmpeg.h"

#include "base/RTAssert.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lumo::decklink {
namespace {

constexpr int kMessagesPerSecond = 5;

std::atomic<std::int64_t> messageSecond{0};
std::atomic<int> messagesThisSecond{0};

void logCallback(void* object, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) {
        return;
    }
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    if (messageSecond.exchange(second, std::memory_order_relaxed) != second) {
        messagesThisSecond.store(0, std::memory_order_relaxed);
    }
    if (messagesThisSecond.fetch_add(1, std::memory_order_relaxed) >= kMessagesPerSecond) {
        return; // a broken stream can report every packet; the first few say enough
    }
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof line, &printPrefix);
    std::string text = "FFmpeg: ";
    text += line;
    if (text.back() != '\n') {
        text += '\n';
    }
    logText(text);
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
