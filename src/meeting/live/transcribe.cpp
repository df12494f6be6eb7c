/*
 * Turns one audio stretch into a checked meeting line by running it as a small shared call object.
 * `transcribe_with_retry` picks the object from the variant in `speech`: `FixedCall` uses one
 * engine and reports its failure, while `RoutedCall` decides a language first and then moves from
 * engine to engine. In both, a decoded text goes through echo removal and the line check before
 * `done` gets the outcome. The pending engine callback holds the call object, so it outlives the
 * function that started it. The caller's `LanguageStats` is reached through a plain pointer.
 */
#include "meeting/live/transcribe.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "meeting/live/transcribe_checks.hpp"
#include "meeting/live/transcribe_echo.hpp"
#include "stt/retry.hpp"

namespace vorbellix::meeting::live {

namespace {

constexpr std::string_view kTranscribeLog = "vorbellix_lib::meeting::transcribe";

// The call for a meeting with one engine. `hint` is worked out before decoding and doubles as the
// line's language when the engine reports none.
struct FixedCall : std::enable_shared_from_this<FixedCall> {
  std::shared_ptr<const MeetingSpeech> speech;
  std::shared_ptr<stt::SttEngine> engine;
  stt::AudioClip clip;
  std::int64_t duration_ms = 0;
  LanguageStats* stats = nullptr;
  std::vector<std::string> terms;
  std::optional<std::string> hint;
  stt::TranscribeOptions options;
  std::function<void(LineOutcome)> done;
  bool once = false;

  void start(const std::shared_ptr<core::Timer>& timer) {
    if (once) return decoded(engine->transcribe(clip, options));
    // The captured shared pointer keeps this object, with its clip and options, alive while a
    // retry waits on the timer; the local pointer in `transcribe_with_retry` is gone by then.
    stt::transcribe_retrying(engine, clip, options, timer,
                             [self = shared_from_this()](stt::TranscriptResult r) { self->decoded(std::move(r)); });
  }

  void decoded(stt::TranscriptResult result) {
    if (!result) return done(std::unexpected(result.error().message()));
    // Comes before the checks, so the language of a line that `check_line` then drops has still
    // been noted, also for a single attempt.
    note_line_language(*stats, result->language, duration_ms);
    const std::string kept = once ? result->text : drop_dictionary_echo(result->text, *engine, clip, options);
    const std::optional<std::string> language = result->language ? result->language : hint;
    done(check_line(kept, terms, duration_ms, language, stt::kNoEngineChoice));
  }
};

// The call for engines chosen by language. Unless `once` is set, `next_engine` and `decoded` hand
// control back and forth until a decode succeeds or no untried engine is left; `language` stays
// fixed throughout.
struct RoutedCall : std::enable_shared_from_this<RoutedCall> {
  // Holding `speech` keeps the object that `routed` points into alive until the call ends.
  std::shared_ptr<const MeetingSpeech> speech;
  const Routed* routed = nullptr;  // inside `speech`
  stt::AudioClip clip;
  std::int64_t duration_ms = 0;
  LanguageStats* stats = nullptr;
  std::vector<std::string> terms;
  std::function<void(LineOutcome)> done;
  std::shared_ptr<core::Timer> timer;
  bool once = false;

  stt::route::LanguageDecision decision;
  std::string language;
  // Text that settling the language already produced, with its engine and choice. It is usable
  // only on the first pass through `next_engine`, which either consumes or discards it.
  std::optional<SettledLine> settled;
  std::vector<stt::EngineChoice> tried;
  std::optional<std::string> last_failure;

  // Ends through `done` once the router has nothing untried. If engine A fails with "timeout" and
  // B then has no engine object, `tried` holds A and B, and `done` gets "timeout"; the "No speech
  // model" text appears only when no engine call failed.
  void next_engine() {
    const auto picked = routed->router->engine_for_language(language, tried).chosen;
    // A router that offers a choice already tried has nothing new left.
    if (!picked || std::find(tried.begin(), tried.end(), *picked) != tried.end()) {
      if (last_failure) return done(std::unexpected(*last_failure));
      return done(std::unexpected("No speech model on this computer transcribes " + language));
    }
    const stt::EngineChoice choice = *picked;
    stt::TranscribeOptions options = decode_hints(language, terms);
    if (settled) {
      if (settled->choice == choice) {
        if (!once)
          core::log::debug(kTranscribeLog, "meeting line: {} ({}) on {}, settled", language,
                           stt::route::debug_form(decision), stt::engine_choice_id(choice));
        // Moved into a local first, so the text and the engine stay valid through `finish` after
        // the member is cleared.
        SettledLine line = std::move(*settled);
        settled.reset();
        return finish(line.text, *line.engine, choice, options);
      }
      // The router's pick outranks the settled text: when the two choices differ, the text is
      // thrown away and the picked engine decodes the clip.
      settled.reset();
    }
    std::shared_ptr<stt::SttEngine> engine = routed->router->engine_for_choice(choice, language);
    // A choice with no engine behind it counts as tried but leaves `last_failure` alone, so an
    // earlier engine error remains the one reported.
    if (!engine) {
      tried.push_back(choice);
      return next_engine();
    }
    if (once) return decoded(engine->transcribe(clip, options), *engine, choice, options);
    stt::transcribe_retrying(engine, clip, options, timer,
                             [self = shared_from_this(), engine, choice, options](stt::TranscriptResult r) {
                               // `decoded` takes the engine by reference, so the lambda owns a
                               // share of it until the callback has run.
                               self->decoded(std::move(r), *engine, choice, options);
                             });
  }

