#pragma once

// Runs tests/fake_server.py with a script and collects what the client sent.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvan::testing {

struct Step {
    nlohmann::json step;
};

inline Step send(std::string text) {
    return {nlohmann::json::array({"send", std::move(text)})};
}
inline Step send_hex(std::string hex) {
    return {nlohmann::json::array({"send_hex", std::move(hex)})};
}
// Sends `unit` `count` times over, without the whole text in the script.
inline Step send_repeat(std::string unit, std::size_t count) {
    return {nlohmann::json::array({"send_repeat", std::move(unit), count})};
}
// Gives the whole run this long instead of 20 seconds, for scripts that send
// a great deal.
inline Step time_limit(int seconds) {
    return {nlohmann::json::array({"time_limit", seconds})};
}
inline Step expect() {
    return {nlohmann::json::array({"expect"})};
}
inline Step expect_bytes(std::size_t n) {
    return {nlohmann::json::array({"expect_bytes", n})};
}
inline Step read_to_dot() {
    return {nlohmann::json::array({"read_to_dot"})};
}
inline Step pause(int ms) {
    return {nlohmann::json::array({"pause", ms})};
}
inline Step hold() {
    return {nlohmann::json::array({"hold"})};
}
inline Step close_connection() {
    return {nlohmann::json::array({"close"})};
}

// One answer of serve(): REPLY (with "{tag}" for the command's tag) to the
// first command matching the regular expression MATCH, at most TIMES times
// (0: always), closing the connection after it when CLOSE is set. A SHARED
// rule counts its TIMES on all connections together: the server's own limits
// (one login per user) are so.
struct Rule {
    std::string match;
    std::string reply;
    int times = 0;
    bool close = false;
    bool shared = false;
};
inline Step serve(const std::vector<Rule>& rules) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : rules) {
        nlohmann::json rule = {{"match", r.match}, {"reply", r.reply}};
        if (r.times > 0)
            rule["times"] = r.times;
        if (r.close)
            rule["close"] = true;
        if (r.shared)
            rule["shared"] = true;
        list.push_back(std::move(rule));
    }
    return {nlohmann::json::array({"serve", std::move(list)})};
}

class FakeServer {
public:
    // `steps` for the first connection; `later`, when given, for each one
    // after it.
    explicit FakeServer(const std::vector<Step>& steps,
                        std::optional<std::vector<Step>> later = std::nullopt) {
        dir_ = std::filesystem::temp_directory_path() /
               ("orvan-fake-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        {
            std::ofstream script(dir_ / "script");
            for (const auto& s : steps)
                script << s.step.dump() << "\n";
            if (later) {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& s : *later)
                    list.push_back(s.step);
                script << nlohmann::json::array({"later", std::move(list)}).dump() << "\n";
            }
        }
        // Close-on-exec, so no other program started meanwhile holds the
        // write end open; the dup onto the server's stdout clears it there.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = (dir_ / "script").string();
        std::string transcript = (dir_ / "transcript").string();
        std::string program = std::string(ORVAN_SOURCE_DIR) + "/core/protocol/tests/fake_server.py";
        std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), program.data(),
                                script.data(), transcript.data(), nullptr};
        int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the fake server");
        }
        // The port line. No time limit of its own: on a busy machine the
        // interpreter can take longer to start than any fixed wait (ten
        // seconds were not enough at a load of 40); a server that dies
        // closes the pipe, and the test's own time-out bounds a hang.
        std::string line;
        while (line.find('\n') == std::string::npos) {
            char buf[64];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (line.empty() || line[0] < '0' || line[0] > '9')
            throw std::runtime_error("the fake server gave no port: \"" + line + "\"");
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    ~FakeServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::uint16_t port() const { return port_; }

    // Waits (at most 25 seconds) for the script to end and returns what the
    // client sent, one entry per recorded read.
    std::vector<std::string> transcript() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(5000);
        }
        std::vector<std::string> out;
        std::ifstream in(dir_ / "transcript");
        std::string line;
        while (std::getline(in, line))
            out.push_back(nlohmann::json::parse(line).get<std::string>());
        return out;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace orvan::testing
