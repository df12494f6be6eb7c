/*
 * Loads the FFmpeg libraries at run time and gathers the functions the audio code needs in one
 * table. The work is done on the first call to library(), and every later call gets the same table
 * or the same error. Callers therefore have to check the result before using any function.
 */
#include "audio/internal/codec_library.hpp"

#include <dlfcn.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/system_library.hpp"

namespace vorbellix::audio::codec {

namespace {

// The libraries by the major versions of the headers this file was built with: another major
// version may lay out the structures the code reads differently.
struct CodecSoname {
  std::string_view lib;
  std::string file;
};

std::array<CodecSoname, 4> codec_sonames() {
  return {CodecSoname{"avutil", fmt::format("libavutil.so.{}", LIBAVUTIL_VERSION_MAJOR)},
          CodecSoname{"swresample", fmt::format("libswresample.so.{}", LIBSWRESAMPLE_VERSION_MAJOR)},
          CodecSoname{"avcodec", fmt::format("libavcodec.so.{}", LIBAVCODEC_VERSION_MAJOR)},
          CodecSoname{"avformat", fmt::format("libavformat.so.{}", LIBAVFORMAT_VERSION_MAJOR)}};
}

std::expected<Library, std::string> open_codec_library() {
  const auto sonames = codec_sonames();
  std::array<void*, sonames.size()> handles{};
  for (std::size_t i = 0; i < sonames.size(); ++i) {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an encode. The
    // handles stay open because the table's function pointers need the libraries loaded.
    handles[i] = ::dlopen(sonames[i].file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char* why = ::dlerror();
      return std::unexpected(fmt::format("{} could not be loaded: {} (install the FFmpeg libraries)", sonames[i].file,
                                         why ? why : "not found"));
    }
  }
  const auto find = [&](std::string_view lib, const char* name) -> void* {
    for (std::size_t i = 0; i < sonames.size(); ++i)
      if (sonames[i].lib == lib) return ::dlsym(handles[i], name);
    return nullptr;
  };
  Library av;
  std::string missing;
// Looks up one function and notes its name when absent, so the error lists all that are missing
// and not just the first.
#define VX_CODEC_RESOLVE(lib, name)                                                 \
  av.name = reinterpret_cast<decltype(av.name)>(find(#lib, #name));                 \
  if (!av.name) missing += fmt::format("{}{} (lib{})", missing.empty() ? "" : ", ", #name, #lib);
  VX_CODEC_FUNCTIONS(VX_CODEC_RESOLVE)
#undef VX_CODEC_RESOLVE
  if (!missing.empty()) return std::unexpected(fmt::format("the FFmpeg libraries lack {}", missing));
  return av;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  // Initialised once even when several threads arrive together. A failure is remembered too, so
  // libraries installed later are found only after a restart.
  static const std::expected<Library, std::string> opened = open_codec_library();
  return core::system_library::table_of(opened);
}

std::string error_text(const Library& av, int code) {
  // Zero-filled, so the text is terminated whatever av_strerror writes.
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  av.av_strerror(code, buf.data(), buf.size());
  return std::string(buf.data());
}

}  // namespace vorbellix::audio::codec
