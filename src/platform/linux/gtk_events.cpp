// Events: to the back end's listeners at once, and to every web view's page as the answer to the
// request its bridge script (put into each page at document start) keeps open on the ipc scheme.
// Nothing here runs script in the page from this process: a script's answer would need a JavaScript
// context of this process's own.
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/percent.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"

namespace vorbellix::platform::linux_impl {

// The text is a format string, so the script's own braces are doubled and the two single pairs
// take the label and the request address, both as quoted literals. After a failed request the
// script waits 250 ms, then 500, 1000 and so on up to 30 seconds, and asks again with an empty
// "took", which serve_next_events counts as nothing taken. A refusal ends the loop for good.
std::string bridge_script(std::string_view label) {
  return fmt::format(R"js((() => {{
  const label = {};
  const deliver = (name, payload) => {{
    const bridge = globalThis.__VORBELLIX__;
    if (!bridge || typeof bridge.dispatch !== 'function') return false;
    bridge.dispatch(name, payload);
    return true;
  }};
  Object.defineProperty(globalThis, '__VORBELLIX_SHELL__', {{
    value: Object.freeze({{ label, deliver }}), configurable: false, writable: false,
  }});
  // The window's events are the answers to one request this document keeps open: the shell answers
  // it when it has events (a list of [name, payload], in order), and the next request carries which
  // of them the page took ("1" or "0" each) under this document's token.
  const ask = globalThis.fetch.bind(globalThis);
  const doc = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const url = {} + '?doc=' + doc + '&took=';
  let pause = 0;
  const next = async (took) => {{
    let events;
    try {{
      const r = await ask(url + took, {{ cache: 'no-store' }});
      // Refused: not a page of the program, or another request of this document took over.
      if (!r.ok) return;
      events = JSON.parse(await r.text());
      pause = 0;
    }} catch {{
      pause = Math.min(pause ? pause * 2 : 250, 30000);
      setTimeout(() => next(''), pause);
      return;
    }}
    let got = '';
    for (const [name, payload] of events) {{
      let ok = false;
      try {{
        ok = deliver(name, payload);
      }} catch (err) {{
        console.error(err);
      }}
      got += ok ? '1' : '0';
    }}
    next(got);
  }};
  next('');
}})();)js",
                     js_string(label),
                     js_string(fmt::format("{}://localhost/{}", kIpcScheme, core::form_encode(kNextEventsCall))));
}

// Makes audio and video elements with a source in one of the schemes play from a blob that the
// script fetches first. Each adoption stores a new object in `owned`; an answer that finds another
// object there is late and is dropped. Setting the blob address triggers the observer again, but
// that address is the one remembered, so it is neither fetched nor released.
std::string media_script(const std::vector<std::string>& schemes) {
  Json list = Json::array();
  // The colon makes the prefix test match a whole scheme: "app:" does not match "apple:".
  for (const auto& s : schemes) list.push_back(s + ":");
  return fmt::format(R"js((() => {{
  const schemes = {};
  const ours = (url) => typeof url === 'string' && schemes.some((s) => url.toLowerCase().startsWith(s));
  const owned = new WeakMap();  // element -> {{wanted, blob}}
  const release = (el) => {{
    const o = owned.get(el);
    if (o && o.blob) URL.revokeObjectURL(o.blob);
    owned.delete(el);
  }};
  const adopt = (el) => {{
    const wanted = el.getAttribute('src');
    if (!ours(wanted)) {{
      const o = owned.get(el);
      if (o && wanted !== o.blob && wanted !== o.wanted) release(el);
      return;
    }}
    release(el);
    const mine = {{ wanted, blob: null }};
    owned.set(el, mine);
    // Nothing loads until the bytes are here: a media element without a source waits quietly.
    el.removeAttribute('src');
    fetch(wanted).then(async (r) => {{
      if (owned.get(el) !== mine) return;
      const type = r.headers.get('Content-Type') || '';
      const body = await r.blob();
      if (owned.get(el) !== mine) return;
      if (!r.ok) {{
        // The element reports the failure as it would for any source it cannot play.
        el.setAttribute('src', 'data:,');
        return;
      }}
      mine.blob = URL.createObjectURL(new Blob([body], {{ type }}));
      // A play() the page asked for before the bytes came is ended by the new source's load:
      // ask again once the source is the one that can play.
      const playing = !el.paused;
      el.setAttribute('src', mine.blob);
      if (playing) el.play().catch(() => {{}});
    }}).catch(() => {{
      if (owned.get(el) === mine) el.setAttribute('src', 'data:,');
    }});
  }};
  const visit = (node) => {{
    if (!(node instanceof Element)) return;
    if (node instanceof HTMLMediaElement) adopt(node);
    for (const m of node.querySelectorAll('audio[src], video[src]')) adopt(m);
  }};
  new MutationObserver((records) => {{
    for (const r of records) {{
      if (r.type === 'attributes') {{ if (r.target instanceof HTMLMediaElement) adopt(r.target); }}
      else for (const n of r.addedNodes) visit(n);
    }}
  }}).observe(document, {{ subtree: true, childList: true, attributes: true, attributeFilter: ['src'] }});
}})();)js",
                     list.dump());
}

