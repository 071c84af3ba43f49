// libFuzzer entry point: any bytes through the sanitiser, which must give a
// fragment holding only allowed content that reads back as itself.
#include "../sanitizer_invariants.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto problems = orvan::mail::testing::check_sanitized(input);
    if (!problems.empty()) {
        for (const auto& p : problems)
            std::fprintf(stderr, "sanitiser: %s\n", p.c_str());
        std::abort();
    }
    return 0;
}
