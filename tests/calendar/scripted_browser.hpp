/*
 * Plays the user's side of a sign-in and takes form bodies apart. open() records the address,
 * reads the redirect address and the state from it, and leaves the requests to a thread, so the
 * caller can go on to wait for them. That thread reads way and code, so both are to be set before
 * open() is called.
 */
#pragma once
// What the sign-in tests share: the user's browser, and the reading of a form body.
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calendar/oauth.hpp"
#include "net/http.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::calendar_testing {

using calendar::decode_query_value;
using calendar::url_encode;

// The user's browser: follows the authorization address to the loopback listener the way a browser
// does (its favicon first), or sends what a stray local program would.
class ScriptedBrowser final : public platform::UrlOpener {
 public:
  enum class Way { Normal, StrayThenNormal, Deny, Silent };
  Way way = Way::Normal;
  std::string code = "4/auth-code";
  std::vector<std::string> opened;
  // One entry per request, in sending order: for one open(), two for Normal and Deny, four for
  // StrayThenNormal, none for Silent.
  std::vector<int> statuses;

  core::Status open(const std::string& url) override {
    opened.push_back(url);
    // The key must be present and follow an &, so it cannot be the first parameter. For a last
    // parameter the count is huge and substr stops at the end.
    const auto param = [&](std::string_view key) {
      const auto at = url.find(std::string("&") + std::string(key) + "=");
      const auto start = url.find('=', at) + 1;
      return decode_query_value(url.substr(start, url.find('&', start) - start));
    };
    const std::string redirect = param("redirect_uri");
    const std::string state = param("state");
    if (way == Way::Silent) return {};
    threads_.emplace_back([this, redirect, state] {
      const net::HttpClient client;
      const auto get = [&](const std::string& target) {
        auto r = client.send(net::Request::get(redirect + target));
        statuses.push_back(r ? r->status : r.error().status);
      };
      get("/favicon.ico");
      if (way == Way::StrayThenNormal) {
        get("/?error=access_denied");
        get("/?error=access_denied&state=guess");
      }
      if (way == Way::Deny) get("/?error=access_denied&state=" + state);
      else get("/?state=" + state + "&code=" + url_encode(code) + "&scope=x");
    });
    return {};
  }
  ~ScriptedBrowser() override {
    // The threads use this object's members, and destroying a thread that is still joinable would
    // terminate the program.
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
};

inline std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= body.size()) {
    const auto amp = body.find('&', at);
    const std::string piece = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const auto eq = piece.find('=');
    // Splitting comes before decoding, so an encoded & or = stays inside its value; for a repeated
    // key the last value wins.
    out[decode_query_value(piece.substr(0, eq))] = decode_query_value(piece.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

}  // namespace vorbellix::calendar_testing
