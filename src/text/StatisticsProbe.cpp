/*
 * Writes snapshots of the console's texts to a file, where a null file_ means the probe is off.
 * due() decides whether a record is wanted and moves the deadline on. write() then builds one line
 * and relies on due() having found the file open.
 */
#include "text/StatisticsProbe.h"

#include "base/RTAssert.h"
#include "text/Console.h"

#include <algorithm>
#include <cstdlib>

namespace lumo {

StatisticsProbe::StatisticsProbe() {
    const char* path = std::getenv("LUMO_PROBE_FILE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    file_ = std::fopen(path, "w");
    if (file_ == nullptr) {
        warning(std::string("Could not open the probe file ") + path + ".");
        return;
    }
    start_ = std::chrono::steady_clock::now();
    // Makes the first poll due at once.
    next_ = start_;
}

StatisticsProbe::~StatisticsProbe() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool StatisticsProbe::due() {
    if (file_ == nullptr) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
        return false;
    }
    // Counted from now, not from the old deadline: a poll at 130 ms for a deadline of 100 sets
    // 230, so late steps cause no burst of records.
    next_ = now + std::chrono::milliseconds(100);
    return true;
}

void StatisticsProbe::write(const std::string& gpuTimes) {
    const auto now = std::chrono::steady_clock::now();
    line_ =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    std::string text;
    for (const auto& statistics : Console::instance().statisticsTexts()) {
        statistics->copyText(text);
        std::replace(text.begin(), text.end(), '\n', '|');
        line_.append("\t").append(text);
    }
    if (!gpuTimes.empty()) {
        line_.append("\tGPU: ").append(gpuTimes);
    }
    // What the console shows: its status line (empty when there is none), then its messages.
    const Console& console = Console::instance();
    line_.append("\tConsole: ").append(console.statusLine());
    const auto& messages = console.allMessages();
    for (std::size_t i = console.firstVisibleMessage(); i < messages.size(); ++i) {
        line_.append("|").append(messages[i].text);
    }
    line_.append("\n");
    std::fputs(line_.c_str(), file_);
    // Flushed so that another process can read the record while the program still runs.
    std::fflush(file_);
}

} // namespace lumo