// Reaches two audiences: pages through deliver_event, posted to the main loop because the windows
// and their links are worked on there, and back end listeners directly on the calling thread,
// before this returns. The posted task has its own copies of the name and payload but only a
// pointer to the shell, which must outlive it. Without a main loop only the listeners hear the
// event.
void GtkShell::emit(std::string_view event, const core::json::OrderedJson& payload) {
  const std::string name(event);
  if (auto* loop = core::MainLoop::get()) {
    loop->post([this, name, payload] { deliver_event(name, payload, {}); });
  }
  // Listeners are copied under the lock and called after it is released, so one that calls listen
  // or emit itself does not deadlock on the mutex.
  std::vector<Listener> targets;
  {
    std::lock_guard<std::mutex> l(impl_->listeners_m);
    const auto [b, e] = impl_->listeners.equal_range(name);
    for (auto i = b; i != e; ++i) targets.push_back(i->second);
  }
  if (targets.empty()) return;
  const Json sorted(payload);
  for (auto& t : targets) t(*this, sorted);
}

// An event may have several listeners; emit calls all those registered under exactly this name.
void GtkShell::listen(std::string event, Listener listener) {
  std::lock_guard<std::mutex> l(impl_->listeners_m);
  impl_->listeners.emplace(std::move(event), std::move(listener));
}

namespace {

// One request's answer, as the ipc scheme's answers are (the pages' origin may read it).
UriResponse next_events_answer(const std::string& origin, int status, std::string content_type, std::string body) {
  UriResponse out;
  out.status = status;
  out.content_type = std::move(content_type);
  out.body = std::move(body);
  out.headers = {{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}};
  return out;
}

// Answers the window's held request with what is queued; the events then wait for their acks.
void answer_next_events(GtkShell::Impl& impl, Window& w) {
  EventLink& link = w.events;
  // Without a held request, or with nothing queued, there is nothing to do: the events stay queued
  // until the page asks.
  if (!link.waiting || link.queued.empty()) return;
  std::string body = "[";
  for (auto& q : link.queued) {
    // A body longer than its opening bracket already has an event, so a comma is due: two events
    // give [["a",1],["b",2]].
    if (body.size() > 1) body += ',';
    body += q.json;
    // `sent` keeps the order of the body, because the page's next "took" refers to the events by
    // position alone.
    link.sent.push_back(std::move(q));
  }
  body += ']';
  link.queued.clear();
  link.queued_bytes = 0;
  // The link gives up the request before answering, so it cannot be answered twice. The unref
  // below drops the reference serve_next_events took.
  WebKitURISchemeRequest* request = std::exchange(link.waiting, nullptr);
  GtkShell::Impl::finish(request, next_events_answer(impl.config.app_origin, 200, "application/json", std::move(body)));
  g_object_unref(request);
}

// Borrowed pointers for the idle source: the shell's state and the window must live as long as the
// source is pending. close_event_link takes a pending one off.
struct NextEventsSource {
  GtkShell::Impl* impl;
  Window* window;
};

// Events delivered in one turn of the loop go out in one answer.
void answer_next_events_soon(GtkShell::Impl& impl, Window& w) {
  // A nonzero answer_source means an answer is already scheduled and will carry whatever is queued
  // by then.
  if (w.events.answer_source || !w.events.waiting) return;
  // The last argument frees the data whether the source has run or was removed early, so the
  // callback must not delete it.
  w.events.answer_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<NextEventsSource*>(data);
        // Cleared first because the source ends with this call. An id left behind would block
        // later answers and make close_event_link remove a source that no longer exists.
        s->window->events.answer_source = 0;
        answer_next_events(*s->impl, *s->window);
        return G_SOURCE_REMOVE;
      },
      new NextEventsSource{&impl, &w}, [](gpointer data) { delete static_cast<NextEventsSource*>(data); });
}

