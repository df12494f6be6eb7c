// The built-in table of syncable preference groups, in its order.
#include <array>

#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {

namespace {

// The number in each of these array names is the zero-based position of its group in kPrefGroups,
// here row 4. A group inserted higher up breaks that match, although the rows refer to the arrays
// by name and keep working.
constexpr std::string_view kPrefMembers4[] = {"general.sounds.start", "general.sounds.stop", "general.sounds.error", "general.sounds.theme"};
// The paths continue the group name with an underscore, not a dot, so code must take them from
// this list and not build them from audio.vad.
constexpr std::string_view kPrefMembers6[] = {"audio.vad_enabled", "audio.vad_sensitivity"};
constexpr std::string_view kPrefMembers12[] = {"stt.active_provider", "stt.active_model"};
constexpr std::string_view kPrefMembers15[] = {"stt.fallback_provider", "stt.fallback_model"};
// The group in row 18 is called polish.model, the same as its second member, so one text can be
// both a path and a group name: as a group it stands for provider and model together.
constexpr std::string_view kPrefMembers18[] = {"polish.provider", "polish.model"};
constexpr std::string_view kPrefMembers22[] = {"polish.max_tokens", "polish.temperature"};
// None of these starts with the group name theme.colors, so matching a path to its group by prefix
// would miss them.
constexpr std::string_view kPrefMembers34[] = {"theme.accent", "theme.surface", "theme.preset"};
constexpr std::string_view kPrefMembers44[] = {"notetaker.max_minutes", "notetaker.silence_minutes"};
constexpr std::string_view kPrefMembers51[] = {"notetaker.summary_provider", "notetaker.summary_model"};
constexpr std::string_view kPrefMembers52[] = {"notetaker.assistant_provider", "notetaker.assistant_model"};

// name, members (none: the name itself), on macOS, on iOS, per platform, never synced
const std::array<PrefGroup, 60> kPrefGroups{{
    {"general.backtrack", {}, true, true, false, false},
    {"general.smart_formatting", {}, true, true, false, false},
    {"general.suppressed_apps", {}, true, false, true, false},
    {"general.mute_while_dictating", {}, true, false, true, false},
    {"general.sounds", kPrefMembers4, true, true, false, false},
    {"hotkeys.translate_to", {}, true, true, false, false},
    {"audio.vad", kPrefMembers6, true, true, true, false},
    {"audio.silence_timeout_ms", {}, true, true, true, false},
    {"audio.max_recording_s", {}, true, true, true, false},
    {"audio.min_recording_ms", {}, true, true, true, false},
    {"session.idle_timeout", {}, false, true, true, false},
    {"session.insert_first", {}, false, true, true, false},
    {"stt.active", kPrefMembers12, true, true, true, false},
    {"stt.language", {}, true, true, false, false},
    {"stt.translate_to_english", {}, true, true, false, false},
    {"stt.fallback", kPrefMembers15, true, true, true, false},
    {"stt.fallback_on_error", {}, true, true, false, false},
    {"polish.enabled", {}, true, true, false, false},
    {"polish.model", kPrefMembers18, true, true, true, false},
    {"polish.favourite_models", {}, true, true, true, false},
    {"polish.timeout_ms", {}, true, true, true, false},
    {"polish.on_timeout", {}, true, true, false, false},
    {"polish.generation", kPrefMembers22, true, true, false, false},
    {"polish.show_diff", {}, true, true, true, false},
    {"polish.rules_first", {}, true, true, false, false},
    {"injection.strategy", {}, true, false, true, false},
    {"injection.restore_clipboard", {}, true, false, true, false},
    {"injection.paste_delay_ms", {}, true, false, true, false},
    {"injection.trailing_space", {}, true, true, false, false},
    {"injection.spoken_send", {}, true, true, false, false},
    {"injection.ide_variables", {}, true, false, true, false},
    {"injection.ide_file_tagging", {}, true, false, true, false},
    {"dictionary.enabled", {}, true, true, false, false},
    {"dictionary.learn_from_edits", {}, true, true, false, false},
    {"theme.colors", kPrefMembers34, true, true, false, false},
    {"history.enabled", {}, true, true, false, false},
    {"history.retention_days", {}, true, true, false, false},
    {"history.store_audio", {}, true, true, true, false},
    {"history.audio_retention_days", {}, false, true, true, false},
    {"privacy.hide_from_screen_share", {}, true, false, true, false},
    {"transforms.auto_apply", {}, true, true, false, false},
    {"transforms.also_apply", {}, true, true, false, false},
    {"transforms.writing_samples", {}, true, true, false, false},
    {"snippets.enabled", {}, true, true, false, false},
    {"notetaker.limits", kPrefMembers44, true, true, true, false},
    {"notetaker.remind_seconds", {}, true, true, false, false},
    {"notetaker.auto_summary", {}, true, true, false, false},
    {"notetaker.keep_audio", {}, true, true, true, false},
    {"notetaker.audio_retention_days", {}, false, true, true, false},
    {"notetaker.retention_days", {}, true, true, false, false},
    {"notetaker.consent_message", {}, true, true, false, false},
    {"notetaker.summary_model", kPrefMembers51, true, true, true, false},
    {"notetaker.assistant_model", kPrefMembers52, true, true, true, false},
    {"notetaker.speaker_names", {}, true, false, true, false},
    {"notetaker.separate_voices", {}, true, true, true, false},
    {"notetaker.consent_chat", {}, true, false, true, false},
    {"notetaker.summary_template", {}, true, true, false, false},
    {"stt.languages", {}, true, true, false, false},
    {"stt.auto_detect", {}, true, true, false, false},
    {"stt.english_profile", {}, true, true, true, false},
}};

}  // namespace

// Lists the preference paths that the group covers, so callers need no separate case for a group
// without members. For audio.vad it gives audio.vad_enabled and audio.vad_sensitivity; for
// stt.language it gives just stt.language. The vector holds views and no text of its own; for the
// built-in groups they point at string literals, which last for the whole run.
std::vector<std::string_view> PrefGroup::member_paths() const {
  if (members.empty()) return {name};
  return {members.begin(), members.end()};
}

// A view of the static table in its written order; it owns nothing and stays valid for the whole
// run.
std::span<const PrefGroup> pref_groups() { return kPrefGroups; }

// Finds a group by its exact name with a scan of the table. A member path is no match unless a
// group has the same name: audio.vad_enabled gives null, while polish.model finds the group of
// that name.
const PrefGroup* pref_group(std::string_view name) {
  // The loop variable has to be a reference, since the address returned must be that of the
  // table's element and not of a copy that ends with the loop.
  for (const auto& g : kPrefGroups)
    if (g.name == name) return &g;
  // Unknown and empty names end here, so a caller must test the pointer before using it.
  return nullptr;
}

}  // namespace vorbellix_sync