  void decoded(stt::TranscriptResult result, stt::SttEngine& engine, stt::EngineChoice choice,
               const stt::TranscribeOptions& options) {
    if (!result) {
      const std::string failure = result.error().message();
      if (once) return done(std::unexpected(failure));
      core::log::warn(kTranscribeLog, "meeting line: {} failed on {} ({}); trying the next engine", language,
                      stt::engine_choice_id(choice), failure);
      // Recorded before the next pick; without it the router could offer the failed engine again.
      tried.push_back(choice);
      last_failure = failure;
      return next_engine();
    }
    if (!once)
      core::log::debug(kTranscribeLog, "meeting line: {} ({}) on {}", language, stt::route::debug_form(decision),
                       stt::engine_choice_id(choice));
    finish(result->text, engine, choice, options);
  }

  void finish(const std::string& text, stt::SttEngine& engine, stt::EngineChoice choice,
              const stt::TranscribeOptions& options) {
    // Removing the echo may decode the clip a second time, so it needs the engine and options that
    // gave this text.
    const std::string kept = once ? text : drop_dictionary_echo(text, engine, clip, options);
    done(finish_routed_line(routed->languages, *stats, kept, terms, duration_ms, language,
                            static_cast<std::uint8_t>(choice)));
  }
};

}  // namespace

stt::AudioClip clip_of(const AudioStretch& stretch) {
  stt::AudioClip clip;
  clip.samples = stretch.samples;
  clip.sample_rate = 16000;
  // 24000 samples give 1500 ms, and fractions of a millisecond are cut off. Widening to 64 bits
  // before the multiplication keeps long stretches from overflowing where `size_t` has 32 bits.
  clip.duration_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(stretch.samples.size()) * 1000 / 16000);
  return clip;
}

void transcribe_with_retry(std::shared_ptr<const MeetingSpeech> speech, AudioStretch stretch, LanguageStats& stats,
                           std::vector<std::string> terms, std::optional<std::string> imposed,
                           std::function<void(LineOutcome)> done, TranscribeServices services) {
  // Covers a caller that passes a null timer explicitly; the default member value only helps when
  // the field is left untouched.
  if (!services.timer) services.timer = core::timer();
  if (!speech) return done(std::unexpected(std::string("no speech engine for the meeting")));
  const std::int64_t duration_ms = stretch.duration_ms();

  if (const auto* fixed = std::get_if<Fixed>(speech.get())) {
    if (!fixed->engine) return done(std::unexpected(std::string("no speech engine for the meeting")));
    auto call = std::make_shared<FixedCall>();
    call->engine = fixed->engine;
    call->speech = speech;
    call->clip = clip_of(stretch);
    call->duration_ms = duration_ms;
    call->stats = &stats;
    // The hint must exist before `decode_hints` reads it, and `terms` may be moved away only after
    // that.
    call->hint = line_language(stats, imposed, duration_ms);
    call->options = decode_hints(call->hint, terms);
    call->terms = std::move(terms);
    call->done = std::move(done);
    call->once = services.single_attempt;
    call->start(services.timer);
    return;
  }

  const Routed& routed = std::get<Routed>(*speech);
  if (!routed.router) return done(std::unexpected(std::string("no speech engine for the meeting")));
  auto call = std::make_shared<RoutedCall>();
  call->speech = speech;
  call->routed = &routed;
  call->clip = clip_of(stretch);
  call->duration_ms = duration_ms;
  call->stats = &stats;
  call->timer = services.timer;
  call->decision = decide_line_language(routed, stretch.samples, stats, imposed, services.decide);
  // Reads the decision and `terms`, so it stays after the first and before the move of the second.
  // A settled language then takes precedence over the decided one.
  call->settled = settle_language(call->decision, routed, call->clip, terms);
  call->language = call->settled ? call->settled->language : decided_language(call->decision);
  call->terms = std::move(terms);
  call->done = std::move(done);
  call->once = services.single_attempt;
  call->next_engine();
}

void transcribe_once(std::shared_ptr<const MeetingSpeech> speech, AudioStretch stretch, LanguageStats& stats,
                     std::vector<std::string> terms, std::optional<std::string> imposed,
                     std::function<void(LineOutcome)> done, TranscribeServices services) {
  // `services` is this function's own copy, so the flag does not reach the caller's object.
  services.single_attempt = true;
  transcribe_with_retry(std::move(speech), std::move(stretch), stats, std::move(terms), std::move(imposed), std::move(done),
                        std::move(services));
}

}  // namespace vorbellix::meeting::live
