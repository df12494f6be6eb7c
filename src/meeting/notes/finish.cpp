/*
 * Brings a recorded meeting to its end: after refinement it asks a model for a title, the voices'
 * names and a summary, stores them, marks the meeting ready and turns the spooled audio into a WAV
 * or deletes it. finish_meeting drives this through write_up and mark_ready. Naming runs on a
 * spawned task beside the summary and is joined before the names are written into lines, summary
 * and items. Model calls work on a detail read beforehand, and the database is taken for the
 * separate steps. The audio is touched last, after the ready status has been stored.
 */
#include "meeting/notes/finish.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "audio/sound_files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/lines/language.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/notes/notes_prompts.hpp"
#include "meeting/record/pcm_file.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/own_names.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "net/http.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionLog = "vorbellix_lib::meeting::session";
constexpr int kSampleRate = 16'000;
constexpr std::uint64_t kNamingCap = 32'768;

// Looked up in lower-cased text with one space and the name after them, so entries must be lower
// case and carry no trailing space.
constexpr std::array<std::string_view, 24> kIntroductions{
    "i'm", "i am", "my name is", "this is", "it's", "меня зовут", "это", "я", "soy", "me llamo", "ich bin", "ich heiße",
    "hier ist", "je suis", "je m'appelle", "c'est", "sono", "mi chiamo", "sou", "me chamo", "ik ben", "jestem",
    "mam na imię", "ben"};
// Compared with the whole lower-cased name, so an entry turns away an answer made of just that
// word.
constexpr std::array<std::string_view, 5> kNotNames{"speaker", "unknown", "them", "none", "you"};

std::string join_lines(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool is_alnum_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Removes, from both ends, characters of the set or white space.
std::string_view trim_chars(std::string_view s, std::u32string_view set) {
  // Steps over whole decoded characters, so a multi-byte quote goes in one piece. The result is a
  // view into the caller's text and must not outlive it.
  while (!s.empty()) {
    const auto c = text::decode_at(s, 0);
    if (!text::is_white_space(c.cp) && set.find(c.cp) == std::u32string_view::npos) break;
    s.remove_prefix(c.len);
  }
  while (!s.empty()) {
    const auto c = text::last_char(s);
    if (!text::is_white_space(c.cp) && set.find(c.cp) == std::u32string_view::npos) break;
    s.remove_suffix(c.len);
  }
  return s;
}

std::vector<std::string_view> white_space_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && text::is_white_space(text::decode_at(s, pos).cp)) pos += text::decode_at(s, pos).len;
    const std::size_t start = pos;
    while (pos < s.size() && !text::is_white_space(text::decode_at(s, pos).cp)) pos += text::decode_at(s, pos).len;
    if (pos > start) words.push_back(s.substr(start, pos - start));
  }
  return words;
}

// Lower-cased runs of letters, digits, "-" and "'".
std::vector<std::string> spoken_words(std::string_view s) {
  std::vector<std::string> words;
  std::u32string run;
  const auto flush = [&] {
    if (!run.empty()) words.push_back(text::lowercase_full_mapping(text::to_utf8(run)));
    run.clear();
  };
  for (const char32_t c : text::to_u32(s)) {
    if (is_alnum_char(c) || c == U'-' || c == U'\'') {
      run += c;
    } else {
      flush();
    }
  }
  // A text that ends in a letter has no separator after its last word, so that word is still
  // waiting in `run`.
  flush();
  return words;
}

// What the transcript says for a name. `own_mentions` counts the voice's own lines that contain
// the name without introducing themselves by it, which speaks for the name being someone else's.
struct Grounding {
  bool grounded = false;
  std::size_t own_mentions = 0;
};

