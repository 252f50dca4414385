// The emulated capture card's configuration and control files: their text format, parsed and
// written by the same code on both sides (the card in the process under test, the fixture in the
// test), so that the two cannot disagree about a key.
//
// The configuration (named by LUMO_V4L2_CARD), one key=value a line, '#' starts a comment:
//   device=DIR/video0              the node the card answers on (an exact path string)
//   card=USB3 Video                VIDIOC_QUERYCAP's card name
//   bus=usb-0000:00:14.0-1         VIDIOC_QUERYCAP's bus_info
//   control=DIR/card.ctl           the control file (below)
//   stats=DIR/card.stats           the counters the card rewrites (below)
//   frames=DIR/frames.txt          optional: "<sequence> <timestamp ns>" for each frame made
//   format=YUYV 1920x1080@60,30 1280x720@60     one line per pixel format, in the order
//   format=MJPG 1920x1080@60                    VIDIOC_ENUM_FMT lists them; sizes and rates in
//                                               the order the ENUM ioctls list them; a rate is
//                                               N or N/D frames per second
//   signal=1920x1080@60            the signal at the input when the card starts, or "none"
//
// The control file, rewritten whole (written beside and renamed over, so that a reader sees the
// old or the new text, never half of one):
//   generation=N                   counts the writes; the card reports the last one it applied
//   signal=WxH@RATE | none
//   present=1 | 0                  0: the node is gone (unplugged)
//
// The counters, rewritten whole by the card after each change, in the same key=value form (see
// CardStats).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::test::v4l2card {

// A rate in frames per second: numerator / denominator.
struct Rate {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;

    double fps() const { return denominator == 0 ? 0.0 : double(numerator) / denominator; }
    bool operator==(const Rate&) const = default;
};

struct FrameSize {
    int width = 0;
    int height = 0;
    std::vector<Rate> rates;
};

struct PixelFormat {
    std::uint32_t fourcc = 0;
    std::vector<FrameSize> sizes;
};

struct Signal {
    bool present = false;
    int width = 0;
    int height = 0;
    Rate rate;

    bool operator==(const Signal&) const = default;
};

struct CardConfig {
    std::string device;
    std::string card = "USB Video";
    std::string bus = "usb-0000:00:14.0-1";
    std::string control;
    std::string stats;
    // Optional: a line "<sequence> <timestamp ns>" appended for each frame made (what the
    // glass-to-glass tool takes as each frame's time of capture).
    std::string frames;
    std::vector<PixelFormat> formats;
    Signal signal;
};

struct ControlState {
    std::uint64_t generation = 0;
    Signal signal;
    bool present = true;
};

// The counters of one process's card.
struct CardStats {
    long pid = 0;
    std::uint64_t appliedGeneration = 0; // the last control generation the card acted on
    std::uint64_t framesProduced = 0;    // frames written into a buffer and marked done
    std::uint64_t framesDropped = 0;     // frames of the signal no queued buffer could take
    std::uint64_t ticksMissed = 0;       // frame times the card's own thread was too late for
    std::uint64_t maxDoneAfterDqbuf = 0; // most done buffers still waiting right after a DQBUF
    std::uint64_t maxDoneWaiting = 0;    // most done buffers waiting at once, at any moment
    std::uint64_t buffersRequested = 0;  // the count of the last REQBUFS
    std::uint64_t buffersGranted = 0;    // what it granted
    std::uint64_t openFds = 0;
    std::uint64_t mappings = 0;
    std::uint64_t streaming = 0;
};

constexpr std::uint32_t fourcc(std::string_view code) {
    return code.size() != 4
               ? 0
               : std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
                     std::uint32_t(std::uint8_t(code[2])) << 16 |
                     std::uint32_t(std::uint8_t(code[3])) << 24;
}

inline std::string fourccText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        text[i] = char((code >> (8 * i)) & 0xff);
    }
    return text;
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls onEntry(key, value) for each key=value line of text.
template <typename OnEntry>
void forEachEntry(std::string_view text, OnEntry&& onEntry) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos) {
            onEntry(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
        }
    }
}

inline std::optional<Rate> parseRate(std::string_view text) {
    Rate rate;
    const std::string word(text);
    char* end = nullptr;
    rate.numerator = std::uint32_t(std::strtoul(word.c_str(), &end, 10));
    if (*end == '/') {
        rate.denominator = std::uint32_t(std::strtoul(end + 1, &end, 10));
    }
    if (*end != '\0' || rate.numerator == 0 || rate.denominator == 0) {
        return std::nullopt;
    }
    return rate;
}

// "WxH" or "WxH@R1,R2..." into a size with its rates.
inline std::optional<FrameSize> parseFrameSize(std::string_view text) {
    FrameSize size;
    const std::size_t at = text.find('@');
    const std::string dims(text.substr(0, at));
    char* end = nullptr;
    size.width = int(std::strtol(dims.c_str(), &end, 10));
    if (*end != 'x') {
        return std::nullopt;
    }
    size.height = int(std::strtol(end + 1, &end, 10));
    if (*end != '\0' || size.width <= 0 || size.height <= 0) {
        return std::nullopt;
    }
    if (at != std::string_view::npos) {
        std::string_view rates = text.substr(at + 1);
        while (!rates.empty()) {
            const std::size_t comma = rates.find(',');
            const auto rate = parseRate(rates.substr(0, comma));
            if (!rate) {
                return std::nullopt;
            }
            size.rates.push_back(*rate);
            rates = comma == std::string_view::npos ? std::string_view{} : rates.substr(comma + 1);
        }
    }
    return size;
}

