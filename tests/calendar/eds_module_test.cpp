// The calendar module (libvorbellix-eds.so) is opened on the first read, not when the store is made
// or its access state asked; a module that is missing, not a library, or not ours gives an error
// naming it, and the store then reads nothing.
#include <dlfcn.h>
#include <glib.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/temp_home.hpp"
#include "platform/linux/eds_calendar.hpp"

namespace vorbellix::calendar {
namespace {

bool calendar_module_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("/libvorbellix-eds.so")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

struct AccessAnswer {
  bool granted = true;
  std::optional<std::string> error;
};

AccessAnswer ask_access(platform::SystemCalendar& store) {
  AccessAnswer answer;
  store.request_full_access([&answer](bool granted, std::optional<std::string> error) {
    answer.granted = granted;
    answer.error = std::move(error);
  });
  return answer;
}

std::string shared_library_of_glib() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&g_free), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

TEST(EdsModule, AModuleThatCannotBeOpenedGivesAnErrorNamingItAndReadsNothing) {
  testing::TempHome home;
  const auto not_a_library = testing::write_text(home.root() / "lib" / "libvorbellix-eds.so", "not an ELF file\n");
  const std::string glib = shared_library_of_glib();
  ASSERT_FALSE(glib.empty());
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> candidates;
    std::string error_has;
  };
  const std::vector<Case> cases{
      {"missing", {home.root() / "nowhere" / "libvorbellix-eds.so"}, "libvorbellix-eds.so was not found (looked for "},
      {"not a library", {home.root() / "absent.so", not_a_library}, not_a_library.string() + " could not be loaded: "},
      {"not the module", {glib}, glib + " is not the calendar module: it lacks vorbellix_eds_calendar_new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = platform::linux_impl::eds_calendar_from(c.candidates);
    const auto answer = ask_access(*store);
    EXPECT_FALSE(answer.granted);
    ASSERT_TRUE(answer.error.has_value());
    EXPECT_NE(answer.error->find(c.error_has), std::string::npos) << *answer.error;
    EXPECT_EQ(store->status(), platform::CalendarAccess::Restricted);
    EXPECT_TRUE(store->calendars().empty());
    EXPECT_TRUE(store->events(0, 86'400'000).empty());
    // The second read answers the same error without trying again.
    EXPECT_EQ(ask_access(*store).error, answer.error);
  }
}

// Under a private session with a fresh Evolution Data Server (ctest runs it through
// dbus-run-session), as the application's first start sees it.
TEST(EdsModuleReal, TheModuleOpensOnTheFirstReadNotForTheAccessState) {
  if (!std::getenv("VX_EDS_SESSION")) GTEST_SKIP() << "runs under dbus-run-session (ctest)";
  ASSERT_FALSE(calendar_module_mapped());
  const auto store = platform::linux_impl::eds_calendar();
  EXPECT_EQ(store->status(), platform::CalendarAccess::Granted);
  EXPECT_FALSE(calendar_module_mapped());
  // A fresh registry still has its built-in local calendar.
  EXPECT_FALSE(store->calendars().empty());
  EXPECT_TRUE(calendar_module_mapped());
  const auto answer = ask_access(*store);
  EXPECT_TRUE(answer.granted);
  EXPECT_FALSE(answer.error.has_value());
}

}  // namespace
}  // namespace vorbellix::calendar