// Weighs whether the voice `label` bears the name, from lines that contain its first word as a
// whole word. Lines of other voices count when the labelled voice answers soon after; its own
// lines count for the name when they introduce it and against it otherwise.
Grounding ground_name(std::string_view label, std::string_view first_word, std::span<const std::string> sent_lines) {
  const std::string x = text::lowercase_full_mapping(first_word);
  const auto lines = lines::line_speakers(sent_lines);
  Grounding g;
  if (lines.empty()) return g;
  std::size_t answered = 0;
  bool introduced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto words = spoken_words(lines[i].second);
    if (std::ranges::find(words, x) == words.end()) continue;
    if (lines[i].first != label) {
      // An answer is one of the next two lines spoken by the labelled voice, so a short remark by
      // a third voice in between does not hide it.
      const bool answers = (i + 1 < lines.size() && lines[i + 1].first == label) || (i + 2 < lines.size() && lines[i + 2].first == label);
      if (answers) ++answered;
      continue;
    }
    const std::string lower = text::lowercase_full_mapping(lines[i].second);
    const bool intro = std::ranges::any_of(kIntroductions, [&](std::string_view p) {
      return lower.find(fmt::format("{} {}", p, x)) != std::string::npos;
    });
    if (intro) {
      introduced = true;
    } else {
      ++g.own_mentions;
    }
  }
  // One introduction is enough. Without it the answered mentions must outnumber the voice's own:
  // two against one is grounded, one against one is not.
  g.grounded = introduced || answered > g.own_mentions;
  return g;
}

