// Start-up of the window: from the start of the process to the page's first script, in ms. The
// window test host runs the program's own run routine with a small page whose first module
// script reports at once; the real-page host runs it with the interface's own files, whose
// script bundle reports as its first statement runs. The floor is a bare WebKitGTK window with a one-script page. The
// three are started in turns and each reports its own starts. Needs Xvfb and dbus-daemon when no
// display and bus are given.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

#ifndef QUILL_WINDOW_HOST
#define QUILL_WINDOW_HOST ""
#endif
#ifndef QUILL_REAL_HOST
#define QUILL_REAL_HOST ""
#endif
#ifndef QUILL_STARTUP_FLOOR
#define QUILL_STARTUP_FLOOR ""
#endif

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A display and a session bus of the benchmark's own, unless the caller has both.
struct Desktop {
    pid_t xvfb = -1, bus = -1;
    Desktop() {
        if (!std::getenv("DISPLAY")) {
            // Xvfb takes a free display and names it on the pipe.
            int fds[2];
            if (pipe(fds) == 0) {
                xvfb = spawn(
                    {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                    fds[1]);
                close(fds[1]);
                std::string number;
                char c = 0;
                while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
                close(fds[0]);
                if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
            }
        }
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
            char address[512] = {}, pid[64] = {};
            if (out && std::fgets(address, sizeof address, out) &&
                std::fgets(pid, sizeof pid, out)) {
                std::string a(address);
                a.erase(a.find_last_not_of('\n') + 1);
                setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
                bus = std::atoi(pid);
            }
            if (out) pclose(out);
        }
        setenv("NO_AT_BRIDGE", "1", 1);
    }
    ~Desktop() {
        if (bus > 0) kill(bus, SIGTERM);
        stop(xvfb);
    }
};

// From the process start of `program` to its "first-script" line; nothing when it never came.
std::optional<double> start_to_first_script(const char* program) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn({program}, pipe_fds[1]);
    close(pipe_fds[1]);
    FILE* out = fdopen(pipe_fds[0], "r");
    char line[4096];
    bool seen = false;
    while (out && std::fgets(line, sizeof line, out)) {
        if (std::string(line).find("\"first-script\"") != std::string::npos) {
            seen = true;
            break;
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    stop(pid);
    if (out) fclose(out);
    if (!seen) return std::nullopt;
    return std::chrono::duration<double>(elapsed).count();
}

constexpr int kRounds = 10;
enum Host { window_host, real_host, floor_host, hosts };
const char* const kPrograms[hosts] = {QUILL_WINDOW_HOST, QUILL_REAL_HOST, QUILL_STARTUP_FLOOR};

// The three starts are taken in turns, round by round, in a changing order: run one after the
// other, whichever ran first paid for the cold file cache and the machine's load of that moment.
struct Rounds {
    std::vector<double> seconds[hosts];
    bool failed[hosts] = {};
    Rounds() {
        static Desktop desktop;
        std::string home = std::filesystem::temp_directory_path() / "quill-startup-bench";
        std::filesystem::create_directories(home + "/run");
        std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        // One start of each first, not counted: the first start of all fills the caches.
        for (const char* program : kPrograms) (void)start_to_first_script(program);
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < hosts; ++i) {
                const int host = (round + i) % hosts;
                if (failed[host]) continue;
                if (auto taken = start_to_first_script(kPrograms[host]))
                    seconds[host].push_back(*taken);
                else
                    failed[host] = true;
            }
    }
};

void report(benchmark::State& state, Host host) {
    static Rounds rounds;
    if (rounds.failed[host]) return state.SkipWithError("the page's first script did not report");
    // The median of the starts: one start held up by the shared machine moves a mean by tens of
    // milliseconds.
    std::vector<double> sorted = rounds.seconds[host];
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (auto _ : state) state.SetIterationTime(median);
    state.counters["starts"] = static_cast<double>(sorted.size());
}

void BM_WindowStartToFirstPageScript(benchmark::State& state) {
    report(state, window_host);
}
void BM_RealPageStartToFirstScript(benchmark::State& state) {
    report(state, real_host);
}
void BM_BareWebKitStartToFirstScript(benchmark::State& state) {
    report(state, floor_host);
}
BENCHMARK(BM_WindowStartToFirstPageScript)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealPageStartToFirstScript)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebKitStartToFirstScript)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
