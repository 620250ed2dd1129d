/*
 * Starts child processes for tests and ends them together with the rest of their process group.
 * spawn_raw does the starting for both uses: ChildProcess::spawn, whose streams are files named by
 * path, and run_command, which supplies in-memory files, waits and returns the output. Every child
 * leads a group of its own, which stop() signals and reaps. The exit status is collected once and
 * kept in status_, but wait() can no longer give it after stop() has cleared pid_.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

// Daemons such as Dovecot fork helpers that outlive a killed master. As subreaper the test
// process inherits those orphans and can reap them, instead of leaving zombies with an init
// that may never collect them.
void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// A normal exit gives its code; death by a signal gives 128 plus its number, as shells do, so
// SIGKILL (9) becomes 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// One standard stream of the child: an open descriptor of ours, or a file to open.
struct Stream {
    // Wins over path and flags when 0 or more; -1 means the file is opened in the child.
    int fd = -1;
    std::filesystem::path path;
    int flags = O_RDONLY;
};

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) values[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : values) out.push_back(name + "=" + value);
    return out;
}

// The program as posix_spawnp would find it (PATH of the test process), so that one that is not
// there fails the start instead of the wrapper below.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty part of PATH, as in "/bin::/usr/bin", stands for the current directory.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

// Children get SIGKILL when the thread that started them ends (util-linux's setpriv sets the
// parent-death signal before it runs the program), so that no peer outlives a test process that
// a sanitizer aborts. That thread must then live as long as the process: every child is started
// by this one thread, never joined.
class Starter {
  public:
    static Starter& instance() {
        static Starter* starter = new Starter;  // lives until the process ends
        return *starter;
    }
    template <class F>
    auto run(F&& job) -> decltype(job()) {
        // The queue gets only a reference to this task on the caller's stack, because
        // std::function needs a copyable target and a packaged_task is not. That holds because
        // get() blocks until the job has run; it also means a job must not call run() itself, or
        // the one thread would wait for its own queue.
        std::packaged_task<decltype(job())()> task(std::forward<F>(job));
        auto done = task.get_future();
        {
            std::lock_guard<std::mutex> held(mutex_);
            jobs_.push_back([&task] { task(); });
        }
        wake_.notify_one();
        return done.get();
    }

  private:
    Starter() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> held(mutex_);
                    wake_.wait(held, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

Result<pid_t> spawn_raw(const std::vector<std::string>& original, const Stream (&streams)[3],
                        const std::optional<std::filesystem::path>& working_dir,
                        const std::vector<std::pair<std::string, std::string>>& env) {
    if (original.empty()) return fail("no program to start");
    std::optional<std::string> program = find_program(original[0]);
    if (!program) return fail("cannot start " + original[0] + ": " + std::strerror(ENOENT));
    static const std::optional<std::string> setpriv = find_program("setpriv");
    if (!setpriv) return fail("setpriv (util-linux) is needed to start test peers");
    // For {"dovecot", "-F"} this gives setpriv --pdeathsig KILL -- /usr/sbin/dovecot -F if that is
    // where PATH finds it. setpriv then replaces itself with the program, so the pid returned is
    // the program's own.
    std::vector<std::string> argv = {*setpriv, "--pdeathsig", "KILL", "--", *program};
    argv.insert(argv.end(), original.begin() + 1, original.end());
    become_subreaper();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added. dup2 also drops close-on-exec, which the
    // memfds of run_command carry.
    for (int target = 0; target < 3; ++target) {
        const Stream& stream = streams[target];
        if (stream.fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags,
                                             0644);
    }
    // Comes after the opens, so relative stream paths are resolved in the directory of the test
    // process, not in the child's.
    if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
    // Nothing of the test process (sockets, other peers' files) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal ignored by the parent stays ignored through exec, so each listed one is set back to
    // its default; otherwise an ignored SIGTERM in the test could make stop() wait out its grace.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own process group, so that stopping it also stops whatever it forked.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = merged_environment(env);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno. The calling thread is
    // blocked here, so its locals can be captured by reference.
    int error = Starter::instance().run([&] {
        return ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail("cannot start " + original[0] + ": " + std::strerror(error));
    return pid;
}

// The child's descriptor shares its file offset with ours, so after the child has written the
// offset is at the end; without the rewind nothing would be read.
std::string read_fd(int fd) {
    std::string out;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

std::string quote_command(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& options) {
    // The two output files are appended to, so both may name the same file, and text from an
    // earlier run stays in front.
    Stream streams[3] = {{-1, options.stdin_file, O_RDONLY},
                         {-1, options.stdout_file, O_WRONLY | O_CREAT | O_APPEND},
                         {-1, options.stderr_file, O_WRONLY | O_CREAT | O_APPEND}};
    pid_t pid = QUILL_TRY(spawn_raw(options.argv, streams, options.working_dir, options.env));
    return ChildProcess(pid, options.stderr_file);
}

// The source is left with pid_ -1, which makes its destructor's stop() return at once.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stderr_file_(std::move(other.stderr_file_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        stderr_file_ = std::move(other.stderr_file_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

// Also reaps: the first call after the exit takes the status, which the kernel hands out once, and
// keeps it. A false without status_ on a held process means waitpid failed, as when the child was
// reaped elsewhere.
bool ChildProcess::running() {
    if (pid_ < 0 || status_) return false;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return got == 0;
}

Result<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return fail("no process");
    auto deadline = Clock::now() + timeout;
    // A pidfd wakes us the moment the child exits; plain polling is the fallback.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    auto pause = std::chrono::milliseconds(1);
    // Asked before the time is checked, so a process that has exited gives its code even with a
    // time-out of 0.
    while (running()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            return fail("process " + std::to_string(pid_) + " still runs after " +
                        std::to_string(timeout.count()) + " ms");
        }
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(pause, left));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!status_) return fail("process " + std::to_string(pid_) + " was reaped elsewhere");
    return *status_;
}

// The order is SIGTERM to the group, the grace period, SIGKILL, then whatever is left of the
// group. The negative pid names the group, whose id is the child's pid. A grace of 0 skips
// SIGTERM. With both later waits used up, the call takes the grace plus about 10 seconds.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return;
    if (running()) {
        if (grace.count() > 0) {
            ::kill(-pid_, SIGTERM);
            (void)wait(grace);
        }
        if (running()) {
            ::kill(-pid_, SIGKILL);
            (void)wait(std::chrono::milliseconds(5000));
        }
    }
    // The leader is gone; its group may still hold forked helpers.
    if (::kill(-pid_, 0) == 0) ::kill(-pid_, SIGKILL);
    reap_group(std::chrono::milliseconds(5000));
    // Makes a second stop() do nothing and keeps later calls from signalling a number the system
    // may have given to another process.
    pid_ = -1;
}

void ChildProcess::reap_group(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(-pid_, &status, WNOHANG);
        if (got > 0) continue;
        // No child of ours is left in the group; members that are not our children (yet)
        // still make kill() succeed.
        if (got < 0 && ::kill(-pid_, 0) != 0) return;
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string ChildProcess::stderr_text() const {
    if (stderr_file_.empty() || stderr_file_ == "/dev/null") return {};
    auto text = read_file(stderr_file_);
    if (!text.ok()) return {};
    // Of 10000 bytes the last 4000 are returned, since the reason for a failure tends to stand at
    // the end.
    constexpr std::size_t keep = 4000;
    return text->size() > keep ? text->substr(text->size() - keep) : *text;
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                  const CommandOptions& options) {
    // Memory files instead of pipes: a child can write a lot without filling a pipe that nobody
    // reads during the wait.
    int in = ::memfd_create("quill-stdin", MFD_CLOEXEC);
    int out = ::memfd_create("quill-stdout", MFD_CLOEXEC);
    int err = ::memfd_create("quill-stderr", MFD_CLOEXEC);
    struct Closer {
        int fds[3];
        ~Closer() {
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        }
    } closer{{in, out, err}};
    if (in < 0 || out < 0 || err < 0) return fail("memfd_create: " + std::string(strerror(errno)));
    // The child starts reading at the shared offset, so it goes back to 0 after the input is
    // written; otherwise the child would see end of file at once.
    if (!options.input.empty()) {
        std::size_t done = 0;
        while (done < options.input.size()) {
            ssize_t wrote = ::write(in, options.input.data() + done, options.input.size() - done);
            if (wrote < 0) return fail("cannot stage the input of " + argv.at(0));
            done += static_cast<std::size_t>(wrote);
        }
        ::lseek(in, 0, SEEK_SET);
    }
    Stream streams[3] = {{in, {}, 0}, {out, {}, 0}, {err, {}, 0}};
    pid_t pid = QUILL_TRY(spawn_raw(argv, streams, options.working_dir, options.env));
    ChildProcess child(pid, {});
    auto status = child.wait(options.timeout);
    // Runs after success as well, to end helpers still in the group before the output is read. The
    // status is already in a local, so clearing pid_ does not lose it.
    child.stop(std::chrono::milliseconds(0));
    if (!status.ok()) return fail(quote_command(argv) + ": " + status.error());
    return CommandOutput{*status, read_fd(out), read_fd(err)};
}

Result<CommandOutput> run_checked(const std::vector<std::string>& argv,
                                  const CommandOptions& options) {
    auto output = QUILL_TRY(run_command(argv, options));
    // Children killed by a signal have codes above 128, so they fail here too.
    if (output.exit_code != 0)
        return fail(quote_command(argv) + " exited with " + std::to_string(output.exit_code) +
                    ": " + output.err + output.out);
    return output;
}

}  // namespace quill::test
