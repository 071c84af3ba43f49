/*
 * Answers a file dialog without waiting: the script is read, cut by one line and closed before
 * `done` gets the paths, all within the one call.
 */
#include "start/scripted_dialogs.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvan::start {

void ScriptedDialogs::open(const shell::DialogRequest&, GtkWindow*, Done done) {
    std::vector<std::string> lines;
    {
        std::ifstream in(answers_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    std::vector<std::filesystem::path> chosen;
    if (!lines.empty()) {
        std::istringstream paths(lines.front());
        // Empty parts are dropped: "/a", two tabs and "/b" give two paths.
        for (std::string path; std::getline(paths, path, '\t');)
            if (!path.empty())
                chosen.emplace_back(path);
        lines.erase(lines.begin());
        std::ofstream out(answers_, std::ios::trunc);
        for (const auto& line : lines)
            out << line << '\n';
    }
    done(std::move(chosen));
}

} // namespace orvan::start
