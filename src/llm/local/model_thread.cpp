/*
 * Runs local text generation on one worker thread fed by a request queue. A completion or token
 * count first queues a load if the wanted file differs from the one last asked for, then queues
 * itself; queue order puts the load ahead. The worker moves between an idle loop and a serving
 * loop, and a load or unload met while serving is handed back to the idle loop, which frees the
 * old model before acting on it. Answers return through promises, streamed pieces through a
 * channel whose closing sends the reader on to the final answer.
 */
#include "llm/local/model_thread.hpp"

#include "core/log.hpp"
#include "core/threads.hpp"
#include "llm/internal/local/llama_engine.hpp"
#include "core/try.hpp"
#include "models/registry.hpp"

namespace vorbellix::llm::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::llm::local";
constexpr std::string_view kNotLoaded = "no local model is loaded — download one in Settings → AI";
constexpr std::string_view kNotDownloaded = "no local model is downloaded — pick one in Settings → AI";
constexpr std::string_view kGone = "the local model thread is gone";

// Joins several lambdas into one visitor: the using line puts their call operators in one overload
// set, so the type held by the variant picks the handler, and a type without one fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
void answer(const std::shared_ptr<std::promise<T>>& reply, T value) {
  if (reply) reply->set_value(std::move(value));
}

}  // namespace

bool PieceChannel::push(std::string piece) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (closed_) return false;
    pieces_.push_back(std::move(piece));
  }
  cv_.notify_one();
  return true;
}

void PieceChannel::close() {
  {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> PieceChannel::next() {
  std::unique_lock<std::mutex> l(m_);
  // The condition covers spurious wakeups and a push or close that came before the wait began.
  cv_.wait(l, [&] { return closed_ || !pieces_.empty(); });
  // Tests the queue, not closed_, so pieces pushed before the close still come out: with two left,
  // two calls return them and the third returns nothing.
  if (pieces_.empty()) return std::nullopt;
  std::string piece = std::move(pieces_.front());
  pieces_.pop_front();
  return piece;
}

ModelDoor::ModelDoor(Sender sender) : sender_(std::move(sender)) {}

ModelDoor::~ModelDoor() { close(); }

void ModelDoor::close() {
  // Declared ahead of the lock's block so that it is destroyed after the unlock. A send still
  // running holds its own copy, and what the sender owns then lives until that copy goes too.
  Sender dropped;
  {
    std::lock_guard<std::mutex> l(sender_m_);
    dropped = std::exchange(sender_, Sender{});
  }
  // Let go of it outside the lock: a thread it owns is joined here.
}

void ModelDoor::set_sender(Sender sender) {
  std::lock_guard<std::mutex> l(sender_m_);
  sender_ = std::move(sender);
}

std::expected<void, Request> ModelDoor::send(Request request) {
  // A copy is called, so the lock is not held while the sender starts a thread, and a close
  // meanwhile cannot destroy the sender in mid call.
  Sender s;
  {
    std::lock_guard<std::mutex> l(sender_m_);
    s = sender_;
  }
  if (!s) return std::unexpected(std::move(request));
  if (auto back = s(std::move(request))) return std::unexpected(std::move(*back));
  return {};
}

// The request queue: many senders, the thread the one receiver.
struct ModelThread::Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool closed = false;

  std::optional<Request> push(Request r) {
    {
      std::lock_guard<std::mutex> l(m);
      if (closed) return r;
      queue.push_back(std::move(r));
    }
    cv.notify_one();
    return std::nullopt;
  }
  // The next request; nothing once closed and empty.
  std::optional<Request> pop() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return closed || !queue.empty(); });
    // Closing does not discard the queue: requests accepted before it are still popped, and only
    // then does the receiver end.
    if (queue.empty()) return std::nullopt;
    Request r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  void close() {
    {
      std::lock_guard<std::mutex> l(m);
      closed = true;
    }
    cv.notify_all();
  }
};