// The value of one "name=value" of the address's query, as sent (tokens and acks need no decoding).
std::string_view next_events_param(std::string_view uri, std::string_view name) {
  // For "took" in "?doc=ab&took=10" the first pair does not match, seven characters are removed,
  // and "took=10" gives "10". The result is a view into the address and lives only as long as it
  // does; a missing name gives an empty view.
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = uri.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // Requiring "=" right after the name keeps "doc" from matching "docs=1".
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// Ends the link with the current document: events sent or queued count as not taken, and a held
// request gets an empty list. All state is moved into locals first, so code reached through the
// answer or the acks finds the link already closed.
void GtkShell::Impl::close_event_link(Window& w) {
  EventLink& link = w.events;
  if (link.answer_source) g_source_remove(std::exchange(link.answer_source, 0));
  // An empty document marks the link as closed; deliver_event passes such windows by. A page still
  // running no longer matches it and so starts a new link with its next request.
  link.document.clear();
  auto sent = std::exchange(link.sent, {});
  auto queued = std::exchange(link.queued, {});
  link.queued_bytes = 0;
  if (WebKitURISchemeRequest* request = std::exchange(link.waiting, nullptr)) {
    // A document that is gone no longer reads it; one that still runs asks again, as a new link.
    finish(request, next_events_answer(config.app_origin, 200, "application/json", "[]"));
    g_object_unref(request);
  }
  const std::string label = w.label;
  // Every event still open is reported, or a caller waiting for all windows would never get its
  // result.
  for (auto& q : sent)
    if (q.acks) q.acks->add(label, false);
  for (auto& q : queued)
    if (q.acks) q.acks->add(label, false);
}

// Each request does two things: it reports on the previous answer's events and becomes the request
// held for the next ones. It is not answered until there is something to deliver, the link closes
// or a newer request replaces it.
void GtkShell::Impl::serve_next_events(WebKitURISchemeRequest* request) {
  const std::string origin = config.app_origin;
  Window* w = find_view(webkit_uri_scheme_request_get_web_view(request));
  // Only the program's own pages get its events (the address as WebKit knows it, not as the page says).
  const std::string page = page_url(request);
  // The slash ends the origin, so a longer host name that merely begins with the same text is
  // refused.
  if (!w || !page.starts_with(origin + "/")) {
    finish(request, next_events_answer(origin, 403, "text/plain", "events reach the program's own pages only"));
    return;
  }
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string document(next_events_param(uri, "doc"));
  if (document.empty()) {
    finish(request, next_events_answer(origin, 400, "text/plain", "the request names no document"));
    return;
  }
  EventLink& link = w->events;
  if (link.document != document) {
    // A new document of the window's page (or one whose link was closed) asks for the first time.
    close_event_link(*w);
    link.document = document;
  } else {
    // One character per event sent: "10" for three events means taken, not taken, and not taken
    // for the one without a character.
    const std::string_view took = next_events_param(uri, "took");
    auto sent = std::exchange(link.sent, {});
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (sent[i].acks) sent[i].acks->add(w->label, i < took.size() && took[i] == '1');
  }
  // One request at most is held per window. The 409 makes the older request's loop in the script
  // stop, so two loops do not compete for the events.
  if (WebKitURISchemeRequest* older = std::exchange(link.waiting, nullptr)) {
    finish(older, next_events_answer(origin, 409, "text/plain", "another request of this page waits for its events"));
    g_object_unref(older);
  }
  // The added reference keeps the request alive after this handler returns, until it is answered.
  link.waiting = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  // Events may have been queued while the page was handling the previous answer.
  if (!link.queued.empty()) answer_next_events_soon(*this, *w);
}

// Queues the event for each window whose page has an open link. When `done` is given, it is to
// receive one label and taken-or-not pair per window, so each window must be counted exactly once
// on whichever path it takes below.
void GtkShell::deliver_event(std::string_view event, const core::json::OrderedJson& payload,
                             std::function<void(std::vector<std::pair<std::string, bool>>)> done) {
  std::shared_ptr<EventAcks> acks;
  if (done) {
    acks = std::make_shared<EventAcks>();
    acks->expected = impl_->windows.size();
    acks->done = std::move(done);
    // With no windows no ack will ever come, so the result is given at once.
    if (acks->expected == 0) acks->done({});
  }
  const std::string json = fmt::format("[{},{}]", js_string(event), core::json::compact(payload));
  for (const auto& w : impl_->windows) {
    EventLink& link = w->events;
    if (link.document.empty()) {
      // No page asks in this window (not loaded yet, or between documents): the event passes it by.
      if (acks) acks->add(w->label, false);
      continue;
    }
    link.queued.push_back({json, acks});
    link.queued_bytes += json.size();
    // Only queued events count towards the limits, not those already sent and waiting for their
    // acks.
    if (link.queued.size() > kEventsHeldPerPage || link.queued_bytes > kEventBytesHeldPerPage) {
      // The page has not asked for a long while: what it did not take is dropped, and it starts anew
      // when it asks again.
      core::log::warn(kTarget, "window {}: its page has not asked for its last {} events; they are dropped",
                      w->label, link.queued.size());
      // The new event is in the queue by now, so closing the link reports it as not taken too; a
      // separate ack here would count this window twice.
      impl_->close_event_link(*w);
      continue;
    }
    answer_next_events_soon(*impl_, *w);
  }
}

// Runs the text as the body of an async function, so the script must use return to give a value,
// and a returned promise is awaited. The result arrives later as JSON text, except for an unknown
// window, which fails before this returns.
void GtkShell::call_script(std::string_view label, std::string body, std::function<void(core::Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    if (done) done(core::fail(no_window_text(label)));
    return;
  }
  // Moved to the heap because the answer comes after this function has returned; the callback
  // takes ownership. It is allocated even for an empty `done`, hence the test before each call.
  auto* cb = new std::function<void(core::Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(core::Result<std::string>)>> cb(
            static_cast<std::function<void(core::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          if (*cb) (*cb)(core::fail(text));
          return;
        }
        // undefined has no JSON form, so a script that returns nothing gives "null".
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        if (*cb) (*cb)(std::move(out));
      },
      cb);
}

}  // namespace vorbellix::platform::linux_impl
