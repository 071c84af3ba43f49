#pragma once

// Importing .eml files the user picked into an account's inbox: each file is
// stored as a local message with its body, its HTML body and its
// attachments (rows and blob files), as a synchronised message has them.

#include "api/core.hpp"
#include "api/inputs.hpp"
#include "api/records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvan::api {

struct ImportEmlResultDto {
    std::int64_t imported = 0;
    std::vector<std::string> failed; // names, in input order
};

Json to_json(const ImportEmlResultDto& dto);

// The largest .eml file imported.
inline constexpr std::size_t kMaxEmlFileBytes = std::size_t{100} << 20;

// The checks made on the whole list before anything is stored: every file's
// content must be strict base64 of at most kMaxEmlFileBytes bytes. The error
// is answered bare. Only one decoded file is held at a time.
std::expected<void, std::string> check_eml_files(const std::vector<ImportEmlFileDto>& files,
                                                 std::size_t max_bytes = kMaxEmlFileBytes);

// Stores the files, one at a time, into the account's inbox (its first
// folder when none has the inbox role). A file that is not a message, or
// that cannot be stored, is named in `failed` and leaves nothing behind.
asio::awaitable<ApiResult<ImportEmlResultDto>>
import_emls(AppCore& core, std::int64_t account_id, const std::vector<ImportEmlFileDto>& files);

} // namespace orvan::api