inline Signal parseSignal(std::string_view text) {
    Signal signal;
    if (text == "none") {
        return signal;
    }
    if (const auto size = parseFrameSize(text); size && size->rates.size() == 1) {
        signal = {true, size->width, size->height, size->rates.front()};
    }
    return signal;
}

inline std::string rateText(const Rate& rate) {
    return rate.denominator == 1
               ? std::to_string(rate.numerator)
               : std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator);
}

inline std::string signalText(const Signal& signal) {
    if (!signal.present) {
        return "none";
    }
    return std::to_string(signal.width) + "x" + std::to_string(signal.height) + "@" +
           rateText(signal.rate);
}

inline CardConfig parseConfig(std::string_view text) {
    CardConfig config;
    forEachEntry(text, [&](std::string_view key, std::string_view value) {
        if (key == "device") {
            config.device = value;
        } else if (key == "card") {
            config.card = value;
        } else if (key == "bus") {
            config.bus = value;
        } else if (key == "control") {
            config.control = value;
        } else if (key == "stats") {
            config.stats = value;
        } else if (key == "frames") {
            config.frames = value;
        } else if (key == "signal") {
            config.signal = parseSignal(value);
        } else if (key == "format") {
            PixelFormat format;
            format.fourcc = fourcc(value.substr(0, std::min<std::size_t>(4, value.size())));
            std::string_view rest = value.size() > 4 ? trim(value.substr(4)) : std::string_view{};
            while (!rest.empty()) {
                const std::size_t space = rest.find(' ');
                if (auto size = parseFrameSize(rest.substr(0, space));
                    size && !size->rates.empty()) {
                    format.sizes.push_back(std::move(*size));
                }
                rest = space == std::string_view::npos ? std::string_view{}
                                                       : trim(rest.substr(space + 1));
            }
            if (!format.sizes.empty()) {
                config.formats.push_back(std::move(format));
            }
        }
    });
    return config;
}

inline std::string configText(const CardConfig& config) {
    std::string text = "device=" + config.device + "\ncard=" + config.card + "\nbus=" + config.bus +
                       "\ncontrol=" + config.control + "\nstats=" + config.stats + "\n";
    if (!config.frames.empty()) {
        text += "frames=" + config.frames + "\n";
    }
    for (const PixelFormat& format : config.formats) {
        text += "format=" + fourccText(format.fourcc);
        for (const FrameSize& size : format.sizes) {
            text += " " + std::to_string(size.width) + "x" + std::to_string(size.height) + "@";
            for (std::size_t i = 0; i < size.rates.size(); ++i) {
                text += (i == 0 ? "" : ",") + rateText(size.rates[i]);
            }
        }
        text += "\n";
    }
    text += "signal=" + signalText(config.signal) + "\n";
    return text;
}

inline ControlState parseControl(std::string_view text) {
    ControlState state;
    forEachEntry(text, [&](std::string_view key, std::string_view value) {
        if (key == "generation") {
            state.generation = std::strtoull(std::string(value).c_str(), nullptr, 10);
        } else if (key == "signal") {
            state.signal = parseSignal(value);
        } else if (key == "present") {
            state.present = value != "0";
        }
    });
    return state;
}

inline std::string controlText(const ControlState& state) {
    return "generation=" + std::to_string(state.generation) +
           "\nsignal=" + signalText(state.signal) + "\npresent=" + (state.present ? "1" : "0") +
           "\n";
}

// The counters by name, for both directions.
template <typename Stats, typename Visit>
void forEachCounter(Stats& stats, Visit&& visit) {
    visit("produced", stats.framesProduced);
    visit("dropped", stats.framesDropped);
    visit("ticks_missed", stats.ticksMissed);
    visit("max_done_after_dqbuf", stats.maxDoneAfterDqbuf);
    visit("max_done_waiting", stats.maxDoneWaiting);
    visit("requested", stats.buffersRequested);
    visit("granted", stats.buffersGranted);
    visit("open_fds", stats.openFds);
    visit("mappings", stats.mappings);
    visit("streaming", stats.streaming);
    visit("applied_generation", stats.appliedGeneration);
}

inline std::string statsText(const CardStats& stats) {
    std::string text = "pid=" + std::to_string(stats.pid) + "\n";
    forEachCounter(stats, [&](const char* key, std::uint64_t value) {
        text += std::string(key) + "=" + std::to_string(value) + "\n";
    });
    return text;
}

inline CardStats parseStats(std::string_view text) {
    CardStats stats;
    forEachEntry(text, [&](std::string_view key, std::string_view value) {
        const std::uint64_t number = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (key == "pid") {
            stats.pid = long(number);
        }
        forEachCounter(stats, [&](const char* name, std::uint64_t& field) {
            if (key == name) {
                field = number;
            }
        });
    });
    return stats;
}

} // namespace lumo::test::v4l2card
