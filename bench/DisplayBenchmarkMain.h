// The main function of a benchmark that opens the presenter: it needs an X display and runs in
// build/bin, beside the data the presenter opens; the presenter's log lines are dropped and the
// figures go to standard error.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>

namespace lumo::bench {

inline int displayBenchmarkMain(int argc, char** argv, const char* program,
                                std::initializer_list<const char*> dataFiles) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "%s needs an X display\n", program);
        return 1;
    }
    for (const char* file : dataFiles) {
        if (!std::filesystem::exists(file)) {
            std::fprintf(stderr, "run %s in build/bin (it needs %s)\n", program, file);
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) { // the log lines
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace lumo::bench
