#include "platform/decklink/DeckLinkDriver.h"

#include "base/RTAssert.h"
#include "platform/decklink/TestSignalDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace lumo::decklink {
namespace {

std::mutex installedMutex;
std::optional<DriverConfig> installedConfig; // guarded by installedMutex

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The test signal with its arguments: none, or "fail=CALL", which makes that call of the
// device fail (StartStreams, StopStreams, DisableVideoInput, GetVideoFrameBytes,
// GetAudioPacketBytes...), so that the real program's failure paths can be tried.
std::optional<DeviceOptions> testSignalWith(std::string_view arguments) {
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
    if (!arguments.starts_with("fail=")) {
        return std::nullopt;
    }
    for (const auto& [name, call] : kCalls) {
        if (lowerCase(arguments.substr(5)) == lowerCase(name)) {
            options.failingCall = call;
            return options;
        }
    }
    return std::nullopt;
}

// The device an entry names, or nothing for an entry this driver does not know. An entry is a
// kind ("testsignal"), optionally followed by ':' and the kind's own arguments; the kind is
// matched without regard to case.
std::optional<DeviceOptions> deviceForEntry(std::string_view entry) {
    const std::size_t colon = entry.find(':');
    const std::string kind = lowerCase(trimmed(entry.substr(0, colon)));
    const std::string_view arguments =
        colon == std::string_view::npos ? std::string_view() : trimmed(entry.substr(colon + 1));
    if (kind == "testsignal") {
        return testSignalWith(arguments);
    }
    return std::nullopt;
}

} // namespace

void CallLog::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::entries() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool CallLog::contains(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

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
    if (devices == nullptr) {
        config.devices.push_back(DeviceOptions{});
        return config;
    }
    std::string_view rest(devices);
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view entry = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) {
            continue; // "a;;b" and a trailing ';' name no device
        }
        if (std::optional<DeviceOptions> device = deviceForEntry(entry)) {
            config.devices.push_back(std::move(*device));
        } else {
            warning("Unknown capture device \"" + std::string(entry) +
                    "\" in LUMO_DEVICES, skipped.");
        }
    }
    return config;
}

void installDriverForTests(DriverConfig config) {
    std::lock_guard lock(installedMutex);
    installedConfig = std::move(config);
}

void removeDriverForTests() {
    std::lock_guard lock(installedMutex);
    installedConfig.reset();
}

IDeckLinkIterator* CreateDeckLinkIteratorInstance() {
    std::optional<DriverConfig> config;
    {
        std::lock_guard lock(installedMutex);
        config = installedConfig;
    }
    if (!config) {
        config = driverConfigFromEnvironment();
    }
    if (!config->present) {
        return nullptr;
    }
    return TestSignalIterator::create(std::move(config->devices));
}

} // namespace lumo::decklink