namespace {

using Channel = ModelThread::Channel;

// Answers requests with the loaded model until a load or an unload ends the serving (handed back)
// or the channel closes (nothing). The contexts are freed before it returns.
std::optional<Request> serve_model(TextModel& model, Channel& channel) {
  // Kept across requests so that each generate gets the same slots, and local here because the
  // contexts must go before the caller frees the model.
  ContextSlots slots;
  while (true) {
    auto next = channel.pop();
    if (!next) return std::nullopt;
    // The visitor returns nothing, so a load or unload is moved out here and ends the loop;
    // requests behind it stay in the channel.
    std::optional<Request> ended;
    std::visit(Overloaded{
                   [&](CountTokensRequest& r) { answer(r.reply, LlmResult<TokenCounts>(local::count_tokens(model, r.texts))); },
                   [&](GenerateRequest& r) {
                     // Stays empty for a caller that wants the whole answer only. The raw pointer
                     // is valid throughout generate, because r holds the sender until the reset
                     // below.
                     PieceFn pieces;
                     if (r.pieces) pieces = [sender = r.pieces.get()](std::string p) { sender->send(std::move(p)); };
                     answer(r.reply, generate(model, slots, *r.job, pieces));
                     // The answer is out before the piece channel closes.
                     r.pieces.reset();
                   },
                   [&](LoadRequest& r) { ended = std::move(r); },
                   [&](UnloadRequest& r) { ended = std::move(r); },
               },
               *next);
    if (ended) return ended;
  }
}

void thread_main(const std::shared_ptr<Channel>& channel, const std::shared_ptr<TextBackend>& backend, ModelDoor& door) {
  std::optional<Request> pending;
  while (true) {
    // A request handed back by serve_model was already popped, so it goes ahead of the channel. If
    // a load of B and a generate are queued while A is served, B loads before that generate is
    // popped.
    std::optional<Request> next = std::exchange(pending, std::nullopt);
    if (!next) next = channel->pop();
    if (!next) return;
    bool leave = false;
    std::visit(Overloaded{
                   [&](LoadRequest& r) {
                     auto model = backend->load(r.path);
                     // After a failed load the thread stays idle and answers the requests behind
                     // it with kNotLoaded. The path is cleared only if it is still the one asked
                     // for, so a newer choice survives.
                     if (!model) {
                       core::log::warn(kTarget, "local model failed to load: {}",
                                       LlmError::provider(model.error().text).message());
                       // Forgotten, so that the next request for this model tries the load again.
                       if (auto g = door.requested().lock(); g && **g == r.path) (*g)->reset();
                       return;
                     }
                     core::log::info(kTarget, "local model loaded: {}", r.path.string());
                     pending = serve_model(**model, *channel);
                     // Must come before the pending request is handled on the next round: a new
                     // load then starts without the old model, and an unload's promise is set
                     // after the model is let go.
                     model->reset();
                     if (!pending) leave = true;
                   },
                   [&](CountTokensRequest& r) {
                     answer(r.reply, LlmResult<TokenCounts>(std::unexpected(LlmError::message_of(std::string(kNotLoaded)))));
                   },
                   [&](GenerateRequest& r) {
                     answer(r.reply, LlmResult<std::string>(std::unexpected(LlmError::message_of(std::string(kNotLoaded)))));
                   },
                   [&](UnloadRequest& r) {
                     core::log::info(kTarget, "local model unloaded");
                     if (r.reply) r.reply->set_value();
                   },
               },
               *next);
    if (leave) return;
  }
}

}  // namespace

ModelThread::ModelThread(std::shared_ptr<TextBackend> backend, ModelDoor& door)
    : channel_(std::make_shared<Channel>()) {
  thread_ = core::threads::spawn("llama", [channel = channel_, backend = std::move(backend), &door](std::stop_token) {
    thread_main(channel, backend, door);
  });
}

