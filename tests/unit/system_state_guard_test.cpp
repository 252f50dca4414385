/*
 * Puts display settings back through a scope guard and raises the process priority, then checks
 * what each of them did and reported. The guard and priority tests feed rows of a table to fakes
 * that log their calls, and compare the whole log, so that a missing, repeated or misplaced call
 * shows. Output tests redirect standard output only around the calls under test and count the
 * lines afterwards. The last group forks, changes priority and limits in the child alone, and
 * brings the verdict back as an exit code. That keeps the test process at its own nice value,
 * which an unprivileged process could not lower again.
 */
#include "app/SystemStateGuard.h"
#include "base/RTAssert.h"
#include "fixtures/ScratchDir.h"
#include "platform/system/System.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumo {
namespace {

using system::PriorityResult;

// ---- The guard, against a recording fake ---------------------------------------------------

// The display's settings and the desktop's inhibit, with their calls in one list, in order.
class RecordingSettings final : public system::SystemSettings, public system::IdleInhibit {
public:
    std::vector<std::string> calls;

    void release() noexcept override { calls.push_back("uninhibit"); }

    // Reads are not logged, so the expected lists hold changes only.
    unsigned screenSaverTimeout() noexcept override { return 0; }
    void setScreenSaverTimeout(unsigned seconds) noexcept override {
        calls.push_back("timeout " + std::to_string(seconds));
    }
    // Returns the state before the change, because callers keep that answer as the value to
    // restore later.
    bool setKeepAwake(bool keepAwake) noexcept override {
        calls.push_back(keepAwake ? "keepAwake on" : "keepAwake off");
        const bool previous = keepAwake_;
        keepAwake_ = keepAwake;
        return previous;
    }

private:
    bool keepAwake_ = true; // as start-up leaves it
};

// One way of leaving the guard's scope. The expected list is compared after each explicit restore
// and again after the scope, so it has to describe the finished state at both points.
struct GuardCase {
    const char* name;
    unsigned savedTimeout;
    bool previousKeepAwake;
    int explicitRestores; // calls to restore() before the guard's scope is left
    bool leaveByException;
    std::vector<std::string> expectedCalls;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const GuardCase& c, std::ostream* out) {
    *out << c.name;
}

// The saved values differ from row to row so that a fixed value in the guard would fail. The row
// with timeout 0 and keep-awake true shows that zero is put back like another value and is not
// taken for "nothing saved".
const GuardCase kGuardCases[] = {
    {"DestructionOnly", 600, false, 0, false, {"timeout 600", "keepAwake off", "uninhibit"}},
    {"ExplicitThenDestruction",
     600,
     false,
     1,
     false,
     {"timeout 600", "keepAwake off", "uninhibit"}},
    {"ExplicitTwiceThenDestruction", 0, true, 2, false, {"timeout 0", "keepAwake on", "uninhibit"}},
    {"Unwinding", 300, true, 0, true, {"timeout 300", "keepAwake on", "uninhibit"}},
    {"ExplicitThenUnwinding", 45, false, 1, true, {"timeout 45", "keepAwake off", "uninhibit"}},
};

class SystemStateGuardTest : public ::testing::TestWithParam<GuardCase> {};

// Making the guard must call nothing, the first restore must make the three calls in order, and
// later restores or the destructor must add nothing.
TEST_P(SystemStateGuardTest, RestoresTimeoutThenKeepAwakeExactlyOnce) {
    const GuardCase& c = GetParam();
    RecordingSettings settings;
    try {
        // The same object serves as settings and as inhibit, which puts "uninhibit" in the same
        // list and makes its place after the other two calls testable.
        SystemStateGuard guard(settings, c.savedTimeout, c.previousKeepAwake, nullptr, &settings);
        EXPECT_TRUE(settings.calls.empty()) << "the guard changed something when it was made";
        for (int i = 0; i < c.explicitRestores; ++i) {
            guard.restore();
            // The explicit call does the work itself; it is not left to the destructor.
            EXPECT_EQ(settings.calls, c.expectedCalls) << "after explicit restore " << i + 1;
        }
        // Thrown inside the guard's scope, so the destructor runs during unwinding, before the
        // handler below is entered.
        if (c.leaveByException) {
            throw std::runtime_error("leaving the scope by unwinding");
        }
    } catch (const std::runtime_error&) {
        EXPECT_TRUE(c.leaveByException);
    }
    // The guard has been destroyed by now on both paths. For rows with an explicit restore, an
    // unchanged list proves that the destructor did not repeat the work.
    EXPECT_EQ(settings.calls, c.expectedCalls);
}

// Test names may hold only letters, digits and underscores and must be unique, which is why the
// table's names have no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, SystemStateGuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& info) {
                             return std::string(info.param.name);
                         });

