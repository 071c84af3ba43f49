// Replays the fuzz corpus (and the inputs that once broke the parser) through
// the fuzz entry point under the regular sanitizer build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzReplay, ImapTokenizerCorpus) {
    std::filesystem::path dir =
        std::filesystem::path(ORVAN_SOURCE_DIR) / "core/protocol/fuzz/corpus/imap_tokenizer";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
        // Every prefix too: a line cut anywhere must be handled.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut)
            LLVMFuzzerTestOneInput(bytes.data(), cut);
        ++count;
    }
    EXPECT_GT(count, 0u);
}
