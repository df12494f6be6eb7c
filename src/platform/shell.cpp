/*
 * Carries out the parts of the shell that need no window system: handles to a shell that may be
 * going, its teardown, the builder's registrations and the path of a page call. Handles and
 * teardown meet in one shared link, whose mutex guards the shell pointer, the list of users and
 * the hooks. A page call passes the access gate, then goes by its name to a built-in operation, a
 * plugin or the program's handler. Its answer travels back through a channel that delivers once,
 * whichever thread answers.
 */
#include "platform/shell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

#include "core/try.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::platform {

void Panel::set_delegate(std::shared_ptr<PanelDelegate> delegate) {
  std::lock_guard<std::mutex> l(delegate_m_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<PanelDelegate> Panel::delegate() const {
  std::lock_guard<std::mutex> l(delegate_m_);
  // The returned copy keeps the delegate alive for the caller even if another thread replaces it
  // meanwhile.
  return delegate_;
}

void Panel::forward_pointer(const PointerEvent& event) const {
  // Called outside the lock: the delegate may set another delegate while it handles the message.
  if (const auto d = delegate(); d && d->responds_to(event.message)) d->pointer(event);
}

// Each use is listed under the thread that took it: the teardown waits for every other thread's,
// and a teardown run inside a use (the shell dropped by work that holds it) cannot wait for its own.
struct ShellRef::Link {
  std::mutex m;
  std::condition_variable released;
  Shell* shell = nullptr;  // none once the teardown began
  // One entry per live use, so a thread that holds two is listed twice.
  std::vector<std::thread::id> users;
  std::vector<std::function<void()>> hooks;
};

ShellRef::Use ShellRef::lock() const {
  Use use;
  if (!link_) return use;
  std::lock_guard<std::mutex> l(link_->m);
  // Tested under the mutex the teardown clears it under: a use is either listed before the
  // teardown starts waiting, or refused.
  if (link_->shell == nullptr) return use;
  use.taker_ = std::this_thread::get_id();
  link_->users.push_back(use.taker_);
  use.link_ = link_;
  use.shell_ = link_->shell;
  return use;
}

// Emptying the other's link makes its release do nothing, so the one entry in the user list passes
// on with the use.
ShellRef::Use::Use(Use&& other) noexcept
    : link_(std::move(other.link_)), shell_(std::exchange(other.shell_, nullptr)), taker_(other.taker_) {}

ShellRef::Use& ShellRef::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    // The use held so far must leave the list first; its entry would otherwise stay and keep a
    // teardown on another thread waiting.
    release();
    link_ = std::move(other.link_);
    shell_ = std::exchange(other.shell_, nullptr);
    taker_ = other.taker_;
  }
  return *this;
}

ShellRef::Use::~Use() { release(); }

void ShellRef::Use::release() {
  if (!link_) return;
  {
    std::lock_guard<std::mutex> l(link_->m);
    auto& users = link_->users;
    // Looks for the thread that took the use, since a moved use may end on another one. One entry
    // goes: of [A, A], the second stays for the thread's other use.
    if (const auto it = std::find(users.begin(), users.end(), taker_); it != users.end()) users.erase(it);
  }
  link_->released.notify_all();
  // Let go after the notification, because this may be the link's last owner and the condition
  // variable lives in it.
  link_.reset();
  shell_ = nullptr;
}

Shell::Shell() : link_(std::make_shared<ShellRef::Link>()) { link_->shell = this; }

Shell::~Shell() { teardown(); }

void Shell::on_teardown(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(link_->m);
  if (link_->shell != nullptr) link_->hooks.push_back(std::move(hook));
}

void Shell::teardown() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(link_->m);
    // The base destructor gets here when the implementation has already run the teardown.
    if (link_->shell == nullptr) return;
    link_->shell = nullptr;
    hooks.swap(link_->hooks);
  }
  // Run without the mutex: a hook may join a thread that still needs it to take or release a use.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  hooks.clear();
  const auto self = std::this_thread::get_id();
  std::unique_lock<std::mutex> l(link_->m);
  // With users [self, T2] this waits for T2; [self] or an empty list passes at once.
  link_->released.wait(l, [&] {
    return std::all_of(link_->users.begin(), link_->users.end(), [&](std::thread::id id) { return id == self; });
  });
}

const WindowConfig* ShellConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

ShellBuilder& ShellBuilder::register_uri_scheme(std::string scheme, UriHandler handler) {
  regs_.order.push_back("scheme " + scheme);
  regs_.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  // The name has to be read before the pointer is moved into the list.
  regs_.order.push_back("plugin " + std::string(plugin->name()));
  regs_.plugins.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  regs_.order.push_back("setup");
  // A second call replaces the earlier hook, though the order then lists both; window-event
  // handlers add up instead.
  regs_.setup = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  regs_.order.push_back("invoke");
  regs_.invoke = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  regs_.order.push_back("window-events");
  regs_.window_events.push_back(std::move(handler));
  return *this;
}

std::string no_window_text(std::string_view label) { return fmt::format("no window labelled {}", label); }

// Failures of the single steps are ignored, so the application is activated even when the window
// cannot be focused.
void show_main_window(Shell& shell) {
  const std::string& label = shell.config().main_window;
  if (shell.has_window(label)) {
    (void)shell.show(label);
    (void)shell.unminimize(label);
    (void)shell.set_focus(label);
  }
  (void)shell.activate();
}

std::uint64_t Shell::next_listener_id() {
  std::lock_guard<std::mutex> l(ids_m_);
  return ++next_id_;
}