// When the guard's own connection to the display may have gone (another connection takes the
// timeout) or the display itself has (only the inhibit is left to withdraw): once, and the
// later restore() and the destructor do nothing more.
TEST(SystemStateGuardAfterLoss, RestoresWhatIsLeftOnce) {
    // Splits the expected calls by connection: what still goes to the guard's own objects, and
    // what goes to the replacement. Keep-awake is expected on neither.
    struct Case {
        const char* name;
        bool displayGone;
        std::vector<std::string> ownCalls;
        std::vector<std::string> otherCalls;
    };
    const Case cases[] = {
        {"through another connection", false, {"uninhibit"}, {"timeout 600"}},
        {"without the display", true, {"uninhibit"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSettings own;
        RecordingSettings other;
        {
            SystemStateGuard guard(own, 600, false, nullptr, &own);
            if (c.displayGone) {
                guard.restoreWithoutDisplay();
            } else {
                guard.restoreThrough(other);
            }
            EXPECT_TRUE(guard.restored());
            // All three ways of restoring are tried again after the first. A repeat through one of
            // them would add an entry to one of the two lists, which are compared after the
            // destructor has run as well.
            guard.restore();
            guard.restoreThrough(other);
            guard.restoreWithoutDisplay();
        }
        EXPECT_EQ(own.calls, c.ownCalls);
        EXPECT_EQ(other.calls, c.otherCalls);
    }
}

// ---- Without a display ---------------------------------------------------------------------

// Everything written to standard output while it lives.
class StdoutCapture {
public:
    // Redirects the file descriptor and not just a stream object, so output is caught whichever
    // stream it came through. The flush comes first, because text still buffered from earlier
    // would otherwise end up in the capture.
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        if (file_ == nullptr) {
            throw std::runtime_error("no temporary file to capture standard output");
        }
        // Keeps the real output open under another number. A value of 0 or more also means that
        // the capture is active.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    // Standard output is put back before the file is closed. In the other order, descriptor 1
    // would still refer to the temporary file and later test output would vanish into it.
    ~StdoutCapture() {
        release();
        std::fclose(file_);
    }
    // A copy would restore and close the same descriptor a second time.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture before reading, so output after the first call goes to the real destination
    // again. The rewind is needed because the duplicated descriptor shares its file position with
    // the stream, and the writes left it at the end.
    std::string text() {
        release();
        std::string out;
        std::rewind(file_);
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            out.append(buffer, n);
        }
        return out;
    }

private:
    // Does its work once, since text() and the destructor both call it. The flush must precede the
    // switch back, or buffered text would appear on the real output and be missing from the
    // capture.
    void release() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Counts lines that begin with the prefix; an empty prefix counts them all. "a\nb\n" gives 2: the
// starts are 0 and 2, and the next start, 4, equals the size and ends the loop, so the final
// newline adds no empty line. A last line without a newline still counts, and empty text gives 0.
size_t countLines(const std::string& text, const std::string& prefix) {
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (text.compare(start, prefix.size(), prefix) == 0) {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

TEST(SystemControlWithoutDisplay, ChangesNothingAndWarnsOnce) {
    // The four results start at the opposite of what is expected, so a value that was not assigned
    // cannot pass.
    bool opened = true;
    bool keptAwakeBefore = true;
    unsigned timeout = 1;
    bool keptAwakeAfterRestore = true;
    std::string out;
    {
        StdoutCapture capture; // only around the calls, so that test failures stay visible
        // A local socket only, so that nothing is tried over the network.
        system::SystemControl control("unix/:4095");
        opened = control.hasDisplay();
        keptAwakeBefore = control.setKeepAwake(true);
        timeout = control.screenSaverTimeout();
        control.setScreenSaverTimeout(0);
        // The guard gets the state that the keep-awake call reported, not a constant. Being
        // declared after the control it refers to, it is destroyed first.
        SystemStateGuard guard(control, 600, keptAwakeBefore);
        guard.restore();
        keptAwakeAfterRestore = control.setKeepAwake(false);
        // Taken after the last call and before the guard and the control are destroyed, so their
        // destructors write to the real output and are not counted.
        out = capture.text();
    }
    // Stops the test here, since the expectations below hold only when no display was opened.
    ASSERT_FALSE(opened) << "a display answers at unix/:4095";
    EXPECT_FALSE(keptAwakeBefore);
    EXPECT_EQ(timeout, 0u);
    // Nothing was suspended, so the state read back is still "not kept awake".
    EXPECT_FALSE(keptAwakeAfterRestore);
    // The two counts work together: one line is a warning, and there is one line in total.
    EXPECT_EQ(countLines(out, "Warning: "), 1u) << out;
    EXPECT_EQ(countLines(out, ""), 1u) << "other output: " << out;
}

// ---- Process priority: the decisions, against a stand-in for the kernel ------------------

// The kernel's rule: lowering the nice value needs privilege or an RLIMIT_NICE of at least
// 20 - value. An entry of forcedSetAnswers replaces the answer of that setNiceValue call
// (0: apply the rule).
class FakeKernel final : public system::PriorityControl {
public:
    int nice = 0;
    rlim_t limit = 0;
    bool privileged = false;
    // A nonzero value is returned as the error code of the matching read, and the caller's
    // variable is then left untouched.
    int readError = 0;
    int limitError = 0;
    std::vector<int> forcedSetAnswers;
    std::vector<int> requests; // every value setNiceValue was asked for

    int niceValue(int& value) override {
        if (readError != 0) {
            return readError;
        }
        value = nice;
        return 0;
    }
    // The request is logged before the decision, so refused attempts appear in the list too.
    int setNiceValue(int value) override {
        requests.push_back(value);
        const size_t call = requests.size() - 1;
        if (call < forcedSetAnswers.size() && forcedSetAnswers[call] != 0) {
            return forcedSetAnswers[call];
        }
        // The limit is capped at 40 before the signed conversion, so RLIM_INFINITY gives 20 - 40 =
        // -20, the lowest nice value there is, and not an overflow. A limit of 23 gives -3, and 0
        // gives 20, which allows no lowering.
        const long long lowest = 20 - static_cast<long long>(std::min<rlim_t>(limit, 40));
        // Raising or keeping the nice value needs no permission. A value equal to the lowest
        // allowed one is granted.
        if (value < nice && !privileged && value < lowest) {
            return EACCES;
        }
        nice = value;
        return 0;
    }
    int niceLimit(rlim_t& value) override {
        if (limitError != 0) {
            return limitError;
        }
        value = limit;
        return 0;
    }
};

// The fake in a row is a starting state, copied by each test before use.
struct DecisionCase {
    const char* name;
    FakeKernel kernel;
    PriorityResult expected;
    int expectedNice; // reported, and in force afterwards
    std::vector<int> expectedRequests;
};

void PrintTo(const DecisionCase& c, std::ostream* out) {
    *out << c.name;
}

FakeKernel kernel(int nice, rlim_t limit, bool privileged = false,
                  std::vector<int> forcedSetAnswers = {}) {
    FakeKernel k;
    k.nice = nice;
    k.limit = limit;
    k.privileged = privileged;
    k.forcedSetAnswers = std::move(forcedSetAnswers);
    return k;
}

FakeKernel failingRead(int error) {
    FakeKernel k;
    k.readError = error;
    return k;
}

FakeKernel failingLimitRead(int error) {
    FakeKernel k;
    k.limitError = error;
    return k;
}

// The rows expect a first request for -10 and, after a refusal, one for 20 - limit if that
// improves on the current value. With nice 0 and limit 23, -10 is refused and -3 is granted. With
// nice 5 and limit 15 the result would be 5 again, and with limit 10 it would be 10, which is
// worse, so no second request is made.
const DecisionCase kDecisionCases[] = {
    {"PrivilegedReachesTarget", kernel(0, 0, true), PriorityResult::raised, -10, {-10}},
    {"AtTargetAlready", kernel(-10, 0), PriorityResult::raised, -10, {}},
    {"AboveTargetIsNotLowered", kernel(-15, 0, true), PriorityResult::raised, -15, {}},
    {"NoLimitIsRefused", kernel(0, 0), PriorityResult::notPermitted, 0, {-10}},
    {"EpermIsARefusalToo", kernel(0, 0, false, {EPERM}), PriorityResult::notPermitted, 0, {-10}},
    {"LimitAllowsPart", kernel(0, 23), PriorityResult::raised, -3, {-10, -3}},
    {"LimitAllowsTarget", kernel(0, 30), PriorityResult::raised, -10, {-10}},
    {"LimitAllowsOnlyCurrent", kernel(5, 15), PriorityResult::notPermitted, 5, {-10}},
    {"LimitBelowCurrentDoesNotLower", kernel(5, 10), PriorityResult::notPermitted, 5, {-10}},
    {"UnlimitedLimitIsNotAnOverflow",
     kernel(0, RLIM_INFINITY, false, {EACCES}),
     PriorityResult::raised,
     -20,
     {-10, -20}},
    {"ReadFails", failingRead(ESRCH), PriorityResult::failed, 0, {}},
    {"SetFails", kernel(0, 0, false, {EINVAL}), PriorityResult::failed, 0, {-10}},
    {"LimitReadFails", failingLimitRead(EINVAL), PriorityResult::failed, 0, {-10}},
    {"SecondSetFails", kernel(0, 23, false, {0, ESRCH}), PriorityResult::failed, 0, {-10, -3}},
    {"SecondSetRefused",
     kernel(0, 23, false, {0, EPERM}),
     PriorityResult::notPermitted,
     0,
     {-10, -3}},
};

// A file that cannot be opened reads as an empty string, which lets the callers treat a missing
// report and an empty one alike.
std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "Runtime assertion failed in Lumo on line <N>\n# Check: <check>\n# Message: <message>\n",
// N a positive decimal number.
::testing::AssertionResult isLumoReport(const std::string& report, const std::string& check,
                                        const std::string& message) {
    const std::string head = "Runtime assertion failed in Lumo on line ";
    const std::string tail = "\n# Check: " + check + "\n# Message: " + message + "\n";
    size_t digitsEnd = head.size();
    while (digitsEnd < report.size() &&
           std::isdigit(static_cast<unsigned char>(report[digitsEnd])) != 0) {
        ++digitsEnd;
    }
    // The order of the tests matters: once the head has matched and at least one digit was found,
    // the index and the substr call are within the report. The '0' test rejects zero and leading
    // zeros.
    if (report.compare(0, head.size(), head) != 0 || digitsEnd == head.size() ||
        report[head.size()] == '0' || report.substr(digitsEnd) != tail) {
        return ::testing::AssertionFailure() << "report: \"" << report << "\"";
    }
    return ::testing::AssertionSuccess();
}

class PriorityDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(PriorityDecisionTest, RaiseTakesWhatIsAllowed) {
    const DecisionCase& c = GetParam();
    // Works on a copy, because the call changes the nice value and the request list while the
    // table row is shared between tests.
    FakeKernel k = c.kernel;
    const system::PriorityChange change = system::raiseProcessPriority(k);
    EXPECT_EQ(change.result, c.expected);
    EXPECT_EQ(change.niceValue, c.expectedNice);
    EXPECT_EQ(k.requests, c.expectedRequests);
    if (c.kernel.readError == 0) {
        EXPECT_EQ(k.nice, c.expectedNice) << "nice value in force afterwards";
    }
    // An error code has to accompany a refusal or failure and be zero on success. This includes
    // refusals where the limit left nothing to ask for.
    EXPECT_EQ(change.error != 0, c.expected != PriorityResult::raised);
}

// A refusal is one warning line and start-up goes on; any other failure is the failed check.
TEST_P(PriorityDecisionTest, StartupStepReports) {
    const DecisionCase& c = GetParam();
    FakeKernel k = c.kernel;
    lumo::test::ScratchDir scratch; // a working directory of its own: no stale or foreign report
    bool threw = false;
    std::string out;
    {
        StdoutCapture capture; // only around the call, so that test failures stay visible
        // The exception is caught inside the capture's scope, so that the output is still read
        // when the check fails.
        try {
            system::raiseProcessPriorityForStartup(k);
        } catch (const RTAssertException&) {
            threw = true;
        }
        out = capture.text();
    }
    if (c.expected == PriorityResult::failed) {
        EXPECT_TRUE(threw);
        EXPECT_TRUE(
            isLumoReport(readWholeFile("error.log"),
                         "SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) == TRUE",
                         "Could not set high process priority."));
    } else {
        EXPECT_FALSE(threw);
        EXPECT_EQ(readWholeFile("error.log"), "");
    }
    if (c.expected == PriorityResult::notPermitted) {
        EXPECT_EQ(countLines(out, "Warning: "), 1u) << out;
        EXPECT_EQ(countLines(out, ""), 1u) << out;
    } else {
        // A failed check writes its report to the file and nothing to standard output; a
        // successful raise is silent as well.
        EXPECT_EQ(out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PriorityDecisionTest, ::testing::ValuesIn(kDecisionCases),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Process priority against the real kernel, in a child so that this process keeps its own

struct KernelCase {
    const char* name;
    bool needsRoot;
    int startNice;                   // set in the child first
    std::optional<rlim_t> niceLimit; // RLIMIT_NICE set in the child before the call
    bool dropToNobody;               // make the call as uid/gid 65534 (when root)
    PriorityResult expected;
    int expectedNice;
};

void PrintTo(const KernelCase& c, std::ostream* out) {
    *out << c.name;
}

const KernelCase kKernelCases[] = {
    {"RefusedWithoutPrivilege", false, 5, 0, true, PriorityResult::notPermitted, 5},
    {"RaisedWithPrivilege", true, 5, std::nullopt, false, PriorityResult::raised, -10},
    {"AlreadyAboveTargetIsKept", true, -15, std::nullopt, false, PriorityResult::raised, -15},
    // RLIMIT_NICE 23 lets an unprivileged process go down to nice 20 - 23 = -3.
    {"LimitAllowsPart", true, 5, 23, true, PriorityResult::raised, -3},
};

// Exit codes of the child.
enum ChildResult {
    // The groups start at 10 and 20 to keep setup trouble apart from wrong outcomes. The values
    // must fit in the eight bits that an exit status carries.
    kChildOk = 0,
    kSetupNice = 10,
    kSetupLimit,
    kCannotRaiseLimit, // raising RLIMIT_NICE needs CAP_SYS_RESOURCE
    kSetupDrop,
    kWrongResult = 20,
    kWrongReportedNice,
    kWrongActualNice,
};

const char* describe(int code) {
    switch (code) {
    case kChildOk:
        return "ok";
    case kSetupNice:
        return "could not set the starting nice value";
    case kSetupLimit:
        return "could not set RLIMIT_NICE";
    case kCannotRaiseLimit:
        return "not allowed to raise RLIMIT_NICE";
    case kSetupDrop:
        return "could not drop to uid 65534";
    case kWrongResult:
        return "raiseProcessPriority gave the wrong result";
    case kWrongReportedNice:
        return "raiseProcessPriority reported the wrong nice value";
    case kWrongActualNice:
        return "getpriority shows the wrong nice value";
    default:
        return "unexpected exit code";
    }
}

// Runs in the forked child and returns its exit code. The nice value and the limit are set while
// the process may still be root, because after the drop to uid 65534 neither could be set freely.
int childBody(const KernelCase& c) {
    if (::setpriority(PRIO_PROCESS, 0, c.startNice) != 0) {
        return kSetupNice;
    }
    if (c.niceLimit) {
        // Sets the soft and the hard limit together. Lowering both is open to everyone, so the row
        // with limit 0 also runs without root.
        const rlimit limit{*c.niceLimit, *c.niceLimit};
        if (::setrlimit(RLIMIT_NICE, &limit) != 0) {
            return errno == EPERM ? kCannotRaiseLimit : kSetupLimit;
        }
    }
    // A process that is not root already lacks the privilege, so there is nothing to drop.
    if (c.dropToNobody && ::geteuid() == 0) {
        // The groups and the gid go first, since setuid gives up the right to change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return kSetupDrop;
        }
    }
    const system::PriorityChange change = system::raiseProcessPriority();
    if (change.result != c.expected) {
        return kWrongResult;
    }
    if (change.niceValue != c.expectedNice) {
        return kWrongReportedNice;
    }
    errno = 0;
    // Asks the kernel instead of trusting the reported value. A failing call returns -1, which no
    // row expects, so it counts as a wrong value.
    return ::getpriority(PRIO_PROCESS, 0) == c.expectedNice ? kChildOk : kWrongActualNice;
}

class KernelPriorityTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelPriorityTest, ChildReachesExpectedNiceValue) {
    const KernelCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to set up this priority and limit";
    }
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending text
    // and could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child leaves through _exit, so that it runs neither exit handlers nor the rest of the
    // test program.
    if (pid == 0) {
        ::_exit(childBody(c));
    }
    ASSERT_GT(pid, 0) << "fork failed";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only for a child that exited by itself, not for one ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended abnormally, status " << status;
    const int code = WEXITSTATUS(status);
    if (code == kCannotRaiseLimit) {
        GTEST_SKIP() << "this machine does not let even root raise RLIMIT_NICE";
    }
    EXPECT_EQ(code, kChildOk) << describe(code);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelPriorityTest, ::testing::ValuesIn(kKernelCases),
                         [](const ::testing::TestParamInfo<KernelCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace lumo
