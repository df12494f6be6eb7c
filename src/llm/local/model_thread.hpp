#pragma once
// The local model thread `llama`: the one thread that holds llama.cpp objects for text generation.
// Callers reach it through a door (its request sender and the model file last asked for) and get
// answers back on per-request promises, pieces of a growing answer on a piece channel.
//
// The thread is Idle (no model) or Serving (one model). A load or an unload that arrives while
// serving ends the serving, so the old model is always freed before the next one loads or before an
// unload is acknowledged. Requests are handled one at a time in channel order; nothing cancels one.
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "llm/local/engine.hpp"
#include "llm/local/generate.hpp"
#include "llm/provider.hpp"

namespace vorbellix::llm::local {

inline constexpr std::string_view kLocalId = "local.llama";
inline constexpr std::string_view kLocalName = "On this computer";
inline constexpr std::uint32_t kListedContext = 35840;

// Pieces of an answer on their way from the thread to the caller.
class PieceChannel {
 public:
  // False once closed (the piece is dropped).
  bool push(std::string piece);
  void close();
  // The next piece; nothing once the channel is closed and empty.
  std::optional<std::string> next();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool closed_ = false;
};

// The sending end of a piece channel; dropping it closes the channel.
class PieceSender {
 public:
  explicit PieceSender(std::shared_ptr<PieceChannel> channel) : channel_(std::move(channel)) {}
  ~PieceSender() { channel_->close(); }
  PieceSender(const PieceSender&) = delete;
  PieceSender& operator=(const PieceSender&) = delete;
  void send(std::string piece) { (void)channel_->push(std::move(piece)); }

 private:
  std::shared_ptr<PieceChannel> channel_;
};

struct LoadRequest {
  std::filesystem::path path;
};
struct CountTokensRequest {
  std::vector<std::string> texts;
  std::shared_ptr<std::promise<LlmResult<TokenCounts>>> reply;
};
struct GenerateRequest {
  std::unique_ptr<GenerateJob> job;
  std::shared_ptr<std::promise<LlmResult<std::string>>> reply;
  std::unique_ptr<PieceSender> pieces;  // absent: the caller takes the whole answer only
};
// Asks the thread to free its model; it answers on `reply` when one came with the request.
struct UnloadRequest {
  std::shared_ptr<std::promise<void>> reply;
};
using Request = std::variant<LoadRequest, CountTokensRequest, GenerateRequest, UnloadRequest>;

// Takes the request, or gives it back when the thread is gone.
using Sender = std::function<std::optional<Request>(Request)>;

// What callers hold of the thread: the way in and the model file last asked for (what was asked,
// not whether the load worked).
class ModelDoor {
 public:
  explicit ModelDoor(Sender sender = {});
  // Closes the door first.
  ~ModelDoor();
  ModelDoor(const ModelDoor&) = delete;
  ModelDoor& operator=(const ModelDoor&) = delete;

  void set_sender(Sender sender);
  // Drops the sender: later requests are given back, and a thread the sender owned (see
  // `open_on_demand`) answers what it already holds, then ends and is joined.
  void close();
  // Succeeds, or gives the request back when the thread is gone.
  [[nodiscard]] std::expected<void, Request> send(Request request);
  core::Guarded<std::optional<std::filesystem::path>>& requested() { return requested_; }

 private:
  // Before the sender, so that a thread the sender owns can still read it while it ends.
  core::Guarded<std::optional<std::filesystem::path>> requested_{"local model"};
  std::mutex sender_m_;
  Sender sender_;
};

// Gives `door` a sender that starts a `llama` thread over `backend` on the first request and owns
// it: the thread ends when the door is closed or destroyed.
void open_on_demand(ModelDoor& door, std::shared_ptr<TextBackend> backend);
// A door opened on demand over llama.cpp: the application state's.
std::shared_ptr<ModelDoor> llama_door();

// One `llama` thread over a text runtime, serving the requests of `door` until destroyed (its
// destructor closes the channel and waits for the thread). The door must outlive it.
class ModelThread {
 public:
  ModelThread(std::shared_ptr<TextBackend> backend, ModelDoor& door);
  ~ModelThread();
  ModelThread(const ModelThread&) = delete;
  ModelThread& operator=(const ModelThread&) = delete;

  // The sender into this thread's channel.
  Sender sender() const;

  struct Channel;

 private:
  std::shared_ptr<Channel> channel_;
  std::jthread thread_;
};

// Makes sure the thread has been asked to load the file chosen for the model id; never waits for
// the load.
[[nodiscard]] LlmResult<void> ensure_model(ModelDoor& door, std::string_view model_id);
// Ensures the model, then queues one generation; the answer arrives on the future.
[[nodiscard]] LlmResult<std::future<LlmResult<std::string>>> call(ModelDoor& door, const CompletionRequest& request,
                                                                  std::unique_ptr<PieceSender> pieces);
[[nodiscard]] LlmResult<std::string> complete(ModelDoor& door, const CompletionRequest& request);
// Hands each piece to `on_delta` in order before it returns the whole answer.
[[nodiscard]] LlmResult<std::string> stream(ModelDoor& door, const CompletionRequest& request, const DeltaFn& on_delta);
// Token counts of texts with the model of `model_id` (meeting notes).
[[nodiscard]] LlmResult<TokenCounts> count_tokens(ModelDoor& door, std::string_view model_id, std::vector<std::string> texts);
// Forgets the requested model and asks the thread to free it; false when the thread is gone.
bool unload(ModelDoor& door, std::shared_ptr<std::promise<void>> ack);

// The downloaded local text models, in catalog order.
std::vector<ModelInfo> local_models();

// The provider "local.llama" over a door that outlives it, or, made without one, over a door of
// its own with no thread behind it (it lists the models; its requests are refused).
class LocalProvider final : public LlmProvider {
 public:
  LocalProvider() : owned_(std::make_shared<ModelDoor>()), door_(*owned_) {}
  explicit LocalProvider(ModelDoor& door) : door_(door) {}
  std::string_view id() const override { return kLocalId; }
  std::string display_name() const override { return std::string(kLocalName); }
  bool requires_api_key() const override { return false; }
  [[nodiscard]] LlmResult<std::vector<ModelInfo>> list_models() const override { return local_models(); }
  [[nodiscard]] LlmResult<std::string> complete(const CompletionRequest& request) const override {
    return local::complete(door_, request);
  }
  [[nodiscard]] LlmResult<std::string> stream(const CompletionRequest& request, const DeltaFn& on_delta) const override {
    return local::stream(door_, request, on_delta);
  }

 private:
  std::shared_ptr<ModelDoor> owned_;
  ModelDoor& door_;
};

}  // namespace vorbellix::llm::local
