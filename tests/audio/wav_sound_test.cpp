// The feedback cues are read by the program's own WAV reader, with libsndfile's results: each
// encoding libsndfile writes is read back by both and must agree sample for sample.
#include "platform/linux/wav_sound.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"
#include "platform/linux/pulse_audio.hpp"

namespace vorbellix::platform::linux_audio {
namespace {

namespace fs = std::filesystem;

// A test tone written by libsndfile in `format`, and what libsndfile reads back from it.
std::vector<float> write_cue_with_sndfile(const fs::path& path, int format, int channels, int rate, std::size_t frames) {
  // When writing, libsndfile takes the rate, channel count and format from this struct, so they
  // must be set before the open.
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
  // EXPECT_NE records a failed open but does not end the function, so this return keeps the null
  // handle away from the write calls.
  if (!out) return {};
  std::vector<double> tone(frames * static_cast<std::size_t>(channels));
  // The sine peaks at 0.9 and the extra 0.05 keeps the tone within ±0.95, so integer encodings
  // have no need to clip it. The index runs over interleaved samples, so the channels of a frame
  // differ and a reader that swapped them would be caught.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.9 * std::sin(static_cast<double>(i) * 0.37) - (i % 7 == 0 ? 0.05 : 0.0);
  if (!tone.empty()) tone[0] = -1.0;  // the most negative sample
  // The count is in frames, not samples: 301 stereo frames take 602 doubles from the tone.
  sf_writef_double(out, tone.data(), static_cast<sf_count_t>(frames));
  // Closing completes the header and flushes the data, so it must come before the file is opened
  // again.
  sf_close(out);
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
  // The read open has refilled `info`, so the buffer follows what the file reports. A block codec
  // such as IMA ADPCM may report more frames than were written.
  std::vector<float> back(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(in, back.data(), info.frames);
  sf_close(in);
  return back;
}

TEST(WavSound, ReadsEachEncodingAsLibsndfileDoes) {
  struct Row {
    const char* name;
    int format;
    int channels;
    int rate;
  };
  const Row rows[] = {
      {"16-bit mono, as the cues are", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050},
      {"16-bit stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000},
      {"unsigned 8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000},
      {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100},
      {"32-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 16000},
      {"32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050},
      {"64-bit float", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 3, 22050},
      {"extensible header, 16-bit", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 22050},
      {"extensible header, float", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 1, 96000},
  };
  vorbellix::testing::TempHome home;
  for (const auto& row : rows) {
    const fs::path path = home.root() / "cue.wav";
    // The odd frame count gives the 8-bit mono row 301 data bytes, a chunk of odd size. Each row
    // overwrites the same path, so the file has to be read before the next row is written.
    const auto expected = write_cue_with_sndfile(path, row.format, row.channels, row.rate, 301);
    auto got = read_wav_sound(path);
    ASSERT_TRUE(got) << row.name << ": " << got.error().message();
    EXPECT_EQ(got->rate, static_cast<std::uint32_t>(row.rate)) << row.name;
    EXPECT_EQ(got->channels, row.channels) << row.name;
    // The sizes must match before the loop, which indexes both vectors by the expected length.
    ASSERT_EQ(got->samples.size(), expected.size()) << row.name;
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_FLOAT_EQ(got->samples[i], expected[i]) << row.name << ", sample " << i;
  }
}

// Bytes of a 16-bit mono WAV at 22050 Hz holding `data` as its data chunk, declared `declared` bytes long,
// with a chunk of another kind (odd-sized, so padded) before it.
std::string cue_wav_bytes(const std::string& data, std::uint32_t declared) {
  // Gives the low `n` bytes of `v`, least significant first: le(22050, 4) is 22 56 00 00 in hex.
  const auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  // After the chunk size of 16 come format 1 (PCM), one channel, the rate, 44100 bytes per second
  // (22050 × 2), 2 bytes per frame and 16 bits per sample.
  std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(22050, 4) + le(44100, 4) + le(2, 2) + le(16, 2);
  // The declared size of 3 leaves out the pad byte, so a reader that skips just 3 bytes lands on
  // the pad and misses the data chunk. The pad is built by count because a "\0" literal would
  // append nothing.
  std::string list = "LIST" + le(3, 4) + "abc" + std::string(1, '\0');
  std::string body = "WAVE" + fmt + list + "data" + le(declared, 4) + data;
  // The RIFF size counts the bytes really present, while the data chunk's own size is whatever
  // `declared` says. The two can therefore disagree.
  return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

TEST(WavSound, OtherChunksAreSkippedAndATruncatedDataChunkGivesItsWholeFrames) {
  vorbellix::testing::TempHome home;
  // The explicit length is needed because the first byte is zero and would end a plain C string.
  // Little-endian 0x4000 is 16384, and 16384 / 32768 = 0.5.
  const std::string samples{"\x00\x40\x00\xc0\x01", 5};  // 0.5, −0.5 and half a frame
  const auto path = vorbellix::testing::write_text(home.root() / "short.wav", cue_wav_bytes(samples, 1000));
  auto got = read_wav_sound(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->rate, 22050u);
  // Five bytes at 2 per frame give two whole frames although the header promises 1000 bytes. Both
  // values are exact in binary, so plain equality is enough.
  EXPECT_EQ(got->samples, (std::vector<float>{0.5f, -0.5f}));
}

TEST(WavSound, WhatItCannotReadIsRefusedWithTheReason) {
  vorbellix::testing::TempHome home;
  const fs::path adpcm = home.root() / "adpcm.wav";
  write_cue_with_sndfile(adpcm, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 22050, 2000);
  const fs::path ulaw = home.root() / "ulaw.wav";
  write_cue_with_sndfile(ulaw, SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000, 100);
  const fs::path aiff = home.root() / "cue.aiff";
  write_cue_with_sndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 22050, 100);
  std::string no_data = cue_wav_bytes("", 0);
  // The chunk's id and size take 4 bytes each and end the file when no data follows, so the cut
  // leaves the format and LIST chunks whole.
  no_data.resize(no_data.size() - 8);  // the data chunk's header gone
  struct Row {
    const char* name;
    fs::path path;
    std::string reason;
  };
  // The last row holds neither a format nor a data chunk, and the format chunk is the one
  // reported. Its length of 12 is given because the literal contains zero bytes.
  const Row rows[] = {
      {"missing", home.root() / "nowhere.wav", "No such file or directory"},
      {"empty", vorbellix::testing::write_text(home.root() / "empty.wav", ""), "not a WAV file"},
      {"AIFF", aiff, "not a WAV file"},
      {"IMA ADPCM", adpcm, "its samples are neither integer PCM nor floating point"},
      {"μ-law", ulaw, "its samples are neither integer PCM nor floating point"},
      {"no data chunk", vorbellix::testing::write_text(home.root() / "nodata.wav", no_data), "it has no data chunk"},
      {"no format chunk", vorbellix::testing::write_text(home.root() / "nofmt.wav", std::string("RIFF\x04\0\0\0WAVE", 12)),
       "it has no format chunk"},
  };
  for (const auto& row : rows) {
    auto got = read_wav_sound(row.path);
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error().message(), row.reason) << row.name;
  }
}

// Every cue the program ships loads into a player, without a sound server (playing is what connects).
TEST(WavSound, EveryShippedCueLoads) {
  PulseAudioOutput output("unix:/nonexistent/vorbellix-test-pulse");
  // Counted so that a folder without any .wav file fails the test instead of passing with nothing
  // checked.
  std::size_t loaded = 0;
  for (const auto& entry : fs::recursive_directory_iterator(vorbellix::tests::fixtures::source_dir() / "resources" / "sounds")) {
    if (entry.path().extension() != ".wav") continue;
    auto player = output.load(entry.path());
    EXPECT_TRUE(player) << entry.path() << ": " << player.error().message();
    ++loaded;
  }
  EXPECT_GT(loaded, 0u);
  // The player's error puts the path in front of the reason that the WAV reader gives for a
  // missing file.
  auto missing = output.load("/nonexistent/dictation-start.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read /nonexistent/dictation-start.wav: No such file or directory");
}

}  // namespace
}  // namespace vorbellix::platform::linux_audio
