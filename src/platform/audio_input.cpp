/*
 * Maps sample formats to their names and byte sizes, and gives a stream error its display text.
 */
#include "platform/audio_input.hpp"

#include <array>

namespace vorbellix::platform {

namespace {
// Rows stand in the enumerators' order, so a format added to SampleFormat needs its row at the
// same position: F32 has value 10 and reads row 10, "F32" with 4 bytes.
struct FormatRow {
  std::string_view name;
  std::size_t bytes;
};
// Indexed by SampleFormat. The DSD formats pack bits; one byte and two bytes are their word sizes.
constexpr std::array<FormatRow, 14> kFormats{{{"I8", 1},  {"I16", 2}, {"I24", 3},  {"I32", 4},  {"I64", 8},
                                              {"U8", 1},  {"U16", 2}, {"U24", 3},  {"U32", 4},  {"U64", 8},
                                              {"F32", 4}, {"F64", 8}, {"DsdU8", 1}, {"DsdU16", 2}}};
}  // namespace

// A value past the last row makes at() throw std::out_of_range.
std::string_view sample_format_name(SampleFormat format) { return kFormats.at(static_cast<std::size_t>(format)).name; }

std::size_t sample_format_bytes(SampleFormat format) { return kFormats.at(static_cast<std::size_t>(format)).bytes; }

std::string stream_error_text(StreamErrorKind kind, std::string_view message) {
  if (!message.empty()) return std::string(message);
  switch (kind) {
    case StreamErrorKind::BufferOverrun:
      return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::DeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    // Leaves the switch for the shared sentence below.
    case StreamErrorKind::BackendSpecific:
      break;
  }
  return "A backend-specific error has occurred.";
}

}  // namespace vorbellix::platform
