/*
 * Opens the libsndfile function table in a function-local static, which the language initialises
 * once even when several threads arrive together.
 */
#include "audio/sound_files.hpp"

#include "core/system_library.hpp"

namespace vorbellix::audio::sndfile {

std::expected<const Library*, std::string> library() {
  static const auto opened =
      core::system_library::open_table<Library>(kSoname, "libsndfile1", {VX_SNDFILE_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)});
  return core::system_library::table_of(opened);
}

}  // namespace vorbellix::audio::sndfile
