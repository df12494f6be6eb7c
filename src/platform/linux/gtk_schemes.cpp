// The shell's URI schemes: the app scheme serves the program's pages, the ipc scheme carries page
// calls (posted JSON, answered with JSON or the message string) and each page's open request for its
// window's events (gtk_events.cpp), and the program's own schemes
// (such as sorec) get their requests as UriRequest, answered off the main thread.
#include <algorithm>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"
#include "core/runtime.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

struct SchemeData {
  GtkShell::Impl* impl;
  UriHandler handler;  // empty for the app and ipc schemes
  std::string scheme;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  if (d->scheme == d->impl->config.app_scheme) d->impl->serve_app(request);
  else if (d->scheme == kIpcScheme) d->impl->serve_ipc(request);
  else d->impl->serve_custom(request, d->handler);
}

}  // namespace

void GtkShell::Impl::register_schemes(WebKitWebContext* ctx) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  auto add = [&](std::string scheme, UriHandler handler) {
    auto* data = new SchemeData{this, std::move(handler), scheme};
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  add(config.app_scheme, {});
  add(std::string(kIpcScheme), {});
  for (const auto& [scheme, handler] : regs.schemes) add(scheme, handler);
}

void GtkShell::Impl::finish(WebKitURISchemeRequest* request, const UriResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  // The header list replaces the content type given above, so it carries it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // Media elements size their reads (and ranged ones) from this header.
  soup_message_headers_set_content_length(headers, static_cast<goffset>(r.body.size()));
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

std::string GtkShell::Impl::read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[16384];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

UriRequest GtkShell::Impl::request_of(WebKitURISchemeRequest* request) {
  UriRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  r.path = webkit_uri_scheme_request_get_path(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      r.headers[core::ascii::lower(name)] = value;
    }
  }
  if (auto* w = find_view(webkit_uri_scheme_request_get_web_view(request))) r.window = w->label;
  r.body = read_body(request);
  return r;
}

// The page's address, as WebKit knows it (never what the page claims).
std::string GtkShell::Impl::page_url(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri ? uri : "";
}

// Answers on the main thread once `work` has run on the blocking pool.
void GtkShell::Impl::answer_later(WebKitURISchemeRequest* request, std::function<UriResponse()> work) {
  g_object_ref(request);
  core::Runtime::global().spawn_blocking([request, work = std::move(work)] {
    auto response = std::make_shared<UriResponse>(work());
    if (auto* loop = core::MainLoop::get()) {
      loop->post([request, response] {
        finish(request, *response);
        g_object_unref(request);
      });
    }
  });
}

void GtkShell::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!config.serve_page) {
    UriResponse missing;
    missing.status = 404;
    missing.content_type = "text/plain";
    finish(request, missing);
    return;
  }
  finish(request, config.serve_page(path ? path : ""));
}

namespace {

// The answer to a browser's preflight of a page call.
UriResponse preflight_answer(const std::string& origin) {
  UriResponse pre;
  pre.status = 204;
  pre.content_type = "text/plain";
  pre.headers = {{"Access-Control-Allow-Origin", origin},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"}};
  return pre;
}

UriResponse unposted_answer(const std::string& origin) {
  UriResponse out;
  out.headers.emplace_back("Access-Control-Allow-Origin", origin);
  out.status = 405;
  out.content_type = "text/plain";
  out.body = "page calls are posted";
  return out;
}

// The channel a page call answers on: its JSON, or its error as a 400, finished on the main loop,
// which then lets the request go.
AnswerChannel page_call_answer(WebKitURISchemeRequest* request, const std::string& origin) {
  return AnswerChannel([request, origin](PageAnswer a) {
    auto out = std::make_shared<UriResponse>();
    out->headers.emplace_back("Access-Control-Allow-Origin", origin);
    if (a) {
      out->content_type = "application/json";
      out->body = std::move(a->text);
    } else {
      out->status = 400;
      out->content_type = "text/plain";
      out->body = std::move(a.error());
    }
    if (auto* loop = core::MainLoop::get()) {
      loop->post([request, out] {
        GtkShell::Impl::finish(request, *out);
        g_object_unref(request);
      });
    }
  });
}

}  // namespace

void GtkShell::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  const std::string origin = config.app_origin;
  if (const char* raw = webkit_uri_scheme_request_get_path(request)) {
    std::string_view asked(raw);
    if (!asked.empty() && asked.front() == '/') asked.remove_prefix(1);
    if (core::percent_decode(asked) == kNextEventsCall) {
      serve_next_events(request);
      return;
    }
  }
  UriRequest req = request_of(request);
  if (req.method == "OPTIONS") {
    finish(request, preflight_answer(origin));
    return;
  }
  CommandCall call;
  std::string_view path = req.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  call.name = core::percent_decode(path);
  call.window = req.window;
  call.webview = req.window;
  call.url = page_url(request);
  if (req.method != "POST") {
    finish(request, unposted_answer(origin));
    return;
  }
  // The answer may come from a command's task long after this returns; the request stays
  // referenced until the main loop has finished it.
  g_object_ref(request);
  AnswerChannel answer = page_call_answer(request, origin);
  core::Runtime::global().spawn_blocking(
      [this, call = std::move(call), body = std::move(req.body), answer = std::move(answer)]() mutable {
        auto args = core::json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
        if (!args) {
          answer.answer(PageAnswer(std::unexpected(std::string("the call's arguments are not JSON"))));
          return;
        }
        call.args = *std::move(args);
        self->handle_page_call(std::move(call), std::move(answer));
      });
}

void GtkShell::Impl::serve_custom(WebKitURISchemeRequest* request, const UriHandler& handler) {
  UriRequest req = request_of(request);
  answer_later(request, [this, req = std::move(req), handler] {
    auto r = handler(*self, req);
    r.headers.emplace_back("Access-Control-Allow-Origin", config.app_origin);
    return r;
  });
}

}  // namespace vorbellix::platform::linux_impl
