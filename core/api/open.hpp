#pragma once

#include "api/core.hpp"
#include "common/bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvan::api {

// Fixed for every installation: blob files written under one label cannot be
// read under another.
inline constexpr std::string_view kBlobKeyLabel = "orvan-blob-v1";
static_assert(kBlobKeyLabel.size() == 13);

// SHA-256 over the data key followed by the label: the key of every blob file.
std::array<std::uint8_t, 32> blob_key_from_db_key(ByteView db_key);

// A core whose database lives in memory under a fresh data key and whose
// secrets are forgotten at exit. Its blob files go to "blobs-ephemeral" in
// the data directory and cannot be read by any later core.
ApiResult<std::shared_ptr<AppCore>> open_ephemeral_core(const std::filesystem::path& data_dir);

} // namespace orvan::api
