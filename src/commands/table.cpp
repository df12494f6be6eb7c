/*
 * Holds the command rows and finds a row by name without hashing or allocating. While compiling,
 * the rows are checked for order, length and characters, then folded into one index range per name
 * length. A lookup takes the range for the caller's length and compares whole names inside it,
 * eight bytes at a time, so a wrong length costs no comparison. The range folding, the word-wise
 * comparison and the uniqueness of names all rest on the checked row order and length limits, so
 * those checks must stay as strict as the code that relies on them.
 */
#include "commands/table.hpp"

#include <cstdint>
#include <cstring>

namespace vorbellix::commands {

namespace {

using enum Run;

// A new row goes after the shorter names and, among names of its own length, in byte order, where
// an underscore sorts before the lower-case letters: install_update stands before installed_apps,
// both 14 bytes. It also needs kCommandCount raised and, when it is Spawned, the asserted spawned
// count below. A row too many does not compile, and a row too few leaves an empty name that the
// table check rejects. Inserting a row shifts the index of each row after it, so an index means
// something only within one build.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    {"get_note", Direct, Area::History},
    {"insights", Direct, Area::History},
    {"move_hud", Direct, Area::BarPlacement},
    {"sync_now", Spawned, Area::Sync},
    {"bar_shown", Direct, Area::Settings},
    {"copy_text", Direct, Area::Dictionary},
    {"open_site", Direct, Area::Applications},
    {"save_note", Direct, Area::History},
    {"sync_join", Spawned, Area::Sync},
    {"cli_status", Direct, Area::Applications},
    {"list_notes", Direct, Area::History},
    {"paste_last", Direct, Area::History},
    {"remove_cli", Direct, Area::Applications},
    {"set_hotkey", Direct, Area::Shortcuts},
    {"set_polish", Direct, Area::LanguageModels},
    {"account_add", Spawned, Area::AccountSession},
    {"create_note", Direct, Area::History},
    {"delete_note", Direct, Area::History},
    {"get_meeting", Direct, Area::Meetings},
    {"get_project", Direct, Area::MeetingNotes},
    {"install_cli", Direct, Area::Applications},
    {"list_models", Direct, Area::SpeechModels},
    {"llm_catalog", Spawned, Area::LanguageModels},
    {"set_api_key", Direct, Area::LanguageModels},
    {"sync_enable", Spawned, Area::Sync},
    {"sync_status", Direct, Area::Sync},
    {"use_routing", Direct, Area::LanguageRouting},
    {"add_language", Direct, Area::LanguageRouting},
    {"app_data_dir", Direct, Area::Applications},
    {"ask_meetings", Spawned, Area::MeetingNotes},
    {"chat_threads", Direct, Area::MeetingNotes},
    {"delete_model", Direct, Area::SpeechModels},
    {"get_settings", Direct, Area::Settings},
    {"health_check", Spawned, Area::SpeechRecognition},
    {"hotkey_ready", Direct, Area::Shortcuts},
    {"import_files", Spawned, Area::MeetingImport},
    {"join_meeting", Direct, Area::Meetings},
    {"mark_meeting", Direct, Area::Meetings},
    {"meeting_chat", Direct, Area::MeetingNotes},
    {"routing_plan", Direct, Area::LanguageRouting},
    {"save_snippet", Direct, Area::Dictionary},
    {"set_language", Direct, Area::Settings},
    {"start_ollama", Direct, Area::Dictionary},
    {"stop_meeting", Direct, Area::Meetings},
    {"sync_disable", Spawned, Area::Sync},
    {"undo_ai_edit", Direct, Area::Transforms},
    {"account_state", Direct, Area::AccountPage},
    {"clear_history", Direct, Area::History},
    {"feedback_send", Spawned, Area::Feedback},
    {"frontmost_app", Direct, Area::Dictionary},
    {"list_meetings", Direct, Area::Meetings},
    {"list_projects", Direct, Area::MeetingNotes},
    {"meeting_marks", Direct, Area::Meetings},
    {"ollama_status", Spawned, Area::LanguageModels},
    {"polish_in_use", Spawned, Area::LanguageModels},
    {"preview_rules", Direct, Area::Dictionary},
    {"profiles_list", Direct, Area::AccountPage},
    {"purge_history", Direct, Area::History},
    {"query_history", Direct, Area::History},
    {"reset_section", Direct, Area::Settings},
    {"set_card_open", Direct, Area::Settings},
    {"set_menu_open", Direct, Area::Settings},
    {"start_meeting", Direct, Area::Meetings},
    {"update_status", Spawned, Area::Updater},
    {"account_delete", Spawned, Area::AccountProfile},
    {"account_export", Spawned, Area::AccountProfile},
    {"close_hud_card", Direct, Area::Meetings},
    {"create_project", Direct, Area::MeetingNotes},
    {"delete_meeting", Direct, Area::Meetings},
    {"delete_project", Direct, Area::MeetingNotes},
    {"delete_snippet", Direct, Area::Dictionary},
    {"download_model", Spawned, Area::SpeechModels},
    {"install_update", Spawned, Area::Updater},
    {"installed_apps", Spawned, Area::Applications},
    {"meeting_prompt", Direct, Area::Meetings},
    {"open_languages", Direct, Area::LanguageRouting},
    {"pipeline_state", Direct, Area::Settings},
    {"preview_sounds", Direct, Area::Settings},
    {"remove_api_key", Direct, Area::LanguageModels},
    {"resume_meeting", Direct, Area::Meetings},
    {"save_transform", Direct, Area::Dictionary},
    {"set_also_apply", Direct, Area::Dictionary},
    {"set_auto_apply", Direct, Area::Dictionary},
    {"show_notetaker", Direct, Area::Meetings},
    {"update_project", Direct, Area::MeetingNotes},
    {"account_devices", Spawned, Area::AccountProfile},
    {"account_refresh", Spawned, Area::AccountProfile},
    {"account_sign_in", Spawned, Area::AccountSession},
    {"apply_transform", Spawned, Area::Transforms},
    {"calendar_events", Direct, Area::Calendars},
    {"cancel_download", Direct, Area::SpeechModels},
    {"download_bundle", Spawned, Area::SpeechRecognition},
    {"export_settings", Spawned, Area::SettingsStore},
    {"hide_scratchpad", Direct, Area::Dictionary},
    {"import_meetings", Spawned, Area::MeetingImport},
    {"import_settings", Spawned, Area::SettingsStore},
    {"import_snippets", Direct, Area::Dictionary},
    {"list_llm_models", Spawned, Area::LanguageModels},
    {"list_transforms", Direct, Area::Dictionary},
    {"menu_transforms", Direct, Area::Transforms},
    {"notetaker_state", Direct, Area::Permissions},
    {"profiles_remove", Spawned, Area::AccountProfile},
    {"profiles_switch", Spawned, Area::AccountProfile},
    {"search_meetings", Direct, Area::Meetings},
    {"suggest_project", Direct, Area::MeetingNotes},
    {"update_settings", Direct, Area::Settings},
    {"validate_hotkey", Direct, Area::Shortcuts},
    {"account_sign_out", Spawned, Area::AccountSession},
    {"account_undelete", Spawned, Area::AccountProfile},
    {"add_meeting_mark", Direct, Area::Meetings},
    {"add_meeting_todo", Direct, Area::Meetings},
    {"calendar_sources", Spawned, Area::Calendars},
    {"delete_transform", Direct, Area::Dictionary},
    {"hud_card_project", Direct, Area::Meetings},
    {"language_signals", Direct, Area::LanguageRouting},
    {"meeting_markdown", Direct, Area::MeetingNotes},
    {"meeting_refining", Direct, Area::Meetings},
    {"open_main_window", Direct, Area::MainWindow},
    {"project_markdown", Direct, Area::MeetingNotes},
    {"reset_transforms", Direct, Area::Dictionary},
    {"save_ai_provider", Direct, Area::LanguageModels},
    {"set_active_model", Direct, Area::SpeechModels},
    {"set_named_hotkey", Direct, Area::Shortcuts},
    {"set_privacy_mode", Direct, Area::Settings},
    {"set_show_in_dock", Direct, Area::Settings},
    {"set_stt_provider", Direct, Area::LanguageModels},
    {"test_ai_provider", Spawned, Area::LanguageModels},
    {"account_open_site", Direct, Area::AccountPage},
    {"calendar_catch_up", Spawned, Area::Calendars},
    {"check_permissions", Direct, Area::Permissions},
    {"delete_local_data", Direct, Area::History},
    {"downloading_model", Direct, Area::SpeechModels},
    {"edit_meeting_line", Direct, Area::Meetings},
    {"list_ai_providers", Direct, Area::LanguageModels},
    {"pick_import_files", Spawned, Area::MeetingImport},
    {"pull_ollama_model", Spawned, Area::LanguageModels},
    {"set_hud_placement", Direct, Area::Settings},
    {"set_meeting_notes", Direct, Area::Meetings},
    {"set_meeting_title", Direct, Area::Meetings},
    {"summarize_meeting", Spawned, Area::Meetings},
    {"toggle_scratchpad", Direct, Area::Dictionary},
    {"voice_model_ready", Direct, Area::Meetings},
    {"account_set_avatar", Direct, Area::AccountPage},
    {"account_usage_week", Spawned, Area::AccountProfile},
    {"clear_meeting_chat", Direct, Area::MeetingNotes},
    {"hotkey_diagnostics", Direct, Area::Shortcuts},
    {"list_input_devices", Direct, Area::Permissions},
    {"list_llm_providers", Spawned, Area::LanguageModels},
    {"list_stt_providers", Direct, Area::LanguageModels},
    {"open_meeting_todos", Direct, Area::Meetings},
    {"remove_ai_provider", Direct, Area::LanguageModels},
    {"request_microphone", Direct, Area::Permissions},
    {"set_hold_threshold", Direct, Area::Shortcuts},
    {"subscription_setup", Direct, Area::LanguageModels},
    {"sync_recovery_code", Direct, Area::Sync},
    {"toggle_meeting_mic", Spawned, Area::Meetings},
    {"account_pick_avatar", Spawned, Area::AccountProfile},
    {"clear_history_audio", Direct, Area::History},
    {"commit_hud_position", Direct, Area::BarPlacement},
    {"delete_meeting_todo", Direct, Area::Meetings},
    {"effective_languages", Direct, Area::LanguageRouting},
    {"google_open_console", Direct, Area::Calendars},
    {"history_audio_stats", Direct, Area::History},
    {"input_device_choice", Direct, Area::Permissions},
    {"output_can_be_muted", Direct, Area::Dictionary},
    {"refine_models_ready", Direct, Area::Meetings},
    {"remove_meeting_mark", Direct, Area::Meetings},
    {"reveal_app_data_dir", Direct, Area::Applications},
    {"save_meeting_export", Spawned, Area::MeetingNotes},
    {"set_calendar_hidden", Direct, Area::Calendars},
    {"set_double_tap_lock", Direct, Area::Shortcuts},
    {"set_engine_override", Direct, Area::LanguageRouting},
    {"set_launch_at_login", Direct, Area::Settings},
    {"set_meeting_project", Direct, Area::MeetingNotes},
    {"set_writing_samples", Direct, Area::Settings},
    {"subscription_status", Spawned, Area::LanguageModels},
    {"sync_print_recovery", Spawned, Area::Sync},
    {"transform_from_menu", Direct, Area::Pipeline},
    {"transform_readiness", Spawned, Area::Transforms},
    {"account_avatar_image", Direct, Area::AccountPage},
    {"assign_project_event", Direct, Area::MeetingNotes},
    {"available_disk_space", Direct, Area::SpeechModels},
    {"copy_history_variant", Direct, Area::Transforms},
    {"delete_history_entry", Direct, Area::History},
    {"download_voice_model", Spawned, Area::SpeechRecognition},
    {"export_history_audio", Spawned, Area::History},
    {"meeting_quick_action", Spawned, Area::MeetingNotes},
    {"post_consent_message", Spawned, Area::Meetings},
    {"retranscribe_meeting", Spawned, Area::Meetings},
    {"set_project_archived", Direct, Area::MeetingNotes},
    {"set_snippets_enabled", Direct, Area::Dictionary},
    {"subscription_sign_in", Direct, Area::LanguageModels},
    {"account_revoke_device", Spawned, Area::AccountProfile},
    {"answer_meeting_prompt", Direct, Area::Meetings},
    {"describe_import_files", Direct, Area::MeetingImport},
    {"import_dictionary_csv", Direct, Area::Dictionary},
    {"request_accessibility", Direct, Area::Permissions},
    {"save_project_markdown", Spawned, Area::MeetingNotes},
    {"set_meeting_todo_done", Direct, Area::Meetings},
    {"set_window_appearance", Direct, Area::Settings},
    {"subscription_sign_out", Spawned, Area::LanguageModels},
    {"sync_account_has_sync", Spawned, Area::Sync},
    {"take_free_model_offer", Direct, Area::SpeechModels},
    {"account_cancel_sign_in", Direct, Area::AccountPage},
    {"account_reopen_sign_in", Direct, Area::AccountPage},
    {"account_set_email_news", Spawned, Area::AccountProfile},
    {"account_update_profile", Spawned, Area::AccountProfile},
    {"dictionary_suggestions", Direct, Area::Dictionary},
    {"download_refine_models", Spawned, Area::SpeechRecognition},
    {"rename_meeting_speaker", Direct, Area::Meetings},
    {"retry_line_translation", Direct, Area::Meetings},
    {"set_interface_language", Direct, Area::Settings},
    {"set_notetaker_settings", Direct, Area::Meetings},
    {"set_translate_language", Direct, Area::Settings},
    {"start_meeting_for_call", Direct, Area::Meetings},
    {"toggle_favourite_model", Direct, Area::Settings},
    {"unassign_project_event", Direct, Area::MeetingNotes},
    {"google_calendar_connect", Spawned, Area::Calendars},
    {"meeting_export_markdown", Direct, Area::MeetingNotes},
    {"request_calendar_access", Spawned, Area::Calendars},
    {"restore_meeting_summary", Direct, Area::MeetingNotes},
    {"open_microphone_settings", Direct, Area::Permissions},
    {"outlook_calendar_connect", Spawned, Area::Calendars},
    {"save_scratchpad_geometry", Direct, Area::Dictionary},
    {"google_calendar_disconnect", Spawned, Area::Calendars},
    {"set_hide_from_screen_share", Direct, Area::Settings},
    {"outlook_calendar_disconnect", Spawned, Area::Calendars},
    {"set_live_translation_target", Spawned, Area::MeetingSession},
    {"accept_dictionary_suggestion", Direct, Area::Dictionary},
    {"calendar_open_system_settings", Direct, Area::Calendars},
    {"dismiss_dictionary_suggestion", Direct, Area::Dictionary},
    {"choose_and_import_dictionary_csv", Spawned, Area::SettingsStore},
}};

