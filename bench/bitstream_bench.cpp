// CPU time of each compressed-sound path for the packets of its fixture (AC-3 and DTS 5.1 in
// IEC 61937 bursts, 0.8 s looped, in the 59.94 Hz cadence of 801 and 800 sample frames), as
// a multiple of real time: how many seconds of sound the path decodes in one second of CPU
// time, and the share of real time it takes. The six-channel stream holds a steady level (no
// block is dropped) and every block is copied, as a push-stream ring does.
#include "audio/DDDecoder.h"
#include "audio/DTSDecoder.h"
#include "audio/SurroundOutput.h"
#include "platform/audio_out/AudioOutput.h"
#include "platform/decklink/testsignal/WavFile.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#ifndef LUMO_BITSTREAM_DIR
#error "LUMO_BITSTREAM_DIR must name tests/fixtures/bitstream"
#endif

namespace {

using namespace lumo;

class SteadyOutput final : public audio_out::AudioOutput {
public:
    bool initialize(int) override { return true; }
    audio_out::StreamHandle createStream(int, int, audio_out::SampleType) override { return 1; }
    bool play(audio_out::StreamHandle, bool) override { return true; }
    std::int64_t bufferedBytes(audio_out::StreamHandle) override { return 80000; }
    std::int64_t push(audio_out::StreamHandle, const void* data, std::uint32_t length) override {
        std::memcpy(ring_.data(), data, std::min<std::size_t>(length, ring_.size()));
        benchmark::DoNotOptimize(ring_.data());
        return 80000;
    }
    int lastError() const override { return 0; }
    void setStreamVolume(int) override {}
    void release() override {}

private:
    std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(SurroundOutput::kBlockBytes);
};

// The fixture cut into the capture's packets: 801, 801, 801, 801, 800 sample frames, looped
// until the cut ends on a loop boundary of both (5 loops of 38,400 frames).
std::vector<std::vector<std::uint8_t>> packetsOf(const char* fixture) {
    const decklink::WavFile file =
        decklink::WavFile::read(std::string(LUMO_BITSTREAM_DIR) + "/" + fixture);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.samples().data());
    const std::size_t size = file.samples().size() * 2;
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t at = 0;
    for (std::size_t k = 0; at < 5 * size; ++k) {
        std::vector<std::uint8_t> packet((k % 5 == 4 ? 800 : 801) * 4);
        for (std::uint8_t& byte : packet) {
            byte = bytes[at++ % size];
        }
        packets.push_back(std::move(packet));
    }
    return packets;
}

// state.range(0): 0 for AC-3, 1 for DTS.
void BM_Decode(benchmark::State& state) {
    const bool dts = state.range(0) == 1;
    const auto packets = packetsOf(dts ? "dts_51.wav" : "ac3_51.wav");
    SteadyOutput output;
    SurroundOutput surround(output, 1);
    DTSDecoder dtsPath(surround);
    DDDecoder ddPath(surround);
    std::size_t next = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> packet = packets[next];
        next = (next + 1) % packets.size();
        const auto frames = static_cast<std::int32_t>(packet.size() / 4);
        const bool consumed = dts ? dtsPath.decodeDTS(frames, packet.data(), 1.0f)
                                  : ddPath.decodeDD(frames, packet.data(), 1.0f);
        benchmark::DoNotOptimize(consumed);
        seconds += frames / 48000.0;
    }
    state.counters["sound_s_per_cpu_s"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.SetLabel(dts ? "DTS" : "AC-3");
}

BENCHMARK(BM_Decode)->ArgName("dts")->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true);

class MultipleReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") {
                multiples[run.report_label] = run.counters.at("sound_s_per_cpu_s").value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> multiples;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MultipleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    // The log lines ("New DTS data stream") on standard output would cut into the table.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [codec, multiple] : reporter.multiples) {
        std::fprintf(stderr,
                     "%s: decodes %.0f times as fast as real time (median), %.3f%% of real time\n",
                     codec.c_str(), multiple, 100.0 / multiple);
    }
    benchmark::Shutdown();
    return 0;
}
