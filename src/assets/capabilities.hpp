#pragma once
// Access rules for the operations that the shell and its plugins offer to pages.
//
// A page call named "<group>|<operation>" (such as "window|start_dragging") is an operation of the
// shell or a plugin and runs only when the table holds a rule for that key that matches the
// calling window and the page's origin. Any other name is one of the program's own commands; those
// are admitted only from the application's own pages in the three known windows (see admit_call).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vorbellix::assets::capabilities {

using Json = core::json::Json;

#ifdef NDEBUG
inline constexpr bool kDebugBuild = false;
#else
inline constexpr bool kDebugBuild = true;
#endif

// A shell glob: "*" any run, "?" one character, "[...]" a set.
class Glob {
 public:
  [[nodiscard]] static core::Result<Glob> compile(std::string pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string p) : pattern_(std::move(p)) {}
  std::string pattern_;
};

enum class Origin {
  Local,   // pages the shell serves from the packed assets
  Remote,  // pages whose address matches one of the rule's URL patterns
};

struct Rule {
  Origin origin = Origin::Local;
  std::vector<std::string> remote_urls;  // "*" patterns, for a remote rule
  std::vector<Glob> windows;             // ascending by pattern
  std::vector<Glob> webviews;
  std::optional<std::uint32_t> scope;
};

// What a value means is up to the group that reads the scope.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct Caller {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  std::string_view url;      // address of the calling page
};

struct Refusal {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const Refusal&) const = default;
};

// One line of the grant list: every operation named here is granted to the three windows, from the
// application's own pages, with `rules` identical rules.
struct Grant {
  std::string_view group;
  std::string_view operation;
  int rules = 1;
};
std::span<const Grant> grants();

// Group and operation of the one grant that only debug builds carry.
inline constexpr std::string_view kDevToolsGroup = "webview";
inline constexpr std::string_view kDevToolsOperation = "internal_toggle_devtools";
inline constexpr std::string_view kOpenerGroup = "opener";

std::string operation_key(std::string_view group, std::string_view operation);

using RuleMap = std::map<std::string, std::vector<Rule>, std::less<>>;

class AccessTable {
 public:
  // The fixed table. `developer_tools` grants the web views' developer-tools toggle; only debug
  // builds pass true.
  static AccessTable build(bool developer_tools = kDebugBuild);

  // Admits a shell or plugin operation, or says why not.
  [[nodiscard]] core::Result<void, Refusal> check(std::string_view key, const Caller& caller) const;
  // The URL opener's global scope: the address must match an allowed "url" pattern and no denied one.
  [[nodiscard]] core::Result<void, Refusal> check_open_url(std::string_view address) const;

  const RuleMap& allowed() const { return allowed_; }
  const RuleMap& denied() const { return denied_; }
  const std::map<std::uint32_t, Scope>& operation_scopes() const { return operation_scopes_; }
  const std::map<std::string, Scope, std::less<>>& global_scopes() const { return global_scopes_; }
  std::size_t rule_count() const;

 private:
  RuleMap allowed_;
  RuleMap denied_;
  std::map<std::uint32_t, Scope> operation_scopes_;
  std::map<std::string, Scope, std::less<>> global_scopes_;
};

// "*" matches any run of characters; everything else stands for itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

// True for names of shell and plugin operations; everything else is an own command.
bool is_shell_operation(std::string_view name);

// The gate in front of every page call: shell and plugin operations go through the table; own
// commands are admitted only from the application's own pages in the known windows.
[[nodiscard]] core::Result<void, Refusal> admit_call(const AccessTable& table, std::string_view name, const Caller& caller);

// A web view may only ever show the application's own pages; links elsewhere go through the URL
// opener, never into the web view.
[[nodiscard]] core::Result<void, Refusal> check_navigation(std::string_view address);
// Pages never open windows of their own.
[[nodiscard]] core::Result<void, Refusal> check_new_window(std::string_view address);

}  // namespace vorbellix::assets::capabilities