// Where each length's names begin and end in the table; begin == end for a length no name has.
struct Group {
  // Index of the first row with this length. The four names of 8 bytes give begin 0 and end 4, and
  // the five names of 9 bytes give 4 and 9.
  std::uint16_t begin = 0;
  // One past the last row, so that end minus begin is the number of names of this length.
  std::uint16_t end = 0;
};

// Walks the rows once and indexes the result directly by name length, hence one slot more than
// kLongestName; slots 0 to 7 stay empty. It needs names of equal length to stand together: a stray
// row further down would stretch its group over rows of other lengths.
constexpr std::array<Group, kLongestName + 1> make_groups() {
  std::array<Group, kLongestName + 1> g{};
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const std::size_t n = kTable[i].name.size();
    // Equal bounds mean that no row of this length has been seen yet. After the first one end is
    // at least begin + 1, so begin is set once per length. This holds for row 0 too, where begin
    // stays 0 and end becomes 1.
    if (g[n].begin == g[n].end) g[n].begin = static_cast<std::uint16_t>(i);
    // Moves on with each row of this length, so the last one leaves the final bound. The largest
    // value is 232, well within sixteen bits.
    g[n].end = static_cast<std::uint16_t>(i + 1);
  }
  return g;
}

// Checks what the lookup takes for granted: lengths within the limits, one alphabet, and rows
// ordered by length and then by bytes. Each row is compared only with its predecessor, which is
// enough because the order is transitive.
constexpr bool table_is_well_formed() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto n = kTable[i].name;
    // The lower limit lets same_bytes read a full word from any name; the upper one keeps
    // make_groups inside its array.
    if (n.size() < kShortestName || n.size() > kLongestName) return false;
    for (char c : n)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    if (i > 0) {
      const auto p = kTable[i - 1].name;
      // A longer name may follow whatever its letters are: bar_shown after sync_now passes on
      // length alone. Between equal lengths the order is strict, so a name entered twice fails
      // here, as p < n is false for equal texts.
      if (p.size() > n.size() || (p.size() == n.size() && !(p < n))) return false;
    }
  }
  return true;
}
// Stands before kGroups is built, so a misplaced row is reported with this sentence first.
static_assert(table_is_well_formed(), "command names are unique snake_case of 8 to 32 bytes, ordered by length");

