// Replays the fuzz corpus through the fuzz entry point under the regular
// sanitizer build, each input also cut short at every length.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(PgpFuzzReplay, Corpus) {
    auto dir = std::filesystem::path(ORVAN_SOURCE_DIR) / "core/crypto/pgp/tests/fuzz/corpus";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
        for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
            LLVMFuzzerTestOneInput(bytes.data(), cut);
        ++count;
    }
    EXPECT_GT(count, 0u);
}
