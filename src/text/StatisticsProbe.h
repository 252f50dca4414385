// A window onto the statistics texts for the end-to-end tests: when LUMO_PROBE_FILE names a
// file, the frame loop appends a record of every statistics text to it about ten times a
// second. Without the variable it does nothing at all, and nothing else in the program reads
// the file.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace lumo {

class StatisticsProbe {
public:
    // Reads LUMO_PROBE_FILE once. A file that cannot be opened is a warning line.
    StatisticsProbe();
    ~StatisticsProbe();
    StatisticsProbe(const StatisticsProbe&) = delete;
    StatisticsProbe& operator=(const StatisticsProbe&) = delete;

    // Main thread, once per step: writes a record when 100 ms have passed since the last one.
    // A record is one line: milliseconds since the probe started, then each statistics text
    // of the console in registration order, then "GPU: " and gpuTimes when it is not empty,
    // then "Console: " with the console's status line and each message it shows after a '|',
    // separated by tabs, line feeds shown as '|'. gpuTimes is read only when a record is due.
    template <class GpuTimes>
    void poll(GpuTimes&& gpuTimes) {
        if (due()) {
            write(gpuTimes());
        }
    }
    void poll() {
        if (due()) {
            write({});
        }
    }

    // When the next record is due (the most distant time when there is no probe file), for a
    // frame loop that sleeps between steps.
    std::chrono::steady_clock::time_point nextRecord() const {
        return file_ != nullptr ? next_ : std::chrono::steady_clock::time_point::max();
    }

private:
    bool due();
    void write(const std::string& gpuTimes);

    std::FILE* file_ = nullptr; // owned
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_;
    std::string line_;
};

} // namespace lumo