// Built while compiling, so a lookup needs no initialisation at start-up and can be called from
// several threads at once without a lock.
constexpr auto kGroups = make_groups();

constexpr std::size_t count_spawned() {
  std::size_t n = 0;
  for (const auto& c : kTable) n += c.run == Spawned ? 1 : 0;
  return n;
}
// Pins the split at 64 spawned and 168 direct commands. Changing a row from one to the other stops
// the build until this number is changed as well, so the switch cannot slip in unnoticed.
static_assert(count_spawned() == 64);

// Reads eight bytes from any address. The copy through memcpy avoids the alignment and aliasing
// rules that a cast pointer would break. The value depends on the machine's byte order, which does
// not matter here because words are only tested for equality, never ordered.
std::uint64_t word_at(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Both texts have the same length n >= 8: compared eight bytes at a time, the last word
// overlapping the one before it.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  // For save_snippet, 12 bytes, the loop compares the word at 0 (save_sni) and stops, since 8 + 8
  // is not below 12; the last word is then read at 4 (_snippet).
  std::size_t i = 0;
  // The strict bound leaves the final word to the return below. With 8 bytes the loop does not run
  // at all, and with 16 it compares one word and the return compares the other, without overlap.
  for (; i + 8 < n; i += 8)
    if (word_at(a + i) != word_at(b + i)) return false;
  // Ends exactly at the last byte, so nothing behind the text is read and no terminator is needed.
  // A length under 8 would put this read before the start of the text.
  return word_at(a + n - 8) == word_at(b + n - 8);
}

}  // namespace

