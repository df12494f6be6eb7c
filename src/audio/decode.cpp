#include "audio/decode.hpp"


#include <fmt/format.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "audio/internal/codec_library.hpp"
#include "audio/sound_files.hpp"
#include "core/try.hpp"

namespace vorbellix::audio {

namespace {

constexpr int kDecodeRate = 16000;
// FFmpeg's demuxers of the import's audio extensions: "mov" reads m4a, m4b and mp4; "aiff" aif too.
constexpr const char* kAudioDemuxers = "mp3,mov,wav,aiff,aac,caf,flac";

struct DecodeHandles {
  const codec::Library* av = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  const sndfile::Library* sf = nullptr;
  SNDFILE* wav = nullptr;
  ~DecodeHandles() {
    if (wav) sf->sf_close(wav);
    if (!av) return;
    av->av_frame_free(&frame);
    av->av_packet_free(&packet);
    av->swr_free(&swr);
    av->avcodec_free_context(&codec);
    av->avformat_close_input(&format);
  }
};

std::expected<void, std::string> write_converted(DecodeHandles& h, const std::uint8_t** data, int count) {
  const auto* av = h.av;
  const int room = av->swr_get_out_samples(h.swr, count);
  if (room < 0) return std::unexpected(codec::error_text(*av, room));
  std::vector<std::int16_t> out(static_cast<std::size_t>(room) + 16);
  std::uint8_t* out_planes[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
  const int made = av->swr_convert(h.swr, out_planes, static_cast<int>(out.size()), data, count);
  if (made < 0) return std::unexpected(codec::error_text(*av, made));
  if (made > 0 && h.sf->sf_write_short(h.wav, out.data(), made) != made) return std::unexpected(std::string(h.sf->sf_strerror(h.wav)));
  return {};
}

std::expected<void, std::string> drain_frames(DecodeHandles& h) {
  const auto* av = h.av;
  for (;;) {
    const int got = av->avcodec_receive_frame(h.codec, h.frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return std::unexpected(codec::error_text(*av, got));
    auto ok = write_converted(h, const_cast<const std::uint8_t**>(h.frame->extended_data), h.frame->nb_samples);
    av->av_frame_unref(h.frame);
    if (!ok) return ok;
  }
}

// Opens the file as one of the audio containers an import takes; answers its best audio stream and
// that stream's decoder.
std::expected<std::pair<int, const AVCodec*>, std::string> open_audio_input(DecodeHandles& h,
                                                                             const std::filesystem::path& in) {
  const auto* av = h.av;
  // FFmpeg picks the demuxer by what the bytes look like, whatever the name says, and some of its
  // demuxers (playlists, concat scripts, image sequences) open further files or addresses named
  // inside. Only the containers of the audio formats an import takes may open, and only this
  // file: the "file:" prefix keeps a name with a colon from reading as a protocol.
  AVDictionary* options = nullptr;
  av->av_dict_set(&options, "format_whitelist", kAudioDemuxers, 0);
  av->av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + in.string();
  const int opened_rc = av->avformat_open_input(&h.format, url.c_str(), nullptr, &options);
  av->av_dict_free(&options);
  if (opened_rc == AVERROR(EINVAL))
    return std::unexpected(std::string("not an audio file this computer can read (its contents are not MP3, AAC, "
                                       "MPEG-4, FLAC, WAV, AIFF or CAF audio)"));
  if (opened_rc < 0)
    return std::unexpected(fmt::format("not an audio file this computer can read ({})", codec::error_text(*av, opened_rc)));
  if (int rc = av->avformat_find_stream_info(h.format, nullptr); rc < 0) return std::unexpected(codec::error_text(*av, rc));
  const AVCodec* decoder = nullptr;
  const int stream = av->av_find_best_stream(h.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return std::unexpected(std::string("the file holds no audio track"));
  return std::pair{stream, decoder};
}

// The stream's decoder opened, and the converter to 16 kHz mono 16-bit samples set up after it.
std::expected<void, std::string> open_decoder(DecodeHandles& h, int stream, const AVCodec* decoder) {
  const auto* av = h.av;
  h.codec = av->avcodec_alloc_context3(decoder);
  if (!h.codec) return std::unexpected(std::string("out of memory"));
  if (int rc = av->avcodec_parameters_to_context(h.codec, h.format->streams[stream]->codecpar); rc < 0)
    return std::unexpected(codec::error_text(*av, rc));
  if (int rc = av->avcodec_open2(h.codec, decoder, nullptr); rc < 0) return std::unexpected(codec::error_text(*av, rc));
  if (h.codec->ch_layout.nb_channels <= 0) av->av_channel_layout_default(&h.codec->ch_layout, 1);
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (int rc = av->swr_alloc_set_opts2(&h.swr, &mono, AV_SAMPLE_FMT_S16, kDecodeRate, &h.codec->ch_layout, h.codec->sample_fmt,
                                   h.codec->sample_rate, 0, nullptr);
      rc < 0)
    return std::unexpected(codec::error_text(*av, rc));
  if (int rc = av->swr_init(h.swr); rc < 0) return std::unexpected(codec::error_text(*av, rc));
  return {};
}

// Every packet of the stream decoded and written, then the decoder and the converter flushed.
std::expected<void, std::string> decode_stream(DecodeHandles& h, int stream) {
  const auto* av = h.av;
  h.packet = av->av_packet_alloc();
  h.frame = av->av_frame_alloc();
  if (!h.packet || !h.frame) return std::unexpected(std::string("out of memory"));
  for (;;) {
    const int read = av->av_read_frame(h.format, h.packet);
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(codec::error_text(*av, read));
    if (h.packet->stream_index == stream) {
      const int sent = av->avcodec_send_packet(h.codec, h.packet);
      av->av_packet_unref(h.packet);
      if (sent < 0 && sent != AVERROR(EAGAIN)) return std::unexpected(codec::error_text(*av, sent));
      if (auto ok = drain_frames(h); !ok) return ok;
    } else {
      av->av_packet_unref(h.packet);
    }
  }
  if (int rc = av->avcodec_send_packet(h.codec, nullptr); rc < 0 && rc != AVERROR_EOF) return std::unexpected(codec::error_text(*av, rc));
  if (auto ok = drain_frames(h); !ok) return ok;
  return write_converted(h, nullptr, 0);
}

std::expected<void, std::string> decode_into(DecodeHandles& h, const std::filesystem::path& in, const std::filesystem::path& out) {
  const auto* av = h.av = VX_TRY(codec::library());
  // What goes wrong with the file comes back as the answer; the library's own complaints about it
  // would only reach standard error.
  av->av_log_set_level(AV_LOG_FATAL);
  const auto [stream, decoder] = VX_TRY(open_audio_input(h, in));
  VX_TRY(open_decoder(h, stream, decoder));

  h.sf = VX_TRY(sndfile::library());
  SF_INFO info{};
  info.samplerate = kDecodeRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  h.wav = h.sf->sf_open(out.c_str(), SFM_WRITE, &info);
  if (!h.wav) return std::unexpected(fmt::format("{}: {}", out.string(), h.sf->sf_strerror(nullptr)));

  VX_TRY(decode_stream(h, stream));
  if (h.sf->sf_close(h.wav) != 0) {
    h.wav = nullptr;
    return std::unexpected(fmt::format("{}: could not be written", out.string()));
  }
  h.wav = nullptr;
  return {};
}

}  // namespace

std::expected<void, std::string> decode_to_mono_wav(const std::filesystem::path& in, const std::filesystem::path& out) {
  std::expected<void, std::string> done;
  {
    DecodeHandles handles;
    done = decode_into(handles, in, out);
  }
  if (!done) {
    std::error_code ec;
    std::filesystem::remove(out, ec);
  }
  return done;
}

}  // namespace vorbellix::audio
