// The desktop's calendar store as the application holds it from its start: the access state comes
// from the session bus alone, and the calendar module (libvorbellix-eds.so, which links libecal) is
// opened the first time the calendars or their events are read or access is asked for. Linked, libecal
// and the libraries it brings (libedataserver, libical, camel, NSS, json-glib) were loaded, relocated
// and initialised at every start, while the reminders only ask for the access state until the user
// turns the desktop calendar on.
#include "platform/linux/eds_calendar.hpp"

#include <gio/gio.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/own_module.hpp"
#include "core/try.hpp"
#include "platform/linux/internal/eds_module.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::platform::eds_calendar";
// Evolution Data Server's source registry (the name and object of its 3.x series; the test that reads a
// real server checks that it answers).
constexpr const char* kEdsRegistryName = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kEdsRegistryPath = "/org/gnome/evolution/dataserver/SourceManager";

using EdsEntry = decltype(&vorbellix_eds_calendar_new);

std::expected<SystemCalendar*, std::string> open_eds_module(const std::vector<std::filesystem::path>& candidates) {
  static constexpr core::own_module::Module kModule{"calendar", kEdsModuleFile, kEdsModuleEntry,
                                                    "Evolution Data Server's libecal-2.0"};
  void* entry = VX_TRY(core::own_module::open(kModule, candidates));
  // The module stays loaded: the store's code is in it.
  return reinterpret_cast<EdsEntry>(entry)();
}

// One module's opening: tried once, its store (or its error) kept for every later read.
class EdsModule {
 public:
  explicit EdsModule(std::vector<std::filesystem::path> candidates) : candidates_(std::move(candidates)) {}
  EdsModule(const EdsModule&) = delete;
  EdsModule& operator=(const EdsModule&) = delete;

  std::expected<SystemCalendar*, std::string> store() {
    std::call_once(once_, [this] {
      auto opened = open_eds_module(candidates_);
      if (opened) {
        store_.reset(*opened);
        core::log::info(kTarget, "calendar module opened");
      } else {
        error_ = std::move(opened.error());
        core::log::warn(kTarget, "the desktop calendars cannot be read: {}", error_);
        failed_.store(true, std::memory_order_release);
      }
    });
    if (!store_) return std::unexpected(error_);
    return store_.get();
  }
  // Whether the opening was tried and failed (not whether it would).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  const std::vector<std::filesystem::path> candidates_;
  std::unique_ptr<SystemCalendar> store_;  // set once under once_
  std::string error_;                      // set once under once_
  std::atomic<bool> failed_{false};
};

std::vector<std::filesystem::path> default_module_places() {
#ifdef VX_EDS_MODULE_PATH
  return core::own_module::places(kEdsModuleFile, VX_EDS_MODULE_PATH);
#else
  return core::own_module::places(kEdsModuleFile, nullptr);
#endif
}

// Whether the source registry answers a ping on the session bus (the bus starts it when it is not
// running, as libecal's own connection would).
bool eds_registry_answers() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, kEdsRegistryName, kEdsRegistryPath, "org.freedesktop.DBus.Peer",
                                                "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class LazyEdsCalendar final : public SystemCalendar {
 public:
  explicit LazyEdsCalendar(std::shared_ptr<EdsModule> module) : module_(std::move(module)) {}

  CalendarAccess status() override {
    if (module_->failed() || !eds_registry_answers()) return CalendarAccess::Restricted;
    return CalendarAccess::Granted;
  }

  void request_full_access(CalendarAccessCompletion done) override {
    auto store = module_->store();
    if (!store) return done(false, store.error());
    (*store)->request_full_access(std::move(done));
  }

  std::vector<SystemCalendarInfo> calendars() override {
    auto store = module_->store();
    return store ? (*store)->calendars() : std::vector<SystemCalendarInfo>{};
  }

  std::vector<SystemEvent> events(std::int64_t from_ms, std::int64_t to_ms) override {
    auto store = module_->store();
    return store ? (*store)->events(from_ms, to_ms) : std::vector<SystemEvent>{};
  }

 private:
  std::shared_ptr<EdsModule> module_;
};

}  // namespace

std::shared_ptr<SystemCalendar> eds_calendar() {
  static const auto module = std::make_shared<EdsModule>(default_module_places());
  return std::make_shared<LazyEdsCalendar>(module);
}

std::shared_ptr<SystemCalendar> eds_calendar_from(std::vector<std::filesystem::path> candidates) {
  return std::make_shared<LazyEdsCalendar>(std::make_shared<EdsModule>(std::move(candidates)));
}

}  // namespace vorbellix::platform::linux_impl