// The 8 is the length of "speaker " with its space: "speaker 12" is a label, while "speaker "
// alone and "speaker 2b" are not.
bool is_numbered_label_name(std::string_view lower) {
  if (!lower.starts_with("speaker ") || lower.size() == 8) return false;
  return std::ranges::all_of(lower.substr(8), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one line of the model's answer, such as "Speaker 2 = Anna Berg". The checks run from form
// to evidence, and the first that fails gives nullopt, so prose around the answer falls out
// without an error.
std::optional<lines::SpeakerRename> read_naming_line(std::string_view raw, const NamingContext& ctx) {
  const std::string_view line = trim_chars(raw, U"*-`");
  if (line.empty()) return std::nullopt;
  const auto split = line.find_first_of("=:");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string label(text::trim(line.substr(0, split)));
  // Both ends lose everything that is neither letter nor digit, so quotes, emphasis marks and a
  // closing full stop around the name disappear while inner hyphens and spaces stay.
  std::string_view name = line.substr(split + 1);
  while (!name.empty() && !is_alnum_char(text::decode_at(name, 0).cp)) name.remove_prefix(text::decode_at(name, 0).len);
  while (!name.empty() && !is_alnum_char(text::last_char(name).cp)) name.remove_suffix(text::last_char(name).len);
  // The label must match a known one exactly, including its case; a voice the model made up is
  // ignored.
  if (std::ranges::find(ctx.labels, label) == ctx.labels.end()) return std::nullopt;
  const auto words = white_space_words(name);
  // One to three words, each starting with a letter, keep phrases out: "not clear from the text"
  // has five words and is refused.
  if (words.empty() || words.size() > 3) return std::nullopt;
  if (!std::ranges::all_of(words, [](std::string_view w) { return text::is_alphabetic(text::decode_at(w, 0).cp); })) return std::nullopt;
  const std::string lower = text::lowercase_full_mapping(name);
  if (std::ranges::find(kNotNames, lower) != kNotNames.end() || is_numbered_label_name(lower)) return std::nullopt;
  if (lines::name_matches_any(name, ctx.own_names)) return std::nullopt;
  const std::string first_lower = text::lowercase_full_mapping(words.front());
  // A shared first word is enough to refuse a name: with "Anna Berg" among the own names, "Anna
  // Smith" is not given to another voice.
  for (const std::string& own : ctx.own_names) {
    const auto own_words = white_space_words(own);
    if (!own_words.empty() && text::lowercase_full_mapping(own_words.front()) == first_lower) return std::nullopt;
  }
  const Grounding g = ground_name(label, words.front(), ctx.sent_lines);
  // A match by name among the invitees needs the least evidence: it passes even when the
  // transcript is silent, and fails if the voice says the name itself without being grounded. A
  // match by sound must be grounded. Both store the invitee's spelling, not the model's.
  if (auto invitee = lines::unique_name_match(name, ctx.invitees)) {
    if (g.grounded || g.own_mentions == 0) return lines::SpeakerRename{label, *invitee};
    return std::nullopt;
  }
  if (auto invitee = lines::unique_sound_match(name, ctx.invitees)) {
    if (g.grounded) return lines::SpeakerRename{label, *invitee};
    return std::nullopt;
  }
  if (!g.grounded) return std::nullopt;
  // With an invitation list that holds no match, just the first word is stored: "Anna Berg"
  // becomes "Anna". Without invitees the name is kept in full.
  return lines::SpeakerRename{label, ctx.invitees.empty() ? std::string(name) : std::string(words.front())};
}

// The settings a model call is made with, next to the provider that takes it; choose_model returns
// it with a non-null provider.
struct ChosenModel {
  settings::Settings llm;
  llm::ProviderPtr provider;
};

std::optional<ChosenModel> choose_model(const session::ModelAccess& access, const settings::Settings& settings) {
  ChosenModel m{session::notes_llm_settings(settings, access), nullptr};
  // A value from resolve means the choice is given up here, before a provider is asked for.
  if (access.resolve(m.llm.polish.provider, m.llm.polish.model)) return std::nullopt;
  m.provider = access.provider_for_id(m.llm.polish.provider);
  if (!m.provider) return std::nullopt;
  return m;
}

// Sends the first word group of the transcript and the first of the notes, which bounds the
// request however long the meeting was. No model, a failed call and an answer that cleans to
// nothing all give nullopt.
std::optional<std::string> ask_title(const session::ModelAccess& access, const settings::Settings& settings, const store::MeetingDetail& detail) {
  const auto model = choose_model(access, settings);
  if (!model) return std::nullopt;
  const auto lines = lines::transcript_lines(detail.segments);
  const auto groups = session::group_by_words(lines);
  std::string request = "Transcript:\n" + (groups.empty() ? std::string() : join_lines(groups.front(), "\n"));
  const std::string& notes = detail.meeting.notes;
  if (!text::is_blank(notes)) {
    const auto note_groups = session::group_by_words(session::content_lines(notes));
    request += "\n\nNotes:\n" + (note_groups.empty() ? std::string() : join_lines(note_groups.front(), "\n"));
  }
  // Detected before the dictionary terms are appended, so their spelling cannot sway the language
  // of the title.
  const auto language = lines::detect_language(request);
  std::string all;
  // The terms are sought in the full segments and notes, not just in the groups that were sent.
  for (const auto& s : detail.segments) {
    all += s.text;
    all += '\n';
  }
  all += notes;
  const auto terms = session::dictionary_terms_in(model->llm, all);
  if (!terms.empty()) request += "\n\nSpell these exactly: " + join_lines(terms, ", ");
  std::string system(kTitlePrompt);
  if (language) system += fmt::format(" The title is in {}.", *language);
  auto answer = session::call_model(*model->provider, model->llm, system, request, kTitleAnswerTokens);
  if (!answer) return std::nullopt;
  std::string title = clean_title(*answer);
  if (title.empty()) return std::nullopt;
  return title;
}

// Asks the model who the numbered voices are and returns the accepted renames without storing
// them; apply_renames does that later. An empty result covers a disabled setting, no numbered
// voices, no usable model and a failed call alike.
std::vector<lines::SpeakerRename> name_voices(MeetingState& meetings, const session::ModelAccess& access, const settings::Settings& settings,
                                       const store::MeetingDetail& detail) {
  if (!settings.notetaker.speaker_names || !settings.notetaker.auto_summary) return {};
  const auto svc = session::services(meetings);
  const std::vector<std::string> own = session::own_names(svc->effects->profile(), settings);
  const std::vector<std::string> labels = lines::numbered_speakers(detail.segments);
  if (labels.empty()) return {};
  const auto model = choose_model(access, settings);
  if (!model) return {};
  const std::vector<std::string> invitees = lines::invitee_names(detail.meeting.attendees, own);
  std::string system(kNamingPrompt);
  if (!invitees.empty()) system += kInviteeRule;
  const std::string invited = invitees.empty() ? std::string() : fmt::format("Invited: {}\n\n", join_lines(invitees, ", "));
  const std::vector<std::string> lines = lines::transcript_lines(detail.segments);
  const auto local = session::local_context(access, model->llm);
  if (!local) return {};
  const auto units = session::count_units(access, *local, lines);
  // The prompt and the invitee list go into the budget together with the room for the answer, so
  // what remains is for transcript lines. Of the groups cut to that size the first is sent.
  const auto budget = session::call_budget(access, *local, system + invited, kNamingCap, kNamingAnswerTokens);
  if (!units || !budget) return {};
  const auto groups = session::group_by_budget(lines, *units, *budget);
  const std::vector<std::string> sent = groups.empty() ? std::vector<std::string>() : groups.front();
  const std::string request = invited + "Transcript:\n" + join_lines(sent, "\n");
  auto answer = session::call_model(*model->provider, model->llm, system, request, kNamingAnswerTokens);
  if (!answer) return {};
  // The context carries the lines that were sent, so a name is grounded on the same text the model
  // saw.
  const NamingContext ctx{labels, own, invitees, sent};
  auto renames = lines::unambiguous_renames(read_naming_answer(*answer, ctx));
  core::log::info(session::kSummaryLog, "meeting names: {} of {} voices named ({} invitees)", renames.size(), labels.size(), invitees.size());
  return renames;
}

// The names carried into the lines, then into the stored summary and items, under one taking of the lock.
void apply_renames(MeetingState& meetings, const std::string& id, std::span<const lines::SpeakerRename> renames) {
  auto guard = store::db(meetings.db);
  if (!guard) return;
  store::MeetingDb& mdb = *guard->get();
  for (const lines::SpeakerRename& r : renames)
    if (auto ok = rename_speaker(mdb, id, r.label, r.name); !ok)
      core::log::warn(kSessionLog, "meeting {}: a voice was not named: {}", id, ok.error().message());
  // Read after the lines were renamed. Without a stored summary the work ends here, as the
  // remaining steps rewrite the summary and its items.
  auto detail = store::read_meeting_detail(mdb, id);
  if (!detail || !detail->meeting.summary) return;
  std::vector<ActionItem> items;
  for (const store::Todo& t : detail->todos) {
    std::optional<std::string> owner;
    if (t.owner) owner = lines::replace_speaker_labels(*t.owner, renames);
    items.push_back({lines::replace_speaker_labels(t.title, renames), std::move(owner)});
  }
  if (auto ok = save_summary(mdb, id, lines::replace_speaker_labels(*detail->meeting.summary, renames), items, *meetings.clock); !ok)
    core::log::warn(kSessionLog, "meeting {}: the notes were not given the names: {}", id, ok.error().message());
}

// The database guard ends with this call, so the caller works on its own detail while other tasks
// can take the database.
std::expected<store::MeetingDetail, std::string> read_detail(MeetingState& meetings, const std::string& id) {
  auto guard = VX_TRY(store::db(meetings.db));
  auto detail = VX_TRY_AS(store::read_meeting_detail(*guard.get(), id), core::message_of);
  return detail;
}

std::int16_t to_pcm16(float sample) {
  // Clamping comes first because a sample such as 2.0 would scale to 65534, beyond the 16-bit
  // range. 1.0 becomes 32767, -1.0 becomes -32767 and 0.5 becomes 16383, the fraction being cut
  // off.
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

// The frames of an audio.wav already in the folder (a meeting recorded again after it was finished).
std::expected<std::vector<std::int16_t>, std::string> read_existing_wav(const fs::path& path) {
  const audio::sndfile::Library* sf = VX_TRY(audio::sndfile::library());
  std::error_code ec;
  // No file is the normal case of a first recording and gives no frames, not an error.
  if (!fs::exists(path, ec)) return std::vector<std::int16_t>();
  SF_INFO info{};
  SNDFILE* file = sf->sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return std::unexpected(fmt::format("{}: {}", path.string(), sf->sf_strerror(nullptr)));
  std::vector<std::int16_t> frames;
  if (info.channels == 2 && info.samplerate == kSampleRate && info.frames > 0) {
    // A frame is one sample per channel, so 300 frames need 600 values. The second resize cuts the
    // buffer to what was read, and a negative count becomes zero.
    frames.resize(static_cast<std::size_t>(info.frames) * 2);
    const sf_count_t got = sf->sf_readf_short(file, frames.data(), info.frames);
    frames.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * 2);
  } else if (info.channels != 2 || info.samplerate != kSampleRate) {
    sf->sf_close(file);
    // Frames of another rate or channel count cannot be joined to the new ones. The error stops
    // write_meeting_wav before it writes anything, so the spools stay.
    return std::unexpected(fmt::format("{}: not a 16 kHz stereo recording", path.string()));
  }
  sf->sf_close(file);
  return frames;
}

void keep_or_remove_recording(const std::string& id, const settings::Settings& settings) {
  const auto folder = store::meeting_dir(id);
  if (!folder) return;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return;
  // Without keep_audio the whole folder goes, including an audio.wav from an earlier recording.
  if (!settings.notetaker.keep_audio) {
    fs::remove_all(*folder, ec);
    return;
  }
  if (auto ok = write_meeting_wav(*folder); !ok)
    core::log::warn(session::kSummaryLog, "meeting {}: audio not saved as WAV, spool kept: {}", id, ok.error());
}

}  // namespace

// Takes the first line that is not blank and peels off heading marks, a "title:" prefix, quotes
// and full stops. "## Title: “Planning”." becomes "Planning". An answer with nothing but blank
// lines gives an empty string, which ask_title treats as no title.
std::string clean_title(std::string_view answer) {
  std::string_view line;
  std::size_t start = 0;
  while (start <= answer.size()) {
    const auto feed = answer.find('\n', start);
    const std::string_view candidate = text::trim(answer.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  while (line.starts_with('#')) line.remove_prefix(1);
  line = text::trim(line);
  // The length test comes first so that reading index 5 stays within the line; a bare "Title"
  // without a colon is kept as the title.
  if (line.size() >= 6 && text::lowercase_full_mapping(line.substr(0, 5)) == "title" && line[5] == ':') line = text::trim(line.substr(6));
  // Quotes and full stops wrap each other ("“Planning”." or "“Planning.”"), so both go until neither is left.
  while (true) {
    const std::string_view before = line;
    line = trim_chars(line, U"«»“”\"*");
    while (line.ends_with('.')) line.remove_suffix(1);
    line = text::trim(line);
    if (line == before) break;
  }
  // Counted and cut in code points, so a long title is not broken inside a UTF-8 sequence.
  const std::u32string chars = text::to_u32(line);
  if (chars.size() <= kTitleChars) return std::string(line);
  return text::to_utf8(std::u32string_view(chars).substr(0, kTitleChars));
}

// The first accepted line for a label wins and later ones for it are ignored. Two labels with the
// same name both stay in this result; name_voices passes it on to unambiguous_renames.
std::vector<lines::SpeakerRename> read_naming_answer(std::string_view answer, const NamingContext& context) {
  std::vector<lines::SpeakerRename> renames;
  std::size_t start = 0;
  while (start <= answer.size()) {
    const auto feed = answer.find('\n', start);
    const std::string_view line = answer.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (auto r = read_naming_line(line, context)) {
      const bool named = std::ranges::any_of(renames, [&](const lines::SpeakerRename& e) { return e.label == r->label; });
      if (!named) renames.push_back(std::move(*r));
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return renames;
}

// Joins the two spools into a stereo audio.wav, microphone on the first channel and system sound
// on the second, after any frames the file already holds. The new file is built beside the old one
// and the spools are deleted last, so an error on the way leaves them in place.
std::expected<void, std::string> write_meeting_wav(const fs::path& folder) {
  const audio::sndfile::Library* sf = VX_TRY(audio::sndfile::library());
  const fs::path mic_path = folder / "mic.pcm";
  const fs::path system_path = folder / "system.pcm";
  const fs::path wav_path = folder / "audio.wav";
  const fs::path part_path = folder / "audio.wav.part";
  // A meeting transcribed again after its spools were joined: audio.wav already holds all of it.
  std::error_code gone;
  if (!fs::exists(mic_path, gone) && !fs::exists(system_path, gone) && fs::is_regular_file(wav_path, gone)) return {};
  auto mic = VX_TRY_AS(record::read_pcm_file(mic_path), core::message_of);
  // The microphone spool is required, and failing to read it ends the call. The system spool is
  // optional: an empty track becomes silence.
  std::vector<float> system = record::read_pcm_file(system_path).value_or(std::vector<float>());
  auto earlier = VX_TRY(read_existing_wav(wav_path));

  // The longer track sets the length and the shorter is padded with zeros: 3 microphone and 2
  // system samples give 3 frames, 6 values, the last of them 0.
  const std::size_t frames = std::max(mic.size(), system.size());
  std::vector<std::int16_t> out = std::move(earlier);
  out.reserve(out.size() + 2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(i < mic.size() ? to_pcm16((mic)[i]) : 0);
    out.push_back(i < system.size() ? to_pcm16(system[i]) : 0);
  }
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf->sf_open(part_path.c_str(), SFM_WRITE, &info);
  if (!file) return std::unexpected(fmt::format("{}: {}", part_path.string(), sf->sf_strerror(nullptr)));
  const auto total = static_cast<sf_count_t>(out.size() / 2);
  // With no frames at all nothing is written, 0 equals 0 and a valid empty file results.
  const sf_count_t written = total > 0 ? sf->sf_writef_short(file, out.data(), total) : 0;
  // The message is fetched while the file is still open, because sf_close releases the handle it
  // belongs to.
  std::string error = written == total ? std::string() : std::string(sf->sf_strerror(file));
  sf->sf_write_sync(file);
  if (sf->sf_close(file) != 0 && error.empty()) error = "the file could not be finished";
  std::error_code ec;
  if (!error.empty()) {
    fs::remove(part_path, ec);
    return std::unexpected(fmt::format("{}: {}", wav_path.string(), error));
  }
  // Until this rename audio.wav is the earlier file, untouched; a reader does not meet a
  // half-written one under that name.
  fs::rename(part_path, wav_path, ec);
  if (ec) {
    fs::remove(part_path, ec);
    return std::unexpected(fmt::format("{}: {}", wav_path.string(), ec.message()));
  }
  // The spools may go now that their samples are in audio.wav; before the rename they were the
  // copy to fall back on.
  fs::remove(mic_path, ec);
  fs::remove(system_path, ec);
  return {};
}

namespace {

// A meeting whose recording failed before any line was stored ends as failed; one with lines is kept.
bool ended_as_failed(vorbellix::platform::Shell& app, MeetingState& meetings, const std::string& id,
                     const std::optional<std::string>& failure, const store::MeetingDetail& first) {
  if (!failure) return false;
  if (!first.segments.empty()) {
    core::log::warn(kSessionLog, "meeting {}: kept with its lines; some failed: {}", id, *failure);
    return false;
  }
  // This path ends finish_meeting before mark_ready, so the recording folder is left as it is.
  if (auto guard = store::db(meetings.db)) (void)set_meeting_status(*guard->get(), id, store::MeetingStatus::Failed, *failure);
  session::emit_meeting(app, meetings, id);
  return true;
}

void title_if_blank(MeetingState& meetings, const session::MeetingServices& svc, const std::string& id, const settings::Settings& settings,
                    const store::MeetingDetail& detail) {
  // A title that is already there is kept, and no model is called for it. The database is taken
  // after the answer has arrived, not during the call.
  if (!text::is_blank(detail.meeting.title)) return;
  if (auto title = ask_title(svc.models, settings, detail)) {
    if (auto guard = store::db(meetings.db)) (void)session::set_meeting_title(*guard->get(), id, *title);
  }
}

// The title, the voices' names and the summary; what comes back is the summary's error, if any.
std::optional<std::string> write_up(vorbellix::platform::Shell& app, MeetingState& meetings, const session::MeetingServices& svc,
                                    const std::string& id, const settings::Settings& settings, const store::MeetingDetail& detail) {
  std::optional<std::string> summary_error;
  title_if_blank(meetings, svc, id, settings, detail);
  // The voices are named on a task of their own while the summary is written here; each takes
  // the database only for its short reads and writes.
  auto named = std::make_shared<std::promise<std::vector<lines::SpeakerRename>>>();
  auto renames_ready = named->get_future();
  // Models, settings and detail are copied into the task, so it does not depend on the caller's
  // versions of them. `meetings` is captured by reference and must outlive the task.
  svc.spawn([named, &meetings, models = svc.models, settings, detail = detail] {
    named->set_value(name_voices(meetings, models, settings, detail));
  });
  if (settings.notetaker.auto_summary) {
    // A failed summary is remembered rather than returned at once, so the names found meanwhile
    // still reach the lines.
    if (auto ok = notes::run_summary(app, meetings, id, std::nullopt, settings); !ok) summary_error = ok.error();
  }
  std::vector<lines::SpeakerRename> renames;
  try {
    renames = renames_ready.get();
  } catch (const std::future_error&) {
    // The runtime dropped the naming task unrun (the application is quitting): no names.
  }
  // Runs after run_summary has returned, so a summary that was just stored with numbered labels
  // gets the names as well.
  if (!renames.empty()) apply_renames(meetings, id, renames);
  return summary_error;
}

// The spool is what the next start finishes a meeting from: it goes (or becomes audio.wav) only
// once the row no longer says the meeting is being recorded.
void mark_ready(MeetingState& meetings, const std::string& id, const settings::Settings& settings,
                const std::optional<std::string>& summary_error) {
  std::string stored_error;
  if (auto guard = store::db(meetings.db)) {
    // A summary error does not keep the meeting from becoming ready; its text is stored beside the
    // status.
    auto stored = set_meeting_status(*guard->get(), id, store::MeetingStatus::Ready,
                                     summary_error ? std::optional<std::string_view>(*summary_error) : std::nullopt);
    if (!stored) stored_error = stored.error().message();
  } else {
    stored_error = guard.error();
  }
  if (stored_error.empty()) {
    keep_or_remove_recording(id, settings);
  } else {
    core::log::warn(kSessionLog, "meeting {}: not marked ready, its recording is kept for the next start: {}", id,
                    stored_error);
  }
}

}  // namespace

// Runs the closing steps in order on the calling thread, apart from the work it spawns. If the
// meeting cannot be read, before or after refinement, it returns without changing the status or
// touching the recording.
void finish_meeting(vorbellix::platform::Shell& app, MeetingState& meetings, const std::string& id, const settings::Settings& settings,
                    std::optional<std::string> failure, std::shared_ptr<session::CallSpeakerLog> observations) {
  const auto svc = session::services(meetings);
  auto first = read_detail(meetings, id);
  if (!first) return;
  if (ended_as_failed(app, meetings, id, failure, *first)) return;
  // The notes' model calls come after the refinement: a model server reached over HTTP finds the
  // library open by then.
  if (session::notes_llm_settings(settings, svc->models).polish.provider != session::kLocalProvider) {
    svc->spawn([] { net::open_http_library(); });
  }
  svc->stages->refine(app, meetings, id, std::move(observations), settings);
  // Read anew because refinement may have changed the stored lines; the title, names and summary
  // must build on those.
  auto detail = read_detail(meetings, id);
  if (!detail) return;

  std::optional<std::string> summary_error;
  // A meeting with neither lines nor notes gives a model nothing to work on, so it goes straight
  // to ready.
  if (!detail->segments.empty() || !text::is_blank(detail->meeting.notes)) {
    summary_error = write_up(app, meetings, *svc, id, settings, *detail);
  }
  mark_ready(meetings, id, settings, summary_error);
  // Sent after mark_ready, so a listener that reads the meeting in response finds the final status
  // when it could be stored.
  session::emit_meeting(app, meetings, id);
}

}  // namespace vorbellix::meeting::notes
