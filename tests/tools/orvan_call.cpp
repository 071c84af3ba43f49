// orvan-call [--data-dir DIR] [--password-file FILE] NAME [JSON]
//
// Runs one command through the dispatcher the windows use and prints its
// reply: the JSON value on standard output (exit 0) or the error text on
// standard error (exit 1). Exit 2 when it cannot start.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kExitReply = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitCannotStart = 2;

constexpr const char* kUsage =
    "usage: orvan-call [--data-dir DIR] [--password-file FILE] NAME [JSON]\n";

struct Options {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> password_file;
    std::string name;
    std::string json = "{}";
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--data-dir" || arg == "--password-file") && i + 1 < argc) {
            (arg == "--data-dir" ? options.data_dir : options.password_file) = argv[++i];
        } else if (arg.starts_with("--data-dir=")) {
            options.data_dir = arg.substr(std::string_view("--data-dir=").size());
        } else if (arg.starts_with("--password-file=")) {
            options.password_file = arg.substr(std::string_view("--password-file=").size());
        } else if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.push_back(std::move(arg));
        }
    }
    if (positional.empty() || positional.size() > 2)
        return std::nullopt;
    options.name = positional[0];
    if (positional.size() == 2)
        options.json = positional[1];
    return options;
}

// A private folder for the in-memory core's blob files, removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        auto base = std::filesystem::temp_directory_path() / "orvan-call-XXXXXX";
        std::string templ = base.string();
        if (::mkdtemp(templ.data()))
            path_ = templ;
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

int fail_to_start(const std::string& text) {
    std::cerr << "orvan-call: " << text << "\n";
    return kExitCannotStart;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return kExitCannotStart;
    }
    auto payload = orvan::commands::parse_call_payload(options->json);
    if (!payload)
        return fail_to_start(payload.error());

    if (options->password_file) {
        std::ifstream in(*options->password_file, std::ios::binary);
        if (!in)
            return fail_to_start("cannot read the password file " +
                                 options->password_file->string());
    }

    ScratchDir scratch;
    std::filesystem::path data_dir;
    if (options->data_dir) {
        data_dir = *options->data_dir;
        // FIXME: open the store in the data folder (default or portable mode)
        // once the core can be opened from disk; until then the core lives in
        // memory and only its blob files land in the folder.
        std::cerr << "orvan-call: the core cannot be opened from a data folder yet; "
                     "using an in-memory core\n";
    } else {
        if (scratch.path().empty())
            return fail_to_start("cannot create a temporary folder");
        data_dir = scratch.path();
    }

    auto core = orvan::api::open_ephemeral_core(data_dir);
    if (!core)
        return fail_to_start(orvan::api::format_api_error(core.error()));

    int status = kExitCannotStart;
    {
        orvan::commands::AppState state(data_dir);
        state.core_slot().offer(std::move(*core));

        auto reply = std::make_unique<orvan::commands::FutureReply>();
        auto outcome = reply->outcome();
        orvan::commands::dispatch(state, orvan::commands::Call{
                                             .name = options->name,
                                             .payload = std::move(*payload),
                                             .window = "main",
                                             .reply = std::move(reply),
                                         });
        auto result = outcome.get();
        if (result.ok) {
            std::cout << result.text << "\n";
            status = kExitReply;
        } else {
            std::cerr << result.text << "\n";
            status = kExitErrorAnswer;
        }
    }
    std::cout.flush();
    return status;
}
