/*
 * Turns the audio section into JSON and back. The reader's table and the writer name the same
 * eight keys, so a renamed or added field has to change in both, or a saved value is not found on
 * the next load.
 */
#include "settings/audio.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Audio> read_audio(const Json& v) {
  static const cj::Field<Audio> fields[] = {
      field("input_device", false, &Audio::input_device, read_opt_string),
      field("prefer_built_in_mic", true, &Audio::prefer_built_in_mic, cj::read_bool),
      field("vad_enabled", true, &Audio::vad_enabled, cj::read_bool),
      field("vad_sensitivity", true, &Audio::vad_sensitivity, cj::read_f32),
      field("silence_timeout_ms", true, &Audio::silence_timeout_ms, cj::read_u32),
      field("pre_roll_ms", true, &Audio::pre_roll_ms, cj::read_u32),
      field("max_recording_s", true, &Audio::max_recording_s, cj::read_u32),
      field("min_recording_ms", true, &Audio::min_recording_ms, cj::read_u32),
  };
  return cj::read_struct<Audio>(v, "Audio", fields, Audio{});
}

OrderedJson write_json(const Audio& a, FloatForm form) {
  // Keys come out in the order they are assigned here.
  OrderedJson o = OrderedJson::object();
  o["input_device"] = write_opt_string(a.input_device);
  o["prefer_built_in_mic"] = a.prefer_built_in_mic;
  o["vad_enabled"] = a.vad_enabled;
  // The one fractional number, so the only place where `form` matters; the integers are written
  // alike in both forms.
  o["vad_sensitivity"] = write_f32(a.vad_sensitivity, form);
  o["silence_timeout_ms"] = a.silence_timeout_ms;
  o["pre_roll_ms"] = a.pre_roll_ms;
  o["max_recording_s"] = a.max_recording_s;
  o["min_recording_ms"] = a.min_recording_ms;
  return o;
}

}  // namespace vorbellix::settings
