// The statistics texts of the running program, read through the probe file.
#include "fixtures/LumoProcess.h"

#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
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

// The frames' field of each probe record ("Frames in the last ...: |..."), in order.
std::vector<std::string> frameFields(const std::string& probe) {
    std::vector<std::string> fields;
    for (const auto& record : records(probe)) {
        for (const std::string& field : record) {
            if (field.starts_with("Frames in the last ")) {
                fields.push_back(field);
            }
        }
    }
    return fields;
}

struct FrameFigures {
    unsigned long long delivered = 0;
    unsigned long long shown = 0;
    unsigned long long dropped = 0;
    double ageP50 = -1.0;
    double ageMax = -1.0;
};

std::optional<FrameFigures> frameFigures(const std::string& field) {
    FrameFigures f;
    if (std::sscanf(field.c_str(),
                    "Frames in the last second: |%llu delivered, %llu shown, %llu dropped |age at "
                    "swap: %lf ms p50, %lf ms max",
                    &f.delivered, &f.shown, &f.dropped, &f.ageP50, &f.ageMax) != 5) {
        return std::nullopt;
    }
    return f;
}

// With every pass off at 1080p the presenter keeps up with the 60 Hz test signal: the panel's
// frames line, worked out from what the program really shows, says that every frame delivered
// in the last second was shown and none dropped, and how old the frames were at their swap.
TEST(StatisticsEndToEnd, WithEveryPassOffAt1080pThePanelShowsEveryFrameAndDropsNone) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.args = {"-disable-audio", "-mode=1080p60"};
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    run.startupIni = "toggleStatistics\n";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    // Three seconds of figures, the first of them left out below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto counted = [&lumo] {
        int n = 0;
        for (const std::string& field : frameFields(lumo.file("probe.txt"))) {
            n += frameFigures(field) ? 1 : 0;
        }
        return n;
    };
    while (counted() < 30 && lumo.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lumo.requestClose();
    ASSERT_EQ(lumo.waitForExit(), std::optional<int>(0));

    const std::vector<std::string> fields = frameFields(lumo.file("probe.txt"));
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.front(), "Frames in the last second: |measuring");
    int figures = 0;
    for (const std::string& field : fields) {
        const std::optional<FrameFigures> f = frameFigures(field);
        if (!f) {
            EXPECT_EQ(field, "Frames in the last second: |measuring") << "before the figures";
            EXPECT_EQ(figures, 0) << "measuring comes only before the first figures";
            continue;
        }
        // The first second of figures reaches back to the first frame, whose shaders and first
        // upload take a hundred milliseconds or more: frames pile up behind it and are dropped.
        if (++figures <= 10) {
            continue;
        }
        EXPECT_EQ(f->dropped, 0u) << field;
        EXPECT_GE(f->delivered, 55u) << field;
        EXPECT_LE(f->delivered, 62u) << field;
        EXPECT_NEAR(static_cast<double>(f->shown), static_cast<double>(f->delivered), 1.0) << field;
        EXPECT_GT(f->ageP50, 0.0) << field;
        EXPECT_LE(f->ageP50, f->ageMax) << field;
    }
    EXPECT_GE(figures, 30);
    std::fprintf(stderr, "the last record: %s\n", fields.back().c_str());
}

// Hidden, the panel's frames line costs nothing: it is not worked out (it says "measuring" while
// frames are shown), and once the panel is hidden again it stands still.
TEST(StatisticsEndToEnd, TheFramesLineIsWorkedOutOnlyWhileThePanelIsShown) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    }
    LumoRun run;
    run.args = {"-disable-audio"};
    run.env["LUMO_PROBE_FILE"] = "probe.txt";
    run.keysIni = "toggleStatistics = T\n";
    LumoProcess lumo(run);
    ASSERT_NE(lumo.waitForWindow(), 0u) << lumo.standardError();
    const auto waitFor = [&lumo](const auto& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && lumo.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    };
    // Two seconds of frames shown with the panel hidden.
    ASSERT_TRUE(waitFor([&lumo] {
        int shown = 0;
        for (const auto& record : records(lumo.file("probe.txt"))) {
            for (const std::string& field : record) {
                shown += field.find(" ms avg") != std::string::npos ? 1 : 0;
            }
        }
        return shown >= 20;
    }));
    for (const std::string& field : frameFields(lumo.file("probe.txt"))) {
        EXPECT_EQ(field, "Frames in the last second: |measuring");
    }

    lumo.key("T");
    ASSERT_TRUE(waitFor([&lumo] {
        const std::vector<std::string> fields = frameFields(lumo.file("probe.txt"));
        return !fields.empty() && frameFigures(fields.back()).has_value();
    })) << "shown, the line has figures after a second";
    lumo.key("T");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the key reaches the program
    const std::size_t hiddenFrom = frameFields(lumo.file("probe.txt")).size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<std::string> fields = frameFields(lumo.file("probe.txt"));
    ASSERT_GE(fields.size(), hiddenFrom + 5);
    for (std::size_t i = hiddenFrom; i < fields.size(); ++i) {
        EXPECT_EQ(fields[i], fields[hiddenFrom]) << "hidden, the line stands still";
    }
    lumo.requestClose();
    EXPECT_EQ(lumo.waitForExit(), std::optional<int>(0));
}

} // namespace
} // namespace lumo
