#include "platform/linux/x11_pasteboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/try.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
// For the connection's resource mask: the part of an XID that does not name its client.
#include <X11/Xlibint.h>
// Xlib defines Status as a macro and Xlibint min and max; the code here names core::Status and std::min.
#undef Status
#undef min
#undef max

namespace vorbellix::platform::linux_x11 {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vorbellix_lib::platform::linux_x11::x11_pasteboard";
constexpr auto kAnswerLimit = 2s;       // a caller waits this long for the clipboard thread
constexpr auto kConvertLimit = 1000ms;  // a foreign owner has this long to hand over one flavour
// Saving a foreign owner's contents ends within this, so the save answers before its caller stops
// waiting; of an owner slow to hand over its flavours, those read by then are kept.
constexpr auto kSaveBudget = 1500ms;
constexpr long kLongestProperty = 64L * 1024 * 1024;
// A transfer in pieces (INCR) is dropped when the requestor takes no piece for this long.
constexpr auto kPieceLimit = 5s;
constexpr std::size_t kPieceBytes = 1024 * 1024;

// Xlib has one error handler for the whole process. A requestor's window may be gone by the time
// its answer is written (BadWindow): errors on the clipboard's connections are dropped, any other
// goes on to the handler installed before.
struct ErrorRoute {
  std::mutex m;
  std::vector<Display*> ours;
  XErrorHandler previous = nullptr;
  bool installed = false;
};

ErrorRoute& error_route() {
  static ErrorRoute route;
  return route;
}

int on_x_error(Display* d, XErrorEvent* e) {
  ErrorRoute& r = error_route();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.m);
    if (std::find(r.ours.begin(), r.ours.end(), d) != r.ours.end()) return 0;
    previous = r.previous;
  }
  return previous ? previous(d, e) : 0;
}

void route_errors(Display* d, bool ours) {
  ErrorRoute& r = error_route();
  std::lock_guard lock(r.m);
  if (!ours) {
    std::erase(r.ours, d);
    return;
  }
  if (!r.installed) {
    r.previous = XSetErrorHandler(on_x_error);
    r.installed = true;
  }
  r.ours.push_back(d);
}

// Read first when a slow owner's contents are saved: the text the user most likely wants back.
bool is_plain_text(std::string_view name) { return name == kPlainTextType || name == "UTF8_STRING"; }

// One flavour of our contents handed over in pieces: the requestor deletes the property to ask
// for the next piece, and an empty piece ends the transfer.
struct Transfer {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::shared_ptr<const std::string> data;  // kept when the selection changes meanwhile
  std::size_t sent = 0;
  std::optional<std::uint64_t> watch;  // the fetch a paste waits for, by its number
  Clock::time_point deadline;
};

// The fetch a paste waits for. All fields under X11Pasteboard::fetch_mutex_: the clipboard thread
// settles it, expect_fetch opens it, wait_fetch reads and closes it.
struct FetchWatch {
  std::uint64_t number = 0;  // one per paste: a transfer counts only for the watch it began under
  bool open = false;
  long change = -1;           // the contents whose fetch counts
  std::vector<XID> clients;   // client parts of the XIDs whose requests count; empty: any
  std::optional<Fetch> result;
  int pieces_under_way = 0;   // counted transfers in pieces not yet ended
  Clock::time_point moved;    // when the last piece was taken
};

