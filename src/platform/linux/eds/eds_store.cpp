// The desktop's calendars through Evolution Data Server: the source registry lists the calendars
// under their titled parent sources with their colours, each calendar's client expands recurring
// events into occurrences, and the user's own addresses (mail identities and each calendar's own
// address) tell which participant is the user. This file is the calendar module, a shared library
// of its own that the application opens the first time it reads the calendars
// (platform/linux/eds_calendar.cpp), so that libecal and what it brings are not loaded at start.
#include <libecal/libecal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "platform/linux/internal/eds_module.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

// Not waiting for a remote backend to come online: what it has cached is read at once.
constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

// Null becomes an empty string, for fields that are plain strings; optional_text below keeps the
// two apart.
std::string eds_text(const char* s) { return s ? std::string(s) : std::string(); }

// Addresses on both sides of the "is this the user" comparison pass through here. The unsigned
// char parameter matters: std::tolower is undefined for the negative values a plain char can hold
// in UTF-8 text.
std::string eds_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "#3584e4" reads as 53, 132 and 228 and gives about 0.21, 0.52 and 0.89. Text after the sixth
// digit is ignored, while a name or a short form such as "#fff" fills fewer than three numbers and
// gives no colour.
std::optional<CalendarRgb> parse_colour(const char* text) {
  unsigned r = 0, g = 0, b = 0;
  if (!text || std::sscanf(text, "#%02x%02x%02x", &r, &g, &b) != 3) return std::nullopt;
  return CalendarRgb{r / 255.0, g / 255.0, b / 255.0};
}

