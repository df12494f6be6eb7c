/*
 * Checks the audio compressor at two levels: the edits it makes to MP4 atoms, and whole recordings
 * run through the encoder. Small helpers build atoms byte by byte, so the expected output of an
 * edit can be written as another sum of atoms and compared in full. The encoder tests walk the
 * top-level atoms of a real result, then decode it with libavformat and libavcodec to compare
 * duration, sample count and loudness with the input. One test changes TMPDIR for the whole
 * process and puts it back before it asserts anything.
 */
#include "audio/compress.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

namespace vorbellix::audio::compress {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts by 24, 16, 8 and 0, so 0x01020304 is appended as 1, 2, 3, 4: the big-endian order MP4
// uses for sizes, counts and offsets.
void be32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}
// The size field counts its own four bytes and the four of the type, hence the 8: an empty payload
// gives size 8, and stco({3}) has a 12-byte payload and size 20.
Bytes atom(std::string_view type, const Bytes& payload) {
  Bytes b;
  be32(b, static_cast<std::uint32_t>(8 + payload.size()));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The payload is four zero bytes of version and flags, the entry count, then one 32-bit file
// offset per chunk.
Bytes stco(std::vector<std::uint32_t> offsets) {
  Bytes p{0, 0, 0, 0};
  be32(p, static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) be32(p, o);
  return atom("stco", p);
}
// The table has a count of zero, so a refusal must come from the atom's type and not from an
// offset in it.
Bytes co64() { return atom("co64", Bytes{0, 0, 0, 0, 0, 0, 0, 0}); }
// Puts the table at moov/trak/mdia/minf/stbl, with a sibling before it at three of the levels, so
// a walk has to step over atoms as well as enter them. The filler payloads are nonzero to show up
// if they are misread.
Bytes moov_with(const Bytes& table) {
  return atom("moov", atom("mvhd", Bytes(12, 1)) +
                          atom("trak", atom("tkhd", Bytes(4, 2)) +
                                           atom("mdia", atom("minf", atom("stbl", atom("stsd", Bytes(6, 3)) + table)))));
}
// Searches byte by byte instead of walking the tree, so it also finds a table inside an atom that
// the tested walk does not enter. Gives an empty list when there is no stco.
std::vector<std::uint32_t> offsets_in(const Bytes& b) {
  // The only stco in these files: find its type and read the entries after it.
  for (std::size_t i = 4; i + 12 <= b.size(); ++i) {
    if (std::string(b.begin() + i, b.begin() + i + 4) != "stco") continue;
    // With i at the type, the version and flags are at i + 4, the count at i + 8 and the first
    // entry at i + 12.
    const std::size_t count = (b[i + 8] << 24) | (b[i + 9] << 16) | (b[i + 10] << 8) | b[i + 11];
    std::vector<std::uint32_t> out;
    // The second condition stops at the end of the bytes when the count claims more: a count of 9
    // with one entry present yields that one entry.
    for (std::size_t k = 0; k < count && i + 16 + 4 * k <= b.size(); ++k) {
      const std::size_t at = i + 12 + 4 * k;
      out.push_back((std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
    }
    return out;
  }
  return {};
}

TEST(ShiftChunkOffsets, Walks) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::uint32_t delta;
    bool ok;
    std::vector<std::uint32_t> offsets;
  };
  // A failed shift can leave the table half changed: with delta 40, {100, 20, 300} becomes {60,
  // 20, 300}, since 100 is lowered before 20 is found too small. The bytes are therefore usable
  // only after a true result. The udta row would fail on 3 < 10 if that atom were entered.
  const Row rows[] = {
      {"nested table lowered", moov_with(stco({100, 200, 300})), 40, true, {60, 160, 260}},
      {"offset below delta fails", moov_with(stco({100, 20, 300})), 40, false, {60, 20, 300}},
      {"64-bit table fails", moov_with(co64()), 8, false, {}},
      {"count past the end fails", moov_with(atom("stco", Bytes{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1})), 1, false, {1}},
      {"size below 8 fails", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, 1, false, {}},
      {"atom past the end fails", Bytes{0, 0, 0, 64, 'm', 'o', 'o', 'v', 0}, 1, false, {}},
      {"a cut header is the end", atom("free", {}) + Bytes{0, 0, 0}, 1, true, {}},
      {"unentered types are skipped", atom("udta", stco({3})), 10, true, {3}},
  };
  // Each row is copied because the shift edits the bytes in place and the table is const.
  for (auto row : rows) {
    EXPECT_EQ(shift_chunk_offsets(row.bytes, row.delta), row.ok) << row.name;
    EXPECT_EQ(offsets_in(row.bytes), row.offsets) << row.name;
  }
}

TEST(DropFillerAtoms, Layouts) {
  const Bytes ftyp = atom("ftyp", Bytes(8, 'x'));
  const Bytes free = atom("free", Bytes(4, 0));
  const Bytes skip = atom("skip", {});
  const Bytes mdat = atom("mdat", Bytes(16, 7));
  struct Row {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const auto moov = [](std::uint32_t o) { return moov_with(stco({o})); };
  // File position of the first media byte when both fillers precede mdat: 16 + 106 + 12 + 8, plus
  // 8 for the mdat header, is 150. moov(0) can stand in for the real index because an entry takes
  // four bytes whatever its value.
  const std::uint32_t at = static_cast<std::uint32_t>(ftyp.size() + moov(0).size() + free.size() + skip.size() + 8);
  // Offsets fall only by the filler that lies before the data: 20 in the first row (150 to 130),
  // but 8 in the second, where the free atom after mdat goes without moving anything. In the last
  // four rows the input must come back byte for byte, filler included.
  const Row rows[] = {
      {"filler before the data", ftyp + moov(at) + free + skip + mdat,
       ftyp + moov(at - static_cast<std::uint32_t>(free.size() + skip.size())) + mdat},
      {"filler after the data goes too", ftyp + moov(at - 8) + skip + mdat + free,
       ftyp + moov(at - 16) + mdat},
      {"index after the data", ftyp + free + mdat + moov(24), ftyp + free + mdat + moov(24)},
      {"no filler", ftyp + moov(40) + mdat, ftyp + moov(40) + mdat},
      {"two media atoms", ftyp + moov(at) + free + mdat + mdat, ftyp + moov(at) + free + mdat + mdat},
      {"64-bit offsets keep the file", ftyp + moov_with(co64()) + free + mdat, ftyp + moov_with(co64()) + free + mdat},
  };
  for (const auto& row : rows) EXPECT_EQ(drop_filler_atoms(row.in), row.out) << row.name;
}

// An encode failure is described by its status number, a write failure by its text.
TEST(CompressError, Texts) {
  EXPECT_EQ(fmt_compress_error({CompressError::Kind::Encode, -2, {}}), "could not encode the audio: OSStatus -2");
  EXPECT_EQ(fmt_compress_error({CompressError::Kind::Write, 0, "disk full"}), "could not write the encoded audio: disk full");
}

// The zero defaults are what a file that cannot be opened yields, so the caller's comparisons fail
// as well.
struct Decoded {
  double duration_s = 0;
  std::size_t samples = 0;
  double rms = 0;
  int sample_rate = 0;
};

// Reads the file back through libavformat and decodes every packet.
Decoded read_back(const Bytes& file) {
  const auto path = std::filesystem::temp_directory_path() / "vorbellix-compress-test.m4a";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // libavformat opens the path.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  Decoded d;
  AVFormatContext* fc = nullptr;
  EXPECT_EQ(avformat_open_input(&fc, path.c_str(), nullptr, nullptr), 0);
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // the null context is caught here.
  if (!fc) return d;
  EXPECT_GE(avformat_find_stream_info(fc, nullptr), 0);
  const AVStream* st = fc->streams[0];
  // The stream's duration is in units of its time base: 40000 units of 1/16000 s are 2.5 s.
  d.duration_s = static_cast<double>(st->duration) * av_q2d(st->time_base);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* cc = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(cc, st->codecpar);
  EXPECT_EQ(avcodec_open2(cc, codec, nullptr), 0);
  d.sample_rate = cc->sample_rate;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double sum = 0;
  // One packet may yield no frame or several, so this receives until the decoder has nothing
  // ready. Samples are read as floats from plane 0, which fits a decoder with float output and a
  // mono stream.
  const auto take = [&] {
    while (avcodec_receive_frame(cc, frame) == 0) {
      const auto* s = reinterpret_cast<const float*>(frame->data[0]);
      for (int i = 0; i < frame->nb_samples; ++i) sum += double(s[i]) * s[i];
      d.samples += static_cast<std::size_t>(frame->nb_samples);
    }
  };
  while (av_read_frame(fc, pkt) == 0) {
    EXPECT_EQ(avcodec_send_packet(cc, pkt), 0);
    // The same packet is reused for the next read, so its data must be released first.
    av_packet_unref(pkt);
    take();
  }
  // A null packet tells the decoder that the input has ended, and the second drain collects the
  // frames it was still holding.
  avcodec_send_packet(cc, nullptr);
  take();
  d.rms = d.samples ? std::sqrt(sum / static_cast<double>(d.samples)) : 0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&cc);
  avformat_close_input(&fc);
  std::filesystem::remove(path);
  return d;
}

TEST(CompressM4a, EncodesAacThatReadsBackWithItsDuration) {
  // 40000 samples at 16 kHz are 2.5 s.
  std::vector<float> tone(40000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  auto m4a = compress_m4a(tone);
  ASSERT_TRUE(m4a) << m4a.error().message();
  // No filler atom is left at the top level, and the index comes first.
  std::vector<std::string> types;
  for (std::size_t at = 0; at + 8 <= m4a->size();) {
    const std::uint32_t size = ((*m4a)[at] << 24) | ((*m4a)[at + 1] << 16) | ((*m4a)[at + 2] << 8) | (*m4a)[at + 3];
    types.emplace_back(m4a->begin() + at + 4, m4a->begin() + at + 8);
    // A size below 8 would not move past the header, and a size of 0 would loop here forever.
    ASSERT_GE(size, 8u);
    at += size;
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "free") + std::count(types.begin(), types.end(), "skip"), 0);
  ASSERT_EQ(std::count(types.begin(), types.end(), "mdat"), 1);
  // A missing moov fails too: find then returns the end, which is not before mdat.
  EXPECT_LT(std::find(types.begin(), types.end(), "moov"), std::find(types.begin(), types.end(), "mdat"));

  const Decoded d = read_back(*m4a);
  EXPECT_EQ(d.sample_rate, 16000);
  // 0.07 s is 1120 samples, a little more than one AAC frame of 1024; the sample count below may
  // be off by two frames.
  EXPECT_NEAR(d.duration_s, 2.5, 0.07);
  EXPECT_NEAR(static_cast<double>(d.samples), 40000, 2048);
  // The decoded audio is the tone (its RMS is 0.5 / √2), which it would not be with offsets gone wrong.
  EXPECT_NEAR(d.rms, 0.5 / std::sqrt(2.0), 0.05);
  // About 24 kbit/s: 2.5 s make some 7.5 kB.
  EXPECT_LT(m4a->size(), 12000u);
}

// The encoder's file lives in a private folder of its own under the temporary folder, and nothing
// of it is left behind; a name planted in the shared folder is never written through.
TEST(CompressM4a, WorksInAPrivateFolderAndLeavesNothing) {
  namespace fs = std::filesystem;
  const fs::path shared = fs::temp_directory_path() / ("vx-compress-" + std::to_string(::getpid()));
  fs::remove_all(shared);
  fs::create_directories(shared);
  const fs::path planted = shared / "planted-target";
  // The link points at a file that does not exist, so writing through it would create
  // planted-target, which is checked below.
  fs::create_symlink(planted, shared / "vorbellix-recording.m4a");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  const std::string previous = old ? old : "";
  ::setenv("TMPDIR", shared.c_str(), 1);
  auto m4a = compress_m4a(std::vector<float>(16000, 0.1f));
  // Restored before the ASSERT, which would otherwise leave the function with TMPDIR still changed
  // for later tests.
  if (old) {
    ::setenv("TMPDIR", previous.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(m4a) << m4a.error().message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(shared)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"vorbellix-recording.m4a"});  // only the planted link
  EXPECT_FALSE(fs::exists(planted));
  fs::remove_all(shared);
}

TEST(KeepAudio, CompressesTheRecordingAt16kHz) {
  // 96000 samples at 48 kHz are 2000 ms, so the length must be reckoned with the input's own rate.
  auto kept = keep_audio(std::vector<float>(96000, 0.1f), 48000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->format, "aac");
  EXPECT_EQ(kept->audio_ms, 2000u);
  // 15 samples at 16 kHz last 0.94 ms, which is cut to 0 and still counts as success.
  auto tiny = keep_audio(std::vector<float>(15, 0.0f), 16000);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->audio_ms, 0u);
}

}  // namespace
}  // namespace vorbellix::audio::compress
