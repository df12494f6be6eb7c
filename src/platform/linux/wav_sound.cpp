/*
 * Decodes a WAV file held whole in memory. read_wav_sound checks the 12-byte file header, then
 * walks the chunks in file order: a format chunk only fills local variables, and the first data
 * chunk checks them, converts its samples through wav_sample and returns, so chunks after it are
 * not looked at. wav_sample checks nothing itself and relies on the encoding and width having
 * passed those tests.
 */
#include "platform/linux/wav_sound.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace vorbellix::platform::linux_audio {

namespace {

constexpr std::uint16_t kWavePcm = 0x0001;
constexpr std::uint16_t kWaveFloat = 0x0003;
constexpr std::uint16_t kWaveExtensible = 0xFFFE;

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
std::uint16_t wav_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t wav_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One sample of `bytes` bytes at `p` as libsndfile's float reading gives it.
float wav_sample(const std::uint8_t* p, std::uint16_t bits, bool is_float) {
  if (is_float) {
    if (bits == 32) return std::bit_cast<float>(wav_le32(p));
    const std::uint64_t v = static_cast<std::uint64_t>(wav_le32(p)) | (static_cast<std::uint64_t>(wav_le32(p + 4)) << 32);
    return static_cast<float>(std::bit_cast<double>(v));
  }
  switch (bits) {
    case 8:
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(wav_le16(p))) / 32768.0f;
    case 24: {
      // The three bytes fill the top of a 32-bit word so that the shift back by 8 carries the sign
      // down: FF FF FF becomes 0xFFFFFF00, then -1.
      const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                       static_cast<std::uint32_t>(p[1]) << 16 |
                                                       static_cast<std::uint32_t>(p[2]) << 24) >> 8;
      return static_cast<float>(v) / 8388608.0f;
    }
    // Only 32 bits can arrive here, since the caller admits no other integer width.
    default:
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(wav_le32(p))) / 2147483648.0);
  }
}

}  // namespace

core::Result<WavSound> read_wav_sound(const std::filesystem::path& file) {
  // Cleared first so that a failed open does not report an older error; ENOENT stands in when the
  // open sets none.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::fail(std::strerror(errno ? errno : ENOENT));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::fail("the file could not be read");
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return core::fail("not a WAV file");

  bool have_format = false;
  std::uint16_t encoding = 0, channels = 0, block = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id(reinterpret_cast<const char*>(bytes.data() + at), 4);
    const std::uint32_t size = wav_le32(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    // A chunk may claim more than the file holds. The loop condition keeps body within the file,
    // so the subtraction cannot wrap.
    const std::size_t present = std::min<std::size_t>(size, bytes.size() - body);
    if (id == "fmt ") {
      if (present < 16) return core::fail("its format chunk is too short");
      const std::uint8_t* f = bytes.data() + body;
      encoding = wav_le16(f);
      channels = wav_le16(f + 2);
      rate = wav_le32(f + 4);
      block = wav_le16(f + 12);
      bits = wav_le16(f + 14);
      // The extensible header names the encoding in the first two bytes of its sub-format.
      if (encoding == kWaveExtensible) {
        if (present < 26) return core::fail("its extensible format chunk is too short");
        encoding = wav_le16(f + 24);
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return core::fail("its data comes before its format");
      const bool is_float = encoding == kWaveFloat;
      const bool fits = is_float ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      if ((encoding != kWavePcm && !is_float) || !fits)
        return core::fail("its samples are neither integer PCM nor floating point");
      if (channels == 0) return core::fail("it has no channels");
      const std::size_t width = bits / 8;
      // With width and channels both nonzero by now, this equality also keeps the division below
      // from dividing by zero.
      if (block != width * channels) return core::fail("its frame size does not match its samples");
      // Rounds down to drop a cut-off last frame: 10 bytes of 16-bit stereo, 4 to a frame, give 2
      // frames and 4 samples.
      const std::size_t frames = present / block;
      WavSound out{std::vector<float>(frames * channels), rate, channels};
      const std::uint8_t* p = bytes.data() + body;
      for (std::size_t i = 0; i < out.samples.size(); ++i, p += width) out.samples[i] = wav_sample(p, bits, is_float);
      return out;
    }
    // Chunks are padded to an even size.
    at = body + size + (size & 1u);
  }
  // Reached when fewer than 8 bytes remain for another chunk header, or a claimed size leads past
  // the end.
  return core::fail(have_format ? "it has no data chunk" : "it has no format chunk");
}

}  // namespace vorbellix::platform::linux_audio
