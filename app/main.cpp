#include "start/allocator.hpp"
#include "start/program.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // The updater runs a new program with "--version" before it puts it in
    // place, and keeps the old one unless the answer names the new version:
    // this answer must come before anything else of the start.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("Orvan %s\n", ORVAN_VERSION);
        return 0;
    }
    orvan::start::tune_allocator();
    return orvan::start::run_program(argc, argv);
}
