/*
 * Turns a raw PCM spool file back into float samples, read block by block into one vector sized
 * beforehand from the file's length. It ends in either the samples or an error text made of the
 * path and the system's message.
 */
#include "meeting/record/pcm_file.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace vorbellix::meeting::record {

// Read in blocks: an hour of a meeting is 115 MB of spool, which is not held twice.
core::Result<std::vector<float>> read_pcm_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return core::fail(fmt::format("{}: {}", path.string(), std::generic_category().message(errno)));
  std::vector<float> samples;
  std::error_code size_error;
  // The size is only a hint for reserving; when it cannot be had, the vector grows as needed.
  if (const auto size = std::filesystem::file_size(path, size_error); !size_error) samples.reserve(static_cast<std::size_t>(size / 2));
  std::array<unsigned char, 8192> buffer{};
  int odd = -1;  // a byte left over from the previous read, or -1
  while (true) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    std::size_t i = 0;
    if (odd >= 0 && got > 0) {
      samples.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(odd | (buffer[0] << 8)))) / 32767.0f);
      odd = -1;
      i = 1;
    }
    for (; i + 1 < got; i += 2)
      samples.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(buffer[i] | (buffer[i + 1] << 8)))) /
                        32767.0f);
    if (i < got) odd = buffer[i];
    // A short count means end of file or an error, which ferror tells apart below.
    if (got < buffer.size()) break;
  }
  const int failed = std::ferror(file);
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(file);
  if (failed) return core::fail(fmt::format("{}: {}", path.string(), std::generic_category().message(error)));
  return samples;
}

}  // namespace vorbellix::meeting::record
