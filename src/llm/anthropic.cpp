/*
 * Builds HTTP requests for the Messages API and turns the replies into text, a list of models or
 * an LlmError. `complete` and `stream` get their request from `messages_request`, which like
 * `list_models` goes through `prepare`, so a missing key ends a call before the client sends
 * anything. Whole bodies are then read by the free functions of the `anthropic` namespace, whose
 * plain-text errors are wrapped as provider errors. A streamed answer is instead gathered payload
 * by payload in a callback. Both ways of answering treat a reply that is blank after trimming as
 * an error.
 */
#include "llm/anthropic.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/try.hpp"
#include "llm/keys.hpp"
#include "llm/openai.hpp"
#include "llm/wire.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kStopped = "Anthropic stopped answering";
constexpr std::size_t kStreamErrorChars = 300;
constexpr std::chrono::milliseconds kModelListLimit{30000};

}  // namespace

namespace anthropic {

// An ordered object keeps the keys in the order they are set here. `stream` is left out, not set
// to false, for a whole answer.
std::string messages_body(const CompletionRequest& request, bool streaming) {
  OrderedJson body = OrderedJson::object();
  body["model"] = request.model;
  body["system"] = request.system;
  body["messages"] = OrderedJson::array({wire::chat_message("user", request.user)});
  body["max_tokens"] = request.max_tokens;
  body["temperature"] = json_float(request.temperature);
  if (streaming) body["stream"] = true;
  // With the `replace` handler, invalid UTF-8 in the prompt becomes U+FFFD; the default handler
  // would throw from `dump`.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the blocks with nothing between them and trims only the result, so blocks "Hello " and
// "world\n" give "Hello world". An empty result is not an error here; `complete` decides that.
std::expected<std::string, std::string> read_answer(std::string_view body) {
  auto content = VX_TRY(wire::array_member(body, "MessagesResponse", "content"));
  std::string joined;
  for (const Json& block : content) {
    if (!block.is_object()) return std::unexpected(core::json::invalid_type(block, "struct ContentBlock").message());
    const auto text = block.find("text");
    // A block without text, or with a null one, is skipped, so other kinds of block may stand
    // among the text. A `text` of another type makes the whole answer unreadable.
    if (text == block.end() || text->is_null()) continue;
    if (!text->is_string()) return std::unexpected(core::json::invalid_type(*text, "a string").message());
    joined.append(text->get_ref<const std::string&>());
  }
  return std::string(text::trim(joined));
}

// One malformed entry fails the whole list, so a caller gets either each model the reply named or
// an error, not a shortened list. An empty `data` array gives an empty list.
std::expected<std::vector<ModelInfo>, std::string> read_model_list(std::string_view body) {
  auto data = VX_TRY(wire::array_member(body, "ModelList", "data"));
  std::vector<ModelInfo> out;
  for (const Json& entry : data) {
    if (!entry.is_object()) return std::unexpected(core::json::invalid_type(entry, "struct Model").message());
    const auto id = entry.find("id");
    if (id == entry.end()) return std::unexpected(core::json::missing_field("id").message());
    auto id_text = VX_TRY_AS(core::json::read_string(*id), core::message_of);
    ModelInfo m;
    m.id = std::move(id_text);
    // The id stands in as the name until an optional `display_name` replaces it.
    m.display_name = m.id;
    std::optional<std::string> name;
    std::string fault;
    if (!wire::optional_text(entry, "display_name", name, fault)) return std::unexpected(fault);
    if (name) m.display_name = std::move(*name);
    m.supports_streaming = true;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace anthropic

AnthropicProvider::AnthropicProvider(std::string base_url, account::RuntimeSource keys,
                                     std::shared_ptr<const net::HttpClient> client)
    : base_url_(std::move(base_url)), keys_(std::move(keys)), client_(std::move(client)) {}

// Looks the key up anew for each request, so a changed key takes effect without rebuilding the
// provider. An empty key counts as missing. The key goes in through `secret_header`, apart from
// the ordinary headers.
LlmResult<net::Request> AnthropicProvider::prepare(net::Request request) const {
  auto key = api_key_for(keys_, kId);
  if (!key || key->empty()) return std::unexpected(LlmError::missing_key(std::string(kName)));
  request.secret_header("x-api-key", *key);
  request.header("anthropic-version", std::string(kApiVersion));
  return request;
}

LlmResult<net::Request> AnthropicProvider::messages_request(const CompletionRequest& request, bool streaming) const {
  auto prepared = prepare(net::Request::post(base_url_ + "/messages", anthropic::messages_body(request, streaming), ""));
  if (!prepared) return prepared;
  prepared->with_timeout(std::chrono::milliseconds(request.timeout_ms));
  // A streamed answer is bounded line by line instead.
  if (!streaming) prepared->with_limits(net::answer_limits(net::AnswerKind::Completion));
  prepared->header("Content-Type", "application/json");
  return prepared;
}

LlmResult<std::vector<ModelInfo>> AnthropicProvider::list_models() const {
  auto request = VX_TRY(prepare(net::Request::get(base_url_ + "/models")));
  request.with_timeout(kModelListLimit);
  request.with_limits(net::answer_limits(net::AnswerKind::ModelList));
  auto answer = client_->send(request);
  // The model list has a fixed time limit of its own, so no request timeout is passed for the
  // error text, unlike in `complete`.
  if (!answer) return std::unexpected(wire::exchange_error(answer.error(), kName, std::nullopt));
  auto models = VX_TRY_AS(anthropic::read_model_list(answer->body),
                          [](const auto& why) { return LlmError::provider(fmt::format("unreadable model list: {}", why)); });
  return models;
}

LlmResult<std::string> AnthropicProvider::complete(const CompletionRequest& request) const {
  auto prepared = VX_TRY(messages_request(request, false));
  auto answer = client_->send(prepared);
  if (!answer) return std::unexpected(wire::exchange_error(answer.error(), kName, request.timeout_ms));
  auto text = VX_TRY_AS(anthropic::read_answer(answer->body),
                        [](const auto& why) { return LlmError::provider(fmt::format("unreadable response: {}", why)); });
  if (text.empty()) return std::unexpected(LlmError::provider(std::string(wire::kNoText)));
  return text;
}

// Hands each text delta to `on_delta` as it arrives and also collects it, so the return value is
// the whole answer. The deltas are passed on untrimmed: " Hi" and " there\n" reach the callback as
// they are, while the result is "Hi there". On failure the collected text is dropped, though the
// callback has already seen its pieces.
LlmResult<std::string> AnthropicProvider::stream(const CompletionRequest& request, const DeltaFn& on_delta) const {
  auto prepared = VX_TRY(messages_request(request, true));

  std::string received;
  const auto on_payload = [&](std::string_view payload) -> std::optional<LlmError> {
    auto event = core::json::parse(payload);
    // Returning no error means "carry on": a payload that is not a JSON object, or has no string
    // `type`, is passed over without ending the stream.
    if (!event || !event->is_object()) return std::nullopt;
    const auto type = event->find("type");
    if (type == event->end() || !type->is_string()) return std::nullopt;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "error") {
      // `message` starts as the stock text, so an error event without a readable message still
      // gives one. It may then point into `event`, which is why it is copied into the error before
      // the callback returns.
      std::string_view message = kStopped;
      if (const auto error = event->find("error"); error != event->end() && error->is_object())
        if (const auto m = error->find("message"); m != error->end() && m->is_string())
          message = m->get_ref<const std::string&>();
      return LlmError::provider(std::string(wire::first_chars(message, kStreamErrorChars)));
    }
    if (kind != "content_block_delta") return std::nullopt;
    const auto delta = event->find("delta");
    if (delta == event->end() || !delta->is_object()) return std::nullopt;
    const auto delta_type = delta->find("type");
    const auto text = delta->find("text");
    // A delta counts only when its own type is "text_delta"; other kinds of delta are ignored even
    // if they carry a `text` member.
    if (delta_type == delta->end() || *delta_type != "text_delta" || text == delta->end() || !text->is_string())
      return std::nullopt;
    if (on_delta) on_delta(text->get_ref<const std::string&>());
    received.append(text->get_ref<const std::string&>());
    return std::nullopt;
  };
  if (auto failed = wire::stream_payloads(*client_, prepared, kName, request.timeout_ms, on_payload))
    return std::unexpected(*failed);
  std::string answer(text::trim(received));
  if (answer.empty()) return std::unexpected(LlmError::provider(std::string(wire::kNoText)));
  return answer;
}

}  // namespace vorbellix::llm
