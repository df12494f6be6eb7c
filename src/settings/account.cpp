/*
 * Reads and writes the account section and decides which service addresses may be used. The stored
 * address and one taken from an environment variable both go through `account_service_base`, so
 * one rule covers them. Reading ties in with `switch_on_accounts`: a section stored without
 * `on_since` is read as having none, and that absence is what lets the switch run.
 */
#include "settings/account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "settings/json_forms.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {


bool is_loopback_host(std::string_view host) {
  // The IPv6 form is compared with its brackets because the caller's cut keeps them.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // `<=` gives a trailing dot one more pass: "127.0.0.1." has size 10, so `i` reaches 10, the part
  // is empty and the host is refused.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view part = host.substr(i, j - i);
    // At most three digits, digits only, so `std::stoi` below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = j + 1;
  }
  // Short forms are refused: "127.1" ends with two parts.
  return parts == 4;
}

}  // namespace

De<Account> read_account(const Json& v) {
  static const cj::Field<Account> fields[] = {
      field("enabled", false, &Account::enabled, cj::read_bool),
      field("api_base_url", false, &Account::api_base_url, cj::read_string),
      field("user_id", false, &Account::user_id, read_opt_string),
      field("email", false, &Account::email, read_opt_string),
      field("on_since", false, &Account::on_since, read_opt_string),
  };
  // `Account` defaults `on_since` to the marker, so it is cleared here; otherwise an older section
  // would look already switched on.
  Account missing;
  missing.on_since.reset();
  return cj::read_struct<Account>(v, "Account", fields, std::move(missing));
}

OrderedJson write_json(const Account& a) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = a.enabled;
  o["api_base_url"] = a.api_base_url;
  o["user_id"] = write_opt_string(a.user_id);
  o["email"] = write_opt_string(a.email);
  o["on_since"] = write_opt_string(a.on_since);
  return o;
}

bool switch_on_accounts(Account& a) {
  // An `on_since` with some value blocks the switch, so a user who later turns accounts off stays
  // off.
  if (a.on_since) return false;
  a.enabled = true;
  a.on_since = std::string(kAccountsOnSince);
  return true;
}

core::Result<std::string> account_service_base(const Account& a) {
  std::string url = a.api_base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto refuse = [&] {
    return core::fail(fmt::format("the account service address must be an https address: {}", a.api_base_url));
  };
  // Taken as `unsigned char` so that UTF-8 bytes above 0x7f do not turn negative and count as
  // control characters.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return refuse();
  const auto sep = url.find("://");
  if (sep == std::string::npos) return refuse();
  const std::string scheme = core::ascii::lower(std::string_view(url).substr(0, sep));
  std::string_view rest = std::string_view(url).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return refuse();
  if (scheme == "https") return url;
  if (scheme == "http" && is_loopback_host(core::ascii::lower(host))) return url;
  return refuse();
}

namespace {

// The roots are read at each request (every dictation with a cloud engine, every calendar pass);
// where one points is worth saying once per variable and value in a run.
bool first_time_said(std::string_view name, std::string_view value) {
  struct Said {
    std::mutex m;
    std::set<std::pair<std::string, std::string>> values;
  };
  // Shared by all callers for the whole run, hence the lock; `second` is true just for the first
  // insertion of a pair.
  static Said said;
  std::lock_guard<std::mutex> lock(said.m);
  return said.values.emplace(std::string(name), std::string(value)).second;
}

}  // namespace

std::optional<std::string> service_root_from_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  // Text that is not UTF-8 counts as blank and gives none without a log line.
  std::string_view v = text::is_valid_utf8(value) ? text::trim(value) : std::string_view();
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  Account address;
  address.api_base_url = std::string(v);
  auto checked = account_service_base(address);
  // Recorded before the branch, so a refused value and an accepted one are each logged once.
  const bool first = first_time_said(name, value);
  if (!checked) {
    if (first)
      core::log::warn("vorbellix_lib::settings", "{} is not an https address or http on this computer; it is not used",
                      name);
    return std::nullopt;
  }
  if (first) core::log::info("vorbellix_lib::settings", "{} names the service at {}", name, *checked);
  return *checked;
}

}  // namespace vorbellix::settings
