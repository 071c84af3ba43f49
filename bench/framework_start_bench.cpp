// How long the desktop framework takes to start: from the moment the
// process is spawned to the first page drawn in its window. Each run starts
// orvan_framework_host --bench, which prints "painted" once its page has
// been laid out and drawn (two animation frames after the load) and ends.
// One run first warms the disk and font caches; the median of the runs
// after it is the figure (goal: 300 ms).
//
// Run it under a display and a session bus, from a Release build:
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --
//       build/release/bench/framework_start_bench [runs]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 300;
// A start that takes this long has failed.
constexpr auto kGiveUp = std::chrono::seconds(60);

// Milliseconds from spawn to "painted", or none when the host failed.
std::optional<double> one_run(const char* host) {
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(host), const_cast<char*>("--bench"), nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, host, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", host, std::strerror(spawned));
        return std::nullopt;
    }
    std::optional<double> elapsed;
    std::string seen;
    char buffer[256];
    while (Clock::now() - start < kGiveUp) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("painted\n") != std::string::npos) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    close(out[0]);
    if (!elapsed)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (elapsed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        std::fprintf(stderr, "the host ended with status %d\n", status);
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const char* host = argc > 2 ? argv[2] : ORVAN_FRAMEWORK_HOST;
    if (runs < 1) {
        std::fprintf(stderr, "usage: framework_start_bench [runs] [host]\n");
        return 2;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "framework_start_bench needs a display: run it under xvfb-run\n");
        return 2;
    }
    setenv("GDK_BACKEND", "x11", 0);

    if (!one_run(host)) {
        std::fprintf(stderr, "the warm-up run failed\n");
        return 1;
    }
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto ms = one_run(host);
        if (!ms) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        std::printf("run %2d: %7.1f ms\n", i + 1, *ms);
        times.push_back(*ms);
    }
    const double mid = median(times);
    std::printf("framework start to first paint: median %.1f ms, min %.1f ms, max %.1f ms "
                "over %d runs (goal <= %.0f ms: %s)\n",
                mid, *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), runs, kGoalMs,
                mid <= kGoalMs ? "met" : "not met");
    return 0;
}
