#include "audio/sound_files.hpp"

namespace vorbellix::audio::sndfile {

std::expected<const Library*, std::string> library() {
  static const auto opened =
      core::system_library::open_table<Library>(kSoname, "libsndfile1", {VX_SNDFILE_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)});
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace vorbellix::audio::sndfile
