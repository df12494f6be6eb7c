/*
 * Checks the desktop plugins against real files and a real Unix socket under a temporary home
 * directory: the capped log, the start at login, link handling, the key-value store and the
 * hand-over between two instances. Tests of paths declare the temporary home first, because the
 * code under test works out its own directories and they are expected to lie inside it. Plugins
 * that talk to pages are added to a headless shell, then driven through its commands or judged by
 * the events it recorded. Results are mostly compared as whole file texts, so order, spacing and
 * line ends count too.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "app/shell_fixture.hpp"
#include "core/fs.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "platform/plugins/autostart.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/kv_store.hpp"
#include "platform/plugins/log_file.hpp"
#include "platform/plugins/single_instance.hpp"

namespace vorbellix::platform::plugins {
namespace {

using namespace std::chrono_literals;

TEST(LogFile, LineFormat) {
  // std::tm counts years from 1900 and months from zero, so tm_mon = 4 has to print as 05. The
  // one-digit fields also show that each is padded to two places.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 5;
  struct Row {
    core::log::Level level;
    const char* expected;
  };
  const Row rows[] = {
      {core::log::Level::Info, "[2024-05-07][09:03:05][INFO][vorbellix_lib::chrome] fitted\n"},
      {core::log::Level::Warn, "[2024-05-07][09:03:05][WARN][vorbellix_lib::chrome] fitted\n"},
      {core::log::Level::Error, "[2024-05-07][09:03:05][ERROR][vorbellix_lib::chrome] fitted\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_log_line(t, r.level, "vorbellix_lib::chrome", "fitted"), r.expected);
}

// The cap is 30 bytes and each full write is 10 (nine x and a newline), so three writes fill the
// file exactly and stay. The two-byte "y\n" would then make 32, so the old content goes and only
// "y\n" remains. Opening is stricter than writing: a file that already holds 30 bytes is dropped
// before the first write.
TEST(LogFile, OneFileThatNeverPassesTheCap) {
  testing::TempHome home;
  const auto path = home.root() / "logs" / "Vorbellix.log";
  struct Row {
    const char* name;
    std::size_t existing;  // bytes in the file before it opens
    std::vector<std::string> writes;
    std::string expected;
  };
  const std::string ten(9, 'x');
  const Row rows[] = {
      {"a fresh file", 0, {ten + "\n", ten + "\n"}, ten + "\n" + ten + "\n"},
      {"a file under the cap is kept", 5, {ten + "\n"}, std::string(5, 'o') + ten + "\n"},
      {"a file at the cap is deleted first", 30, {ten + "\n"}, ten + "\n"},
      {"a write that would pass the cap starts afresh", 0, {ten + "\n", ten + "\n", ten + "\n", "y\n"}, "y\n"},
      {"exactly reaching the cap is allowed", 0, {ten + "\n", ten + "\n", ten + "\n"}, ten + "\n" + ten + "\n" + ten + "\n"},
  };
  for (const auto& r : rows) {
    // Each row starts without the log directory. Where the row has no existing bytes nothing here
    // creates it, so opening the log must do that.
    std::filesystem::remove_all(path.parent_path());
    if (r.existing) testing::write_text(path, std::string(r.existing, 'o'));
    {
      // The inner scope destroys the log before its file is read back, so the comparison doesn't
      // depend on when writes are flushed.
      CappedLogFile file(path, 30);
      ASSERT_TRUE(file.open()) << r.name;
      for (const auto& w : r.writes) file.write(w);
    }
    EXPECT_EQ(testing::read_text(path), r.expected) << r.name;
    // A single directory entry shows that starting afresh leaves no renamed older log beside the
    // new one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << r.name;
  }
}

TEST(Autostart, EntryAndItsSwitch) {
  testing::TempHome home;
  // The Exec value passes through two layers of escaping. Quoting puts a backslash before the
  // dollar sign and the inner quotes, and the desktop file's string rules then double that
  // backslash, so $bin becomes \\$bin in the file. The percent sign is doubled because a single
  // one would begin a field code such as %u.
  EXPECT_EQ(autostart_entry("Vorbellix", "/opt/Vor bellix/$bin \"x\" 100%"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vorbellix\nComment=Vorbellix at login\n"
            "Exec=\"/opt/Vor bellix/\\\\$bin \\\\\"x\\\\\" 100%%\"\nStartupNotify=false\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  AutostartManager m("Vorbellix", "/usr/bin/vorbellix");
  EXPECT_EQ(m.entry_path(), home.config_home() / "autostart" / "Vorbellix.desktop");
  EXPECT_EQ(m.is_enabled(), false);
  ASSERT_TRUE(m.enable());
  EXPECT_EQ(m.is_enabled(), true);
  EXPECT_NE(testing::read_text(m.entry_path()).find("Exec=\"/usr/bin/vorbellix\"\n"), std::string::npos);
  ASSERT_TRUE(m.disable());
  EXPECT_EQ(m.is_enabled(), false);
  EXPECT_TRUE(m.disable()) << "disabling twice is fine";
}

// The plugin filters the start arguments when it is constructed and later command lines through
// handle_urls. Both keep just the addresses of its schemes, dropping program paths and switches.
TEST(DeepLinks, AddressesOfTheSchemeAmongTheArguments) {
  auto shell = testing::headless_shell([](ShellBuilder& b) {
    b.plugin(std::make_unique<DeepLinkPlugin>(std::vector<std::string>{"vorbellix://auth?code=1", "--start"}));
  });
  auto* links = shell->plugin<DeepLinkPlugin>();
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(links->schemes(), std::vector<std::string>{"vorbellix"});
  EXPECT_EQ(links->current(), (std::vector<std::string>{"vorbellix://auth?code=1"}));
  // A command line without a matching address must emit nothing, so pages never receive an empty
  // list.
  links->handle_urls(*shell, {"/usr/bin/vorbellix", "--toggle"});
  EXPECT_TRUE(shell->events().empty());
  // The scheme is matched without regard to case and needs no slashes after the colon. Both
  // matches arrive in one event, in their order and with their spelling kept, while the https
  // address is left out.
  links->handle_urls(*shell, {"/usr/bin/vorbellix", "vorbellix:open", "https://x.example/", "VORBELLIX://a"});
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].event, "deep-link://new-url");
  EXPECT_EQ(shell->events()[0].payload, (Json{"vorbellix:open", "VORBELLIX://a"}));
}

TEST(DeepLinks, DefaultHandlerIsAddedOnlyWhereNoneIsSet) {
  const std::string ours = "com.brindlet.vorbellix.desktop";
  const std::vector<std::string> types{"x-scheme-handler/vorbellix"};
  struct Row {
    const char* name;
    std::string before;
    std::string after;
  };
  // A new default goes directly below the group's header, ahead of entries already there. If the
  // group is missing it is appended after a blank line, and a last line without a newline is ended
  // first.
  const Row rows[] = {
      {"no file yet", "", "[Default Applications]\nx-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\n"},
      {"a group of others' defaults", "[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\nx-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\ntext/html=firefox.desktop\n"},
      {"only other groups", "[Added Associations]\ntext/plain=gedit.desktop;",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\n"},
      {"an empty value counts as none", "[Default Applications]\nx-scheme-handler/vorbellix = ;\n",
       "[Default Applications]\nx-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\n"},
      {"the user's choice stays", "[Default Applications]\nx-scheme-handler/vorbellix = other.desktop\n",
       "[Default Applications]\nx-scheme-handler/vorbellix = other.desktop\n"},
      {"a default of another group is no default",
       "[Added Associations]\nx-scheme-handler/vorbellix=other.desktop;\n[Default Applications]\n",
       "[Added Associations]\nx-scheme-handler/vorbellix=other.desktop;\n[Default Applications]\n"
       "x-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\n"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> added;
    EXPECT_EQ(with_default_handlers(r.before, ours, types, &added), r.after) << r.name;
    // The list of added types must be empty exactly when the text is unchanged, since a caller can
    // use it to tell whether there is anything to write.
    EXPECT_EQ(added.empty(), r.before == r.after) << r.name;
  }
}

TEST(DeepLinks, TheDesktopEntryRegistersTheScheme) {
  testing::TempHome home;
  ::unsetenv("XDG_CURRENT_DESKTOP");
  // The desktop variable is cleared beforehand, so the session running the tests can't bring in a
  // desktop-specific defaults file. The space in the program's path makes the quotes in the Exec
  // line matter.
  const LinkHandler handler{"/opt/Vor bellix/vorbellix", "com.brindlet.vorbellix", "Vorbellix"};
  const auto made = register_link_handler(handler, {"vorbellix"});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, std::vector<std::string>{"vorbellix"});
  const auto entry = home.data_home() / "applications" / "com.brindlet.vorbellix.desktop";
  EXPECT_EQ(link_handler_entry_path("com.brindlet.vorbellix"), entry);
  EXPECT_EQ(testing::read_text(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vorbellix\nExec=\"/opt/Vor bellix/vorbellix\" %u\n"
            "Terminal=false\nStartupNotify=false\nCategories=Utility;\nMimeType=x-scheme-handler/vorbellix;\n");
  EXPECT_EQ(testing::read_text(home.config_home() / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/vorbellix=com.brindlet.vorbellix.desktop;\n");

  // The next start finds its default in place and writes nothing new; a moved program rewrites the entry.
  const LinkHandler moved{"/usr/bin/vorbellix", "com.brindlet.vorbellix", "Vorbellix"};
  const auto again = register_link_handler(moved, {"vorbellix"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());
  EXPECT_NE(testing::read_text(entry).find("Exec=\"/usr/bin/vorbellix\" %u\n"), std::string::npos);

  // A default the user chose in the older file among the applications, or in the desktop's own
  // file, is left alone.
  std::filesystem::remove(home.config_home() / "mimeapps.list");
  // The user's newer defaults file was removed just before this. Otherwise the default from the
  // first registration would still be found there, and the empty result would prove nothing about
  // the older file.
  testing::write_text(home.data_home() / "applications" / "mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/vorbellix=other.desktop;\n");
  const auto kept = register_link_handler(moved, {"vorbellix"});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->empty());
  EXPECT_FALSE(std::filesystem::exists(home.config_home() / "mimeapps.list"));
  std::filesystem::remove(home.data_home() / "applications" / "mimeapps.list");
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  // The variable holds a colon-separated list, and the file belongs to its second name in lower
  // case: "ubuntu:GNOME" must lead to gnome-mimeapps.list.
  testing::write_text(home.config_home() / "gnome-mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/vorbellix=other.desktop;\n");
  // The result is kept and the variable cleared before the assertion, because a failed ASSERT
  // returns at once and would leave the variable set for later tests.
  const auto desktop_kept = register_link_handler(moved, {"vorbellix"});
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_TRUE(desktop_kept) << desktop_kept.error().message();
  EXPECT_TRUE(desktop_kept->empty());

  // A desktop entry holds one key per line, so a newline in the program's path would split the
  // Exec line; registration has to fail instead.
  EXPECT_FALSE(register_link_handler({"/opt/a\nb", "com.brindlet.vorbellix", "Vorbellix"}, {"vorbellix"}));
}

// Registration happens while the shell is being set up, as run() isn't called here. Without a
// program path not even the applications directory may appear.
TEST(DeepLinks, ThePluginRegistersItsProgramWhenGivenOne) {
  testing::TempHome home;
  auto without = testing::headless_shell([](ShellBuilder& b) {
    b.plugin(std::make_unique<DeepLinkPlugin>(std::vector<std::string>{}));
  });
  EXPECT_FALSE(std::filesystem::exists(home.data_home() / "applications"));
  auto with = testing::headless_shell([](ShellBuilder& b) {
    b.plugin(std::make_unique<DeepLinkPlugin>(std::vector<std::string>{}, "/usr/bin/vorbellix"));
  });
  EXPECT_NE(testing::read_text(home.data_home() / "applications" / "com.brindlet.vorbellix.desktop")
                .find("MimeType=x-scheme-handler/vorbellix;\n"),
            std::string::npos);
}

TEST(Store, PagesKeepValuesInPrettyJsonFiles) {
  testing::TempHome home;
  auto shell = testing::headless_shell([&](ShellBuilder& b) { b.plugin(std::make_unique<StorePlugin>(home.root() / "data")); });
  shell->run({});
  // Commands are addressed as plugin, bar, operation, for example "store|load". The reply is
  // either a JSON value or an error string, so comparing whole replies also catches unexpected
  // errors.
  auto call = [&](std::string op, Json args) { return shell->invoke("main", "store|" + op, std::move(args)); };
  const auto rid = call("load", {{"path", "ui/prefs.json"}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(call("load", {{"path", "ui/prefs.json"}}), rid) << "one store per file";
  EXPECT_EQ(call("get_store", {{"path", "ui/prefs.json"}}), rid);
  // Unlike load, get_store doesn't open anything: for a file not yet loaded it answers null, which
  // is not an error.
  EXPECT_EQ(call("get_store", {{"path", "other.json"}}), Json(nullptr));
  ASSERT_TRUE(call("set", {{"rid", *rid}, {"key", "theme"}, {"value", "dark"}}));
  ASSERT_TRUE(call("set", {{"rid", *rid}, {"key", "zoom"}, {"value", 1.5}}));
  // The answer is a pair of value and presence, which lets a page tell a stored null from a
  // missing key.
  EXPECT_EQ(call("get", {{"rid", *rid}, {"key", "theme"}}), (Json{"dark", true}));
  EXPECT_EQ(call("get", {{"rid", *rid}, {"key", "none"}}), (Json{nullptr, false}));
  EXPECT_EQ(call("keys", {{"rid", *rid}}), (Json{"theme", "zoom"}));
  EXPECT_EQ(call("length", {{"rid", *rid}}), Json(2));
  // No save command was sent, so the set calls alone must have brought the file up to date by now,
  // including its ui directory.
  EXPECT_EQ(testing::read_text(home.root() / "data/ui/prefs.json"), "{\n  \"theme\": \"dark\",\n  \"zoom\": 1.5\n}");
  EXPECT_EQ(call("delete", {{"rid", *rid}, {"key", "zoom"}}), Json(true));
  EXPECT_EQ(call("has", {{"rid", *rid}, {"key", "zoom"}}), Json(false));
  // Paths must stay below the store's directory. "a/../../b.json" begins inside it, but its second
  // step up leaves it, so checking only the start of a path would not be enough.
  for (const char* bad : {"../outside.json", "/etc/x.json", "a/../../b.json", ""}) {
    const bool refused = !call("load", {{"path", bad}}).has_value();
    EXPECT_TRUE(refused) << bad;
  }
  EXPECT_EQ(call("get", {{"rid", 999}, {"key", "x"}}), CommandReply(std::unexpected(std::string("no such store"))));
}

TEST(SingleInstance, HandOverAndRefusals) {
  testing::TempHome home;
  const auto socket = single_instance_socket("com.brindlet.vorbellix");
  EXPECT_EQ(socket, home.runtime_dir() / "com.brindlet.vorbellix" / "single-instance.sock");
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), false) << "nobody listens";

  // The mutex and the list are declared before the server, so they outlive it and its handler,
  // which refers to both and may run on another thread.
  std::mutex m;
  std::vector<HandOver> got;
  auto server = SingleInstanceServer::listen(socket, [&](HandOver h) {
    std::lock_guard<std::mutex> l(m);
    got.push_back(std::move(h));
  });
  ASSERT_TRUE(server) << server.error().message();
  // The mask drops special bits such as sticky, leaving the plain permissions. Only the owner may
  // enter the socket's directory.
  EXPECT_EQ(std::filesystem::status(socket.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A peer that sends garbage, and one that says nothing, do not stop the next hand-over.
  auto raw = [&](std::string bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a connection already closed by the server into an error
      // result; the default SIGPIPE would end the whole test program.
      EXPECT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    return fd;
  };
  ::close(raw("not json\n"));
  // This connection stays open during the hand-over below, so the server can't wait on one silent
  // peer indefinitely before it serves the next. The helper returns an open descriptor that the
  // caller must close.
  const int silent = raw("");
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix", "--toggle"}, "/home/x"}), true);
  ::close(silent);
  EXPECT_TRUE(testing::wait_until("the forwarded command line", 10s, [&] {
    std::lock_guard<std::mutex> l(m);
    return !got.empty();
  }));
  std::lock_guard<std::mutex> l(m);
  // Exactly one entry also shows that neither the garbage nor the silent peer was passed on as a
  // command line.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"vorbellix", "--toggle"}));
  EXPECT_EQ(got[0].cwd, "/home/x");
}

}  // namespace
}  // namespace vorbellix::platform::plugins
