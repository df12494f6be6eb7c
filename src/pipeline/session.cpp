/*
 * Turns one recording into text and its language. transcribe is the entry: it fills in the prompt
 * terms, has transcribe_recording pass the request to the named engine or the router, and removes
 * echoed terms from what comes back. With a named engine, transcribe_named may decode more than
 * once when the language found contradicts the one expected; errors end the work at once through
 * VX_TRY. language_from_script supplies a language from the letters when the engine reports none.
 * The request's settings pointer must be set, since it is dereferenced without a check.
 */
#include "pipeline/session.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/try.hpp"
#include "dictionary/echo.hpp"
#include "pipeline/internal/session_chain.hpp"
#include "settings/prompt_terms.hpp"
#include "stt/local/whisper_priming.hpp"
#include "stt/route.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";
constexpr std::string_view kWhisper = "local.whisper";

using stt::route::Script;

using stt::route::debug_form;

bool has_priming(std::string_view code) { return stt::local::whisper_priming::priming_prompt(code).has_value(); }

// One decode of all samples, through the retries and the fallback, in the given language (or with
// the engine detecting it).
core::Result<stt::Transcript, stt::SttError> decode(stt::SttEngine& engine, const TranscriptionRequest& request,
                                                    std::optional<std::string> language, bool translate) {
  stt::TranscribeOptions options;
  options.vocabulary = request.prompt_terms;
  options.translate = translate;
  return transcribe_with_fallback(engine, options_with_language(options, std::move(language)), request.samples,
                                  *request.settings, request.services);
}

TranscriptionOutcome outcome_of(stt::Transcript transcript, std::optional<std::string> language, bool style_sample) {
  TranscriptionOutcome out;
  out.transcript = std::move(transcript);
  out.language = std::move(language);
  out.style_sample = style_sample;
  return out;
}

// Runs one to three decodes. With hint de, a detected en leads to a second decode without a
// language; if that finds fr and the list is de, en, a third decode is made as de.
core::Result<TranscriptionOutcome, stt::SttError> transcribe_named(const TranscriptionRequest& request,
                                                                   stt::SttEngine& engine) {
  const settings::Settings& settings = *request.settings;
  // The mode's language goes before the one in the settings. Either one skips the hint and the
  // language list below.
  const std::optional<std::string> fixed = request.mode_language ? request.mode_language : settings.stt.language;

  bool translate = settings.stt.translate_to_english;
  if (translate && !engine.capabilities().supports_translation) {
    core::log::warn(kTarget, "{} cannot translate; transcribing in the source language instead", engine.id());
    // A missing ability only switches translation off; the dictation itself goes on.
    translate = false;
  }
  // The transcript's own provider is tested, not the engine passed in, because the fallback may
  // have produced the text.
  const auto whisper_style = [&](const stt::Transcript& t, std::string_view language) {
    return t.provider == kWhisper && !translate && has_priming(language);
  };

  if (fixed) {
    auto t = VX_TRY(decode(engine, request, fixed, translate));
    const bool style = whisper_style(t, *fixed);
    // Copied out before the transcript is moved into the outcome. The engine's reported language
    // goes before the one it was asked for.
    std::optional<std::string> language = t.language ? t.language : fixed;
    return outcome_of(std::move(t), std::move(language), style);
  }

  const auto from_text = [&](const stt::Transcript& t) {
    return language_from_script(t.text, request.named_hint, request.named_languages);
  };

  if (request.named_hint && !translate) {
    auto t = VX_TRY(decode(engine, request, request.named_hint, translate));
    // Another provider's transcript is kept whatever language it reports; only Whisper's is
    // checked against the hint.
    if (t.provider != kWhisper) {
      std::optional<std::string> language = t.language ? t.language : from_text(t);
      return outcome_of(std::move(t), std::move(language), false);
    }
    // Whisper agreed with the hint, so this text stands. Otherwise it is dropped and the recording
    // is decoded again with detection.
    if (t.language == request.named_hint) {
      const bool style = has_priming(*request.named_hint);
      std::optional<std::string> language = t.language;
      return outcome_of(std::move(t), std::move(language), style);
    }
    core::log::info(kTarget, "expected {}, detected {}; decoding again without the style sample", *request.named_hint,
                    debug_form(t.language));
  }

  auto t = VX_TRY(decode(engine, request, std::nullopt, translate));
  if (!t.language) {
    std::optional<std::string> language = from_text(t);
    return outcome_of(std::move(t), std::move(language), false);
  }
  const auto& listed = request.named_languages;
  // An empty list accepts whatever was detected. Otherwise, nl against the list de, en is decoded
  // again as de, and the outcome says de regardless of what that decode reports.
  if (!listed.empty() && std::find(listed.begin(), listed.end(), *t.language) == listed.end()) {
    core::log::info(kTarget, "detected {}, which is not one of {}; decoding again as {}", debug_form(t.language),
                    debug_form(listed), listed.front());
    auto again = VX_TRY(decode(engine, request, listed.front(), translate));
    const bool style = whisper_style(again, listed.front());
    return outcome_of(std::move(again), listed.front(), style);
  }
  std::optional<std::string> language = t.language;
  return outcome_of(std::move(t), std::move(language), false);
}

