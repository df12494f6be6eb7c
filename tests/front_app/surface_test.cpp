/*
 * Checks, row by row, how the application in front and its page together decide the surface.
 */
#include "front_app/surface.hpp"

#include <gtest/gtest.h>

namespace vorbellix::front_app {
namespace {

TEST(AppSurface, BundlesAndPages) {
  struct Row {
    const char* name;
    // Missing when no application is known; an id that is not listed gives Unknown as well.
    std::optional<std::string_view> bundle;
    // The page matters for browsers: a missing or unlisted one gives Other, not Unknown. On the
    // Outlook hosts the path decides too, so the start page and /mail are Email while /calendar is
    // Other.
    std::optional<std::string_view> url;
    AppSurface surface;
  } rows[] = {
      {"no application", std::nullopt, std::nullopt, AppSurface::Unknown},
      {"case ignored", "com.Apple.Mail", std::nullopt, AppSurface::Email},
      {"prefix row", "com.jetbrains.intellij", std::nullopt, AppSurface::Code},
      {"unlisted application", "org.example.notes", std::nullopt, AppSurface::Unknown},
      {"browser without a page", "com.google.Chrome", std::nullopt, AppSurface::Other},
      {"browser on an unlisted site", "com.google.Chrome", "https://example.org/a", AppSurface::Other},
      {"browser helper", "com.google.Chrome.helper.renderer", "https://claude.ai/new", AppSurface::Assistant},
      {"subdomain of a listed host", "org.mozilla.firefox", "https://gist.github.com/x", AppSurface::Code},
      {"ends like a host without a dot", "org.mozilla.firefox", "https://notgithub.com/x", AppSurface::Other},
      {"outlook start page", "com.apple.Safari", "https://outlook.office.com/", AppSurface::Email},
      {"outlook calendar", "com.apple.Safari", "https://outlook.office.com/calendar/view", AppSurface::Other},
      {"outlook mail", "com.apple.Safari", "https://outlook.live.com/mail/0/inbox", AppSurface::Email},
      {"microsoft 365 start", "com.apple.Safari", "https://m365.cloud.microsoft/", AppSurface::Other},
      {"not a web link", "com.apple.Safari", "file:///tmp/x", AppSurface::Other},
  };
  // EXPECT lets the remaining rows run after a failure, and the name tells which row it was.
  for (const Row& row : rows) EXPECT_EQ(app_surface(row.bundle, row.url), row.surface) << row.name;
}

}  // namespace
}  // namespace vorbellix::front_app
