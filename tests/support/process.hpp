// Child processes for the test peers: started without a shell from an argument vector, output
// captured to files, and killed (with their whole process group) and reaped on destruction. A
// child also ends, by SIGKILL, when the test process ends without stopping it (a sanitizer's
// abort, say).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quill::test {

struct ProcessOptions {
    std::vector<std::string> argv{};  // argv[0] is an absolute path or looked up in PATH
    std::filesystem::path stdout_file = "/dev/null";
    std::filesystem::path stderr_file = "/dev/null";
    std::filesystem::path stdin_file = "/dev/null";
    std::optional<std::filesystem::path> working_dir{};
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> env{};
};

class ChildProcess {
  public:
    static Result<ChildProcess> spawn(const ProcessOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // False once the process has exited (it is reaped then).
    bool running();
    // The exit status (128 + signal for a killed process), or a failure after the time-out.
    Result<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM to the process group, SIGKILL after the grace time (at once for a zero grace), then
    // reaps the leader and every member of its group. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // What the child wrote to its stderr file so far, for failure messages.
    std::string stderr_text() const;

  private:
    friend Result<struct CommandOutput> run_command(const std::vector<std::string>& argv,
                                                    const struct CommandOptions& options);
    ChildProcess(pid_t pid, std::filesystem::path stderr_file)
        : pid_(pid), stderr_file_(std::move(stderr_file)) {}
    void reap_group(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_file_;
};

struct CommandOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct CommandOptions {
    std::string input{};  // fed on stdin
    std::optional<std::filesystem::path> working_dir{};
    std::vector<std::pair<std::string, std::string>> env{};
    std::chrono::milliseconds timeout{20000};
};

// Runs a command to its end and collects its output; the exit code is the caller's to judge.
Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                  const CommandOptions& options = {});
// As run_command, but a non-zero exit is a failure that carries the command's stderr.
Result<CommandOutput> run_checked(const std::vector<std::string>& argv,
                                  const CommandOptions& options = {});

}  // namespace quill::test
