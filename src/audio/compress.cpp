/*
 * Turns a dictation's samples into the bytes that are kept: AAC in an M4A container, or WAV when
 * that fails. keep_audio resamples to 16 kHz and calls compress_m4a, which encodes through FFmpeg
 * into a private temporary file, reads it back and deletes it. The bytes then lose their filler
 * atoms, and since that moves the media data, the chunk offsets in the index are lowered to match.
 * If the index cannot be adjusted, the encoded file is kept unchanged.
 */
#include "audio/compress.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "audio/internal/codec_library.hpp"
#include "audio/resample.hpp"
#include "audio/wav.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

namespace vorbellix::audio::compress {

std::string CompressError::message() const {
  if (kind == Kind::Encode) return fmt::format("could not encode the audio: OSStatus {}", status);
  return fmt::format("could not write the encoded audio: {}", detail);
}

std::string fmt_compress_error(const CompressError& error) { return error.message(); }

// ---- atoms -----------------------------------------------------------------------------------

namespace {

// Atom fields are big-endian. The caller makes sure that four bytes are there from `at`.
std::uint32_t read_be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

void write_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An atom starts with a four-byte size, and its four-letter type follows at offset 4.
bool type_is(std::span<const std::uint8_t> b, std::size_t at, std::string_view type) {
  return std::equal(type.begin(), type.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    [](char t, std::uint8_t c) { return static_cast<std::uint8_t>(t) == c; });
}

// These atoms hold nothing but further atoms after their 8-byte header, so the walk can descend
// straight into them.
constexpr std::array<std::string_view, 6> kContainers{"moov", "trak", "mdia", "minf", "stbl", "edts"};

}  // namespace

// Lowers every chunk offset by `delta`. A false return may leave some offsets already changed, so
// it has to work on bytes the caller can throw away.
bool shift_chunk_offsets(std::span<std::uint8_t> bytes, std::uint32_t delta) {
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const std::uint64_t size = read_be32(bytes, at);
    // This check also keeps `at` within the span, so the subtraction in the loop condition cannot
    // wrap. The special sizes 0 and 1 are refused.
    if (size < 8 || size > bytes.size() - at) return false;
    const auto atom = bytes.subspan(at, static_cast<std::size_t>(size));
    if (std::any_of(kContainers.begin(), kContainers.end(), [&](std::string_view t) { return type_is(bytes, at, t); })) {
      if (!shift_chunk_offsets(atom.subspan(8), delta)) return false;
    } else if (type_is(bytes, at, "stco")) {
      // The header takes 8 bytes, version and flags 4, and the entry count 4, so entries start at
      // 16. Three entries need at least 28 bytes.
      if (atom.size() < 16) return false;
      const std::uint64_t count = read_be32(atom, 12);
      if (atom.size() < 16 + 4 * count) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t pos = 16 + 4 * static_cast<std::size_t>(i);
        const std::uint32_t offset = read_be32(atom, pos);
        // An offset below `delta` would wrap around to a huge one. With a delta of 1,000, an
        // offset of 5,000 becomes 4,000.
        if (offset < delta) return false;
        write_be32(atom, pos, offset - delta);
      }
    } else if (type_is(bytes, at, "co64")) {
      // 64-bit offsets are not rewritten; refusing them makes the caller keep the file as it was.
      return false;
    }
    at += static_cast<std::size_t>(size);
  }
  return true;
}

