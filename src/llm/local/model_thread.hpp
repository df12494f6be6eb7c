#pragma once
// The local model thread's door: its request channel and the record of the model it holds.
//
// The thread installs its sender when it starts; while none is installed (or after it is gone)
// send_request hands the request back.
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/guarded.hpp"

namespace vorbellix::llm::local {

// Asks the thread to unload its model; it answers on `reply` when one came with the request (a
// reply dropped unanswered breaks the promise).
struct UnloadRequest {
  std::shared_ptr<std::promise<void>> reply;
};
using Request = std::variant<UnloadRequest>;

// The sender of the thread's channel: takes the request, or gives it back when the thread is gone.
using Sender = std::function<std::optional<Request>(Request)>;
void install_sender(Sender sender);

// Succeeds, or gives the request back when the thread is gone.
std::expected<void, Request> send_request(Request request);

// The id of the local text model the thread holds.
core::Guarded<std::optional<std::string>>& loaded_model();

}  // namespace vorbellix::llm::local
