/*
 * Checks feedback from the log file to the wire: which log lines may leave and what is replaced in
 * them, how the excerpt is capped, how input is read and validated, and what reaches the account
 * service. The first tests call each step alone with plain strings or small files in a temporary
 * home. The Sending tests run send_feedback over those steps together against a local fake server,
 * whose recorded requests are the evidence. A reply has to be set on the server before the send
 * that should meet it.
 */
#include "feedback/feedback.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "account/account_fixture.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "text/utf8.hpp"

namespace vorbellix::feedback {
namespace {

namespace fs = std::filesystem;
using account::commands::AccountCommandError;
using account::test::AccountWorld;
using account::test::jwt;
using vorbellix::testing::FakeReply;
using vorbellix::testing::RecordedRequest;
using Json = nlohmann::json;

// Builds a line in the shape redact_log accepts: four bracketed groups without blanks between
// them, then a blank and the message. For the target vorbellix_lib the part before the message is
// 44 characters, which the size sums below rest on.
std::string line_of(std::string_view target, std::string_view message) {
  return fmt::format("[2026-12-17][10:00:00][INFO][{}] {}", target, message);
}

TEST(Redaction, OnlyTheProgramsOwnTargetsLeave) {
  struct Case {
    std::string line;
    bool kept;
  };
  // A target is matched up to a `::`, so audio::capture passes and audiox does not. The meeting,
  // feedback and history targets are the program's own and still stay behind. Lines that do not
  // parse, such as a continuation, are dropped too.
  const std::vector<Case> cases = {
      {line_of("vorbellix_lib::pipeline", "finished"), true},
      {line_of("vorbellix_lib", "started"), true},
      {line_of("vorbellix_lib::audio::capture", "opened"), true},
      {line_of("vorbellix_shell::updater", "verified"), true},
      {line_of("vorbellix_lib::audiox", "no"), false},
      {line_of("vorbellix_lib::meeting::session", "a meeting"), false},
      {line_of("vorbellix_lib::feedback", "sent"), false},
      {line_of("vorbellix_lib::history", "a dictation"), false},
      {"    continuation of a message", false},
      {"[2026-12-17][10:00:00][INFO] no target", false},
      {"[2026-12-17] [10:00:00][INFO][vorbellix_lib] blank between", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redact_log(c.line, std::nullopt).has_value(), c.kept);
  }
}

TEST(Redaction, PersonalDataIsReplaced) {
  // Twenty-one rounds of "ab " give 63 characters, enough to cut exact pieces of 60 and 61. The
  // blanks keep the text clear of the rule for unbroken runs of 32, so only the length between the
  // quotes decides.
  std::string spaced;
  while (spaced.size() < 61) spaced += "ab ";
  const std::string quoted60 = "\"" + spaced.substr(0, 60) + "\"";
  const std::string quoted61 = "\"" + spaced.substr(0, 61) + "\"";
  struct Case {
    std::string message;
    std::string redacted;
  };
  // Pairs sit on both sides of a limit: 32 unbroken characters are replaced and 31 stay, 61 quoted
  // characters are replaced and 60 stay. In a link the query alone goes, so host and path remain
  // readable.
  const std::vector<Case> cases = {
      {"saved /home/ada/notes/a.txt", "saved ~/notes/a.txt"},
      {"saved /srv/ada-home/x", "saved ~/x"},  // the user's own HOME, given below
      {"read /Users/bob/Library/x", "read ~/Library/x"},
      {"read /home/carol/.config", "read ~/.config"},
      {"mail ada.l@example.co.uk now", "mail <email> now"},
      {"header Bearer abc.def.ghi done", "header <redacted> done"},
      {"key sk-proj_abc123XYZ in use", "key <redacted> in use"},
      {"id " + std::string(32, 'x') + " end", "id <redacted> end"},
      {"id " + std::string(31, 'x') + " end", "id " + std::string(31, 'x') + " end"},
      {"login password=hunter2 ok", "login <redacted> ok"},
      {"got TOKEN=abc", "got <redacted>"},
      {"GET https://api.example.com/v1?code=1&state=2 200", "GET https://api.example.com/v1?\u2026 200"},
      {"value " + quoted61 + " end", "value \"\u2026\" end"},
      {"value " + quoted60 + " end", "value " + quoted60 + " end"},
  };
  // This folder lies outside /home and /Users, so its row passes only if the home given as an
  // argument is replaced.
  const std::optional<std::string> home = "/srv/ada-home";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto out = redact_log(line_of("vorbellix_lib::stt", c.message), home);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, line_of("vorbellix_lib::stt", c.redacted));
  }
  // A home of one character is not replaced everywhere.
  EXPECT_EQ(redact_log(line_of("vorbellix_lib", "a/b"), std::string("/")), line_of("vorbellix_lib", "a/b"));
}