class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard() = default;
  ~X11Pasteboard() override;

  core::Status start();
  std::vector<PasteboardItem> items() override;
  core::Status write(const std::vector<PasteboardItem>& items) override;
  long change_count() override;
  std::optional<std::vector<PasteboardItem>> snapshot() override;
  void expect_fetch(long change) override;
  Fetch wait_fetch(std::chrono::milliseconds limit) override;

 private:
  // Runs fn on the clipboard thread and waits for its answer.
  template <class T>
  std::optional<T> call(std::function<T()> fn);
  void loop();
  void drain();
  void handle(XEvent& e);
  void serve(const XSelectionRequestEvent& req);
  // The number of the open watch when a request of this requestor's client counts for it.
  std::optional<std::uint64_t> counts(Window requestor);
  void settle(Fetch result);
  void end_counted_transfer(std::uint64_t watch, Fetch result);
  void start_transfer(const XSelectionRequestEvent& req, Atom property, Atom type, const std::string& data);
  void next_piece(const XPropertyEvent& e);
  void drop_stalled_transfers();
  std::vector<XID> focused_clients();
  XID client_of(XID id) const { return id & ~resource_mask_; }
  std::optional<std::string> convert(Atom target, Atom* type, Clock::time_point deadline);
  std::optional<std::vector<PasteboardItem>> read_foreign();
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  std::string atom_name(Atom a);

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int fixes_event_ = 0;
  int wake_ = -1;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0, property_ = 0, multiple_ = 0, timestamp_ = 0;
  long max_bytes_ = 0;
  XID resource_mask_ = 0;

  // Owned by the clipboard thread.
  std::vector<std::pair<std::string, std::string>> offered_;  // our flavours while we own the selection
  bool owning_ = false;
  int own_notices_ = 0;  // owner changes we caused and XFixes has not reported yet
  long changes_ = 0;
  std::optional<XSelectionEvent> notify_;  // the answer to our last conversion request
  std::vector<Transfer> transfers_;

  std::mutex fetch_mutex_;
  std::condition_variable fetch_changed_;
  FetchWatch fetch_;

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
  if (dpy_) {
    XCloseDisplay(dpy_);
    route_errors(dpy_, false);
  }
  if (wake_ >= 0) ::close(wake_);
}

core::Status X11Pasteboard::start() {
  dpy_ = XOpenDisplay(nullptr);
  if (!dpy_) return core::fail("cannot open the X display");
  route_errors(dpy_, true);
  resource_mask_ = reinterpret_cast<_XDisplay*>(dpy_)->resource_mask;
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
    drop_stalled_transfers();
    if (!jobs.empty()) continue;
    long long timeout = 1000;
    const auto now = Clock::now();
    for (const Transfer& t : transfers_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now).count() + 1;
      timeout = std::clamp<long long>(left, 0, timeout);
    }
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
    (void)::poll(fds, 2, static_cast<int>(timeout));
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
      // The contents a paste waits on are gone: nobody can fetch them any more.
      settle(Fetch::NotAsked);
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
    case PropertyNotify:
      if (e.xproperty.state == PropertyDelete) next_piece(e.xproperty);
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
      const Atom type = alias ? utf8_ : req.target;
      if (data && static_cast<long>(data->size()) <= max_bytes_) {
        XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        answer.property = property;
        if (counts(req.requestor)) settle(Fetch::Taken);
      } else if (data) {
        start_transfer(req, property, type, *data);
        answer.property = property;
      }
    }
  }
  XSendEvent(dpy_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
  XFlush(dpy_);
}

std::optional<std::uint64_t> X11Pasteboard::counts(Window requestor) {
  std::lock_guard lock(fetch_mutex_);
  if (!fetch_.open || fetch_.result || fetch_.change != changes_) return std::nullopt;
  if (!fetch_.clients.empty() &&
      std::find(fetch_.clients.begin(), fetch_.clients.end(), client_of(requestor)) == fetch_.clients.end()) {
    return std::nullopt;
  }
  return fetch_.number;
}

void X11Pasteboard::settle(Fetch result) {
  {
    std::lock_guard lock(fetch_mutex_);
    if (!fetch_.open || fetch_.result) return;
    // A transfer in pieces under way ends on its own.
    if (result != Fetch::Taken && fetch_.pieces_under_way > 0) return;
    fetch_.result = result;
  }
  fetch_changed_.notify_all();
}

void X11Pasteboard::end_counted_transfer(std::uint64_t watch, Fetch result) {
  {
    std::lock_guard lock(fetch_mutex_);
    if (fetch_.number != watch) return;
    --fetch_.pieces_under_way;
  }
  settle(result);
}

