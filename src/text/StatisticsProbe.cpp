#include "text/StatisticsProbe.h"

#include "app/RTAssert.h"
#include "text/Console.h"

#include <algorithm>
#include <cstdlib>

namespace lumo {

StatisticsProbe::StatisticsProbe() {
    const char* path = std::getenv("LUMO_PROBE_FILE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    file = std::fopen(path, "w");
    if (file == nullptr) {
        warning(std::string("Could not open the probe file ") + path + ".");
        return;
    }
    start = std::chrono::steady_clock::now();
    next = start;
}

StatisticsProbe::~StatisticsProbe() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

void StatisticsProbe::poll() {
    if (file == nullptr) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
        return;
    }
    next = now + std::chrono::milliseconds(100);
    line =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    std::string text;
    for (const auto& statistics : Console::instance().statisticsTexts()) {
        statistics->copyText(text);
        std::replace(text.begin(), text.end(), '\n', '|');
        line.append("\t").append(text);
    }
    line.append("\n");
    std::fputs(line.c_str(), file);
    std::fflush(file);
}

} // namespace lumo
