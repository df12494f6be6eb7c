#pragma once
// The FFmpeg libraries that encode the kept recordings (compress.cpp) and decode imported audio
// (decode.cpp), opened on their first use instead of being linked: linked, they and the forty-odd
// libraries they bring (every codec's, the SVG renderer's, TLS stacks) were loaded, relocated and
// initialised at each start, about 8 MiB that an idle application kept resident for nothing.
//
// Thread contract: library() may be called from any thread; the first call opens the libraries
// and every later one answers the same table (or the same error). The functions are FFmpeg's own,
// with its own rules.
//
//   auto av = VX_TRY(codec::library());
//   av->av_log_set_level(AV_LOG_ERROR);
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <expected>
#include <string>

namespace vorbellix::audio::codec {

// Each function the audio code calls, with the library that holds it.
#define VX_CODEC_FUNCTIONS(X)                  \
  X(avutil, av_strerror)                       \
  X(avutil, av_log_set_level)                  \
  X(avutil, av_channel_layout_default)         \
  X(avutil, av_channel_layout_copy)            \
  X(avutil, av_frame_alloc)                    \
  X(avutil, av_frame_free)                     \
  X(avutil, av_frame_unref)                    \
  X(avutil, av_frame_get_buffer)               \
  X(avutil, av_dict_set)                       \
  X(avutil, av_dict_free)                      \
  X(avcodec, avcodec_find_encoder)             \
  X(avcodec, avcodec_alloc_context3)           \
  X(avcodec, avcodec_free_context)             \
  X(avcodec, avcodec_open2)                    \
  X(avcodec, avcodec_parameters_to_context)    \
  X(avcodec, avcodec_parameters_from_context)  \
  X(avcodec, avcodec_send_packet)              \
  X(avcodec, avcodec_receive_frame)            \
  X(avcodec, avcodec_send_frame)               \
  X(avcodec, avcodec_receive_packet)           \
  X(avcodec, av_packet_alloc)                  \
  X(avcodec, av_packet_free)                   \
  X(avcodec, av_packet_unref)                  \
  X(avcodec, av_packet_rescale_ts)             \
  X(avformat, avformat_open_input)             \
  X(avformat, avformat_find_stream_info)       \
  X(avformat, av_find_best_stream)             \
  X(avformat, av_read_frame)                   \
  X(avformat, avformat_close_input)            \
  X(avformat, avformat_alloc_output_context2)  \
  X(avformat, avformat_new_stream)             \
  X(avformat, avformat_write_header)           \
  X(avformat, av_interleaved_write_frame)      \
  X(avformat, av_write_trailer)                \
  X(avformat, avformat_free_context)           \
  X(avformat, avio_open)                       \
  X(avformat, avio_closep)                     \
  X(swresample, swr_alloc_set_opts2)           \
  X(swresample, swr_init)                      \
  X(swresample, swr_free)                      \
  X(swresample, swr_get_out_samples)           \
  X(swresample, swr_convert)

struct Library {
#define VX_CODEC_MEMBER(lib, name) decltype(&::name) name = nullptr;
  VX_CODEC_FUNCTIONS(VX_CODEC_MEMBER)
#undef VX_CODEC_MEMBER
};

// The opened libraries, or why they could not be opened ("libavcodec.so.59 could not be loaded:
// ..."). The libraries stay open for the rest of the process.
[[nodiscard]] std::expected<const Library*, std::string> library();

// av_strerror's text for an FFmpeg status.
std::string error_text(const Library& av, int code);

}  // namespace vorbellix::audio::codec
