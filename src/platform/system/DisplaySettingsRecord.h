// The user's desktop settings for one X display, as the first Lumo on that display found them,
// kept in a small file that every Lumo on the display shares, so that a second instance does
// not take the first one's "screen saver off" for the user's choice, and only the last one to
// end puts the settings back.
//
// The file lives in a directory of the user's own ($XDG_RUNTIME_DIR/lumo, or /tmp/lumo-<uid>)
// and holds one line, "screenSaverTimeout <seconds>", while any instance runs. Two open-file
// locks on it do the bookkeeping: byte 0 is held exclusively for the short moment an instance
// joins or leaves; byte 1 is held shared by every running instance for its whole run. The
// kernel drops both when an instance ends in any way, so an instance that finds the record
// with nobody holding byte 1 knows it was left by a run that crashed (a stale record).
//
// Main thread; one record object per instance.
#pragma once

#include "platform/system/System.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::system {

class DisplaySettingsRecord {
public:
    // How long join and leave wait for another instance to finish joining or leaving.
    static constexpr std::chrono::milliseconds kLockTimeout{10000};

    // $XDG_RUNTIME_DIR/lumo when XDG_RUNTIME_DIR names an absolute path, else /tmp/lumo-<uid>.
    static std::string defaultDirectory();

    // The record's file name for an X display name: the screen number is dropped (":0" and
    // ":0.1" are one server) and every character outside [A-Za-z0-9.-] becomes '_', so
    // ":0" gives "display-_0" and "host:10.0" gives "display-host_10".
    static std::string fileNameFor(std::string_view displayName);

    // Opens the record, creating the directory (mode 0700) and the file (0600) when missing.
    // Refuses, with the reason in `problem`, a directory or file that is a symbolic link, is
    // not this user's, can be reached by other users, or a file with a second hard link: the
    // record decides what is written to the display, so nobody else may place it.
    static std::unique_ptr<DisplaySettingsRecord>
    open(const std::string& directory, const std::string& fileName, std::string& problem);

    // Closes the file, which drops this instance's share: an instance that did not leave counts
    // as ended without restoring.
    ~DisplaySettingsRecord();
    DisplaySettingsRecord(const DisplaySettingsRecord&) = delete;
    DisplaySettingsRecord& operator=(const DisplaySettingsRecord&) = delete;

    // Start-up: decides what the user's screen-saver timeout is and turns the screen saver off
    // through `settings`, then counts this instance as running. Under the record's lock:
    // - another instance runs: the recorded timeout is the user's (what the server shows now is
    //   that instance's 0); the record is left as it is;
    // - none runs: the server's timeout is the user's, unless it is 0 and a stale record holds
    //   another value (the crashed run's 0, then); the record is written with it.
    // Returns the user's timeout. Nothing, with no setting changed, when `abandon` says so
    // while waiting for the lock. When the lock cannot be had within kLockTimeout, a warning
    // line, and the instance goes on alone: the server's timeout is the user's.
    std::optional<unsigned> join(SystemSettings& settings, const std::function<bool()>& abandon);

    // The end: when no other instance runs, puts the recorded timeout back through `settings`
    // (which may be another connection than the one that joined) and clears the record; true
    // then. False, changing nothing, while another instance runs. An instance that went on
    // alone restores its own value. At most once; later calls return false.
    bool leave(SystemSettings& settings) noexcept;

    // Whether another instance was running when this one joined.
    bool joinedOthers() const { return joinedOthers_; }

private:
    explicit DisplaySettingsRecord(int fd);

    std::optional<unsigned> recordedTimeout() const;
    void writeRecord(unsigned timeout);
    void clearRecord();

    int fd_ = -1;
    bool joined_ = false; // counted as running (holds byte 1 shared)
    bool alone_ = false;  // went on without the record (lock timeout)
    bool left_ = false;   // leave has run
    bool joinedOthers_ = false;
    unsigned usersTimeout_ = 0; // as decided at join
};

} // namespace lumo::system
