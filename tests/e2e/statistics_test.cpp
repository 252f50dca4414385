// The statistics texts of the running program, read through the probe file.
#include "fixtures/LumoProcess.h"

#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace lumo {
namespace {

using lumo::test::LumoProcess;
using lumo::test::LumoRun;

// The tab-separated fields of each probe record.
std::vector<std::vector<std::string>> records(const std::string& probe) {
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(probe);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t')) {
            fields.push_back(field);
        }
        result.push_back(fields);
    }
    return result;
}

// "name 0.42 ms, other 1.00 ms" as name -> milliseconds; a name may hold blanks.
std::map<std::string, double> gpuTimes(const std::string& summary) {
    std::map<std::string, double> times;
    std::size_t start = 0;
    while (start < summary.size()) {
        std::size_t end = summary.find(", ", start);
        if (end == std::string::npos) {
            end = summary.size();
        }
        const std::string entry = summary.substr(start, end - start);
        const std::size_t number = entry.rfind(' ', entry.size() - 4); // before "N ms"
        if (number != std::string::npos && entry.ends_with(" ms")) {
            times[entry.substr(0, number)] = std::strtod(entry.c_str() + number + 1, nullptr);
        }
        start = end + 2;
    }
    return times;
}

TEST(StatisticsEndToEnd, TheFrameTimePanelMovesAndEachPassHasItsGpuTime) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // The program runs until the probe holds what the test looks for (a sanitizer build on a
    // busy machine may take many times as long as a plain one), within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto enough = [&lumo] {
        int panels = 0;
        int gpuRecords = 0;
        for (const auto& fields : records(lumo.file("probe.txt"))) {
            for (const std::string& field : fields) {
                panels += field.starts_with("Frame processing time (CPU): |") ? 1 : 0;
                gpuRecords += field.starts_with("GPU: ") ? 1 : 0;
            }
        }
        return panels >= 8 && gpuRecords >= 3;
    };
    while (!enough() && lumo.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0));

    std::set<std::string> distinct;
    int panels = 0;
    int gpuRecords = 0;
    for (const auto& fields : records(lumo.file("probe.txt"))) {
        for (const std::string& field : fields) {
            if (field.rfind("GPU: ", 0) == 0) {
                ++gpuRecords;
                const std::map<std::string, double> times = gpuTimes(field.substr(5));
                // Every pass is off at start: the conversion draws straight into the window.
                EXPECT_TRUE(times.count("convert to window")) << field;
                for (const auto& [pass, milliseconds] : times) {
                    EXPECT_GT(milliseconds, 0.0) << pass << " in " << field;
                }
            }
            double average = -1, maximum = -1;
            if (std::sscanf(field.c_str(), "Frame processing time (CPU): |%lf ms avg, %lf ms max",
                            &average, &maximum) == 2) {
                ++panels;
                EXPECT_GE(maximum, average);
                EXPECT_GT(maximum, 0.0);
                EXPECT_EQ(std::count(field.begin(), field.end(), '|'), 1) << field;
                distinct.insert(field);
            }
        }
    }
    EXPECT_GE(panels, 5);
    EXPECT_GE(gpuRecords, 3) << "the GPU time of each pass reaches the probe";
    EXPECT_GE(distinct.size(), 3u) << "the numbers do not move";
}

} // namespace
} // namespace lumo
