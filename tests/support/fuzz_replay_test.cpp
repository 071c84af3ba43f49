// Replays a fuzz corpus (the folder ORVAN_FUZZ_CORPUS names) through the
// program's fuzz entry point under the regular sanitizer build, each input
// also cut short at every length: the g++ build checks every input that
// once mattered to the fuzzer, whether or not clang is there.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzReplay, Corpus) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ORVAN_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
        for (std::size_t cut = 0; cut < bytes.size(); ++cut)
            LLVMFuzzerTestOneInput(bytes.data(), cut);
        ++count;
    }
    EXPECT_GT(count, 0u);
}
