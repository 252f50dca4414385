/*
 * Finds data files by probing the disk afresh on each call, working directory first, then places
 * derived from the running executable's path.
 */
#include "base/DataFiles.h"

#include <filesystem>
#include <system_error>

namespace lumo {
namespace {

std::filesystem::path executableDirectory() {
    std::error_code error;
    // With the error code a failed read yields an empty path instead of throwing, leaving just the
    // working directory.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

bool isPresent(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

} // namespace

std::vector<std::string> dataDirectories() {
    const std::filesystem::path exeDir = executableDirectory();
    if (exeDir.empty()) {
        return {};
    }
    // For /opt/bin/lumo these are /opt/bin and /opt/share/lumo; the order decides which copy wins.
    return {exeDir.string(), (exeDir.parent_path() / "share" / "lumo").string()};
}

std::string dataFilePath(const std::string& relative) {
    if (isPresent(relative)) {
        return relative;
    }
    for (const std::string& directory : dataDirectories()) {
        std::filesystem::path candidate = std::filesystem::path(directory) / relative;
        if (isPresent(candidate)) {
            return candidate.string();
        }
    }
    return relative;
}

} // namespace lumo
