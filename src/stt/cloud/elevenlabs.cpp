/*
 * Sends one recording as a multipart form and makes a Transcript of the text and language in the
 * answer. The steps lean on the shared helpers in a fixed order: prepare_upload checks the request
 * and encodes the audio, bounded() adds limits and cancellation, and read_text_answer parses the
 * body. A failed send ends the call at once, without a second attempt.
 */
#include "stt/cloud/elevenlabs.hpp"


#include <fmt/format.h>

#include "core/try.hpp"
#include "net/multipart.hpp"
#include "stt/internal/cloud/shared.hpp"

namespace vorbellix::stt::cloud {

namespace {

constexpr std::string_view kName = "ElevenLabs";
constexpr std::string_view kModel = "scribe_v2";

}  // namespace

ElevenLabsEngine::ElevenLabsEngine(account::RuntimeSource keys, std::string address_override, net::AnswerLimits limits)
    : keys_(std::move(keys)),
      url_(service_address(configured_address(kElevenLabsUrl, "VX_ELEVENLABS_BASE"), address_override)),
      limits_(limits) {}

EngineCapabilities ElevenLabsEngine::capabilities() const {
  EngineCapabilities c;
  c.accepts_language = true;
  c.requires_api_key = true;
  return c;
}

std::expected<void, SttError> ElevenLabsEngine::check() { return check_key(keys_, id(), kName); }

std::expected<Transcript, SttError> ElevenLabsEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  auto upload = VX_TRY(prepare_upload(keys_, id(), kName, clip, options));

  net::Multipart form;
  form.text("model_id", std::string(kModel));
  form.text("tag_audio_events", "false");
  // The WAV is moved into the form, so upload.wav must not be read after this; upload.key and
  // upload.start are still needed below.
  form.file("file", "audio.wav", "audio/wav", std::move(upload.wav));
  if (options.language) form.text("language_code", *options.language);
  auto request = form.request(url_);
  request.secret_header("xi-api-key", upload.key);

  auto answer = client_.send(bounded(request, limits_, options));
  if (!answer) {
    const auto& err = answer.error();
    if (err.kind != net::HttpErrorKind::Status) return std::unexpected(network_error(err));
    return std::unexpected(answer_status_error(kName, err.status));
  }
  auto parsed = VX_TRY(read_text_answer(answer->body, "language_code"));

  Transcript t;
  t.text = trimmed(parsed.text);
  t.language = reported_or_requested(parsed.language, options.language);
  t.provider = id();
  t.model = std::string(kModel);
  // No form field carries the vocabulary, so the whole list is reported back as not used.
  t.unhinted_terms = options.vocabulary;
  t.elapsed_ms = elapsed_ms_since(upload.start);
  return t;
}

}  // namespace vorbellix::stt::cloud
