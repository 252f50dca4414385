// The media device on a live 1080p59.94 H.264 stream over UDP on the loopback address (a file
// that ffmpeg encodes once and then sends in real time, copying, so that the sender costs next
// to nothing): the time from a frame's packet coming out of the demuxer to the callback that
// delivers it (queue, decoding, conversion to UYVY, driver queue), p50 and p99, and the reader
// thread's CPU time per video packet.
//
// Goal: p99 under one frame period (16.7 ms) on two cores: taskset -c 0,1 build/bench/media_bench
#include "fixtures/CaptureFixtures.h"
#include "fixtures/FFmpegProcess.h"
#include "fixtures/ScratchDir.h"
#include "platform/decklink/media/MediaDevice.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace lumo::decklink;
using namespace std::chrono_literals;

// Written on the delivery thread; read after StopStreams has joined it.
class LatencyRecorder final : public lumo::test::TestInputCallback {
public:
    LatencyRecorder() { latenciesMs.reserve(8192); }
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame* frame,
                                   IDeckLinkAudioInputPacket*) override {
        const std::int64_t now = steadyNowNs();
        if (frame != nullptr && measuring.load(std::memory_order_acquire)) {
            const auto* media = static_cast<MediaVideoFrame*>(frame);
            latenciesMs.push_back(static_cast<double>(now - media->arrivalNs) / 1e6);
        }
        return S_OK;
    }
    std::atomic<bool> measuring{false};
    std::vector<double> latenciesMs;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_LiveStream1080p5994(benchmark::State& state) {
    lumo::test::ScratchDir scratch;
    const std::string file = (scratch.path() / "stream.ts").string();
    if (!lumo::test::runFFmpeg(
            {"-f",       "lavfi",    "-i",    "testsrc2=size=1920x1080:rate=60000/1001",
             "-f",       "lavfi",    "-i",    "sine=frequency=1000:sample_rate=48000",
             "-t",       "14",       "-c:v",  "libx264",
             "-preset",  "veryfast", "-tune", "zerolatency",
             "-g",       "60",       "-b:v",  "8M",
             "-pix_fmt", "yuv420p",  "-c:a",  "mp2",
             file})) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    const int port = lumo::test::freeUdpPort();
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    for (auto _ : state) {
        lumo::test::FFmpegProcess sender(
            {"-re", "-i", file, "-c", "copy", "-f", "mpegts", url + "?pkt_size=1316"});
        DeviceOptions options;
        options.media =
            std::make_shared<const MediaSpec>(*parseMediaSpec(url, isKnownInputFormat).spec);
        MediaInput* input = MediaInput::create(options);
        LatencyRecorder recorder;
        input->EnableVideoInput(bmdModeHD1080p5994, bmdFormat8BitYUV, 0);
        input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 2);
        input->SetCallback(&recorder);
        if (input->StartStreams() != S_OK) {
            state.SkipWithError("the stream could not be opened");
            input->Release();
            break;
        }
        std::this_thread::sleep_for(2s); // past the burst of what opening read
        const std::int64_t cpuBefore = input->readerCpuNanoseconds();
        const std::uint64_t packetsBefore = input->videoPacketsRead();
        recorder.measuring.store(true, std::memory_order_release);
        std::this_thread::sleep_for(10s);
        recorder.measuring.store(false, std::memory_order_release);
        const std::int64_t cpu = input->readerCpuNanoseconds() - cpuBefore;
        const std::uint64_t packets = input->videoPacketsRead() - packetsBefore;
        const std::uint64_t dropped = input->framesDropped();
        input->StopStreams();
        input->Release();
        sender.stop();
        state.counters["p50_ms"] = percentile(recorder.latenciesMs, 0.5);
        state.counters["p99_ms"] = percentile(recorder.latenciesMs, 0.99);
        state.counters["max_ms"] = percentile(recorder.latenciesMs, 1.0);
        state.counters["goal_ms"] = 1001.0 / 60.0;
        state.counters["frames"] = static_cast<double>(recorder.latenciesMs.size());
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["reader_cpu_us_per_frame"] =
            packets > 0 ? static_cast<double>(cpu) / 1e3 / static_cast<double>(packets) : 0.0;
    }
}

BENCHMARK(BM_LiveStream1080p5994)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
