// Imported audio converted to 16 kHz mono: every container an import takes, and files that only
// pose as audio while they name other files to open.
#include "audio/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"

namespace vorbellix::audio {
namespace {

namespace fs = std::filesystem;

void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// One second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
std::string tone_wav() {
  constexpr std::uint32_t kRate = 8000;
  std::string pcm;
  for (std::uint32_t i = 0; i < kRate; ++i)
    le(pcm, static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / kRate))), 2);
  std::string out = "RIFF";
  le(out, static_cast<std::uint32_t>(36 + pcm.size()), 4);
  out += "WAVEfmt ";
  le(out, 16, 4), le(out, 1, 2), le(out, 1, 2), le(out, kRate, 4), le(out, kRate * 2, 4), le(out, 2, 2), le(out, 16, 2);
  out += "data";
  le(out, static_cast<std::uint32_t>(pcm.size()), 4);
  return out + pcm;
}

class Decode : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.root(); }
  fs::path tone() const {
    const auto path = dir() / "tone.wav";
    if (!fs::exists(path)) vorbellix::testing::write_text(path, tone_wav());
    return path;
  }
  vorbellix::testing::TempHome home_;
};

TEST_F(Decode, EveryContainerAnImportTakesBecomesSixteenKilohertzMono) {
  struct Case {
    const char* name;
    const char* ffmpeg_args;  // empty: the generated WAV itself
  };
  const std::vector<Case> cases = {
      {"in.wav", ""},          {"in.mp3", "-c:a libmp3lame"}, {"in.m4a", "-c:a aac"}, {"in.m4b", "-c:a aac -f ipod"},
      {"in.mp4", "-c:a aac"},  {"in.flac", "-c:a flac"},      {"in.aiff", ""},        {"in.aac", "-c:a aac"},
      {"in.caf", "-c:a pcm_s16le"},
  };
  const bool have_ffmpeg = std::system("command -v ffmpeg >/dev/null") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = tone();
    if (std::string_view(c.name) != "in.wav") {
      if (!have_ffmpeg) continue;
      in = dir() / c.name;
      const auto cmd = "ffmpeg -loglevel error -y -i '" + tone().string() + "' " + c.ffmpeg_args + " '" + in.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const auto out = dir() / (std::string(c.name) + ".out.wav");
    const auto done = decode_to_mono_wav(in, out);
    ASSERT_TRUE(done) << done.error();
    // A second at 16 kHz, two bytes a sample (lossy codecs pad a little at either end).
    EXPECT_GT(fs::file_size(out), 16000u * 2 * 9 / 10);
    EXPECT_LT(fs::file_size(out), 16000u * 2 * 12 / 10);
  }
}

TEST_F(Decode, AFileThatNamesOtherFilesIsRefusedAndLeavesNothing) {
  // The files named are real audio beside them: a playlist's segments are read only when they are
  // a segment format (an MP3 here, made when ffmpeg is at hand).
  fs::path segment = tone();
  if (std::system("command -v ffmpeg >/dev/null") == 0) {
    segment = dir() / "segment.mp3";
    const auto cmd = "ffmpeg -loglevel error -y -i '" + tone().string() + "' '" + segment.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const auto playlist = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"playlist.mp3", playlist(segment.string())},
      {"playlist.m4a", playlist("file:" + segment.string())},
      {"relative.aac", playlist(segment.filename().string())},
      {"concat.mp3", "ffconcat version 1.0\nfile 'tone.wav'\n"},
      {"sdp.wav", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 9 RTP/AVP 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = vorbellix::testing::write_text(dir() / c.name, c.text);
    const auto out = dir() / (std::string(c.name) + ".out.wav");
    const auto done = decode_to_mono_wav(in, out);
    ASSERT_FALSE(done) << "the audio of the file it names was imported";
    EXPECT_TRUE(done.error().starts_with("not an audio file this computer can read")) << done.error();
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Decode, ANameThatLooksLikeAProtocolIsStillThisFile) {
  const auto in = dir() / "concat:tone.wav";
  fs::copy_file(tone(), in);
  const auto out = dir() / "out.wav";
  const auto done = decode_to_mono_wav(in, out);
  ASSERT_TRUE(done) << done.error();
  EXPECT_GT(fs::file_size(out), 16000u);
}

}  // namespace
}  // namespace vorbellix::audio
