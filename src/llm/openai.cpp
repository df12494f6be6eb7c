/*
 * Speaks the chat-completions protocol for the provider described by the entry: builds request
 * bodies, sends them and turns JSON answers into text, model lists or errors. Chat calls and the
 * model list pass through prepare, which adds the key and attribution headers, while probe sets
 * them itself because it tolerates a missing key. Whole bodies are read strictly, so one malformed
 * element fails the call; streamed events are read leniently, and those without usable text are
 * skipped. A provider keeps nothing between calls: the progress of a stream lives in locals of
 * stream.
 */
#include "llm/openai.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/try.hpp"
#include "llm/keys.hpp"
#include "llm/wire.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm {

namespace {

using core::json::Json;
using core::json::OrderedJson;

// The service's own error text inside a stream is cut to this many characters before it becomes an
// LlmError.
constexpr std::size_t kStreamErrorChars = 300;
// The model list sets no limit of its own in the protocol; a service that never answers must not
// hold a settings screen forever.
constexpr std::chrono::milliseconds kModelListLimit{30000};

}  // namespace

// fmt writes the shortest digits that read back as the same float, and from_chars turns those
// digits into the nearest double: 0.7f is written as "0.7" and comes back as 0.7, where plain
// widening would put 0.699999988079071 into the request.
double json_float(float value) {
  const std::string text = fmt::format("{}", value);
  // The widened value stands if the text cannot be parsed, since from_chars leaves its output
  // alone on failure.
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

namespace openai {

// The members go out in the order they are assigned, because OrderedJson keeps insertion order;
// moving an assignment changes the bytes sent.
std::string chat_body(const CompletionRequest& request, bool is_local, bool streaming) {
  OrderedJson body = OrderedJson::object();
  body["model"] = request.model;
  body["messages"] = OrderedJson::array({wire::chat_message("system", request.system), wire::chat_message("user", request.user)});
  body["max_tokens"] = request.max_tokens;
  body["temperature"] = json_float(request.temperature);
  if (is_local) body["reasoning_effort"] = "none";
  if (streaming) body["stream"] = true;
  // Invalid UTF-8 in the prompt or the transcript becomes U+FFFD; with the default handler dump
  // would throw on it.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// All choices are checked for shape but only the first supplies the text, so a malformed second
// choice fails the whole answer. Missing or null content counts as empty text, not as a fault;
// complete then reports it as an answer without text.
std::expected<std::string, std::string> read_chat_answer(std::string_view body) {
  auto choices = VX_TRY(wire::array_member(body, "ChatResponse", "choices"));
  std::string content;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Json& choice = (choices)[i];
    if (!choice.is_object()) return std::unexpected(core::json::invalid_type(choice, "struct Choice").message());
    const auto message = choice.find("message");
    if (message == choice.end()) return std::unexpected(core::json::missing_field("message").message());
    if (!message->is_object())
      return std::unexpected(core::json::invalid_type(*message, "struct ResponseMessage").message());
    const auto text = message->find("content");
    if (text != message->end() && !text->is_null() && !text->is_string())
      return std::unexpected(core::json::invalid_type(*text, "a string").message());
    if (i == 0 && text != message->end() && text->is_string()) content = text->get<std::string>();
  }
  // Trimming comes last so that the white space left around a removed reasoning block goes too.
  return std::string(text::trim(wire::strip_think(content)));
}

// "0.00000015" becomes 0.15. Text that is not wholly a finite number gives no price and no error,
// so read_model_list keeps the model and leaves its price unset.
std::optional<double> per_million(std::string_view price) {
  // from_chars does not accept a leading plus sign.
  if (price.starts_with('+')) price.remove_prefix(1);
  double p = 0;
  const auto [end, ec] = std::from_chars(price.data(), price.data() + price.size(), p);
  // The end check refuses trailing text such as "0.1 USD", and the finite check is needed because
  // from_chars also reads "inf" and "nan".
  if (price.empty() || ec != std::errc{} || end != price.data() + price.size() || !std::isfinite(p)) return std::nullopt;
  // The first factor scales to a million tokens, the second moves six decimals in front of the
  // point for rounding: 0.00000015 gives about 0.15, then 150000, and the division returns 0.15
  // without the noise of the multiplication.
  return std::round(p * 1e6 * 1e6) / 1e6;
}

// One entry of the wrong shape fails the whole list; no partial list is returned. Null
// context_length and pricing count as absent.
std::expected<std::vector<ModelInfo>, std::string> read_model_list(std::string_view body) {
  auto data = VX_TRY(wire::array_member(body, "ModelList", "data"));
  std::vector<ModelInfo> out;
  out.reserve(data.size());
  for (const Json& remote : data) {
    if (!remote.is_object()) return std::unexpected(core::json::invalid_type(remote, "struct RemoteModel").message());
    ModelInfo m;
    const auto id = remote.find("id");
    if (id == remote.end()) return std::unexpected(core::json::missing_field("id").message());
    auto id_text = VX_TRY_AS(core::json::read_string(*id), core::message_of);
    m.id = std::move(id_text);
    // Drops the seven characters of "models/", so "models/gemini-flash-lite-latest" is kept as
    // "gemini-flash-lite-latest", the form the default model table uses.
    if (m.id.starts_with("models/")) m.id.erase(0, 7);
    // The shortened id serves as the name until the entry turns out to carry one.
    m.display_name = m.id;
    std::optional<std::string> name;
    std::string fault;
    if (!wire::optional_text(remote, "name", name, fault)) return std::unexpected(fault);
    if (name) m.display_name = std::move(*name);
    if (const auto ctx = remote.find("context_length"); ctx != remote.end() && !ctx->is_null()) {
      auto n = VX_TRY_AS(core::json::read_u32(*ctx), core::message_of);
      m.context_length = n;
    }
    if (const auto pricing = remote.find("pricing"); pricing != remote.end() && !pricing->is_null()) {
      if (!pricing->is_object()) return std::unexpected(core::json::invalid_type(*pricing, "struct Pricing").message());
      std::optional<std::string> prompt, completion;
      if (!wire::optional_text(*pricing, "prompt", prompt, fault) ||
          !wire::optional_text(*pricing, "completion", completion, fault))
        return std::unexpected(fault);
      if (prompt) m.prompt_price_per_m = per_million(*prompt);
      if (completion) m.completion_price_per_m = per_million(*completion);
    }
    // Set for every model without consulting the entry, since the list is not asked about
    // streaming.
    m.supports_streaming = true;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace openai

OpenAiCompatProvider::OpenAiCompatProvider(OpenAiCompatEntry entry, account::RuntimeSource keys,
                                           std::shared_ptr<const net::HttpClient> client)
    : entry_(std::move(entry)), keys_(std::move(keys)), client_(std::move(client)) {}

// A required key that is absent, empty or unreadable ends the call here as missing_key, before
// anything is sent. Attribution does not depend on the key and is added for keyless entries as
// well.
LlmResult<net::Request> OpenAiCompatProvider::prepare(net::Request request) const {
  if (entry_.requires_api_key) {
    auto key = api_key_for(keys_, entry_.id);
    if (!key || key->empty()) return std::unexpected(LlmError::missing_key(std::string(entry_.display_name)));
    request.bearer(*key);
  }
  if (entry_.attribution) {
    request.header("HTTP-Referer", std::string(entry_.attribution->referer));
    request.header("X-Title", std::string(entry_.attribution->title));
  }
  return request;
}

// Shared by complete and stream, which differ only in the body's stream member and in the limits
// on the answer. A failure of prepare is passed on unchanged.
LlmResult<net::Request> OpenAiCompatProvider::chat_request(const CompletionRequest& request, bool streaming) const {
  auto prepared = prepare(net::Request::post(entry_.base_url + "/chat/completions",
                                             openai::chat_body(request, entry_.is_local, streaming), ""));
  if (!prepared) return prepared;
  prepared->with_timeout(std::chrono::milliseconds(request.timeout_ms));
  // A streamed answer is bounded line by line instead.
  if (!streaming) prepared->with_limits(net::answer_limits(net::AnswerKind::Completion));
  prepared->header("Content-Type", "application/json");
  return prepared;
}

// Goes through prepare, so a provider that needs a key and has none fails without a request.
LlmResult<std::vector<ModelInfo>> OpenAiCompatProvider::list_models() const {
  auto request = VX_TRY(prepare(net::Request::get(entry_.base_url + "/models")));
  request.with_timeout(kModelListLimit);
  request.with_limits(net::answer_limits(net::AnswerKind::ModelList));
  auto answer = client_->send(request);
  if (!answer) return std::unexpected(wire::exchange_error(answer.error(), entry_.display_name, std::nullopt));
  auto models = VX_TRY_AS(openai::read_model_list(answer->body),
                          [](const auto& why) { return LlmError::provider(fmt::format("unreadable model list: {}", why)); });
  return models;
}

// Repeats the header steps of prepare instead of calling it, because prepare would turn a missing
// key into an error before the service could be asked.
LlmResult<void> OpenAiCompatProvider::probe(std::string_view path, std::chrono::milliseconds limit) const {
  auto request = net::Request::get(entry_.base_url + std::string(path));
  if (entry_.requires_api_key) {
    auto key = api_key_for(keys_, entry_.id);
    if (key && !key->empty()) request.bearer(*key);
    else if (!key && key.error().kind == secrets::keychain::KeychainError::Kind::Access)
      return std::unexpected(LlmError::missing_key(std::string(entry_.display_name)));
  }
  if (entry_.attribution) {
    request.header("HTTP-Referer", std::string(entry_.attribution->referer));
    request.header("X-Title", std::string(entry_.attribution->title));
  }
  request.with_timeout(limit);
  request.with_limits(net::answer_limits(net::AnswerKind::ModelList));
  auto answer = client_->send(request);
  if (!answer) return std::unexpected(wire::exchange_error(answer.error(), entry_.display_name, std::nullopt));
  // The body is not parsed, so success says nothing about whether it holds a model list.
  return {};
}

LlmResult<std::string> OpenAiCompatProvider::complete(const CompletionRequest& request) const {
  auto prepared = VX_TRY(chat_request(request, false));
  auto answer = client_->send(prepared);
  if (!answer) return std::unexpected(wire::exchange_error(answer.error(), entry_.display_name, request.timeout_ms));
  auto text = VX_TRY_AS(openai::read_chat_answer(answer->body),
                        [](const auto& why) { return LlmError::provider(fmt::format("unreadable response: {}", why)); });
  // An answer made up only of a reasoning block is empty by now; it is reported as an error, so a
  // successful result has text in it.
  if (text.empty()) return std::unexpected(LlmError::provider(std::string(wire::kNoText)));
  return text;
}

// The text grows in received as events arrive, and on_delta gets only what has newly become
// visible. An error may therefore follow pieces already handed on, and the returned text is worked
// out afresh from everything received rather than joined from the deltas.
LlmResult<std::string> OpenAiCompatProvider::stream(const CompletionRequest& request, const DeltaFn& on_delta) const {
  auto prepared = VX_TRY(chat_request(request, true));

  wire::Visibility visibility;
  std::string received;
  // Bytes of the visible text already handed on, counted from its start.
  std::size_t shown = 0;
  const auto on_payload = [&](std::string_view payload) -> std::optional<LlmError> {
    auto event = core::json::parse(payload);
    // A payload that is not a JSON object is passed over without ending the stream.
    if (!event || !event->is_object()) return std::nullopt;
    // Looked at before the choices: an error event without choices would otherwise be skipped as
    // one without text.
    if (const auto error = event->find("error"); error != event->end() && error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string())
        return LlmError::provider(std::string(wire::first_chars(message->get_ref<const std::string&>(), kStreamErrorChars)));
    }
    const auto choices = event->find("choices");
    if (choices == event->end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    const auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return std::nullopt;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty())
      return std::nullopt;
    received.append(content->get_ref<const std::string&>());
    // The whole text so far is examined each time, because a reasoning block can spread over
    // several events. With "Hel" shown, a visible "Hello" hands on "lo" and moves shown from 3 to
    // 5.
    if (const auto visible = visibility.visible(received); visible && visible->size() > shown) {
      // An empty std::function would throw when called; shown advances either way.
      if (on_delta) on_delta(visible->substr(shown));
      shown = visible->size();
    }
    return std::nullopt;
  };
  // A failed stream discards the text gathered so far and returns only the error.
  if (auto failed = wire::stream_payloads(*client_, prepared, entry_.display_name, request.timeout_ms, on_payload))
    return std::unexpected(*failed);
  std::string answer(text::trim(wire::strip_think(received)));
  if (answer.empty()) return std::unexpected(LlmError::provider(std::string(wire::kNoText)));
  return answer;
}

}  // namespace vorbellix::llm
