// libFuzzer entry point: any bytes as a received message through every reader
// of received mail (the header-driven reader, the line-based MIME readers,
// the GMime parser, the body extraction and repair), which must all give
// sound readings (reading_checks.hpp).
#include "../reading_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto problems = orvan::mail::testing::check_readings(input);
    if (!problems.empty()) {
        for (const auto& p : problems)
            std::fprintf(stderr, "mail reading: %s\n", p.c_str());
        std::abort();
    }
    return 0;
}