std::vector<std::uint8_t> drop_filler_atoms(std::vector<std::uint8_t> file) {
  struct Atom {
    std::size_t at;
    std::size_t size;
  };
  std::vector<Atom> atoms;
  std::optional<std::size_t> moov, mdat;
  int mdats = 0;
  std::uint64_t filler_before_mdat = 0;
  const std::span<const std::uint8_t> b(file);
  for (std::size_t at = 0; b.size() - at >= 8;) {
    std::uint64_t size = read_be32(b, at);
    if (size == 0) size = b.size() - at;  // runs to the end of the file
    if (size < 8 || size > b.size() - at) break;
    const bool filler = type_is(b, at, "free") || type_is(b, at, "skip");
    if (type_is(b, at, "moov") && !moov) moov = atoms.size();
    if (type_is(b, at, "mdat")) {
      ++mdats;
      mdat = atoms.size();
    }
    // Only filler ahead of the media data shifts it. Filler behind it is dropped as well but
    // changes no offset.
    if (filler && mdats == 0) filler_before_mdat += size;
    atoms.push_back({at, static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  // One delta fits all offsets only if there is a single media atom and all counted filler lies
  // before it. The index must come first, and the delta has to fit the 32-bit offsets. Otherwise,
  // or with nothing to gain, the file stays as it is.
  if (!moov || mdats != 1 || *moov > *mdat || filler_before_mdat == 0 || filler_before_mdat > 0xFFFFFFFFull) return file;

  std::vector<std::uint8_t> copy;
  copy.reserve(file.size());
  std::size_t moov_at = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto& a = atoms[i];
    if (type_is(b, a.at, "free") || type_is(b, a.at, "skip")) continue;
    // Filler ahead of the index is already gone from the copy, so the index may sit earlier there
    // than in the file.
    if (i == *moov) moov_at = copy.size();
    copy.insert(copy.end(), file.begin() + static_cast<std::ptrdiff_t>(a.at),
                file.begin() + static_cast<std::ptrdiff_t>(a.at + a.size));
  }
  const auto moov_bytes = std::span<std::uint8_t>(copy).subspan(moov_at, atoms[*moov].size);
  if (!shift_chunk_offsets(moov_bytes, static_cast<std::uint32_t>(filler_before_mdat))) return file;
  return copy;
}

// ---- encoder ---------------------------------------------------------------------------------

namespace {

// The output file is closed before the context that points to it is freed.
struct FormatCloser {
  const codec::Library* av;
  void operator()(AVFormatContext* oc) const {
    if (oc->pb) av->avio_closep(&oc->pb);
    av->avformat_free_context(oc);
  }
};
struct CodecFreer {
  const codec::Library* av;
  // FFmpeg's free functions take a pointer to the pointer and clear it; here that is only the
  // deleter's own parameter.
  void operator()(AVCodecContext* c) const { av->avcodec_free_context(&c); }
};
struct FrameFreer {
  const codec::Library* av;
  void operator()(AVFrame* f) const { av->av_frame_free(&f); }
};
struct PacketFreer {
  const codec::Library* av;
  void operator()(AVPacket* p) const { av->av_packet_free(&p); }
};

// The status is FFmpeg's negative code, or one of the small negative numbers set in this file when
// the failure lies elsewhere.
std::unexpected<CompressError> encode_failure(int status) {
  return std::unexpected(CompressError{CompressError::Kind::Encode, status, {}});
}

// Hands every packet the encoder has ready to the muxer.
int drain_packets(const codec::Library* av, AVCodecContext* cc, AVFormatContext* oc, AVStream* st, AVPacket* pkt) {
  for (;;) {
    int rc = av->avcodec_receive_packet(cc, pkt);
    // Neither is an error: the encoder wants more input first, or it has been flushed and is
    // empty.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    // The muxer may choose its own time base when the header is written, so timestamps are
    // converted from the encoder's.
    av->av_packet_rescale_ts(pkt, cc->time_base, st->time_base);
    pkt->stream_index = st->index;
    // Takes over the packet's data and leaves the packet blank, ready for the next round.
    rc = av->av_interleaved_write_frame(oc, pkt);
    if (rc < 0) return rc;
  }
}

// Encodes into the file at `path`; the encoder's status on failure.
int encode_file(const std::string& path, std::span<const float> samples) {
  const auto opened = codec::library();
  if (!opened) {
    core::log::warn("vorbellix_lib", "no AAC encoder: {}", opened.error());
    return -2;
  }
  const codec::Library* av = *opened;
  // The library's progress chatter would otherwise go to standard error.
  av->av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = av->avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return -2;
  AVFormatContext* raw = nullptr;
  // FFmpeg's "ipod" muxer is the one that writes M4A files.
  if (int rc = av->avformat_alloc_output_context2(&raw, nullptr, "ipod", path.c_str()); rc < 0 || !raw) return rc < 0 ? rc : -1;
  std::unique_ptr<AVFormatContext, FormatCloser> oc(raw, FormatCloser{av});
  AVStream* st = av->avformat_new_stream(oc.get(), nullptr);
  std::unique_ptr<AVCodecContext, CodecFreer> cc(av->avcodec_alloc_context3(codec), CodecFreer{av});
  if (!st || !cc) return AVERROR(ENOMEM);
  cc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  cc->sample_rate = static_cast<int>(kEngineRate);
  av->av_channel_layout_default(&cc->ch_layout, 1);
  cc->bit_rate = kKeptBitRate;
  cc->time_base = AVRational{1, static_cast<int>(kEngineRate)};
  // Containers with a global header want the codec's setup data there and not in the stream, and
  // the encoder must know before it is opened.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = av->avcodec_open2(cc.get(), codec, nullptr); rc < 0) return rc;
  // Follows the opening because the encoder produces its setup data only then.
  if (int rc = av->avcodec_parameters_from_context(st->codecpar, cc.get()); rc < 0) return rc;
  st->time_base = cc->time_base;
  if (int rc = av->avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0) return rc;
  // The index goes in front of the media data, as players that stream a file expect.
  AVDictionary* options = nullptr;
  av->av_dict_set(&options, "movflags", "faststart", 0);
  const int header = av->avformat_write_header(oc.get(), &options);
  av->av_dict_free(&options);
  if (header < 0) return header;

  std::unique_ptr<AVFrame, FrameFreer> frame(av->av_frame_alloc(), FrameFreer{av});
  std::unique_ptr<AVPacket, PacketFreer> pkt(av->av_packet_alloc(), PacketFreer{av});
  if (!frame || !pkt) return AVERROR(ENOMEM);
  // An encoder that names no frame size is given 1024 samples at a time.
  const std::size_t per_frame = cc->frame_size > 0 ? static_cast<std::size_t>(cc->frame_size) : 1024;
  const bool small_last = (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
  for (std::size_t at = 0; at < samples.size(); at += per_frame) {
    const std::size_t n = std::min(per_frame, samples.size() - at);
    // With 2,500 samples and frames of 1,024, the last frame has 452. An encoder that takes a
    // short last frame gets just those; another gets 572 zeros behind them, filled in below.
    frame->nb_samples = static_cast<int>(small_last ? n : per_frame);
    frame->format = cc->sample_fmt;
    frame->sample_rate = cc->sample_rate;
    if (int rc = av->av_channel_layout_copy(&frame->ch_layout, &cc->ch_layout); rc < 0) return rc;
    if (int rc = av->av_frame_get_buffer(frame.get(), 0); rc < 0) return rc;
    auto* dst = reinterpret_cast<float*>(frame->data[0]);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, dst);
    std::fill(dst + n, dst + frame->nb_samples, 0.0f);
    // The time base is one sample, so the position in the samples is the timestamp.
    frame->pts = static_cast<std::int64_t>(at);
    int rc = av->avcodec_send_frame(cc.get(), frame.get());
    // Unreferencing also resets the frame's fields, which is why format, rate and layout are set
    // again in each round.
    av->av_frame_unref(frame.get());
    if (rc < 0) return rc;
    if (rc = drain_packets(av, cc.get(), oc.get(), st, pkt.get()); rc < 0) return rc;
  }
  // A null frame tells the encoder that the input has ended, so it releases the packets it was
  // holding back.
  if (int rc = av->avcodec_send_frame(cc.get(), nullptr); rc < 0) return rc;
  if (int rc = drain_packets(av, cc.get(), oc.get(), st, pkt.get()); rc < 0) return rc;
  if (int rc = av->av_write_trailer(oc.get()); rc < 0) return rc;
  // The file is closed by the format context's deleter on return, before the caller reads it back.
  return 0;
}

}  // namespace

core::Result<std::vector<std::uint8_t>, CompressError> compress_m4a(std::span<const float> samples_16k) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return encode_failure(-1);
  // The encoder writes by path, so the file sits in a folder of our own (mode 0700, random name)
  // and is itself created exclusively with mode 0600: nobody else can read the recording, and no
  // name planted in the shared folder beforehand can redirect the write.
  std::string dir_template = (temp / "vorbellix-XXXXXX").string();
  // mkdtemp replaces the six X characters in the string itself, so the folder's name is read from
  // it afterwards.
  if (::mkdtemp(dir_template.data()) == nullptr) return encode_failure(-1);
  const fs::path dir(dir_template);
  const fs::path path = dir / "recording.m4a";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fs::remove_all(dir, ec);
    return encode_failure(-1);
  }
  ::close(fd);

  const int status = encode_file(path.string(), samples_16k);
  if (status != 0) {
    fs::remove_all(dir, ec);
    return encode_failure(status);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool read_ok = in.good() || in.eof();
  in.close();
  // The folder goes before the outcome is checked, so no path leaves the recording on disk.
  fs::remove_all(dir, ec);
  if (!read_ok || file.empty()) {
    return std::unexpected(CompressError{CompressError::Kind::Write, 0, "the encoded file could not be read back"});
  }
  return drop_filler_atoms(std::move(file));
}

core::Result<KeptAudio> keep_audio(std::span<const float> samples, std::uint32_t rate) {
  auto resampled = resample_to_16k(samples, rate);
  const std::vector<float> pcm = resampled ? std::move(*resampled) : std::vector<float>{};
  KeptAudio out;
  // 24,000 samples at 16 kHz are 1,500 ms. Counted after resampling, so it matches what is stored.
  out.audio_ms = static_cast<std::uint32_t>(pcm.size() * 1000 / kEngineRate);
  auto m4a = compress_m4a(pcm);
  if (m4a) {
    out.bytes = std::move(*m4a);
    out.format = "aac";
    return out;
  }
  // A failed compression does not lose the dictation: the same 16 kHz samples are stored as WAV,
  // larger but complete.
  core::log::warn("vorbellix_lib", "could not compress this dictation's audio ({}); keeping the PCM", m4a.error().message());
  auto wav = VX_TRY(wav_bytes(pcm, kEngineRate));
  out.bytes = std::move(wav);
  out.format = "wav";
  return out;
}

}  // namespace vorbellix::audio::compress
