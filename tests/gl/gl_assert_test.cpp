/*
 * Checks how GL_RT_ASSERT treats GL's error state: a pending error becomes one report, written
 * alike to stderr and to error.log, and an RTAssertException; with nothing pending, nothing is
 * thrown or written. Each test gets its own GLFW window and starts with the errors drained, since
 * a leftover one would be taken for the test's own.
 */
#include "base/GLAssert.h"
#include "base/RTAssert.h"
#include "fixtures/ScratchDir.h"

#include <GLFW/glfw3.h>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo {
namespace {

using lumo::test::ScratchDir;
using lumo::test::slurp;

// A hidden window with a current compatibility context on the test display.
class GLContext : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (scripts/test starts one)";
        }
        ASSERT_EQ(glfwInit(), GLFW_TRUE);
        // Hints need an initialised GLFW and act only on windows created after them.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        window_ = glfwCreateWindow(64, 64, "gl test", nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        glfwMakeContextCurrent(window_);
        while (glGetError() != GL_NO_ERROR) {
        }
    }
    void TearDown() override {
        // Still null when SetUp skipped or failed before making a window.
        if (window_ != nullptr) {
            glfwDestroyWindow(window_);
        }
        glfwTerminate();
    }
    GLFWwindow* window_ = nullptr;
};

TEST_F(GLContext, PendingErrorIsReportedWithItsText) {
    ScratchDir scratch;
    glEnable(0x7FFF); // not a capability: GL_INVALID_ENUM
    ::testing::internal::CaptureStderr();
    // The report names the line of the macro, so the EXPECT_THROW must stay directly below this
    // one.
    const int line = __LINE__ + 1;
    EXPECT_THROW(GL_RT_ASSERT("GLPresenter", "Error during GL initialization."), RTAssertException);
    const std::string expected = "Runtime GL assertion failed in GLPresenter on line " +
                                 std::to_string(line) +
                                 "\n# OpenGL error string: invalid enumerant\n# Message: Error "
                                 "during GL initialization.\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(slurp("error.log"), expected);
    // The error was read once and is gone.
    EXPECT_NO_THROW(GL_RT_ASSERT("GLPresenter", "again"));
}

TEST_F(GLContext, NoPendingErrorDoesNothingEvenAfterEarlierErrorsWereRead) {
    ScratchDir scratch;
    EXPECT_NO_THROW(GL_RT_ASSERT("GLPresenter", "clean"));
    glEnable(0x7FFF);
    // Reading the error clears it, which leaves the assertion below nothing to find.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    EXPECT_NO_THROW(GL_RT_ASSERT("GLPresenter", "already read"));
    EXPECT_FALSE(std::filesystem::exists("error.log"));
}

} // namespace
} // namespace lumo
