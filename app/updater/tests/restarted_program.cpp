// The new program of the whole-run test: what update-probe installs and then
// starts in its own place.
//   --version                      "Orvan 0.7.0"
//   --data-dir=DIR ... --upgraded V   logs the first start after the update to
//       the update log under DIR, writes "version=0.7.0" and its arguments,
//       one a line, to DIR/started.txt, and ends.

#include "updater/restart.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

int main(int argc, char** argv) {
    constexpr std::string_view kVersion = "0.7.0";
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Orvan %s\n", kVersion.data());
        return 0;
    }
    std::filesystem::path data_dir;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--data-dir="))
            data_dir = argv[i] + std::strlen("--data-dir=");
    if (data_dir.empty())
        return 2;
    // As the start-up hook calls it: with the arguments the system keeps.
    orvan::updater::clean_after_upgrade(data_dir);
    std::ofstream out(data_dir / "started.txt");
    out << "version=" << kVersion << "\n";
    for (int i = 0; i < argc; ++i)
        out << argv[i] << "\n";
    return out ? 0 : 1;
}