namespace {

// Gives an empty string for a missing key, a value that is no string, or arguments that are no
// object.
std::string string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

CommandReply from_status(const core::Status& s) {
  if (!s) return std::unexpected(s.error().message());
  return Json(nullptr);
}

}  // namespace

CommandReply Shell::window_operation(std::string_view op, const CommandCall& call) {
  // Called from window "main", {"label": "hud"} acts on "hud"; without a label, or with an empty
  // one, the call acts on "main".
  const std::string label = string_arg(call.args, "label").empty() ? call.window : string_arg(call.args, "label");
  if (op == "show") return from_status(show(label));
  if (op == "hide") return from_status(hide(label));
  if (op == "is_visible") {
    auto v = VX_TRY_AS(is_visible(label), core::message_of);
    return Json(v);
  }
  if (op == "title") {
    // The title comes from the configuration, not from the live window.
    const auto* spec = config().window(label);
    if (!spec) return std::unexpected(no_window_text(label));
    return Json(spec->title);
  }
  if (op == "get_all_windows") return Json(window_labels());
  return std::unexpected(fmt::format("window operation {} is not available on this system", op));
}

struct AnswerChannel::State {
  std::mutex m;
  bool done = false;
  std::function<void(PageAnswer)> deliver;
  // Runs on the thread that drops the last copy; no lock is needed, as nobody else holds the
  // state.
  ~State() {
    if (!done && deliver) deliver(std::unexpected(std::string("the command ended without an answer")));
  }
};

AnswerChannel::AnswerChannel(std::function<void(PageAnswer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

bool AnswerChannel::answer(PageAnswer answer) const {
  if (!state_) return false;
  std::function<void(PageAnswer)> deliver;
  {
    std::lock_guard<std::mutex> l(state_->m);
    if (state_->done) return false;
    state_->done = true;
    // Taken out under the lock but called after it, so the callback may use this channel without
    // deadlock. A rival answer is already refused while the delivery runs.
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(answer));
  return true;
}

bool AnswerChannel::answer(const CommandReply& reply) const {
  if (!reply) return answer(PageAnswer(std::unexpected(reply.error())));
  return answer(PageAnswer(json_text(*reply)));
}

bool AnswerChannel::answered() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> l(state_->m);
  return state_->done;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

JsonText json_text(const Json& value) { return JsonText{core::json::compact(value)}; }

void Shell::handle_page_call(CommandCall call, AnswerChannel answer) {
  const auto& gate = config().access.call;
  if (!gate) {
    answer.answer(PageAnswer(std::unexpected(fmt::format("command `{}` is not allowed here", call.name))));
    return;
  }
  if (auto ok = gate(call); !ok) {
    answer.answer(PageAnswer(std::unexpected(ok.error())));
    return;
  }
  // "<group>|<operation>" names the shell's own operations and the plugins'.
  if (call.name.find('|') != std::string::npos) {
    answer.answer(shell_operation(call));
    return;
  }
  const auto& handler = command_handler();
  // The name and the channel move in here, so the not-found answer below relies on a handler that
  // returns false leaving both in place.
  Invocation inv{std::move(call), std::move(answer)};
  if (handler && handler(*this, inv)) return;
  inv.answer.answer(PageAnswer(std::unexpected(command_not_found_text(inv.call.name))));
}

PageAnswer Shell::page_call_and_wait(CommandCall call, std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<PageAnswer> answer;
  };
  // Shared with the callback, since a command may still answer after the wait has timed out and
  // this call has returned.
  auto slot = std::make_shared<Slot>();
  handle_page_call(std::move(call), AnswerChannel([slot](PageAnswer a) {
                     std::lock_guard<std::mutex> l(slot->m);
                     slot->answer = std::move(a);
                     slot->cv.notify_all();
                   }));
  std::unique_lock<std::mutex> l(slot->m);
  // The limit counts from here, after the handler has returned. An answer given before that is
  // found at once, as the condition is tested before waiting.
  if (!slot->cv.wait_for(l, limit, [&] { return slot->answer.has_value(); }))
    return std::unexpected(std::string("the command did not answer in time"));
  return *std::move(slot->answer);
}

CommandReply Shell::shell_operation(const CommandCall& call) {
  // The name must contain a bar. "window|show" splits at 6 into "window" and "show"; a further bar
  // stays in the operation.
  const auto bar = call.name.find('|');
  const std::string_view group = std::string_view(call.name).substr(0, bar);
  const std::string_view op = std::string_view(call.name).substr(bar + 1);
  if (group == "event") {
    if (op == "listen") return Json(next_listener_id());
    if (op == "unlisten") return Json(nullptr);
    if (op == "emit" || op == "emit_to") {
      const std::string event = string_arg(call.args, "event");
      if (event.empty()) return std::unexpected(std::string("an event needs a name"));
      emit(event, call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json(nullptr));
      return Json(nullptr);
    }
  }
  if (group == "app") {
    const auto& c = config();
    if (op == "name") return Json(c.product_name);
    if (op == "version") return Json(c.version);
    if (op == "identifier") return Json(c.identifier);
  }
  // Ends here for every window operation, while unknown event and app operations go on to the
  // plugins.
  if (group == "window") return window_operation(op, call);
  for (const auto& p : plugins()) {
    // The first plugin of the group answers. Plugins without a group are skipped, or a name such
    // as "|x" would match them.
    if (!p->group().empty() && p->group() == group) return p->call(*this, op, call);
  }
  return std::unexpected(fmt::format("operation {} is not available on this system", call.name));
}

}  // namespace vorbellix::platform
