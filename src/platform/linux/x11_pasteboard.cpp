#include "platform/linux/x11_pasteboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// Xlib defines Status as a macro; the interfaces above name core::Status.
#undef Status

namespace vorbellix::platform::linux_x11 {

namespace {

using namespace std::chrono_literals;

constexpr auto kAnswerLimit = 2s;       // a caller waits this long for the clipboard thread
constexpr auto kConvertLimit = 1000ms;  // a foreign owner has this long to hand over one flavour
constexpr long kLongestProperty = 64L * 1024 * 1024;

class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard() = default;
  ~X11Pasteboard() override;

  core::Status start();
  std::vector<PasteboardItem> items() override;
  core::Status write(const std::vector<PasteboardItem>& items) override;
  long change_count() override;

 private:
  // Runs fn on the clipboard thread and waits for its answer.
  template <class T>
  std::optional<T> call(std::function<T()> fn);
  void loop();
  void drain();
  void handle(XEvent& e);
  void serve(const XSelectionRequestEvent& req);
  std::optional<std::string> convert(Atom target, Atom* type);
  std::vector<PasteboardItem> read_foreign();
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  std::string atom_name(Atom a);

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int fixes_event_ = 0;
  int wake_ = -1;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0, property_ = 0, multiple_ = 0, timestamp_ = 0;
  long max_bytes_ = 0;

  // Owned by the clipboard thread.
  std::vector<std::pair<std::string, std::string>> offered_;  // our flavours while we own the selection
  bool owning_ = false;
  int own_notices_ = 0;  // owner changes we caused and XFixes has not reported yet
  long changes_ = 0;
  std::optional<XSelectionEvent> notify_;  // the answer to our last conversion request

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

X11Pasteboard::~X11Pasteboard() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (dpy_) XCloseDisplay(dpy_);
  if (wake_ >= 0) ::close(wake_);
}

core::Status X11Pasteboard::start() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return core::fail("cannot open the X display");
  int error_base = 0;
  if (!XFixesQueryExtension(dpy_, &fixes_event_, &error_base)) return core::fail("the X server has no XFixes");
  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
  clipboard_ = atom("CLIPBOARD");
  targets_ = atom("TARGETS");
  utf8_ = atom("UTF8_STRING");
  incr_ = atom("INCR");
  property_ = atom("VORBELLIX_CLIPBOARD");
  multiple_ = atom("MULTIPLE");
  timestamp_ = atom("TIMESTAMP");
  max_bytes_ = XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) * 4 - 1024 : XMaxRequestSize(dpy_) * 4 - 1024;
  XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(dpy_);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return core::fail("cannot make the clipboard wake-up");
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "clipboard");
    loop();
  });
  return {};
}

