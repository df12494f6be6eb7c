#pragma once
// libsndfile, opened the first time a sound file is read or written (a meeting's recording, an import,
// a WAV file given to the command line) instead of being linked, so that a program that reads no sound
// file does not record it. The feedback cues are read without it (platform/linux/wav_sound.hpp).
//
// Thread contract: library() may be called from any thread; the first call opens the library and
// every later one answers the same table (or the same error). The functions are libsndfile's own,
// with its own rules.
//
//   const auto* sf = VX_TRY(audio::sndfile::library());
//   SNDFILE* file = sf->sf_open(path.c_str(), SFM_READ, &info);
#include <sndfile.h>

#include <expected>
#include <string>

#include "core/system_library.hpp"

namespace vorbellix::audio::sndfile {

// Each function of libsndfile the program calls.
#define VX_SNDFILE_FUNCTIONS(X) \
  X(sf_open)                    \
  X(sf_open_fd)                 \
  X(sf_close)                   \
  X(sf_strerror)                \
  X(sf_readf_float)             \
  X(sf_readf_short)             \
  X(sf_readf_int)               \
  X(sf_read_short)              \
  X(sf_write_short)             \
  X(sf_writef_short)            \
  X(sf_write_sync)

struct Library {
  VX_SNDFILE_FUNCTIONS(VX_SYSTEM_FUNCTION_MEMBER)
};

// The library of the ABI the header describes.
inline constexpr const char* kSoname = "libsndfile.so.1";

// The opened library, or why it could not be opened ("libsndfile.so.1 could not be loaded: ...
// (install libsndfile1)"). It stays open for the rest of the process.
[[nodiscard]] std::expected<const Library*, std::string> library();

}  // namespace vorbellix::audio::sndfile
