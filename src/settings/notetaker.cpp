/*
 * Converts the meeting-notes section between its JSON form and the Notetaker struct. Reading goes
 * through one table that pairs each key with a member and a reader, and starts from a
 * default-constructed struct. Writing emits the same keys one by one in the same order, so a new
 * setting needs a member, a table row and a line in the writer.
 */
#include "settings/notetaker.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {
// No value becomes null and not 0, so that a stored 0 stays a different setting from none.
OrderedJson opt_u32(const std::optional<std::uint32_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

// Every key is marked as not required, so an empty object reads as the struct's defaults. For
// example, an object holding only "max_minutes": 90 gives 90 there and leaves silence_minutes at
// 10.
De<Notetaker> read_notetaker(const Json& v) {
  using N = Notetaker;
  // The reader chosen for a row must suit the member's type: optional members use the read_opt
  // forms, which take null as no value, while plain ones such as max_minutes need a real value.
  // The table is static, so it is built on the first call and reused.
  static const cj::Field<N> fields[] = {
      field("capture_system_audio", false, &N::capture_system_audio, cj::read_bool),
      field("detect_calls", false, &N::detect_calls, cj::read_bool),
      field("stop_when_call_ends", false, &N::stop_when_call_ends, cj::read_bool),
      field("max_minutes", false, &N::max_minutes, cj::read_u32),
      field("silence_minutes", false, &N::silence_minutes, cj::read_u32),
      field("calendar", false, &N::calendar, cj::read_bool),
      field("remind_seconds", false, &N::remind_seconds, read_opt_u32),
      field("auto_summary", false, &N::auto_summary, cj::read_bool),
      field("keep_audio", false, &N::keep_audio, cj::read_bool),
      field("retention_days", false, &N::retention_days, read_opt_u32),
      field("consent_message", false, &N::consent_message, cj::read_string),
      field("summary_provider", false, &N::summary_provider, read_opt_string),
      field("summary_model", false, &N::summary_model, read_opt_string),
      field("assistant_provider", false, &N::assistant_provider, read_opt_string),
      field("assistant_model", false, &N::assistant_model, read_opt_string),
      field("speaker_names", false, &N::speaker_names, cj::read_bool),
      field("separate_voices", false, &N::separate_voices, cj::read_bool),
      field("refine_transcript", false, &N::refine_transcript, cj::read_bool),
      field("consent_chat", false, &N::consent_chat, cj::read_bool),
      field("gmail_client_id", false, &N::gmail_client_id, read_opt_string),
      field("google_calendars", false, &N::google_calendars, read_strings),
      field("outlook_calendars", false, &N::outlook_calendars, read_strings),
      field("hidden_calendars", false, &N::hidden_calendars, read_strings),
      field("summary_template", false, &N::summary_template, read_opt_string),
      field("export_format", false, &N::export_format, read_opt_string),
      field("export_content", false, &N::export_content, read_opt_string),
      field("export_timestamps", false, &N::export_timestamps, cj::read_bool),
      field("export_speakers", false, &N::export_speakers, cj::read_bool),
      field("live_translation_target", false, &N::live_translation_target, read_opt_string),
      field("live_translation_engine", false, &N::live_translation_engine, cj::read_string),
  };
  return cj::read_struct<N>(v, "Notetaker", fields, N{});
}

// Each key is written even when it holds its default, so a later change of a default does not
// alter documents already written.
OrderedJson write_json(const Notetaker& n) {
  OrderedJson o = OrderedJson::object();
  o["capture_system_audio"] = n.capture_system_audio;
  o["detect_calls"] = n.detect_calls;
  o["stop_when_call_ends"] = n.stop_when_call_ends;
  o["max_minutes"] = n.max_minutes;
  o["silence_minutes"] = n.silence_minutes;
  o["calendar"] = n.calendar;
  // The null has to be written out: if the key were dropped when reminders are off, the next read
  // would fall back to the default of 60 and turn them on again.
  o["remind_seconds"] = opt_u32(n.remind_seconds);
  o["auto_summary"] = n.auto_summary;
  o["keep_audio"] = n.keep_audio;
  // Here the default is itself none, so null and an absent key read back alike.
  o["retention_days"] = opt_u32(n.retention_days);
  o["consent_message"] = n.consent_message;
  o["summary_provider"] = write_opt_string(n.summary_provider);
  o["summary_model"] = write_opt_string(n.summary_model);
  o["assistant_provider"] = write_opt_string(n.assistant_provider);
  o["assistant_model"] = write_opt_string(n.assistant_model);
  o["speaker_names"] = n.speaker_names;
  o["separate_voices"] = n.separate_voices;
  o["refine_transcript"] = n.refine_transcript;
  o["consent_chat"] = n.consent_chat;
  o["gmail_client_id"] = write_opt_string(n.gmail_client_id);
  o["google_calendars"] = write_strings(n.google_calendars);
  o["outlook_calendars"] = write_strings(n.outlook_calendars);
  o["hidden_calendars"] = write_strings(n.hidden_calendars);
  o["summary_template"] = write_opt_string(n.summary_template);
  o["export_format"] = write_opt_string(n.export_format);
  o["export_content"] = write_opt_string(n.export_content);
  o["export_timestamps"] = n.export_timestamps;
  o["export_speakers"] = n.export_speakers;
  o["live_translation_target"] = write_opt_string(n.live_translation_target);
  o["live_translation_engine"] = n.live_translation_engine;
  return o;
}

}  // namespace vorbellix::settings
