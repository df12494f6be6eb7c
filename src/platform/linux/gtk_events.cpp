// Events: to the back end's listeners at once, and into every web view through the bridge script
// that the shell puts into each page at document start.
#include <fmt/format.h>

#include "core/json.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"

namespace vorbellix::platform::linux_impl {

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
}})();)js",
                     js_string(label));
}

std::string media_script(const std::vector<std::string>& schemes) {
  Json list = Json::array();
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

void GtkShell::emit(std::string_view event, const core::json::OrderedJson& payload) {
  const std::string name(event);
  if (auto* loop = core::MainLoop::get()) {
    loop->post([this, name, payload] { deliver_event(name, payload, {}); });
  }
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

void GtkShell::listen(std::string event, Listener listener) {
  std::lock_guard<std::mutex> l(impl_->listeners_m);
  impl_->listeners.emplace(std::move(event), std::move(listener));
}

void GtkShell::deliver_event(std::string_view event, const core::json::OrderedJson& payload,
                             std::function<void(std::vector<std::pair<std::string, bool>>)> done) {
  struct Acks {
    std::vector<std::pair<std::string, bool>> got;
    std::size_t expected = 0;
    std::function<void(std::vector<std::pair<std::string, bool>>)> done;
  };
  auto acks = std::make_shared<Acks>();
  acks->expected = impl_->windows.size();
  acks->done = std::move(done);
  if (acks->expected == 0 && acks->done) acks->done({});
  const std::string body = fmt::format("return globalThis.__VORBELLIX_SHELL__ ? __VORBELLIX_SHELL__.deliver({}, {}) : false;",
                                       js_string(event), core::json::compact(payload));
  for (const auto& w : impl_->windows) {
    call_script(w->label, body, [acks, label = w->label](core::Result<std::string> r) {
      acks->got.emplace_back(label, r && *r == "true");
      if (acks->got.size() == acks->expected && acks->done) acks->done(acks->got);
    });
  }
}

void GtkShell::call_script(std::string_view label, std::string body, std::function<void(core::Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    if (done) done(core::fail(no_window_text(label)));
    return;
  }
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
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        if (*cb) (*cb)(std::move(out));
      },
      cb);
}

}  // namespace vorbellix::platform::linux_impl
