/*
 * Decides which capture devices the program sees and creates them. A configuration installed by a
 * test comes first; otherwise LUMO_DRIVER and LUMO_DEVICES are read from the environment. Each
 * entry of LUMO_DEVICES becomes one set of device options, and an entry that cannot be used costs
 * a warning but does not stop the others. The options go to an iterator, and createDevice picks
 * the implementation by the spec they carry. A mutex-guarded log of calls is kept here too.
 */
#include "platform/decklink/DeckLinkDriver.h"

#include "base/RTAssert.h"
#include "base/stuff.h"
#include "platform/decklink/media/MediaDevice.h"
#include "platform/decklink/media/MediaSpec.h"
#include "platform/decklink/testsignal/TestSignalDevice.h"
#include "platform/decklink/testsignal/WavFile.h"
#include "platform/decklink/v4l2/V4l2Device.h"
#include "platform/decklink/v4l2/V4l2Spec.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace lumo::decklink {
namespace {

std::mutex installedMutex;
// Empty means that the environment decides. An installed configuration without devices still
// overrides the environment.
std::optional<DriverConfig> installedConfig; // guarded by installedMutex

// The test signal with its arguments: none; "audio=FILE", whose sound it plays instead of its
// tones; "video=off", whose callbacks carry no picture (a program that shows none, idle, can be
// watched); or "fail=CALL", which makes that call of the device fail (StartStreams,
// StopStreams, DisableVideoInput, GetVideoFrameBytes, GetAudioPacketBytes...), so that the real
// program's failure paths can be tried. Throws, with the reason, when they cannot be used.
DeviceOptions testSignalDevice(std::string_view arguments) {
    // The names accepted after "fail=", matched without regard to case; the error message lists
    // them in this order.
    static constexpr std::pair<std::string_view, DeviceCall> kCalls[] = {
        {"GetModelName", DeviceCall::GetModelName},
        {"QueryInputInterface", DeviceCall::QueryInputInterface},
        {"DoesSupportVideoMode", DeviceCall::DoesSupportVideoMode},
        {"EnableVideoInput", DeviceCall::EnableVideoInput},
        {"EnableAudioInput", DeviceCall::EnableAudioInput},
        {"SetCallback", DeviceCall::SetCallback},
        {"StartStreams", DeviceCall::StartStreams},
        {"StopStreams", DeviceCall::StopStreams},
        {"DisableVideoInput", DeviceCall::DisableVideoInput},
        {"GetVideoFrameBytes", DeviceCall::GetVideoFrameBytes},
        {"GetAudioPacketBytes", DeviceCall::GetAudioPacketBytes},
    };
    DeviceOptions options;
    if (arguments.empty()) {
        return options;
    }
    constexpr std::string_view kAudio = "audio=";
    constexpr std::string_view kFail = "fail=";
    // Used for matching only: the file path below is cut from the original text, because case can
    // matter in a path.
    const std::string lower = lowerCase(arguments);
    // Compared as a whole, so it cannot be combined with another argument.
    if (lower == "video=off") {
        options.deliverVideo = false;
        return options;
    }
    if (lower.starts_with(kAudio)) {
        // The file is read here, while the options are built, and copies of the options share the
        // one result.
        options.audioFile = std::make_shared<const WavFile>(
            WavFile::read(std::string(trimmed(arguments.substr(kAudio.size())))));
        return options;
    }
    if (lower.starts_with(kFail)) {
        const std::string call = lowerCase(trimmed(arguments.substr(kFail.size())));
        // Filled as the loop passes each name that does not match, so it is complete exactly when
        // the error below needs it.
        std::string names;
        for (const auto& [name, failing] : kCalls) {
            if (call == lowerCase(name)) {
                options.failingCall = failing;
                return options;
            }
            names.append(names.empty() ? "" : ", ").append(name);
        }
        throw std::invalid_argument("unknown call \"" +
                                    std::string(arguments.substr(kFail.size())) +
                                    "\" in fail=; the calls are " + names);
    }
    throw std::invalid_argument("unknown argument \"" + std::string(arguments) +
                                "\"; the test signal takes audio=FILE, a 48 kHz 16-bit "
                                "stereo PCM WAV file whose sound it plays, video=off, no "
                                "picture in its callbacks, or fail=CALL, a call of the device "
                                "that is to fail");
}

// The device an entry names, or nothing for an entry this driver does not know (reason says
// what is wrong with an entry of a known kind). An entry is a kind ("testsignal", "media"),
// optionally followed by ':' and the kind's own arguments; the kind is matched without regard
// to case. Throws, with the reason, for test-signal arguments that cannot be used.
std::optional<DeviceOptions> deviceForEntry(std::string_view entry, std::string& reason) {
    // Only the first colon separates: "media:a:b" gives the kind "media" and the arguments "a:b".
    // Without a colon the whole entry is the kind.
    const std::size_t colon = entry.find(':');
    const std::string kind = lowerCase(trimmed(entry.substr(0, colon)));
    const std::string_view arguments =
        colon == std::string_view::npos ? std::string_view() : trimmed(entry.substr(colon + 1));
    if (kind == "testsignal") {
        return testSignalDevice(arguments);
    }
    if (kind == "media") {
        MediaSpecResult parsed = parseMediaSpec(arguments, isKnownInputFormat);
        if (!parsed.spec) {
            reason = parsed.error;
            return std::nullopt;
        }
        DeviceOptions device;
        // The name is taken before the next line moves the spec away.
        device.modelName = mediaModelName(*parsed.spec);
        device.media = std::make_shared<const MediaSpec>(std::move(*parsed.spec));
        return device;
    }
    if (kind == "v4l2") {
        std::optional<V4l2Spec> spec = parseV4l2Spec(arguments, reason);
        if (!spec) {
            return std::nullopt;
        }
        DeviceOptions device;
        // Widens the node's name character by character, again before the spec is moved from.
        device.modelName = L"V4L2 " + std::wstring(spec->node.begin(), spec->node.end());
        device.v4l2 = std::make_shared<const V4l2Spec>(std::move(*spec));
        return device;
    }
    // The reason stays empty here, which is how the caller tells an unknown kind from a known kind
    // with bad arguments.
    return std::nullopt;
}

} // namespace