void X11Pasteboard::start_transfer(const XSelectionRequestEvent& req, Atom property, Atom type,
                                   const std::string& data) {
  Transfer t;
  t.requestor = req.requestor;
  t.property = property;
  t.type = type;
  t.data = std::make_shared<const std::string>(data);
  t.watch = counts(req.requestor);
  t.deadline = Clock::now() + kPieceLimit;
  if (t.watch) {
    std::lock_guard lock(fetch_mutex_);
    if (fetch_.number == *t.watch) {
      ++fetch_.pieces_under_way;
      fetch_.moved = Clock::now();
    }
  }
  XSelectInput(dpy_, req.requestor, PropertyChangeMask);
  // The INCR property holds a lower bound of the size, which a 32-bit item caps.
  const long size = static_cast<long>(std::min<std::size_t>(data.size(), 0x7fffffff));
  XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  transfers_.push_back(std::move(t));
}

void X11Pasteboard::next_piece(const XPropertyEvent& e) {
  const auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == e.window && t.property == e.atom; });
  if (it == transfers_.end()) return;
  Transfer& t = *it;
  const std::size_t n = std::min({kPieceBytes, static_cast<std::size_t>(max_bytes_), t.data->size() - t.sent});
  XChangeProperty(dpy_, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data->data() + t.sent), static_cast<int>(n));
  XFlush(dpy_);
  t.sent += n;
  t.deadline = Clock::now() + kPieceLimit;
  if (t.watch) {
    std::lock_guard lock(fetch_mutex_);
    if (fetch_.number == *t.watch) fetch_.moved = Clock::now();
  }
  if (n > 0) return;
  const auto counted = t.watch;
  const Window requestor = t.requestor;
  transfers_.erase(it);
  if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& o) { return o.requestor == requestor; }))
    XSelectInput(dpy_, requestor, NoEventMask);
  if (counted) end_counted_transfer(*counted, Fetch::Taken);
}

void X11Pasteboard::drop_stalled_transfers() {
  const auto now = Clock::now();
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    core::log::warn(kTarget, "a window stopped taking the clipboard after {} of {} bytes", it->sent, it->data->size());
    const auto counted = it->watch;
    const Window requestor = it->requestor;
    it = transfers_.erase(it);
    if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& o) { return o.requestor == requestor; }))
      XSelectInput(dpy_, requestor, NoEventMask);
    if (counted) end_counted_transfer(*counted, Fetch::Stopped);
  }
}

// The applications a paste chord goes to: the clients of the window with the input focus and of
// the active window (a window manager may keep the focus on a frame of its own). Other clients
// fetch the contents too, clipboard managers on every change, and say nothing of the paste. Empty
// when neither window is known: then any fetch counts.
std::vector<XID> X11Pasteboard::focused_clients() {
  std::vector<XID> out;
  const Window root = DefaultRootWindow(dpy_);
  auto add = [&](Window w) {
    if (w == 0 || w == PointerRoot || w == root) return;
    const XID client = client_of(w);
    if (std::find(out.begin(), out.end(), client) == out.end()) out.push_back(client);
  };
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  add(focus);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, root, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (count == 1 && format == 32) add(static_cast<Window>(*reinterpret_cast<unsigned long*>(data)));
    XFree(data);
  }
  return out;
}

