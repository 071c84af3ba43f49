#pragma once

// The loopback update server of tests/services/update_server.py, as a test
// sees it: a folder of its own under the server's root and the addresses of
// its files, plain or with scripted misbehaviour.

#include "protocol/tls.hpp"
#include "updater_test_support.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <unistd.h>

namespace orvan::updater::testing_support {

// The test CA, trusted for the whole test program.
class TrustTestCa : public ::testing::Environment {
public:
    void SetUp() override {
        auto pem = slurp_file(orvan::testing::test_env("ORVAN_TEST_CA"));
        ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(pem));
    }
};

inline ::testing::Environment* const kTrustTestCa =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

class UpdateServer {
public:
    UpdateServer()
        : host_(orvan::testing::test_env("UPDATE_HOST")),
          port_(orvan::testing::test_env_port("UPDATE_PORT")),
          stall_port_(orvan::testing::test_env_port("UPDATE_STALL_PORT")) {
        static std::atomic<int> counter{0};
        name_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        dir_ = fs::path(orvan::testing::test_env("UPDATE_ROOT")) / name_;
        fs::create_directories(dir_);
    }
    ~UpdateServer() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t stall_port() const { return stall_port_; }
    const fs::path& dir() const { return dir_; }

    // The address of a file of this test, served with the options (see
    // update_server.py) when there are any.
    std::string url(std::string_view file, std::string_view options = {}) const {
        std::string base = "https://" + host_ + ":" + std::to_string(port_) + "/";
        if (!options.empty())
            base += "x/" + std::string(options) + "/";
        return base + name_ + "/" + std::string(file);
    }
    std::string path(std::string_view file) const { return "/" + name_ + "/" + std::string(file); }

    void put(std::string_view file, std::string_view data) const { put_file(dir_ / file, data); }

    // The requests the server received for this test's files, in order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(slurp_file(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    std::string host_;
    std::uint16_t port_;
    std::uint16_t stall_port_;
    std::string name_;
    fs::path dir_;
};

// Bytes that look like nothing in particular.
inline std::string filler(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

} // namespace orvan::updater::testing_support
