/*
 * Reports the signals that the choice of dictation languages rests on, and changes the language
 * part of the settings. The commands that write check their arguments first, change the tree
 * inside a short locked block, and call publish_and_answer after that block has closed. A refused
 * argument or a poisoned settings lock is answered with a message text and leaves the settings as
 * they were. Callbacks in Services may be unset, and the small helpers at the top supply the
 * fallback for each missing signal.
 */
#include "commands/routing.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "models/languages.hpp"
#include "stt/engine_choice.hpp"
#include "stt/provider_choice.hpp"

namespace vorbellix::commands::routing_commands {

namespace {

namespace reg = models::registry;
using core::json::Json;
using core::json::OrderedJson;

// An unset callback reads as an empty list; calling an empty std::function would throw.
std::vector<std::string> recent(Services& svc) { return svc.recent_languages ? svc.recent_languages() : std::vector<std::string>{}; }
std::optional<std::string> keyboard(Services& svc) {
  return svc.keyboard_language ? svc.keyboard_language() : std::nullopt;
}
// Unlike the recent languages, this signal falls back to the registry's own list and not to an
// empty one.
std::vector<std::string> system_list(Services& svc) {
  return svc.system_languages ? svc.system_languages() : reg::system_languages();
}

// The keyboard stands in for the hint only when the hint callback is unset. A callback that is set
// but returns none is taken at its word.
std::vector<std::string> effective(Services& svc, const std::vector<std::string>& configured) {
  return reg::effective_languages(configured, recent(svc), system_list(svc),
                                  svc.language_hint ? svc.language_hint() : keyboard(svc));
}

std::string not_a_language_text(std::string_view sent) { return fmt::format("{} is not a language code", sent); }

// To be called once the caller's lock on the tree is released. The answer takes a second snapshot,
// so it also shows a change made while the callback ran.
PageAnswer publish_and_answer(Services& svc) {
  if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
  return settings_commands::respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

OrderedJson text_list(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as [].
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Declares var, or returns from the enclosing command with the reader's message. It expands to
// several statements, so it cannot be the unbraced body of an if, and the name with _read added is
// taken as well.
#define VX_ROUTING_ARG(var, expr)                               \
  auto var##_read = (expr);                                     \
  if (!var##_read) return respond_string(var##_read.error());   \
  auto var = std::move(*var##_read)

// routing_commands hands out this table, so a new command needs an entry here to be listed.
constexpr std::array kCommands{
    Named{"language_signals", language_signals},       Named{"effective_languages", effective_languages},
    Named{"set_engine_override", set_engine_override}, Named{"use_routing", use_routing},
    Named{"add_language", add_language},               Named{"open_languages", open_languages},
};

}  // namespace

PageAnswer language_signals(Services& svc, const Json&) {
  const settings::Settings s = settings::settings_snapshot(svc.running.tree);
  OrderedJson out = OrderedJson::object();
  // A missing signal is sent as null, so the page finds the same four keys in every answer.
  out["pinned"] = s.stt.language ? OrderedJson(*s.stt.language) : OrderedJson(nullptr);
  out["history"] = text_list(recent(svc));
  out["system"] = text_list(system_list(svc));
  const auto kb = keyboard(svc);
  out["keyboard"] = kb ? OrderedJson(*kb) : OrderedJson(nullptr);
  return respond_ordered(out);
}

PageAnswer effective_languages(Services& svc, const Json&) {
  const settings::Settings s = settings::settings_snapshot(svc.running.tree);
  return respond_ordered(text_list(effective(svc, s.stt.languages)));
}

PageAnswer set_engine_override(Services& svc, const Json& a) {
  constexpr std::string_view name = "set_engine_override";
  VX_ROUTING_ARG(language, core::args::required_string(name, a, "language"));
  VX_ROUTING_ARG(engine, core::args::optional_string(name, a, "engine"));
  // The override is kept under the base language and not under the code as sent, so setting and
  // lifting it meet at the same key.
  const auto base = reg::base_language(language);
  if (!base) return respond_string(not_a_language_text(language));
  if (engine && !stt::parse_engine_choice(*engine)) return respond_string(fmt::format("unknown engine {}", *engine));
  {
    auto g = svc.running.tree.lock();
    if (!g) return respond_string(std::string(settings::kLockPoisonedText));
    auto& overrides = (*g)->stt.engine_overrides;
    // No engine lifts the override; erasing a language that has none changes nothing.
    if (engine)
      overrides.insert_or_assign(*base, *engine);
    else
      overrides.erase(*base);
  }
  return publish_and_answer(svc);
}

PageAnswer use_routing(Services& svc, const Json&) {
  bool routed = false;
  {
    auto g = svc.running.tree.lock();
    if (!g) return respond_string(std::string(settings::kLockPoisonedText));
    (*g)->stt.routing_offer = false;
    std::string& provider = (*g)->stt.active_provider;
    // Only a local provider other than the automatic one is switched. Any other choice stays,
    // though the offer has been cleared either way.
    if (stt::is_local_speech_provider(provider) && provider != kAutoProvider) {
      provider = std::string(kAutoProvider);
      routed = true;
    }
  }
  if (routed) {
    std::optional<stt::local::SpeechEngineSlot> taken;
    // The slot is emptied under the engine lock, which ends with this statement, so the unloading
    // below holds up nobody waiting for that lock. The settings lock is already released, so the
    // two are never held together here.
    if (auto g = svc.engine.lock()) taken = std::exchange(**g, std::nullopt);
    if (taken && taken->engine) stt::local::unload_any(*taken->engine);
  }
  return publish_and_answer(svc);
}

PageAnswer add_language(Services& svc, const Json& a) {
  VX_ROUTING_ARG(language, core::args::required_string("add_language", a, "language"));
  const auto base = reg::base_language(language);
  if (!base) return respond_string(not_a_language_text(language));
  // Read before the lock: the history and the system are asked outside it.
  const std::vector<std::string> guessed = effective(svc, {});
  {
    auto g = svc.running.tree.lock();
    if (!g) return respond_string(std::string(settings::kLockPoisonedText));
    auto& list = (*g)->stt.languages;
    // The languages dictation already listened for stay in the list.
    if (list.empty()) list = guessed;
    // With nothing configured and a guess of en and de, adding fr stores en, de, fr, while adding
    // de stores just the guess.
    if (std::find(list.begin(), list.end(), *base) == list.end()) list.push_back(*base);
  }
  return publish_and_answer(svc);
}

PageAnswer open_languages(Services& svc, const Json&) {
  if (svc.show_main_window) svc.show_main_window();
  if (svc.emit) svc.emit(kOpenLanguagesEvent, Json());
  return respond_null();
}

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const Named> routing_commands() { return kCommands; }

}  // namespace vorbellix::commands::routing_commands