std::optional<std::string> X11Pasteboard::convert(Atom target, Atom* type, Clock::time_point deadline) {
  notify_.reset();
  XDeleteProperty(dpy_, win_, property_);
  XConvertSelection(dpy_, clipboard_, target, property_, win_, CurrentTime);
  XFlush(dpy_);
  deadline = std::min(deadline, Clock::now() + kConvertLimit);
  // A late answer to an earlier request that ran out of time is not this one's.
  auto answered = [&] { return notify_ && notify_->target == target; };
  while (!answered()) {
    drain();
    if (answered()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

std::optional<std::vector<PasteboardItem>> X11Pasteboard::read_foreign() {
  if (XGetSelectionOwner(dpy_, clipboard_) == 0) return std::vector<PasteboardItem>{};
  const auto deadline = Clock::now() + kSaveBudget;
  Atom type = 0;
  const auto list = convert(targets_, &type, deadline);
  if (!list) return std::nullopt;
  const auto* atoms = reinterpret_cast<const long*>(list->data());
  const std::size_t n = list->size() / sizeof(long);
  std::vector<std::pair<Atom, std::string>> wanted;
  for (std::size_t i = 0; i < n; ++i) {
    const Atom target = static_cast<Atom>(atoms[i]);
    std::string name = atom_name(target);
    if (target == targets_ || target == multiple_ || target == timestamp_ || name == "SAVE_TARGETS" ||
        name == "DELETE" || name.starts_with("INSERT_")) {
      continue;
    }
    wanted.emplace_back(target, std::move(name));
  }
  std::stable_partition(wanted.begin(), wanted.end(), [](const auto& w) { return is_plain_text(w.second); });
  PasteboardItem item;
  std::optional<std::string> utf8;
  std::size_t tried = 0;
  for (const auto& [target, name] : wanted) {
    if (Clock::now() >= deadline) break;
    ++tried;
    Atom got = 0;
    auto data = convert(target, &got, deadline);
    if (!data) continue;
    if (name == "UTF8_STRING") utf8 = *data;
    item.flavours.emplace_back(name, std::move(*data));
  }
  if (tried < wanted.size()) {
    core::log::warn(kTarget, "the clipboard's owner answered slowly: {} of its {} flavours were read in time", tried,
                    wanted.size());
  }
  bool has_plain = false;
  for (const auto& f : item.flavours) has_plain = has_plain || f.first == kPlainTextType;
  if (!has_plain && utf8) item.flavours.insert(item.flavours.begin(), {std::string(kPlainTextType), *utf8});
  if (!item.flavours.empty()) return std::vector<PasteboardItem>{item};
  if (wanted.empty()) return std::vector<PasteboardItem>{};
  return std::nullopt;
}

std::optional<std::vector<PasteboardItem>> X11Pasteboard::snapshot() {
  using Items = std::optional<std::vector<PasteboardItem>>;
  auto got = call<Items>([this]() -> Items {
    drain();
    if (owning_) {
      if (offered_.empty()) return std::vector<PasteboardItem>{};
      return std::vector<PasteboardItem>{PasteboardItem{offered_}};
    }
    return read_foreign();
  });
  if (!got) return std::nullopt;
  return *got;
}

std::vector<PasteboardItem> X11Pasteboard::items() { return snapshot().value_or(std::vector<PasteboardItem>{}); }

void X11Pasteboard::expect_fetch(long change) {
  {
    std::lock_guard lock(fetch_mutex_);
    const std::uint64_t number = fetch_.number + 1;
    fetch_ = FetchWatch{};
    fetch_.number = number;
  }
  (void)call<bool>([this, change] {
    drain();
    auto clients = focused_clients();
    std::lock_guard lock(fetch_mutex_);
    fetch_.open = true;
    fetch_.change = change;
    fetch_.clients = std::move(clients);
    // Our contents have left the clipboard already: nothing of ours can be fetched.
    if (!owning_ || changes_ != change) fetch_.result = Fetch::NotAsked;
    return true;
  });
}

Fetch X11Pasteboard::wait_fetch(std::chrono::milliseconds limit) {
  std::unique_lock lock(fetch_mutex_);
  const auto deadline = Clock::now() + limit;
  Fetch result = Fetch::NotAsked;
  while (fetch_.open) {
    if (fetch_.result) {
      result = *fetch_.result;
      break;
    }
    const auto now = Clock::now();
    if (fetch_.pieces_under_way > 0) {
      // A transfer in pieces that keeps moving may outlast the limit. The clipboard thread drops
      // one that stalls; this wait ends a little after that without relying on it.
      const auto stalled = fetch_.moved + kPieceLimit + 1s;
      if (now >= stalled) {
        result = Fetch::Stopped;
        break;
      }
      fetch_changed_.wait_until(lock, stalled);
      continue;
    }
    if (now >= deadline) break;
    fetch_changed_.wait_until(lock, deadline);
  }
  fetch_.open = false;
  return result;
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
  VX_TRY(board->start());
  return board;
}

}  // namespace vorbellix::platform::linux_x11
