// The basics under every peer fixture: child processes that leave nothing behind, commands
// with captured output, temporary folders, ports and config templates.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/net.hpp"
#include "support/peer_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StopKillsAndReapsWhatTheChildForked) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok()) << dir.error();
    const auto pid_file = *dir / "grandchild";
    ProcessOptions options;
    // A daemon-like child: it forks a helper and would leave it behind when killed alone.
    options.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file.string()};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();

    pid_t grandchild = 0;
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
        std::ifstream in(pid_file);
        in >> grandchild;
        if (grandchild == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(grandchild, 0);
    ASSERT_EQ(::kill(grandchild, 0), 0);
    EXPECT_TRUE(child->running());

    child->stop(200ms);
    // Gone and reaped: a zombie would still answer kill(pid, 0).
    EXPECT_EQ(::kill(grandchild, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(child->running());
}

// Run by the next test in a process of its own: starts a child and dies as a sanitizer's abort
// would, without stopping it.
TEST(ChildProcess, DISABLED_StartsAChildAndAborts) {
    const char* pid_file = std::getenv("QUILL_ORPHAN_PID_FILE");
    if (!pid_file) GTEST_SKIP() << "only run by ChildrenEndWithTheProcessThatStartedThem";
    auto child = ChildProcess::spawn({.argv = {"/bin/sleep", "300"}});
    if (!child.ok()) std::_Exit(3);
    std::ofstream(pid_file) << child->pid() << "\n";
    std::abort();
}

// Peers once outlived test processes that a sanitizer aborted: a child ends with the process
// that started it.
TEST(ChildProcess, ChildrenEndWithTheProcessThatStartedThem) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir.ok()) << dir.error();
    const auto pid_file = *dir / "orphan";
    ProcessOptions options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_also_run_disabled_tests",
                    "--gtest_filter=ChildProcess.DISABLED_StartsAChildAndAborts"};
    options.env = {{"QUILL_ORPHAN_PID_FILE", pid_file.string()}};
    auto helper = ChildProcess::spawn(options);
    ASSERT_TRUE(helper.ok()) << helper.error();
    auto status = helper->wait(60s);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 128 + SIGABRT);

    pid_t orphan = 0;
    std::ifstream(pid_file) >> orphan;
    ASSERT_GT(orphan, 0);
    // As subreaper this process inherits the orphan; it must end, killed, without our doing.
    int orphan_status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 1000 && reaped == 0; ++i) {
        reaped = ::waitpid(orphan, &orphan_status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    if (reaped == 0) ::kill(orphan, SIGKILL);
    ASSERT_EQ(reaped, orphan) << "the child outlived the process that started it";
    EXPECT_TRUE(WIFSIGNALED(orphan_status) && WTERMSIG(orphan_status) == SIGKILL);
}

TEST(ChildProcess, ReportsExitStatusAndRefusesMissingPrograms) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "exit 7"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait(10s);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 7);

    options.argv = {"/nonexistent/quill-peer"};
    EXPECT_FALSE(ChildProcess::spawn(options).ok());
}

TEST(RunCommand, FeedsInputAndCapturesBothStreams) {
    CommandOptions options;
    options.input = "eins\nzwei\n";
    auto copied = run_command({"/bin/cat"}, options);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied->exit_code, 0);
    EXPECT_EQ(copied->out, "eins\nzwei\n");

    // Arguments reach the program as they are: no shell splits or expands them.
    auto echoed = run_command({"/bin/echo", "a b", "$HOME", "*"});
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(echoed->out, "a b $HOME *\n");

    auto failing = run_checked({"/bin/sh", "-c", "echo kaputt >&2; exit 3"});
    ASSERT_FALSE(failing.ok());
    EXPECT_NE(failing.error().find("exited with 3"), std::string::npos) << failing.error();
    EXPECT_NE(failing.error().find("kaputt"), std::string::npos) << failing.error();
}

TEST(RunCommand, GivesUpAfterTheTimeOut) {
    CommandOptions options;
    options.timeout = 200ms;
    auto start = std::chrono::steady_clock::now();
    auto slept = run_command({"/bin/sleep", "30"}, options);
    EXPECT_FALSE(slept.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(TempDir, IsRemovedWithItsContents) {
    std::filesystem::path where;
    {
        auto dir = TempDir::create();
        ASSERT_TRUE(dir.ok()) << dir.error();
        where = dir->path();
        std::filesystem::create_directories(*dir / "a/b");
        ASSERT_TRUE(write_file(*dir / "a/b/c.txt", "x").ok());
        auto moved = std::move(dir).value();
        EXPECT_EQ(moved.path(), where);
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(Ports, FreePortIsBindableAndWaitStopsWhenThePeerDies) {
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_GT(*port, 1023);

    ProcessOptions options;
    options.argv = {"/bin/false"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto start = std::chrono::steady_clock::now();
    auto waited = wait_for_port(*port, 20s, &*child);
    EXPECT_FALSE(waited.ok());
    EXPECT_NE(waited.error().find("exited"), std::string::npos) << waited.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Templates, FillEveryPlaceholderOrFail) {
    auto filled = fill_template("a=@A@ b=@B@ again=@A@ mail=x@y.z", {{"A", "1"}, {"B", "2"}});
    ASSERT_TRUE(filled.ok()) << filled.error();
    EXPECT_EQ(*filled, "a=1 b=2 again=1 mail=x@y.z");
    EXPECT_FALSE(fill_template("port=@PORT@", {{"HOST", "x"}}).ok());
}

}  // namespace
}  // namespace quill::test
