// A stand-in for a new program in the updater's tests, built in several
// variants (FAKE_VERSION, FAKE_MODE):
//   --version   prints "Orvan <version>" and ends with 0 ("good"), prints
//               another version ("wrong"), ends with 3 ("fail") or never
//               ends ("hang").
// Run otherwise it ends with 0 at once.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    const std::string_view mode = FAKE_MODE;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        if (mode == "hang")
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        if (mode == "fail")
            return 3;
        std::printf("Orvan %s\n", mode == "wrong" ? "0.0.1" : FAKE_VERSION);
        return 0;
    }
    return 0;
}