ModelThread::~ModelThread() {
  // Joining without this close would hang: the thread waits in pop and ignores its stop token.
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

Sender ModelThread::sender() const {
  // The channel is shared, so a sender kept after the ModelThread is gone finds it closed and
  // gives each request back.
  return [channel = channel_](Request r) { return channel->push(std::move(r)); };
}

namespace {

// The thread behind a door opened on demand, made by the first request.
struct OnDemand {
  std::shared_ptr<TextBackend> backend;
  ModelDoor& door;
  std::mutex m;
  // The last member is destroyed first, so the thread is joined while the backend and the door
  // reference still exist.
  std::unique_ptr<ModelThread> thread;
};

}  // namespace

void open_on_demand(ModelDoor& door, std::shared_ptr<TextBackend> backend) {
  // std::function needs a copyable callable, so the state with its unique_ptr sits behind a
  // shared_ptr; the last copy of the sender to go joins the thread.
  auto od = std::make_shared<OnDemand>(std::move(backend), door);
  door.set_sender([od](Request r) -> std::optional<Request> {
    // Held through the check and the creation, so that simultaneous first requests make one
    // thread.
    std::lock_guard<std::mutex> l(od->m);
    if (!od->thread) od->thread = std::make_unique<ModelThread>(od->backend, od->door);
    return od->thread->sender()(std::move(r));
  });
}

std::shared_ptr<ModelDoor> llama_door() {
  auto door = std::make_shared<ModelDoor>();
  open_on_demand(*door, llama_backend());
  return door;
}

// Compares with the path last asked for, not with what is loaded: a second call for the same file
// returns at once even if the load is still queued, since its own request lands behind it. The
// guard is released before the send.
LlmResult<void> ensure_model(ModelDoor& door, std::string_view model_id) {
  const auto* row = models::registry::pick_local_text_model(model_id);
  if (row == nullptr) return std::unexpected(LlmError::message_of(std::string(kNotDownloaded)));
  const std::filesystem::path path = models::registry::model_path(*row);
  {
    auto g = door.requested().lock();
    if (!g) return std::unexpected(LlmError::provider("the local model lock is poisoned"));
    if (**g && **g == path) return {};
    **g = path;
  }
  if (!door.send(LoadRequest{path})) return std::unexpected(LlmError::provider(std::string(kGone)));
  return {};
}

LlmResult<std::future<LlmResult<std::string>>> call(ModelDoor& door, const CompletionRequest& request,
                                                    std::unique_ptr<PieceSender> pieces) {
  VX_TRY(ensure_model(door, request.model));
  auto reply = std::make_shared<std::promise<LlmResult<std::string>>>();
  // Taken before reply is moved into the request, which leaves the pointer null.
  auto answer = reply->get_future();
  GenerateRequest g{std::make_unique<GenerateJob>(request), std::move(reply), std::move(pieces)};
  if (!door.send(std::move(g))) return std::unexpected(LlmError::provider(std::string(kGone)));
  return answer;
}

namespace {

// A promise destroyed unset, as when its request is dropped, makes get throw; here that becomes an
// ordinary error.
template <class T>
LlmResult<T> await(std::future<LlmResult<T>>& answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(LlmError::provider("the local model stopped without answering"));
  }
}

}  // namespace

LlmResult<std::string> complete(ModelDoor& door, const CompletionRequest& request) {
  auto answer = VX_TRY(call(door, request, nullptr));
  return await(answer);
}

LlmResult<std::string> stream(ModelDoor& door, const CompletionRequest& request, const DeltaFn& on_delta) {
  auto channel = std::make_shared<PieceChannel>();
  auto answer = VX_TRY(call(door, request, std::make_unique<PieceSender>(channel)));
  // Ends when the request's PieceSender goes, which closes the channel. Without on_delta the
  // pieces are still drained.
  while (auto piece = channel->next()) {
    if (on_delta) on_delta(*piece);
  }
  return await(answer);
}

LlmResult<TokenCounts> count_tokens(ModelDoor& door, std::string_view model_id, std::vector<std::string> texts) {
  VX_TRY(ensure_model(door, model_id));
  auto reply = std::make_shared<std::promise<LlmResult<TokenCounts>>>();
  auto answer = reply->get_future();
  if (!door.send(CountTokensRequest{std::move(texts), std::move(reply)})) {
    return std::unexpected(LlmError::provider(std::string(kGone)));
  }
  return await(answer);
}

bool unload(ModelDoor& door, std::shared_ptr<std::promise<void>> ack) {
  // Cleared so that the next ensure_model for the same file does not match and queues a load
  // again.
  if (auto g = door.requested().lock()) (*g)->reset();
  return door.send(UnloadRequest{std::move(ack)}).has_value();
}

std::vector<ModelInfo> local_models() {
  std::vector<ModelInfo> out;
  for (const auto* m : models::registry::downloaded_models()) {
    if (m->engine != models::registry::ModelEngine::Llama) continue;
    ModelInfo info;
    info.id = std::string(m->id);
    info.display_name = std::string(m->name);
    // The same listed figure for each model, not read from its file.
    info.context_length = kListedContext;
    info.prompt_price_per_m = 0.0;
    info.completion_price_per_m = 0.0;
    info.supports_streaming = true;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace vorbellix::llm::local
