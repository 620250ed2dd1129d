// Start-up of the window, in ms from the start of the process. The window test host runs the
// program's own run routine with a small page whose first module script reports at once; the
// real-page host runs it with the interface's own files, whose bundles report as their first
// statement runs, once the start screen is drawn and how long the first click on the welcome screen
// took to show an answer (bench/startup_probe.js). The floor is a bare WebKitGTK window with a
// one-script page that reports the same moments of its own. A report that carries the page's own
// clock ("at", ms since the epoch) counts at that moment, else when its line arrives. Each start is
// a new user's first: the program's data and caches are removed before it. The three are started in
// turns. Needs Xvfb and dbus-daemon when no display and bus are given.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
            // Xvfb takes a free display and names it on the pipe. Without -noreset it resets
            // whenever a measured program ends, and may close the next one as it connects.
            int fds[2];
            if (pipe(fds) == 0) {
                xvfb = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24",
                              "-nolisten", "tcp", "-noreset"},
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

// What one start reported: the seconds from the process start to each named report, and the
// milliseconds the page measured for the first click's answer.
struct Start {
    std::map<std::string, double> seconds;
    double response_ms = -1;
};

// One start of `program` until it has reported every name in `wanted`; nothing when a report
// does not come within a minute.
std::optional<Start> start_once(const char* program, const std::vector<std::string>& wanted) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    const auto started_at = std::chrono::system_clock::now();
    pid_t pid = spawn({program}, pipe_fds[1]);
    close(pipe_fds[1]);
    Start taken;
    std::string pending;
    char buffer[4096];
    const auto deadline = start + std::chrono::minutes(1);
    while (taken.seconds.size() < wanted.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        const auto now = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
             pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.rfind("REPORT ", 0) != 0) continue;
            const auto report = nlohmann::json::parse(line.substr(7), nullptr, false);
            if (!report.is_object() || !report.contains("name") || !report["name"].is_string())
                continue;
            const std::string name = report["name"];
            if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
            const nlohmann::json value = report.value("value", nlohmann::json());
            double seconds = std::chrono::duration<double>(now - start).count();
            if (value.is_object() && value.contains("at") && value["at"].is_number()) {
                const std::chrono::duration<double, std::milli> at(value["at"].get<double>());
                seconds = std::chrono::duration<double>(at - started_at.time_since_epoch()).count();
            }
            taken.seconds.emplace(name, seconds);
            if (name == "first-response" && value.is_object() && value.value("ms", -1.0) >= 0)
                taken.response_ms = value["ms"];
        }
    }
    stop(pid);
    close(pipe_fds[0]);
    if (taken.seconds.size() < wanted.size()) return std::nullopt;
    return taken;
}

constexpr int kRounds = 10;
enum Host { window_host, real_host, floor_host, hosts };
const char* const kPrograms[hosts] = {QUILL_WINDOW_HOST, QUILL_REAL_HOST, QUILL_STARTUP_FLOOR};
const std::vector<std::string> kWanted[hosts] = {{"first-script"},
                                                 {"first-script", "first-paint", "first-response"},
                                                 {"first-script", "first-paint", "first-response"}};

// The starts are taken in turns, round by round, in a changing order: run one after the other,
// whichever ran first paid for the cold file cache and the machine's load of that moment.
struct Rounds {
    std::vector<Start> starts[hosts];
    bool failed[hosts] = {};
    Rounds() {
        static Desktop desktop;
        const std::filesystem::path home =
            std::filesystem::temp_directory_path() / "quill-startup-bench";
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        // A new user's first start of the program: its data and caches go; the caches every
        // desktop user has of other programs (fonts, shaders) stay.
        const auto take = [&](int host) {
            std::error_code ignored;
            std::filesystem::remove_all(home / "data", ignored);
            for (const auto& entry : std::filesystem::directory_iterator(home / "cache", ignored)) {
                const std::string name = entry.path().filename().string();
                if (name != "fontconfig" && name != "mesa_shader_cache")
                    std::filesystem::remove_all(entry.path(), ignored);
            }
            return start_once(kPrograms[host], kWanted[host]);
        };
        // One start of each first, not counted: the first start of all fills the file cache.
        for (int host = 0; host < hosts; ++host) (void)take(host);
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < hosts; ++i) {
                const int host = (round + i) % hosts;
                if (failed[host]) continue;
                if (auto taken = take(host))
                    starts[host].push_back(*taken);
                else
                    failed[host] = true;
            }
    }
};

// The median of the starts: one start held up by the shared machine moves a mean by tens of
// milliseconds.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(benchmark::State& state, Host host, const std::string& name) {
    static Rounds rounds;
    if (rounds.failed[host]) return state.SkipWithError("a start did not report all its moments");
    std::vector<double> values;
    for (const Start& start : rounds.starts[host])
        values.push_back(name == "first-response" ? start.response_ms / 1000
                                                  : start.seconds.at(name));
    const double taken = median(values);
    for (auto _ : state) state.SetIterationTime(taken);
    state.counters["starts"] = static_cast<double>(values.size());
}

void BM_WindowStartToFirstPageScript(benchmark::State& state) {
    report(state, window_host, "first-script");
}
void BM_RealPageStartToFirstScript(benchmark::State& state) {
    report(state, real_host, "first-script");
}
void BM_BareWebKitStartToFirstScript(benchmark::State& state) {
    report(state, floor_host, "first-script");
}
// The first frame with the start screen: introduction, welcome screen or unlock gate.
void BM_RealPageStartToStartScreenPaint(benchmark::State& state) {
    report(state, real_host, "first-paint");
}
void BM_BareWebKitStartToFirstPaint(benchmark::State& state) {
    report(state, floor_host, "first-paint");
}
// From the click on "Einrichtungsassistent starten" (the card "Postfach direkt einrichten") to
// the first frame that answers it, as the page measures it.
void BM_StartScreenFirstClickResponse(benchmark::State& state) {
    report(state, real_host, "first-response");
}
void BM_BareWebKitFirstClickResponse(benchmark::State& state) {
    report(state, floor_host, "first-response");
}
#define QUILL_STARTUP_BENCHMARK(name) \
    BENCHMARK(name)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond)
QUILL_STARTUP_BENCHMARK(BM_WindowStartToFirstPageScript);
QUILL_STARTUP_BENCHMARK(BM_RealPageStartToFirstScript);
QUILL_STARTUP_BENCHMARK(BM_BareWebKitStartToFirstScript);
QUILL_STARTUP_BENCHMARK(BM_RealPageStartToStartScreenPaint);
QUILL_STARTUP_BENCHMARK(BM_BareWebKitStartToFirstPaint);
QUILL_STARTUP_BENCHMARK(BM_StartScreenFirstClickResponse);
QUILL_STARTUP_BENCHMARK(BM_BareWebKitFirstClickResponse);

}  // namespace
