/*
 * Wraps an accessibility tree so that calls made off the main thread are carried to it while the
 * main loop runs. Each override passes a small lambda to answer(), which asks must_hop() whether
 * to run it in place or hand it to the loop. Elements that come back are wrapped again before they
 * leave, so a walk down the tree stays inside the wrappers at every step. The wrappers hold no
 * state but the shared pointer to the object they forward to.
 */
#include "platform/main_thread_accessibility.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "core/main_loop.hpp"

namespace vorbellix::platform {

namespace {

// Off the main thread while the main loop runs: the call goes to the main thread.
bool must_hop() {
  // The loop pointer is tested first because there may be no main loop at all. A call already on
  // the main thread must run in place, since waiting there for the loop would block the thread
  // that has to serve it.
  const auto* loop = core::MainLoop::get();
  return loop && loop->running() && !loop->on_main_thread();
}

// fn's answer, from the main thread when the call must hop there; a main thread that does not take
// the call in time gives the empty answer, as a failed read does.
template <class F>
auto answer(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (!must_hop()) return fn();
  auto r = core::on_main(std::forward<F>(fn));
  // R{} is false for a bool, nullopt for an optional and an empty vector for a list, so a caller
  // cannot tell a late main thread from an element that has nothing. For a void call the outcome
  // is dropped here.
  if constexpr (!std::is_void_v<R>) return r ? *std::move(r) : R{};
}

class MainThreadElement final : public Element {
 public:
  explicit MainThreadElement(std::shared_ptr<Element> inner) : inner_(std::move(inner)) {}
  // The library's object is let go on the main thread too.
  ~MainThreadElement() override {
    // The pointer is moved into the task, so the member is already empty when it is destroyed on
    // this thread. The lambda is mutable so that reset() can drop the reference while the task
    // runs. Without a hop the member's own destructor releases it here.
    if (must_hop()) core::MainLoop::get()->post([inner = std::move(inner_)]() mutable { inner.reset(); });
  }

  std::optional<std::string> text(std::string_view attribute) override {
    return answer([&] { return inner_->text(attribute); });
  }
  std::optional<std::int64_t> number(std::string_view attribute) override {
    return answer([&] { return inner_->number(attribute); });
  }
  std::optional<TextRange> range(std::string_view attribute) override {
    return answer([&] { return inner_->range(attribute); });
  }
  std::optional<ValuePair> value_pair(std::string_view attribute) override {
    return answer([&] { return inner_->value_pair(attribute); });
  }
  std::optional<std::string> string_for_range(TextRange range) override {
    return answer([&] { return inner_->string_for_range(range); });
  }
  std::shared_ptr<Element> element(std::string_view attribute) override {
    // Wrapping happens on the calling thread after the answer is back; only the read itself hops.
    return wrap(answer([&] { return inner_->element(attribute); }));
  }
  std::vector<std::shared_ptr<Element>> children() override {
    return wrap_all(answer([&] { return inner_->children(); }));
  }
  std::vector<std::string> dom_classes() override {
    return answer([&] { return inner_->dom_classes(); });
  }
  bool is_settable(std::string_view attribute) override {
    return answer([&] { return inner_->is_settable(attribute); });
  }
  bool set_text(std::string_view attribute, std::string_view value) override {
    return answer([&] { return inner_->set_text(attribute, value); });
  }
  bool set_flag(std::string_view attribute, bool value) override {
    return answer([&] { return inner_->set_flag(attribute, value); });
  }
  bool set_range(std::string_view attribute, TextRange range) override {
    return answer([&] { return inner_->set_range(attribute, range); });
  }
  void set_timeout(double seconds) override {
    answer([&] { inner_->set_timeout(seconds); });
  }
  std::vector<std::shared_ptr<Element>> elements(std::string_view attribute) override {
    return wrap_all(answer([&] { return inner_->elements(attribute); }));
  }
  bool perform(std::string_view action) override {
    return answer([&] { return inner_->perform(action); });
  }

  // A null stays null, so callers can still test the result for a missing element instead of
  // getting a wrapper around nothing.
  static std::shared_ptr<Element> wrap(std::shared_ptr<Element> inner) {
    return inner ? std::make_shared<MainThreadElement>(std::move(inner)) : nullptr;
  }
  static std::vector<std::shared_ptr<Element>> wrap_all(std::vector<std::shared_ptr<Element>> inner) {
    // The vector is reused, each slot being moved out and refilled with its wrapper, so order and
    // length stay as the library gave them.
    for (auto& e : inner) e = wrap(std::move(e));
    return inner;
  }

 private:
  std::shared_ptr<Element> inner_;
};

class MainThreadAccessibility final : public Accessibility {
 public:
  explicit MainThreadAccessibility(std::shared_ptr<Accessibility> inner) : inner_(std::move(inner)) {}
  bool trusted() override {
    return answer([&] { return inner_->trusted(); });
  }
  std::shared_ptr<Element> system_wide() override {
    return MainThreadElement::wrap(answer([&] { return inner_->system_wide(); }));
  }
  std::shared_ptr<Element> application(std::int32_t pid) override {
    return MainThreadElement::wrap(answer([&] { return inner_->application(pid); }));
  }

 private:
  std::shared_ptr<Accessibility> inner_;
};

}  // namespace

std::shared_ptr<Accessibility> on_main_thread(std::shared_ptr<Accessibility> inner) {
  return inner ? std::make_shared<MainThreadAccessibility>(std::move(inner)) : nullptr;
}

}  // namespace vorbellix::platform
