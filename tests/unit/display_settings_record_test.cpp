// The settings record that Lumo instances on one display share: who saves the user's
// screen-saver timeout, who puts it back, what a crashed run leaves, and which files it refuses
// to use. Every instance here is a record object of its own over one pretend X server; the
// file locks are per open file, so two objects in one process exclude each other as two
// processes do.
#include "fixtures/ScopedEnv.h"
#include "fixtures/ScratchDir.h"
#include "platform/system/DisplaySettingsRecord.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using system::DisplaySettingsRecord;
using test::ScratchDir;
using test::slurp;

// The X server's screen-saver timeout, which every instance's connection reads and writes.
struct PretendServer {
    unsigned timeout = 1234;
};

class Connection final : public system::SystemSettings {
public:
    explicit Connection(PretendServer& server)
        : server_(server) {}
    unsigned screenSaverTimeout() noexcept override { return server_.timeout; }
    void setScreenSaverTimeout(unsigned seconds) noexcept override { server_.timeout = seconds; }
    bool setKeepAwake(bool) noexcept override { return false; }

private:
    PretendServer& server_;
};

class DisplaySettingsRecordTest : public ::testing::Test {
protected:
    std::unique_ptr<DisplaySettingsRecord> openRecord() {
        std::string problem;
        auto record = DisplaySettingsRecord::open(directory(), "display-_0", problem);
        EXPECT_TRUE(record) << problem;
        return record;
    }
    std::string directory() const { return (scratch_.path() / "lumo").string(); }

    ScratchDir scratch_;
    PretendServer server_;
    Connection connection_{server_};
    const std::function<bool()> never_ = [] { return false; };
};

TEST_F(DisplaySettingsRecordTest, OnlyTheLastOfTwoInstancesPutsTheUsersTimeoutBack) {
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        server_.timeout = 1234;
        auto first = openRecord();
        auto second = openRecord();
        EXPECT_EQ(first->join(connection_, never_), std::optional<unsigned>(1234));
        EXPECT_FALSE(first->joinedOthers());
        EXPECT_EQ(server_.timeout, 0u);
        // The second finds the first's 0 on the server and the user's value in the record.
        EXPECT_EQ(second->join(connection_, never_), std::optional<unsigned>(1234));
        EXPECT_TRUE(second->joinedOthers());

        DisplaySettingsRecord& earlier = firstEndsFirst ? *first : *second;
        DisplaySettingsRecord& later = firstEndsFirst ? *second : *first;
        EXPECT_FALSE(earlier.leave(connection_));
        EXPECT_EQ(server_.timeout, 0u) << "put back while another instance runs";
        EXPECT_TRUE(later.leave(connection_));
        EXPECT_EQ(server_.timeout, 1234u);
        EXPECT_FALSE(later.leave(connection_)) << "a second leave acts again";
        EXPECT_EQ(slurp(directory() + "/display-_0"), "") << "the record outlives the runs";
    }
}

TEST_F(DisplaySettingsRecordTest, ARecordLeftByACrashedRunIsUsedWhileItsZeroStands) {
    struct Case {
        const char* name;
        unsigned serverAfterCrash; // what the user finds after the crashed run
        unsigned expected;
    };
    for (const Case c : {Case{"the crashed run's 0 still in force", 0, 1234},
                         Case{"the user set a timeout since", 600, 600}}) {
        SCOPED_TRACE(c.name);
        server_.timeout = 1234;
        {
            auto crashed = openRecord();
            ASSERT_TRUE(crashed->join(connection_, never_));
        } // closed without leaving, as when the process is killed
        server_.timeout = c.serverAfterCrash;
        auto next = openRecord();
        EXPECT_EQ(next->join(connection_, never_), std::optional<unsigned>(c.expected));
        EXPECT_FALSE(next->joinedOthers());
        EXPECT_TRUE(next->leave(connection_));
        EXPECT_EQ(server_.timeout, c.expected);
    }
}

TEST_F(DisplaySettingsRecordTest, AStopRequestEndsTheWaitForTheLockWithNothingChanged) {
    auto holder = openRecord();
    std::filesystem::path file = directory() + "/display-_0";
    // Another instance in the middle of joining: it holds the join lock.
    const int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &lock), 0);

    int asked = 0;
    EXPECT_EQ(holder->join(connection_, [&] { return ++asked == 3; }), std::nullopt);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(server_.timeout, 1234u);
    EXPECT_FALSE(holder->leave(connection_));
    EXPECT_EQ(server_.timeout, 1234u);
    ::close(other);
}

// What an attacker or a careless setup could put in the record's place; none of it is used,
// and nothing outside is touched.
TEST_F(DisplaySettingsRecordTest, RefusesPlacesThatAreNotTheUsersOwn) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    test::writeBytes(elsewhere / "target", "precious");
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> arrange;
        const char* reason;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"directory is a symbolic link",
         [&](const fs::path& dir) { fs::create_directory_symlink(elsewhere, dir); },
         "is a symbolic link"},
        {"directory open to others",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0755);
         },
         "can be reached by other users (mode 0755)"},
        {"file is a symbolic link",
         [&](const fs::path& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             fs::create_symlink(elsewhere / "target", dir / "display-_0");
         },
         "is a symbolic link"},
        {"file open to others",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             test::writeBytes(dir / "display-_0", "");
             ::chmod((dir / "display-_0").c_str(), 0644);
         },
         "can be reached by other users (mode 0644)"},
        {"file with a second link",
         [&](const fs::path& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             const fs::path other = elsewhere / "linked";
             test::writeBytes(other, "");
             ::chmod(other.c_str(), 0600);
             fs::create_hard_link(other, dir / "display-_0");
         },
         "has another hard link"},
        {"directory of another user",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            continue; // only root can give a directory away
        }
        const fs::path dir = scratch_.path() / "place";
        c.arrange(dir);
        std::string problem;
        EXPECT_EQ(DisplaySettingsRecord::open(dir.string(), "display-_0", problem), nullptr);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_EQ(slurp(elsewhere / "target"), "precious");
        fs::remove_all(dir);
    }
}

TEST(DisplaySettingsRecordPlace, OneFilePerDisplayInTheUsersRuntimeDirectory) {
    EXPECT_EQ(DisplaySettingsRecord::fileNameFor(":0"), "display-_0");
    EXPECT_EQ(DisplaySettingsRecord::fileNameFor(":0.1"), "display-_0");
    EXPECT_EQ(DisplaySettingsRecord::fileNameFor("host.example:10.0"), "display-host.example_10");
    EXPECT_EQ(DisplaySettingsRecord::fileNameFor("../../x:1"), "display-.._.._x_1");

    const std::string fallback = "/tmp/lumo-" + std::to_string(::geteuid());
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(DisplaySettingsRecord::defaultDirectory(), "/run/user/1000/lumo");
    }
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", "relative/dir");
        EXPECT_EQ(DisplaySettingsRecord::defaultDirectory(), fallback);
    }
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(DisplaySettingsRecord::defaultDirectory(), fallback);
    }
}

} // namespace
} // namespace lumo
