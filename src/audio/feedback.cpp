/*
 * Turns a cue and the current sound settings into a played sound, and keeps a silent loop running
 * after a start. A cue first passes its flag and the volume check, then the cached players are
 * rebuilt if they belong to another theme text, and finally the matching one is rewound and
 * started. The cache lock is held through all of that, while the folder and output locks are taken
 * briefly inside it. The keep-awake slot is filled after the start cue and emptied by a separate
 * expiry call, which has to be made repeatedly for the deadline to take effect.
 */
#include "audio/feedback.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace vorbellix::audio::feedback {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::audio::feedback";

struct CueRow {
  std::string_view name;
  std::string_view file;
  std::string_view system_sound;
};
// Indexed by the numeric value of SoundCue, so the rows must stay in the order Start, Stop, Error.
constexpr std::array<CueRow, 3> kCues{{{"Start", "dictation-start.wav", "Tink"},
                                       {"Stop", "dictation-stop.wav", "Pop"},
                                       {"Error", "error.wav", "Basso"}}};

const CueRow& row(SoundCue cue) { return kCues.at(static_cast<std::size_t>(cue)); }

// Returns a reference into the cache, so load_players can assign through it and play can read
// through it.
std::shared_ptr<Player>& slot(PlayerCache& cache, SoundCue cue) {
  switch (cue) {
    case SoundCue::Start:
      return cache.start;
    case SoundCue::Stop:
      return cache.stop;
    case SoundCue::Error:
      break;
  }
  return cache.error;
}

// The file's metadata can be read.
bool readable(const std::filesystem::path& p) {
  // The error code overload keeps a failed lookup from throwing; the left operand fills it before
  // the right one reads it.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec)) && !ec;
}

}  // namespace

std::string_view cue_name(SoundCue cue) { return row(cue).name; }
std::string_view cue_file(SoundCue cue) { return row(cue).file; }

std::string_view theme_name(std::string_view theme) {
  const auto it = std::find(kThemes.begin(), kThemes.end(), theme);
  // The view returned points at static storage, never at the argument, so it outlives the caller's
  // string.
  return it == kThemes.end() ? std::string_view("hush") : *it;
}

std::filesystem::path sound_path(FeedbackState& state, SoundCue cue, std::string_view theme) {
  std::optional<std::filesystem::path> candidate;
  if (auto dir = state.sounds_dir.lock(); dir && **dir) candidate = ***dir / theme_name(theme) / cue_file(cue);
  if (candidate && readable(*candidate)) return *candidate;
  return std::filesystem::path("/System/Library/Sounds") / (std::string(row(cue).system_sound) + ".aiff");
}

std::shared_ptr<Player> new_player(FeedbackState& state, const std::filesystem::path& path) {
  // The pointer is copied out so that the output lock is released before the file loads.
  std::shared_ptr<platform::AudioOutput> out;
  if (auto o = state.output.lock()) out = **o;
  if (!out) {
    core::log::warn(kTarget, "sound {} did not load: {}", path.string(), "no sound output is available");
    return nullptr;
  }
  auto player = out->load(path);
  if (!player) {
    core::log::warn(kTarget, "sound {} did not load: {}", path.string(), player.error().message());
    return nullptr;
  }
  return std::shared_ptr<Player>(std::move(*player));
}

PlayerCache load_players(FeedbackState& state, std::string_view theme) {
  // Marked as loaded even when some players are null, so a cue that failed to load is not tried
  // again at each play.
  PlayerCache cache{std::string(theme), nullptr, nullptr, nullptr, true};
  for (SoundCue cue : {SoundCue::Start, SoundCue::Stop, SoundCue::Error})
    slot(cache, cue) = new_player(state, sound_path(state, cue, theme));
  return cache;
}

void release_players(PlayerCache& cache) {
  for (auto* p : {&cache.start, &cache.stop, &cache.error}) {
    if (*p) (*p)->stop();
    p->reset();
  }
  cache.theme.clear();
  cache.loaded = false;
}

void play(FeedbackState& state, SoundCue cue, const settings::Sounds& sounds) {
  const bool enabled = cue == SoundCue::Start ? sounds.start : cue == SoundCue::Stop ? sounds.stop : sounds.error;
  // Written as a negated comparison so that a NaN volume also counts as silent.
  if (!enabled || !(sounds.volume > 0.0f)) return;
  auto cache = state.players.lock();
  if (!cache) return;
  // Compares the raw theme text: an unknown name plays "hush" but is stored as given, so it does
  // not force a rebuild at every cue.
  if (!(*cache)->loaded || (*cache)->theme != sounds.theme) {
    PlayerCache fresh = load_players(state, sounds.theme);
    release_players(**cache);
    **cache = std::move(fresh);
  }
  const auto& player = slot(**cache, cue);
  if (!player) return;
  // Taken after any rebuild, so the logged time covers only setting the volume, rewinding and
  // starting.
  const auto started = std::chrono::steady_clock::now();
  player->set_volume(std::min(sounds.volume, 1.0f));
  player->rewind();
  if (!player->play()) core::log::warn(kTarget, "the {} cue would not play", cue_name(cue));
  const auto ms = core::ms_since(started, std::chrono::steady_clock::now());
  if (ms > 19) core::log::info(kTarget, "the {} cue took {} ms to start", cue_name(cue), ms);
}

void keep_output_awake(FeedbackState& state, const settings::Sounds& sounds, const core::Clock& clock) {
  play(state, SoundCue::Start, sounds);
  auto slot = state.keep_awake.lock();
  if (!slot) return;
  const auto deadline = clock.steady() + kKeepAwakeFor;
  // A player already running only gets a later deadline: starts at 100 s and 400 s move it from
  // 1000 s to 1300 s.
  if ((*slot)->player) {
    (*slot)->stop_at = deadline;
    return;
  }
  std::optional<std::filesystem::path> silence;
  if (auto dir = state.sounds_dir.lock(); dir && **dir) silence = ***dir / kSilenceFile;
  // Without the silence file the slot stays empty, and the next start tries again.
  if (!silence || !readable(*silence)) return;
  auto player = new_player(state, *silence);
  if (!player) return;
  player->set_looping(true);
  player->set_volume(0.0f);
  player->play();
  (*slot)->player = std::move(player);
  (*slot)->stop_at = deadline;
}

void expire_keep_awake(FeedbackState& state, const core::Clock& clock) {
  auto slot = state.keep_awake.lock();
  if (!slot) return;
  auto& k = **slot;
  // Reaching the deadline exactly already counts as expired.
  if (!k.player || !k.stop_at || clock.steady() < *k.stop_at) return;
  k.player->stop();
  k.player.reset();
  k.stop_at.reset();
}

}  // namespace vorbellix::audio::feedback
