/*
 * Reads a whole file of raw 16-bit samples, low byte first, into floats of about -1 to 1.
 */
#include "meeting/pcm_file.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/fs.hpp"

namespace vorbellix::meeting::summary {

core::Result<std::vector<float>> read_pcm_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail(path.string() + ": " + core::fs::io_text(ec));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(path.string() + ": the file could not be opened");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return core::fail(path.string() + ": the file could not be read whole");
  }
  // An odd last byte is left out: 5 bytes give 2 samples. An empty file gives none.
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Bytes 0x00 0x80 join to 0x8000, which the signed cast makes -32768; divided by 32767 that
    // lands just below -1.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    samples[i] = static_cast<float>(s) / 32767.0f;
  }
  return samples;
}

}  // namespace vorbellix::meeting::summary