// Script classes of letters in a text; Other stands for Latin here.
std::optional<Script> script_of_char(char32_t c) {
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // The ranges also cover some signs that are not letters; the caller filters those out
  // beforehand.
  if (in(0x41, 0x24F) || in(0x1E00, 0x1EFF)) return Script::Other;
  if (in(0x400, 0x4FF)) return Script::Cyrillic;
  if (in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) || in(0xF900, 0xFAFF)) return Script::Han;
  if (in(0x3040, 0x30FF) || in(0x31F0, 0x31FF)) return Script::Japanese;
  if (in(0xAC00, 0xD7AF) || in(0x1100, 0x11FF) || in(0x3130, 0x318F)) return Script::Hangul;
  if (in(0x600, 0x6FF) || in(0x750, 0x77F)) return Script::Arabic;
  if (in(0x900, 0x97F)) return Script::Devanagari;
  if (in(0x370, 0x3FF)) return Script::Greek;
  if (in(0x590, 0x5FF)) return Script::Hebrew;
  if (in(0xE00, 0xE7F)) return Script::Thai;
  // Letters of a script not covered above, such as Armenian, are left out of the count.
  return std::nullopt;
}

// Used when none of the candidate languages is written in the winning script.
std::string_view default_language(Script script) {
  switch (script) {
    case Script::Other: return "en";
    case Script::Cyrillic: return "ru";
    case Script::Han: return "zh";
    case Script::Japanese: return "ja";
    case Script::Hangul: return "ko";
    case Script::Arabic: return "ar";
    case Script::Devanagari: return "hi";
    case Script::Greek: return "el";
    case Script::Hebrew: return "he";
    case Script::Thai: return "th";
  }
  return "en";
}

}  // namespace

// The reference points into the decision passed in, so it is valid only as long as that decision
// lives.
const std::string& primary_language(const LanguageDecision& decision) {
  return std::visit(
      [](const auto& d) -> const std::string& {
        using D = std::decay_t<decltype(d)>;
        // The last branch takes every other alternative, so a new one needs a language member or a
        // branch of its own.
        if constexpr (std::is_same_v<D, Uncertain>)
          return d.top;
        else if constexpr (std::is_same_v<D, Unscored>)
          return d.guess;
        else
          return d.language;
      },
      decision);
}

bool is_low_confidence(const LanguageDecision& decision) {
  return std::holds_alternative<Uncertain>(decision) || std::holds_alternative<Unscored>(decision);
}

