#pragma once
// Reading a meeting's spool audio (mic.pcm, system.pcm: headerless mono 16 kHz signed 16-bit
// little-endian) back as samples.
#include <filesystem>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::meeting::record {

// Every sample s of the file as s / 32767; a last odd byte is ignored. The failure is the I/O error.
[[nodiscard]] core::Result<std::vector<float>> read_pcm_file(const std::filesystem::path& path);

}  // namespace vorbellix::meeting::record