// The rows and the literals behind their names last as long as the program, so the span and its
// views may be kept.
std::span<const CommandSpec, kCommandCount> command_table() { return kTable; }

// The index returned is a position in command_table(). Upper-case letters, added spaces or a mere
// prefix find nothing, because length and bytes must both match.
std::optional<std::size_t> find_command(std::string_view name) noexcept {
  // Must come before the two uses of the length below: it bounds the index into kGroups and gives
  // same_bytes its eight bytes. An empty name ends here.
  if (name.size() < kShortestName || name.size() > kLongestName) return std::nullopt;
  const Group g = kGroups[name.size()];
  // Scans only the group, at most its full size, and not at all for a length such as 25, where
  // begin and end are both 0. At most one row can match, since names are unique, so the first
  // match is the answer.
  for (std::size_t i = g.begin; i < g.end; ++i)
    if (same_bytes(name.data(), kTable[i].name.data(), name.size())) return i;
  return std::nullopt;
}

// Gives the readable label of an area, which may be wider than the enumerator: MainWindow also
// covers the scratchpad. A new enumerator needs its own case here.
std::string_view area_name(Area area) {
  switch (area) {
    case Area::Settings: return "settings commands";
    case Area::Permissions: return "permission and input-device commands";
    case Area::Shortcuts: return "shortcut commands";
    case Area::SpeechModels: return "speech model commands";
    case Area::LanguageRouting: return "language routing commands";
    case Area::Transforms: return "transform and AI-edit commands";
    case Area::Applications: return "application and command-line tool commands";
    case Area::AccountPage: return "account page and profile commands";
    case Area::BarPlacement: return "bar placement";
    case Area::MainWindow: return "scratchpad and main window";
    case Area::Updater: return "updater";
    case Area::Feedback: return "feedback";
    case Area::SettingsStore: return "settings store";
    case Area::AccountSession: return "account session";
    case Area::History: return "history store";
    case Area::SpeechRecognition: return "speech recognition";
    case Area::Pipeline: return "dictation pipeline";
    case Area::Dictionary: return "dictionary and formatting";
    case Area::LanguageModels: return "language model providers";
    case Area::Meetings: return "meeting store";
    case Area::MeetingSession: return "meeting session";
    case Area::MeetingNotes: return "meeting notes and projects";
    case Area::MeetingImport: return "meeting import and export";
    case Area::Calendars: return "calendars";
    case Area::AccountProfile: return "account profile and devices";
    case Area::Sync: return "sync engine";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the caller then
  // gets an empty text.
  return {};
}

}  // namespace vorbellix::commands