void CallLog::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy, so the caller can go through it without the lock while other threads go on
// recording.
std::vector<std::string> CallLog::entries() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// True only for an entry equal to the whole string, not for one that merely contains it.
bool CallLog::contains(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// "absent" in LUMO_DRIVER wins: it returns before LUMO_DEVICES is looked at. Another value that is
// not blank is warned about and ignored.
DriverConfig driverConfigFromEnvironment() {
    DriverConfig config;
    const char* driver = std::getenv("LUMO_DRIVER");
    if (driver != nullptr && !trimmed(driver).empty()) {
        if (lowerCase(trimmed(driver)) == "absent") {
            config.present = false;
            return config;
        }
        warning("Unknown value \"" + std::string(driver) +
                "\" of LUMO_DRIVER ignored; the only value is \"absent\".");
    }
    const char* devices = std::getenv("LUMO_DEVICES");
    // Unset gives one device with default options, the same as the entry "testsignal" without
    // arguments. Set but empty gives no device at all, since the loop below never runs.
    if (devices == nullptr) {
        config.devices.push_back(DeviceOptions{});
        return config;
    }
    std::string_view rest(devices);
    while (!rest.empty()) {
        // For "a; b" the first pass takes "a" and leaves " b"; the second finds no ';', takes "b"
        // and empties the rest, which ends the loop. A ';' therefore cannot be part of an entry's
        // arguments.
        const std::size_t end = rest.find(';');
        const std::string_view entry = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) {
            continue; // "a;;b" and a trailing ';' name no device
        }
        std::string reason;
        std::optional<DeviceOptions> device;
        // Caught per entry, so that bad test-signal arguments skip that device and the loop goes
        // on to the next.
        try {
            device = deviceForEntry(entry, reason);
        } catch (const std::exception& e) {
            warning("Capture device \"" + std::string(entry) +
                    "\" in LUMO_DEVICES skipped: " + e.what());
            continue;
        }
        if (device) {
            config.devices.push_back(std::move(*device));
        } else if (reason.empty()) {
            warning("Unknown capture device \"" + std::string(entry) +
                    "\" in LUMO_DEVICES, skipped.");
        } else {
            warning("Capture device \"" + std::string(entry) +
                    "\" in LUMO_DEVICES skipped: " + reason + ".");
        }
    }
    return config;
}

// Applies to iterators created from now on; one that exists already was given its own list of
// devices.
void installDriverForTests(DriverConfig config) {
    std::lock_guard lock(installedMutex);
    installedConfig = std::move(config);
}

void removeDriverForTests() {
    std::lock_guard lock(installedMutex);
    installedConfig.reset();
}

// The media spec is checked first, then the V4L2 one; options with neither make a test-signal
// device.
IDeckLink* createDevice(const DeviceOptions& options) {
    if (options.media) {
        return createMediaDevice(options);
    }
    if (options.v4l2) {
        return createV4l2Device(options);
    }
    return TestSignalDevice::create(options);
}

IDeckLinkIterator* CreateDeckLinkIteratorInstance() {
    std::optional<DriverConfig> config;
    {
        // Held only for the copy, so reading the environment, which may load a sound file, runs
        // without the lock.
        std::lock_guard lock(installedMutex);
        config = installedConfig;
    }
    if (!config) {
        // Read anew on each call without an installed configuration, so warnings about bad entries
        // appear again each time.
        config = driverConfigFromEnvironment();
    }
    // Null stands for no driver. A driver that is present but has no devices still gets an
    // iterator, over an empty list.
    if (!config->present) {
        return nullptr;
    }
    return TestSignalIterator::create(std::move(config->devices));
}

} // namespace lumo::decklink