// Counts letters per script, takes the most frequent script, then the first candidate written in
// it. The hint is placed before the listed languages and so wins among candidates of the same
// script.
std::optional<std::string> language_from_script(std::string_view text, const std::optional<std::string>& hint,
                                                const std::vector<std::string>& languages) {
  std::vector<std::string_view> candidates;
  if (hint) candidates.push_back(*hint);
  candidates.insert(candidates.end(), languages.begin(), languages.end());

  std::vector<std::pair<Script, std::size_t>> counts;  // in order of first occurrence
  bool any_kana = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = text::decode_at(text, pos);
    pos += c.len;
    if (!text::is_letter(c.cp)) continue;
    const auto script = script_of_char(c.cp);
    if (!script) continue;
    any_kana = any_kana || *script == Script::Japanese;
    const auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == *script; });
    if (it == counts.end())
      counts.emplace_back(*script, 1);
    else
      ++it->second;
  }
  // Text with no countable letters, such as digits alone, gives no language, even when there is a
  // hint.
  if (counts.empty()) return std::nullopt;

  // With any kana, ideographs are read as Japanese: both entries count as kana with their sum.
  if (any_kana) {
    // Japanese mixes both scripts, and counted apart they could lose to a third. With 5
    // ideographs, 3 kana and 6 Latin letters, the sum of 8 wins where 5 and 3 would not.
    std::size_t cjk = 0;
    for (const auto& [script, n] : counts)
      if (script == Script::Han || script == Script::Japanese) cjk += n;
    for (auto& [script, n] : counts)
      if (script == Script::Han || script == Script::Japanese) script = Script::Japanese, n = cjk;
  }
  auto winner = counts.front();
  // Only a strictly higher count takes over, so on a tie the script that appeared first in the
  // text wins.
  for (const auto& entry : counts)
    if (entry.second > winner.second) winner = entry;

  const auto first_with = [&](Script script) -> std::optional<std::string_view> {
    for (std::string_view tag : candidates)
      if (stt::route::script_of_language(tag) == script) return tag;
    return std::nullopt;
  };

  if (winner.first == Script::Cyrillic) {
    // Counts lower-case letters that tell Ukrainian and Russian apart: і, ї, є, ґ against ы, э, ё,
    // ъ. Equal counts, including none of either, leave the choice to the candidates.
    std::size_t ukrainian = 0, russian = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto c = text::decode_at(text, pos);
      pos += c.len;
      if (c.cp == 0x456 || c.cp == 0x457 || c.cp == 0x454 || c.cp == 0x491) ++ukrainian;
      if (c.cp == 0x44B || c.cp == 0x44D || c.cp == 0x451 || c.cp == 0x44A) ++russian;
    }
    if (ukrainian != russian) {
      const std::string_view choice = ukrainian > russian ? "uk" : "ru";
      const std::string_view other = ukrainian > russian ? "ru" : "uk";
      const auto listed = first_with(Script::Cyrillic);
      // The letters overrule the first Cyrillic candidate only if it is the opposite one of the
      // pair. With more Ukrainian letters, ru becomes uk, while a listed bg is kept.
      if (!listed || text::base_language(*listed) == other) return std::string(choice);
    }
  }
  if (const auto listed = first_with(winner.first)) return std::string(*listed);
  return std::string(default_language(winner.first));
}

// A missing engine or router comes back as a provider error, so the caller handles it like a
// failed transcription.
core::Result<TranscriptionOutcome, stt::SttError> transcribe_recording(const TranscriptionRequest& request) {
  if (const auto* named = std::get_if<NamedEngine>(&request.engine_mode)) {
    if (!named->engine) return std::unexpected(stt::SttError::provider("no speech engine was given"));
    return transcribe_named(request, *named->engine);
  }
  if (!request.router) return std::unexpected(stt::SttError::provider("automatic speech routing is not available"));
  return request.router->transcribe_automatic(request);
}

core::Result<TranscriptionOutcome, stt::SttError> transcribe(TranscriptionRequest request) {
  // This replaces any terms the caller set. It has to come before the decode, which passes them to
  // the engine as vocabulary, and the same list is then used to find echoes.
  request.prompt_terms = settings::dictionary_prompt_terms(request.settings->dictionary);
  auto outcome = VX_TRY(transcribe_recording(request));
  outcome.transcript.text = dictionary::echo::strip_prompt_echo(outcome.transcript.text, request.prompt_terms);
  // Each run of a routed outcome carries its own text, so an echo removed only from the transcript
  // would remain there.
  if (outcome.routing)
    for (LanguageRun& run : outcome.routing->runs)
      run.text = dictionary::echo::strip_prompt_echo(run.text, request.prompt_terms);
  return outcome;
}

}  // namespace vorbellix::pipeline::session