// Seconds since the epoch: a time with its zone as written, a floating time or a date in the
// local zone.
double eds_seconds(ICalTime* t) {
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  // A date skips both conversions even when it carries a zone, so that an all-day event starts at
  // midnight where the user is.
  if (zone && !i_cal_time_is_date(t)) return static_cast<double>(i_cal_time_as_timet_with_zone(t, zone));
  if (i_cal_time_is_utc(t) && !i_cal_time_is_date(t)) return static_cast<double>(i_cal_time_as_timet(t));
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero: 5 March 2024 is stored as 124, 2 and 5.
  tm.tm_year = i_cal_time_get_year(t) - 1900;
  tm.tm_mon = i_cal_time_get_month(t) - 1;
  tm.tm_mday = i_cal_time_get_day(t);
  if (!i_cal_time_is_date(t)) {
    tm.tm_hour = i_cal_time_get_hour(t);
    tm.tm_min = i_cal_time_get_minute(t);
    tm.tm_sec = i_cal_time_get_second(t);
  }
  // A negative value makes mktime work out whether daylight saving applies on that day; the zero
  // left by the initialiser would shift summer times by an hour. For a date the hour, minute and
  // second stay zero.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

// The numbers are the status codes SystemParticipant carries. A missing or extension value falls
// to 0, so it stays distinct from 1, where an answer is explicitly awaited.
long partstat_number(ICalParameterPartstat p) {
  switch (p) {
    case I_CAL_PARTSTAT_NEEDSACTION: return 1;
    case I_CAL_PARTSTAT_ACCEPTED: return 2;
    case I_CAL_PARTSTAT_DECLINED: return 3;
    case I_CAL_PARTSTAT_TENTATIVE: return 4;
    case I_CAL_PARTSTAT_DELEGATED: return 5;
    case I_CAL_PARTSTAT_COMPLETED: return 6;
    case I_CAL_PARTSTAT_INPROCESS: return 7;
    default: return 0;
  }
}

std::optional<std::string> cn_of(ICalProperty* prop) {
  // The parameter comes back as a reference of our own, so its text is copied before the reference
  // is dropped. No CN parameter gives nullopt.
  ICalParameter* p = i_cal_property_get_first_parameter(prop, I_CAL_CN_PARAMETER);
  if (!p) return std::nullopt;
  std::optional<std::string> out = eds_text(i_cal_parameter_get_cn(p));
  g_object_unref(p);
  return out;
}

SystemParticipant participant(ICalProperty* prop, const std::string& url, bool attendee,
                              const std::set<std::string>& mine) {
  SystemParticipant out;
  out.name = cn_of(prop);
  out.url = url;
  std::string address = eds_lower(url);
  // Lowering comes first, so "MAILTO:" is stripped too; an address without the prefix is compared
  // whole.
  if (address.rfind("mailto:", 0) == 0) address = address.substr(7);
  out.is_current_user = !address.empty() && mine.contains(address);
  if (attendee) {
    if (ICalParameter* p = i_cal_property_get_first_parameter(prop, I_CAL_PARTSTAT_PARAMETER)) {
      out.status = partstat_number(i_cal_parameter_get_partstat(p));
      g_object_unref(p);
    }
  }
  return out;
}

std::optional<std::string> optional_text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// What on_instance needs, passed through libecal's untyped pointer. It owns nothing: the pointers
// lead to locals of EdsCalendar::events and must stay valid until the expansion returns.
struct Gather {
  const SystemCalendarInfo* calendar;
  const std::set<std::string>* mine;
  std::vector<SystemEvent>* out;
};

// libecal calls this once for each occurrence, with that occurrence's own start and end. A weekly
// event over three weeks therefore adds three entries with the same external_id and different
// start_s. Returning TRUE asks for the next occurrence.
gboolean on_instance(ICalComponent* comp, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  auto* g = static_cast<Gather*>(data);
  SystemEvent e;
  e.external_id = optional_text(i_cal_component_get_uid(comp));
  e.item_id = e.external_id.value_or("");
  e.start_s = eds_seconds(start);
  e.end_s = eds_seconds(end);
  e.title = eds_text(i_cal_component_get_summary(comp));
  e.all_day = i_cal_time_is_date(start);
  e.location = optional_text(i_cal_component_get_location(comp));
  e.notes = optional_text(i_cal_component_get_description(comp));
  if (ICalProperty* url = i_cal_component_get_first_property(comp, I_CAL_URL_PROPERTY)) {
    e.url = optional_text(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  e.has_recurrence_rules = e_cal_util_component_has_rrules(comp);
  e.calendar = *g->calendar;
  if (ICalProperty* org = i_cal_component_get_first_property(comp, I_CAL_ORGANIZER_PROPERTY)) {
    e.organizer = participant(org, eds_text(i_cal_property_get_organizer(org)), false, *g->mine);
    g_object_unref(org);
  }
  // The component keeps the position of this walk, so first and next must ask for the same
  // property kind. Each property is a separate reference, released before moving on.
  for (ICalProperty* a = i_cal_component_get_first_property(comp, I_CAL_ATTENDEE_PROPERTY); a;) {
    e.attendees.push_back(participant(a, eds_text(i_cal_property_get_attendee(a)), true, *g->mine));
    g_object_unref(a);
    a = i_cal_component_get_next_property(comp, I_CAL_ATTENDEE_PROPERTY);
  }
  g->out->push_back(std::move(e));
  return TRUE;
}

// Holds one registry connection for the length of a call. When connecting fails, registry is null
// and error has the reason, so callers test the pointer before use. Copying is off because two
// copies would release the same reference.
struct Registry {
  ESourceRegistry* registry = nullptr;
  std::string error;
  Registry() {
    GError* err = nullptr;
    registry = e_source_registry_new_sync(nullptr, &err);
    if (err) {
      error = eds_text(err->message);
      g_error_free(err);
    }
  }
  ~Registry() {
    if (registry) g_object_unref(registry);
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
};

// The source is a counted reference without a destructor to release it: whoever receives the list
// from eds_calendars must unref each one.
struct EdsSource {
  ESource* source;
  SystemCalendarInfo info;
};

// Only enabled calendars are listed. A calendar with no parent, or whose parent is not found,
// keeps an empty source_title.
std::vector<EdsSource> eds_calendars(ESourceRegistry* registry) {
  std::vector<EdsSource> out;
  GList* list = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
  for (GList* l = list; l; l = l->next) {
    auto* source = E_SOURCE(l->data);
    SystemCalendarInfo info;
    info.id = eds_text(e_source_get_uid(source));
    info.title = eds_text(e_source_get_display_name(source));
    if (const char* parent_uid = e_source_get_parent(source)) {
      if (ESource* parent = e_source_registry_ref_source(registry, parent_uid)) {
        info.source_title = eds_text(e_source_get_display_name(parent));
        g_object_unref(parent);
      }
    }
    auto* selectable = static_cast<ESourceSelectable*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    info.color = parse_colour(e_source_selectable_get_color(selectable));
    // An extra reference is taken because freeing the list below drops the list's own.
    out.push_back(EdsSource{static_cast<ESource*>(g_object_ref(source)), std::move(info)});
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

// Addresses are lowered to suit participant, and blank ones are left out.
std::set<std::string> identity_addresses(ESourceRegistry* registry) {
  std::set<std::string> out;
  GList* list = e_source_registry_list_sources(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* l = list; l; l = l->next) {
    auto* ext = static_cast<ESourceMailIdentity*>(e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    const std::string a = eds_lower(eds_text(e_source_mail_identity_get_address(ext)));
    if (!a.empty()) out.insert(a);
  }
  g_list_free_full(list, g_object_unref);
  return out;
}

class EdsCalendar final : public SystemCalendar {
 public:
  // Connecting to the registry is the whole test; no calendar is opened.
  CalendarAccess status() override {
    Registry r;
    return r.registry ? CalendarAccess::Granted : CalendarAccess::Restricted;
  }

  // The completion runs on the calling thread, before this returns.
  void request_full_access(CalendarAccessCompletion done) override {
    Registry r;
    if (r.registry) done(true, std::nullopt);
    else done(false, "the desktop's calendar service (Evolution Data Server) did not answer: " + r.error);
  }

  std::vector<SystemCalendarInfo> calendars() override {
    Registry r;
    std::vector<SystemCalendarInfo> out;
    if (!r.registry) return out;
    for (auto& s : eds_calendars(r.registry)) {
      out.push_back(std::move(s.info));
      g_object_unref(s.source);
    }
    return out;
  }

  std::vector<SystemEvent> events(std::int64_t from_ms, std::int64_t to_ms) override {
    Registry r;
    std::vector<SystemEvent> out;
    if (!r.registry || from_ms >= to_ms) return out;
    std::set<std::string> mine = identity_addresses(r.registry);
    auto sources = eds_calendars(r.registry);
    // A calendar that cannot be connected is skipped, and the others still give their events.
    for (auto& s : sources) {
      GError* err = nullptr;
      EClient* client = e_cal_client_connect_sync(s.source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds,
                                                  nullptr, &err);
      if (err) g_error_free(err);
      if (!client) continue;
      // Copied for each calendar, so that one calendar's own address does not mark the user in
      // another calendar's events.
      std::set<std::string> own = mine;
      gchar* address = nullptr;
      if (e_client_get_backend_property_sync(client, E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &address, nullptr,
                                             nullptr) &&
          address && *address)
        own.insert(eds_lower(address));
      g_free(address);
      Gather g{&s.info, &own, &out};
      // Whole seconds that cover the window; occurrences outside it are dropped by their readers.
      const time_t start = static_cast<time_t>(from_ms / 1000);
      // Rounds up where the start rounds down: a window from 1500 to 2001 ms asks for seconds 1 to
      // 3, while an end of exactly 2000 stays 2.
      const time_t end = static_cast<time_t>((to_ms + 999) / 1000);
      // Runs on_instance to the end before returning, which is why Gather may point at locals.
      e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), start, end, nullptr, on_instance, &g);
      g_object_unref(client);
    }
    for (auto& s : sources) g_object_unref(s.source);
    return out;
  }
};

}  // namespace

}  // namespace vorbellix::platform::linux_impl

// The C linkage keeps the name unmangled, so the application can find it by text after opening the
// library. The caller owns the new object.
extern "C" VX_EDS_MODULE_EXPORT vorbellix::platform::SystemCalendar* vorbellix_eds_calendar_new() {
  return new vorbellix::platform::linux_impl::EdsCalendar();
}
