/*
 * Asks for a save path on behalf of pages and gives them a confirm that answers through a promise.
 * A call turns the page's JSON options into a SaveRequest, hands it to the shared FileDialogs and
 * replies with the chosen path as text, or null when none was chosen.
 */
#include "platform/plugins/dialogs.hpp"

#include <fmt/format.h>

namespace vorbellix::platform::plugins {

// The native confirm still runs inside the call and only its answer is wrapped, so a page must
// await it: the promise itself is truthy even after a refusal.
const std::string_view kConfirmScript = R"js((() => {
  const nativeConfirm = window.confirm.bind(window);
  Object.defineProperty(window, 'confirm', {
    value: (message) => Promise.resolve(nativeConfirm(message === undefined ? '' : String(message))),
    configurable: false, writable: false,
  });
})();)js";

CommandReply DialogPlugin::call(Shell&, std::string_view op, const CommandCall& call) {
  if (op != "save") return std::unexpected(fmt::format("unknown operation dialog|{}", op));
  try {
  const Json opts = call.args.is_object() && call.args.contains("options") && call.args["options"].is_object()
                        ? call.args["options"] : Json::object();
  SaveRequest req;
  req.title = opts.value("title", std::string());
  req.default_name = opts.value("defaultPath", std::string());
  if (opts.contains("filters") && opts["filters"].is_array()) {
    for (const auto& f : opts["filters"]) {
      if (!f.is_object()) continue;
      FileFilter filter{f.value("name", std::string()), {}};
      if (f.contains("extensions") && f["extensions"].is_array())
        for (const auto& e : f["extensions"])
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      req.filters.push_back(std::move(filter));
    }
  }
  const auto chosen = dialogs_->pick_save(req);
  if (!chosen) return Json(nullptr);
  return Json(chosen->string());
  } catch (const Json::exception&) {
    // A title, defaultPath or filter name that is present but not a string makes value() throw and
    // ends here, while a non-string extension is just skipped.
    return std::unexpected(std::string("the save dialog's options are not readable"));
  }
}

}  // namespace vorbellix::platform::plugins
