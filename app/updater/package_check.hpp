#pragma once

// The checks of a downloaded package before it may replace the program: its
// SHA-256 against the signed manifest, then its form, which must be an
// x86-64 ELF executable.

#include "common/bytes.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace orvan::updater {

// 64 lower-case hex digits, read in 64 KiB blocks. Errors:
// "打开待校验文件失败: {}" and "读取待校验文件失败: {}".
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// Why the first bytes of a file are not those of an ELF 64-bit, little-endian,
// x86-64 executable (or position-independent executable); nothing when they are.
std::expected<void, std::string> check_elf_header(ByteView head);

// The same for a file.
std::expected<void, std::string> check_elf_executable(const std::filesystem::path& path);

} // namespace orvan::updater
