/*
 * Turns one recording into a Transcript with a single POST whose body is the bare WAV, so the
 * options have to travel in the address that request_url builds. transcribe() lets prepare_upload
 * settle the refusals, the key and the WAV, sends the request through the shared client, then
 * walks the JSON answer down from "results" to its alternatives. The pointers it follows on that
 * walk lead into the parsed document, which must stay alive until the Transcript is filled.
 * check() looks only at the key and sends nothing.
 */
#include "stt/cloud/deepgram.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/percent.hpp"
#include "stt/internal/cloud/shared.hpp"
#include "core/try.hpp"

namespace vorbellix::stt::cloud {

namespace {

constexpr std::string_view kName = "Deepgram";
constexpr std::string_view kModel = "nova-3";
// The keys transcribe reads, at whatever depth they occur; parse_answer passes them to
// parse_unique as the keys to hold unique, so a newly read key belongs here too.
constexpr std::array<std::string_view, 6> kAnswerKeys{"results",    "channels",   "alternatives",
                                                      "transcript", "confidence", "detected_language"};

// Finds a member and tests its type with the given predicate, such as &Json::is_array; `kind` is
// only the wording for the error. The result points into `object` and is never null on success, so
// the document must outlive it.
std::expected<const core::json::Json*, SttError> required(const core::json::Json& object, std::string_view key,
                                                          bool (core::json::Json::*is_kind)() const noexcept,
                                                          std::string_view kind) {
  if (!object.is_object()) return std::unexpected(unreadable(core::json::invalid_type(object, "a map").message()));
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(unreadable(core::json::missing_field(key).message()));
  if (!((*it).*is_kind)()) return std::unexpected(unreadable(core::json::invalid_type(*it, kind).message()));
  return &*it;
}

}  // namespace

DeepgramEngine::DeepgramEngine(account::RuntimeSource keys, std::string address_override, net::AnswerLimits limits)
    : keys_(std::move(keys)),
      url_(service_address(configured_address(kDeepgramUrl, "VX_DEEPGRAM_BASE"), address_override)),
      limits_(limits) {}

EngineCapabilities DeepgramEngine::capabilities() const {
  EngineCapabilities c;
  c.accepts_language = true;
  c.accepts_vocabulary = true;
  c.reports_confidence = true;
  c.requires_api_key = true;
  return c;
}

std::expected<void, SttError> DeepgramEngine::check() { return check_key(keys_, id(), kName); }

// For language "en" and the single term "foo" the query holds model, smart_format, language=en and
// keyterm=foo; without a language, detect_language=true takes the place of language. The pairs sit
// in a vector because "keyterm" is repeated once per term, which a map would collapse.
std::string DeepgramEngine::request_url(const TranscribeOptions& options) const {
  std::vector<std::pair<std::string, std::string>> query{{"model", std::string(kModel)}, {"smart_format", "true"}};
  if (options.language) query.emplace_back("language", *options.language);
  else query.emplace_back("detect_language", "true");
  for (const auto& term : options.vocabulary) query.emplace_back("keyterm", term);
  // A configured address may already carry a query, which is then continued with "&" instead of
  // opened again.
  return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + core::form_query(query);
}

std::expected<Transcript, SttError> DeepgramEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  // Refuses translation and a missing key before anything is sent, and empties clip.samples, so
  // from here on only upload.wav holds the audio.
  auto upload = VX_TRY(prepare_upload(keys_, id(), kName, clip, options));

  auto request = net::Request::post(request_url(options), std::move(upload.wav), "audio/wav");
  request.secret_header("Authorization", "Token " + upload.key);
  auto answer = client_.send(bounded(request, limits_, options));
  if (!answer) {
    // Only a Status error carries an HTTP status worth mapping; the other kinds go through
    // network_error.
    const auto& err = answer.error();
    if (err.kind != net::HttpErrorKind::Status) return std::unexpected(network_error(err));
    return std::unexpected(answer_status_error(kName, err.status));
  }

  using Json = core::json::Json;
  auto doc = VX_TRY(parse_answer(answer->body, kAnswerKeys));
  auto results = VX_TRY(required(doc, "results", &Json::is_object, "struct Results"));
  auto channels = VX_TRY(required(*results, "channels", &Json::is_array, "a sequence"));
  // Every channel and alternative must be readable, even those that are not used.
  struct Alternative {
    std::string transcript;
    std::optional<float> confidence;
  };
  std::optional<Alternative> first;
  std::optional<std::string> detected;
  // These flags pick the first alternative of the first channel while the loops still go through
  // the rest, so a malformed later entry fails the whole answer.
  bool first_channel = true, first_has_alternative = false;
  for (const auto& channel : *channels) {
    auto alternatives = VX_TRY(required(channel, "alternatives", &Json::is_array, "a sequence"));
    auto language = VX_TRY(optional_text(channel, "detected_language"));
    bool first_alternative = true;
    for (const auto& alternative : *alternatives) {
      auto transcript = VX_TRY(required_text(alternative, "transcript"));
      std::optional<float> confidence;
      // required_text has already shown that this alternative is an object. A missing or null
      // confidence means none, while another non-number is an error.
      if (const auto it = alternative.find("confidence"); it != alternative.end() && !it->is_null()) {
        if (!it->is_number()) return std::unexpected(unreadable(core::json::invalid_type(*it, "f32").message()));
        confidence = static_cast<float>(it->get<double>());
      }
      if (first_channel && first_alternative) first = Alternative{std::move(transcript), confidence};
      first_alternative = false;
    }
    if (first_channel) {
      detected = std::move(language);
      // Taken from the first channel alone: if that one is empty and the second has text, the
      // result is still "no transcript".
      first_has_alternative = !alternatives->empty();
    }
    first_channel = false;
  }
  if (first_channel) return std::unexpected(SttError::provider("Deepgram returned no channels"));
  // Past this check `first` is set, which the dereference below relies on.
  if (!first_has_alternative) return std::unexpected(SttError::provider("Deepgram returned no transcript"));

  Transcript t;
  t.text = trimmed(first->transcript);
  t.confidence = first->confidence;
  t.language = reported_or_requested(detected, options.language);
  t.provider = id();
  t.model = std::string(kModel);
  t.elapsed_ms = elapsed_ms_since(upload.start);
  return t;
}

}  // namespace vorbellix::stt::cloud
