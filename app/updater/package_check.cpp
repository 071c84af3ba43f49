/*
 * Answers two separate questions about a file on disk: what the SHA-256 of its content is, and
 * whether its first bytes form an acceptable ELF header. check_elf_executable gathers the bytes
 * and check_elf_header judges them, so the same rules also work on a buffer.
 */
#include "updater/package_check.hpp"

#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/sodium_init.hpp"

#include <sodium.h>

#include <array>
#include <elf.h>
#include <fcntl.h>

namespace orvan::updater {

namespace {

constexpr std::size_t kHashBlock = 65'536;

// The caller must know that at + 1 lies inside b. Bytes 3E 00 give 0x003E, or 62, which is
// EM_X86_64.
std::uint16_t read_u16_le(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

} // namespace

std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
    crypto::ensure_sodium();
    auto file = open_file(path, O_RDONLY);
    if (!file)
        return std::unexpected("打开待校验文件失败: " + file.error().message());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> block(kHashBlock);
    for (;;) {
        auto n = read_some(file->get(), block);
        if (!n)
            return std::unexpected("读取待校验文件失败: " + n.error().message());
        // Zero bytes mean the end of the file, while a short block does not. Hashing just *n bytes
        // keeps what an earlier read left in the block out of the digest.
        if (*n == 0)
            break;
        crypto_hash_sha256_update(&state, block.data(), *n);
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex_encode(digest);
}

std::expected<void, std::string> check_elf_header(ByteView head) {
    // The size comes first, since the reads below reach offset 19 without checks.
    if (head.size() < sizeof(Elf64_Ehdr) || head[EI_MAG0] != ELFMAG0 || head[EI_MAG1] != ELFMAG1 ||
        head[EI_MAG2] != ELFMAG2 || head[EI_MAG3] != ELFMAG3)
        return std::unexpected(std::string("不是 ELF 文件"));
    if (head[EI_CLASS] != ELFCLASS64)
        return std::unexpected(std::string("不是 64 位 ELF"));
    // The byte order must be settled before read_u16_le interprets the fields below.
    if (head[EI_DATA] != ELFDATA2LSB || head[EI_VERSION] != EV_CURRENT)
        return std::unexpected(std::string("ELF 字节序或版本不符"));
    auto type = read_u16_le(head, offsetof(Elf64_Ehdr, e_type));
    // A position-independent executable is ET_DYN, like a shared library;
    // the self-check run before the swap tells the two apart.
    if (type != ET_EXEC && type != ET_DYN)
        return std::unexpected("不是可执行文件（e_type " + std::to_string(type) + "）");
    auto machine = read_u16_le(head, offsetof(Elf64_Ehdr, e_machine));
    if (machine != EM_X86_64)
        return std::unexpected("不是 x86-64 程序（e_machine " + std::to_string(machine) + "）");
    return {};
}

std::expected<void, std::string> check_elf_executable(const std::filesystem::path& path) {
    auto file = open_file(path, O_RDONLY);
    if (!file)
        return std::unexpected("打开待校验文件失败: " + file.error().message());
    std::array<std::uint8_t, sizeof(Elf64_Ehdr)> head{};
    std::size_t got = 0;
    // One read may return less than asked for, hence the loop. A 10-byte file leaves got at 10,
    // and passing on just that part gets it refused by size, with the zero padding never judged.
    while (got < head.size()) {
        auto n = read_some(file->get(), std::span(head).subspan(got));
        if (!n)
            return std::unexpected("读取待校验文件失败: " + n.error().message());
        if (*n == 0)
            break;
        got += *n;
    }
    return check_elf_header(ByteView(head.data(), got));
}

} // namespace orvan::updater