TEST(Redaction, LongLinesAreCutAfterRedaction) {
  const std::string message(1'000, 'z');
  const auto out = redact_log(line_of("vorbellix_lib", "é" + message.substr(0, 990)), std::nullopt);
  ASSERT_TRUE(out);
  // Counted in characters, not bytes: the é takes two bytes in UTF-8, so a line cut at 400 bytes
  // would count 399.
  EXPECT_EQ(text::char_count(*out), 400u);
  EXPECT_TRUE(out->starts_with("[2026-12-17]"));
}

TEST(Excerpt, CapsLinesAndBytes) {
  std::string many;
  // The CR LF endings check that the carriage return goes with the line break. Of 2,000 lines the
  // newest 1,500 stay, so the first one kept is number 2,000 - 1,500 = 500.
  for (int i = 0; i < 2'000; ++i) many += line_of("vorbellix_lib", fmt::format("n{}", i)) + "\r\n";
  const std::string excerpt = log_excerpt(many, std::nullopt);
  const auto lines = std::count(excerpt.begin(), excerpt.end(), '\n') + 1;
  EXPECT_EQ(lines, 1'500);
  EXPECT_TRUE(excerpt.starts_with(line_of("vorbellix_lib", "n500")));
  EXPECT_TRUE(excerpt.ends_with(line_of("vorbellix_lib", "n1999")));
  EXPECT_EQ(excerpt.find('\r'), std::string::npos);

  // 600 lines of 399 bytes: 512 of them fill 204,800 bytes with their line feeds.
  std::string big;
  for (int i = 0; i < 600; ++i) {
    std::string l = line_of("vorbellix_lib", fmt::format("{:03}", i));
    l += std::string(399 - l.size(), '.');
    big += l + "\n";
  }
  const std::string capped = log_excerpt(big, std::nullopt);
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n') + 1, 512);
  EXPECT_TRUE(capped.starts_with(line_of("vorbellix_lib", "088")));
  EXPECT_EQ(capped.size() + 1, 204'800u);
  EXPECT_EQ(log_excerpt("nothing of ours\n", std::nullopt), "");
}

class LogFolder : public ::testing::Test {
 protected:
  // Writes a log file and sets its time by hand, so a test decides which file is newest instead of
  // relying on the clock between two quick writes.
  fs::path write(const std::string& name, const std::string& text, std::int64_t mtime) {
    const fs::path p = home_.root() / "logs" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }
  fs::path folder() const { return home_.root() / "logs"; }
  vorbellix::testing::TempHome home_;
};

TEST_F(LogFolder, TheNewestLogFileGivesTheExcerpt) {
  write("old.log", line_of("vorbellix_lib", "old") + "\n", 1'000);
  write("new.log", line_of("vorbellix_lib", "new") + "\n", 2'000);
  // Newer than new.log, but neither this nor the next file counts: one has another extension, and
  // `.log` is by std::filesystem's rules a name without an extension.
  write("newer.txt", line_of("vorbellix_lib", "not a log") + "\n", 3'000);
  write(".log", line_of("vorbellix_lib", "hidden") + "\n", 4'000);
  EXPECT_EQ(read_log_excerpt(folder(), std::nullopt), line_of("vorbellix_lib", "new"));
}

TEST_F(LogFolder, OnlyTheLastTwoMebibytesAreRead) {
  std::string text;
  // Each line is 344 bytes and a line feed, so the file ends up with 9,119 lines or 3,146,055
  // bytes. Its last 2,097,152 bytes begin 103 bytes into a line, which gives the read a broken
  // first line to drop.
  const std::string l = line_of("vorbellix_lib", std::string(300, 'q'));
  while (text.size() < 3 * 1024 * 1024) text += l + "\n";
  write("big.log", text, 1'000);
  const auto excerpt = read_log_excerpt(folder(), std::nullopt);
  ASSERT_TRUE(excerpt);
  // The partial first line of the read does not start with "[" and is not attached.
  EXPECT_TRUE(excerpt->starts_with("[2026-12-17]"));
  EXPECT_LE(excerpt->size(), kMaxExcerptBytes);
}

TEST_F(LogFolder, NoLogFileOrNoFolderGivesNoExcerptQuietly) {
  // Installed before the calls, since it has to see what they log. The first call finds no logs
  // folder, the second a folder with only a text file.
  core::log::Capture log;
  EXPECT_FALSE(read_log_excerpt(folder(), std::nullopt));
  write("notes.txt", "x", 1);
  EXPECT_FALSE(read_log_excerpt(folder(), std::nullopt));
  EXPECT_TRUE(log.of(kTarget).empty());
}

TEST(Facts, OsReleaseAndDmiProductName) {
  vorbellix::testing::TempHome home;
  const fs::path os = vorbellix::testing::write_text(home.root() / "os-release",
                                                     "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // PRETTY_NAME wins over the other two fields and loses its quotes. Without it the name and
  // version are joined, as in "Arch rolling" below; a missing file gives an empty string.
  EXPECT_EQ(os_version_from(os), "Debian GNU/Linux 12 (bookworm)");
  const fs::path bare = vorbellix::testing::write_text(home.root() / "os-release2", "NAME=Arch\nVERSION_ID=rolling\n");
  EXPECT_EQ(os_version_from(bare), "Arch rolling");
  EXPECT_EQ(os_version_from(home.root() / "missing"), "");
  EXPECT_EQ(device_from(vorbellix::testing::write_text(home.root() / "product", "  ThinkPad X1 Carbon\n")), "ThinkPad X1 Carbon");
  EXPECT_EQ(device_from(vorbellix::testing::write_text(home.root() / "empty", " \n")), "PC");
  EXPECT_EQ(device_from(home.root() / "missing"), "PC");
}

TEST(Input, ObjectAndArrayForms) {
  auto obj = read_input(Json{{"kind", "idea"}, {"message", "m"}, {"attach_log", false}, {"extra", 1}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->kind, FeedbackKind::Idea);
  EXPECT_FALSE(obj->email);
  // The array form goes by position: kind, message, email, attach_log, then an image that may be
  // left out.
  auto arr = read_input(Json::array({"bug", "m", "a@b.co", true}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->email, "a@b.co");
  EXPECT_TRUE(arr->attach_log);
  auto five = read_input(Json::array({"other", "m", nullptr, false, {{"data", "QQ=="}, {"name", "a.png"}}}));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->image->name, "a.png");
  EXPECT_FALSE(read_input(Json{{"kind", "praise"}, {"message", "m"}, {"attach_log", false}}));
  // attach_log has no default: both forms are refused without it, the object here and the
  // three-element array below.
  EXPECT_FALSE(read_input(Json{{"kind", "bug"}, {"message", "m"}}));
  EXPECT_FALSE(read_input(Json::array({"bug", "m", nullptr})));
}

TEST(Validation, InvalidInputIsRefusedBeforeSending) {
  auto check = [](Input in) { return validate(std::move(in)); };
  auto msg = [](std::string m) { return Input{FeedbackKind::Bug, std::move(m), std::nullopt, false, std::nullopt}; };
  EXPECT_EQ(check(msg("   ")).error(), AccountCommandError::InvalidFeedback);
  EXPECT_EQ(check(msg(std::string(5'001, 'a'))).error(), AccountCommandError::InvalidFeedback);
  std::string many;
  // 5,000 two-byte characters make 10,000 bytes and still pass, while 5,001 ASCII letters fail
  // above: the limit counts characters.
  for (int i = 0; i < 5'000; ++i) many += "é";
  EXPECT_TRUE(check(msg(many)));
  for (const char* bad : {"ada@example", "@example.com", "ada@ex@ample.com", "ada @example.com", "ada@.example.com",
                          "ada@example.com."}) {
    SCOPED_TRACE(bad);
    Input in = msg("hi");
    in.email = bad;
    EXPECT_EQ(check(in).error(), AccountCommandError::InvalidFeedback);
  }
  Input blank = msg("hi");
  blank.email = "   ";
  EXPECT_FALSE(check(blank)->email);
  Input padded = msg("hi");
  padded.email = "  ada@example.com ";
  EXPECT_EQ(check(padded)->email, "ada@example.com");

  Input img = msg("hi");
  // Data exactly at the limit passes, and the 200-character name is cut to 128 rather than
  // refused. One more character of data, added below, is too much.
  img.image = Image{std::string(kMaxImageDataChars, 'A'), std::string(200, 'n')};
  auto ok = check(img);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->image->name, std::string(128, 'n'));
  img.image->data.push_back('A');
  EXPECT_EQ(check(img).error(), AccountCommandError::ImageTooLarge);
  Input empty_img = msg("hi");
  empty_img.image = Image{"", "a.png"};
  EXPECT_FALSE(check(empty_img)->image);
  Input blank_name = msg("hi");
  blank_name.image = Image{"QQ==", "   "};
  EXPECT_FALSE(check(blank_name)->image->name);
  // A character above U+FFFF counts two and is never split.
  Input astral = msg("hi");
  // 127 + 2 = 129 is over the limit of 128, so the emoji goes as a whole and 127 characters
  // remain.
  std::string name(127, 'n');
  name += "\U0001F600";
  astral.image = Image{"QQ==", name};
  EXPECT_EQ(check(astral)->image->name, std::string(127, 'n'));
}

// Sending against a fake account service on 127.0.0.1.
class Sending : public ::testing::Test {
 protected:
  // Wires send_feedback to the test's world. The facts are fixed so that a request body can be
  // compared as exact text, and the home matches the path in the attached log.
  Services services() {
    Services s;
    s.log_folder = world_.home.root() / "logs";
    s.home = "/home/ada";
    s.facts = [] { return Facts{"1.4.1", "Debian GNU/Linux 12 (bookworm)", "ThinkPad", "de"}; };
    s.client = account::api::client_from_state(*world_.ctx);
    s.signed_in = [ctx = world_.ctx] { return account::account_user_id(*ctx).has_value(); };
    return s;
  }
  static Input idea(std::string message) { return Input{FeedbackKind::Idea, std::move(message), std::nullopt, false, std::nullopt}; }
  std::vector<RecordedRequest> posts() { return world_.server.requests("POST", "/feedback"); }

  AccountWorld world_;
};

TEST_F(Sending, SignedOutFeedbackGoesWithoutATokenAndHoldsTheFacts) {
  world_.server.on("POST", "/feedback", FakeReply::json({{"id", 7}}, 201));
  core::log::Capture log;
  ASSERT_TRUE(send_feedback(services(), idea("  more languages please  ")));
  const auto seen = posts();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen.front();
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared as raw text: this fixes the order of the members, the trimmed message, and that no
  // email, diagnostics or image member is sent when there is none.
  EXPECT_EQ(r.body,
            R"j({"kind":"idea","message":"more languages please","platform":"linux","app_version":"1.4.1",)j"
            R"j("os_version":"Debian GNU/Linux 12 (bookworm)","device":"ThinkPad","locale":"de"})j");
  EXPECT_TRUE(log.contains(core::log::Level::Info, "feedback sent (Idea)"));
}

TEST_F(Sending, AttachedLogIsFilteredAndRedacted) {
  const fs::path logs = world_.home.root() / "logs";
  vorbellix::testing::write_text(logs / "Vorbellix.log",
                                 line_of("vorbellix_lib::pipeline", "saved /home/ada/x for ada@example.com") + "\n" +
                                     line_of("vorbellix_lib::meeting", "secret meeting") + "\n");
  world_.server.on("POST", "/feedback", FakeReply::json({{"id", "f1"}}));
  Input in{FeedbackKind::Bug, "crash", " ada@example.com ", true, Image{"QUJD", "shot.png"}};
  ASSERT_TRUE(send_feedback(services(), in));
  // Parsing suits the values only: nlohmann::json sorts an object's keys, so the order sent is
  // lost in it.
  const Json body = posts().front().json();
  EXPECT_EQ(body["diagnostics"], line_of("vorbellix_lib::pipeline", "saved ~/x for <email>"));
  EXPECT_EQ(body["email"], "ada@example.com");
  EXPECT_EQ(body["image"], (Json{{"data", "QUJD"}, {"name", "shot.png"}}));
  // The order on the wire is checked on the raw body.
  const std::string raw = posts().front().body;
  EXPECT_LT(raw.find("\"email\""), raw.find("\"platform\""));
  EXPECT_LT(raw.find("\"locale\""), raw.find("\"diagnostics\""));
  EXPECT_LT(raw.find("\"diagnostics\""), raw.find("\"image\""));
}

TEST_F(Sending, InvalidInputSendsNothing) {
  EXPECT_EQ(send_feedback(services(), idea(" ")).error(), AccountCommandError::InvalidFeedback);
  Input big = idea("hi");
  big.image = Image{std::string(kMaxImageDataChars + 1, 'A'), std::nullopt};
  EXPECT_EQ(send_feedback(services(), big).error(), AccountCommandError::ImageTooLarge);
  EXPECT_TRUE(world_.server.requests().empty());
}

TEST_F(Sending, EveryAnswerOfTheServiceHasItsCode) {
  struct Case {
    FakeReply reply;
    std::string code;
  };
  // The reason may stand at the top level or, as in `nested`, under error.details; both must be
  // found.
  auto reason = [](int status, std::string r) { return FakeReply::json({{"reason", r}}, status); };
  auto nested = [](int status, std::string r) {
    return FakeReply::json({{"error", {{"code", "bad"}, {"message", "no"}, {"details", {{"reason", r}}}}}}, status);
  };
  // 429 and 413 decide by status alone, as their bodies are plain text. A 400 falls back to
  // invalid_feedback for an unlisted or absent reason, the 503 and 404 give "server", and a
  // success reply without an id is "unexpected".
  const std::vector<Case> cases = {
      {FakeReply::text("busy", 429), "rate_limited"},
      {reason(403, "rate_limited"), "rate_limited"},
      {reason(403, "email_unverified"), "email_unverified"},
      {FakeReply::text("too big", 413), "image_too_large"},
      {reason(400, "image_type"), "image_type"},
      {nested(400, "image_too_large"), "image_too_large"},
      {reason(400, "image_dimensions"), "image_dimensions"},
      {reason(400, "image_unreadable"), "image_unreadable"},
      {reason(400, "too_short"), "invalid_feedback"},
      {FakeReply::text("", 400), "invalid_feedback"},
      {FakeReply::text("down", 503), "server"},
      {FakeReply::text("gone", 404), "server"},
      {FakeReply::json({{"ok", true}}), "unexpected"},
      {FakeReply::text("not json"), "unexpected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    world_.server.on("POST", "/feedback", c.reply);
    auto sent = send_feedback(services(), idea("hi"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(account::commands::error_code(sent.error()), c.code);
  }
  // With nothing listening the request gets no answer at all, which is "offline", apart from the
  // "server" of a 503.
  world_.server.stop();
  auto offline = send_feedback(services(), idea("hi"));
  ASSERT_FALSE(offline);
  EXPECT_EQ(account::commands::error_code(offline.error()), "offline");
}

TEST_F(Sending, SignedInFeedbackCarriesTheTokenAndRenewsItOnce) {
  const std::string stale = jwt(3600, "stale");
  const std::string fresh = jwt(3600, "fresh");
  world_.sign_in_as("u1", "ada@example.com", stale, "r1");
  world_.server.on("POST", "/auth/refresh", FakeReply::json({{"access_token", fresh}, {"refresh_token", "r2"}}));
  // Refuses every token but the fresh one, so the send with the stale token has to fetch a new one
  // and repeat itself.
  world_.server.on("POST", "/feedback", [&](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer " + fresh ? FakeReply::json({{"id", 1}}) : FakeReply::text("expired", 401);
  });
  ASSERT_TRUE(send_feedback(services(), idea("hi")));
  const auto seen = posts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + stale);
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(world_.server.requests("POST", "/auth/refresh").size(), 1u);

  // A second 401 ends it.
  world_.server.on("POST", "/feedback", FakeReply::text("expired", 401));
  auto refused = send_feedback(services(), idea("hi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AccountCommandError::Server);
}

TEST_F(Sending, ASessionTheStoreDoesNotHandOverSendsWithoutAToken) {
  // The sign-in stays recorded while its entry in the store is removed below, so there is a user
  // but no token to send.
  world_.sign_in_as("u1", "ada@example.com", jwt(3600), "r1");
  (void)world_.store->remove("com.brindlet.vorbellix", "account");
  world_.server.on("POST", "/feedback", FakeReply::json({{"id", 1}}));
  ASSERT_TRUE(send_feedback(services(), idea("hi")));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_FALSE(posts().front().header("Authorization"));
}

}  // namespace
}  // namespace vorbellix::feedback
