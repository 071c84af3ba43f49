/*
 * Runs a program with "--version" and accepts it if it ends in time, with exit code 0, and prints
 * the expected version as a word of its own. run_self_check starts the child through spawn, then
 * alternates between reading the pipe and asking whether the child has ended, so neither a silent
 * nor a talkative program can hold it past the deadline by more than a short wait. The collected
 * text goes to output_names_version last.
 */
#include "updater/self_check.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvan::updater {

namespace {

constexpr std::size_t kMaxOutput = 4096;

// Starts the program with its output on a pipe; stdin and stderr on
// /dev/null; none of this process's other descriptors.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added, so out_fd must be duplicated
    // onto stdout before the closing step removes the original. The copy does not inherit
    // close-on-exec.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string path = program.string();
    std::array<char*, 3> argv{path.data(), const_cast<char*>("--version"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0)
        return std::unexpected(errno_text(rc));
    return pid;
}

} // namespace

// Compares whole words, less one leading "v" or "V". For version 1.4.2, "Orvan v1.4.2" matches,
// while "1.4.20" and "(1.4.2)" do not. An empty word never matches, even against an empty version.
bool output_names_version(std::string_view output, std::string_view version) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t pos = 0;
    while (pos < output.size()) {
        while (pos < output.size() && is_space(output[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < output.size() && !is_space(output[end]))
            ++end;
        std::string_view word = output.substr(pos, end - pos);
        if (word.starts_with('v') || word.starts_with('V'))
            word.remove_prefix(1);
        if (!word.empty() && word == version)
            return true;
        pos = end;
    }
    return false;
}

std::expected<void, std::string> run_self_check(const std::filesystem::path& program,
                                                std::string_view version,
                                                std::chrono::milliseconds time_limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected("无法启动: " + errno_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Never wait on the pipe itself: a process the program leaves behind may
    // keep it open after the program ended.
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    // The non-blocking flag affects the read end alone; the child's writes still block normally.
    // The parent then closes its write end, without which the pipe would never report its end.
    auto pid = spawn(program, write_end.get());
    (void)write_end.close();
    if (!pid)
        return std::unexpected("无法启动: " + pid.error());

    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    std::string output;
    bool output_open = true;
    int status = 0;
    bool exited = false;
    while (!exited) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Our own child, by its id.
            ::kill(*pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends soon. It collects the child, which would
            // otherwise stay as a zombie, and repeats when a signal interrupts it.
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(seconds_text(time_limit) + " 内未结束");
        }
        if (output_open) {
            pollfd p{read_end.get(), POLLIN, 0};
            // The 20 ms limit brings the loop back to the deadline and to waitpid even when
            // nothing is printed.
            if (::poll(&p, 1, 20) > 0) {
                std::array<char, 512> buffer{};
                ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
                // Past 4096 bytes the output is still read but thrown away; if reading stopped, a
                // full pipe would block the child until the deadline.
                if (n > 0 && output.size() < kMaxOutput)
                    output.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n),
                                                                       kMaxOutput - output.size()));
                else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    output_open = false;
            }
        } else {
            // With the pipe finished there is nothing to poll, and the pause keeps the loop from
            // spinning while the child is still running.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_t done = ::waitpid(*pid, &status, WNOHANG);
        exited = done == *pid;
    }
    // Tested before the exit code, which has no meaning for a child ended by a signal.
    if (WIFSIGNALED(status))
        return std::unexpected("被信号 " + std::to_string(WTERMSIG(status)) + " 终止");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("退出码 " + std::to_string(WEXITSTATUS(status)));
    // What the program wrote just before it ended may still be in the pipe.
    for (;;) {
        std::array<char, 512> buffer{};
        ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
        // An empty pipe that another process still holds open gives a negative result here, not a
        // wait, so the loop ends either way.
        if (n <= 0 || output.size() >= kMaxOutput)
            break;
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!output_names_version(output, version))
        return std::unexpected("输出中没有版本 " + std::string(version));
    return {};
}

} // namespace orvan::updater
