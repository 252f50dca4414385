#include "platform/decklink/DeckLinkDriver.h"

#include "base/RTAssert.h"
#include "platform/decklink/TestSignalDevice.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace lumo::decklink {
namespace {

std::mutex installedMutex;
std::optional<DriverConfig> installedConfig; // guarded by installedMutex

// The device an entry names, or nothing for an entry this driver does not know.
std::optional<DeviceOptions> deviceForEntry(std::string_view entry) {
    if (entry == "testsignal") {
        return DeviceOptions{};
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
    if (driver != nullptr && std::string_view(driver) == "absent") {
        config.present = false;
        return config;
    }
    const char* devices = std::getenv("LUMO_DEVICES");
    if (devices == nullptr) {
        config.devices.push_back(DeviceOptions{});
        return config;
    }
    std::string_view rest(devices);
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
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