template <class T>
std::optional<T> X11Pasteboard::call(std::function<T()> fn) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto answer = task->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    queue_.push_back([task] { (*task)(); });
  }
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  if (answer.wait_for(kAnswerLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

void X11Pasteboard::loop() {
  for (;;) {
    drain();
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
    if (!jobs.empty()) continue;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
    (void)::poll(fds, 2, 1000);
    std::uint64_t n = 0;
    (void)::read(wake_, &n, sizeof n);
  }
}

void X11Pasteboard::drain() {
  while (XPending(dpy_) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
    handle(e);
  }
}

void X11Pasteboard::handle(XEvent& e) {
  if (e.type == fixes_event_ + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
    if (n.selection != clipboard_) return;
    const bool ours = n.owner == win_ || n.owner == 0;
    if (ours && own_notices_ > 0) {
      --own_notices_;
    } else {
      ++changes_;
    }
    return;
  }
  switch (e.type) {
    case SelectionRequest:
      serve(e.xselectionrequest);
      break;
    case SelectionClear:
      if (e.xselectionclear.selection == clipboard_) {
        owning_ = false;
        offered_.clear();
      }
      break;
    case SelectionNotify:
      notify_ = e.xselection;
      break;
    default:
      break;
  }
}

std::string X11Pasteboard::atom_name(Atom a) {
  char* name = XGetAtomName(dpy_, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

void X11Pasteboard::serve(const XSelectionRequestEvent& req) {
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = req.display;
  answer.requestor = req.requestor;
  answer.selection = req.selection;
  answer.target = req.target;
  answer.time = req.time;
  answer.property = 0;
  const Atom property = req.property ? req.property : req.target;
  const std::string* plain = nullptr;
  for (const auto& [type, data] : offered_) {
    if (type == kPlainTextType) plain = &data;
  }
  if (owning_ && req.selection == clipboard_) {
    if (req.target == targets_) {
      std::vector<Atom> atoms = {targets_, timestamp_};
      for (const auto& [type, data] : offered_) atoms.push_back(atom(type.c_str()));
      if (plain) {
        for (const char* alias : {"UTF8_STRING", "STRING", "TEXT", "text/plain"}) atoms.push_back(atom(alias));
      }
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      answer.property = property;
    } else if (req.target != multiple_) {
      const std::string name = atom_name(req.target);
      const std::string* data = nullptr;
      for (const auto& [type, d] : offered_) {
        if (type == name) data = &d;
      }
      const bool alias = name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "text/plain";
      if (!data && alias) data = plain;
      if (data && static_cast<long>(data->size()) <= max_bytes_) {
        const Atom type = alias ? utf8_ : req.target;
        XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        answer.property = property;
      }
    }
  }
  XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
  XFlush(dpy_);
}

std::optional<std::string> X11Pasteboard::convert(Atom target, Atom* type) {
  notify_.reset();
  XDeleteProperty(dpy_, win_, property_);
  XConvertSelection(dpy_, clipboard_, target, property_, win_, CurrentTime);
  XFlush(dpy_);
  const auto deadline = std::chrono::steady_clock::now() + kConvertLimit;
  while (!notify_) {
    drain();
    if (notify_) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(left.count()));
  }
  if (notify_->property == 0) return std::nullopt;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, win_, property_, 0, kLongestProperty / 4, True, AnyPropertyType, &actual, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (actual != incr_ && data) {
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out = std::string(reinterpret_cast<const char*>(data), count * unit);
  }
  if (data) XFree(data);
  if (type) *type = actual;
  return out;
}

std::vector<PasteboardItem> X11Pasteboard::read_foreign() {
  if (XGetSelectionOwner(dpy_, clipboard_) == 0) return {};
  Atom type = 0;
  const auto list = convert(targets_, &type);
  if (!list) return {};
  const auto* atoms = reinterpret_cast<const long*>(list->data());
  const std::size_t n = list->size() / sizeof(long);
  PasteboardItem item;
  std::optional<std::string> utf8;
  for (std::size_t i = 0; i < n; ++i) {
    const Atom target = static_cast<Atom>(atoms[i]);
    const std::string name = atom_name(target);
    if (target == targets_ || target == multiple_ || target == timestamp_ || name == "SAVE_TARGETS" ||
        name == "DELETE" || name.starts_with("INSERT_")) {
      continue;
    }
    Atom got = 0;
    auto data = convert(target, &got);
    if (!data) continue;
    if (name == "UTF8_STRING") utf8 = *data;
    item.flavours.emplace_back(name, std::move(*data));
  }
  bool has_plain = false;
  for (const auto& f : item.flavours) has_plain = has_plain || f.first == kPlainTextType;
  if (!has_plain && utf8) item.flavours.insert(item.flavours.begin(), {std::string(kPlainTextType), *utf8});
  if (item.flavours.empty()) return {};
  return {item};
}

std::vector<PasteboardItem> X11Pasteboard::items() {
  auto got = call<std::vector<PasteboardItem>>([this]() -> std::vector<PasteboardItem> {
    drain();
    if (owning_) {
      if (offered_.empty()) return {};
      return {PasteboardItem{offered_}};
    }
    return read_foreign();
  });
  return got.value_or(std::vector<PasteboardItem>{});
}

core::Status X11Pasteboard::write(const std::vector<PasteboardItem>& items) {
  auto done = call<bool>([this, items]() {
    drain();
    offered_.clear();
    // The clipboard holds one item: the flavours of every item, the first of each type winning.
    for (const auto& item : items) {
      for (const auto& f : item.flavours) {
        bool seen = false;
        for (const auto& o : offered_) seen = seen || o.first == f.first;
        if (!seen) offered_.push_back(f);
      }
    }
    ++own_notices_;
    ++changes_;
    if (offered_.empty()) {
      // An empty pasteboard: give the selection up, so nobody pastes what was there before.
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      XSetSelectionOwner(dpy_, clipboard_, 0, CurrentTime);
      ++own_notices_;
      owning_ = false;
    } else {
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      owning_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
    }
    XSync(dpy_, False);
    return owning_ || offered_.empty();
  });
  if (!done) return core::fail("the clipboard thread did not answer");
  if (!*done) return core::fail("another client kept the X clipboard");
  return {};
}

long X11Pasteboard::change_count() {
  auto count = call<long>([this] {
    XSync(dpy_, False);
    drain();
    return changes_;
  });
  return count.value_or(-1);
}

}  // namespace

core::Result<std::shared_ptr<Pasteboard>> make_x11_pasteboard() {
  auto board = std::make_shared<X11Pasteboard>();
  if (auto started = board->start(); !started) return std::unexpected(started.error());
  return board;
}

}  // namespace vorbellix::platform::linux_x11
