/*
 * Drives the account commands against a fake account server and checks together the request that
 * went out, the answer or error code that came back, and the user record held afterwards. Cases
 * mostly get a fresh world, since a command may alter the held user or the tokens. A route needs
 * its reply before the command runs, because the command calls the server itself and the recorded
 * requests are read after it. An empty request list proves that the input was refused before
 * anything was sent.
 */
#include "account/profile.hpp"

#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "text/white_space.hpp"

namespace vorbellix::account::test {
namespace {

namespace ac = account::commands;

// Defaults can be overridden, because update replaces a key that is already there. Passing
// {"name", nullptr} gives a null name, not a missing one; a test that needs a key absent builds
// its own object.
Json user_json(const std::string& id, Json extra = Json::object()) {
  Json u{{"id", id}, {"email", "ada@example.com"}, {"name", "Ada"}};
  u.update(extra);
  return u;
}

std::string_view text_trimmed(const std::string& s) { return text::trim(s); }

// The code of a rejected record command.
std::string code_of(const ac::Answer& a) {
  if (a) return "(answered)";
  // With exceptions off, text that isn't JSON parses to a discarded value, for which is_object is
  // false. Such an error comes back prefixed with "(plain) " and can't be mistaken for a code.
  auto j = Json::parse(a.error(), nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].get<std::string>() : "(plain) " + a.error();
}

// A world already signed in as u1 with access token jwt(3600, "a1") and refresh token "r1". The
// held user starts with no name, no e-mail news and no delete_at, and tests rely on that. held()
// dereferences the user without a check, so it is only for use while signed in.
struct SignedInWorld : AccountWorld {
  SignedInWorld() { sign_in_as("u1", "ada@example.com", jwt(3600, "a1"), "r1"); }
  ApiUser held() { return *state().user; }
  std::size_t changed_events() { return payloads("account://changed").size(); }
};

TEST(AccountProfileName, ChecksTrimsAndSends) {
  struct Case {
    const char* name;
    std::string given;
    std::optional<std::string> sent;  // none: refused before any request
  };
  const std::string hundred(100, 'a');
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // é, two bytes each
  // The limit is 100 characters, not bytes: the accented name is 200 bytes long and passes, while
  // 101 plain letters are refused. Trimming goes beyond ASCII, as the ideographic space (E3 80 80)
  // and the no-break space (C2 A0) are cut too, so a name made only of blanks counts as empty.
  const std::vector<Case> cases = {
      {"100 characters", hundred, hundred},
      {"101 characters", hundred + "a", std::nullopt},
      {"100 two-byte letters", accented, accented},
      {"blanks around", " \t Ada Lovelace\xE3\x80\x80\n", "Ada Lovelace"},
      {"blanks only", " \xC2\xA0 ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInWorld w;
    w.server.on("PATCH", "/me", [](const testing::RecordedRequest& r) { return FakeReply::json(user_json("u1", {{"name", r.json()["name"]}})); });
    const auto a = ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", c.given}});
    const auto sent = w.server.requests("PATCH", "/me");
    if (!c.sent) {
      EXPECT_EQ(code_of(a), "invalid_name");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (Json{{"name", *c.sent}}));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + jwt(3600, "a1"));
    EXPECT_EQ(w.held().name, c.sent);
    EXPECT_EQ((*a)["status"]["user"]["name"], *c.sent);
  }
}

TEST(AccountProfileName, AnswersOnlyTouchTheSameUser) {
  {
    SignedInWorld w;
    // The answer is a valid record but for another id. The command still succeeds and raises one
    // changed event, yet Eve's name isn't copied into u1, and an account sync is noted.
    w.server.on("PATCH", "/me", FakeReply::json(user_json("someone-else", {{"name", "Eve"}})));
    const auto a = ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", "Eve"}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(w.held().name, std::nullopt);
    EXPECT_EQ(w.changed_events(), 1u);
    EXPECT_EQ(w.noted(), std::vector<std::string>{"account sync"});
  }
  {
    SignedInWorld w;
    {
      std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
      // Seeding a name gives the later nullopt its meaning: the null in the answer cleared a value
      // that was there.
      w.ctx->state.value.user->name = "Old";
    }
    // Only the name is taken over: a null name clears it, the answer's e-mail news is ignored.
    w.server.on("PATCH", "/me", FakeReply::json(user_json("u1", {{"name", nullptr}, {"email_news", true}})));
    ASSERT_TRUE(ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", "New"}}));
    EXPECT_EQ(w.held().name, std::nullopt);
    EXPECT_FALSE(w.held().email_news);
  }
}

TEST(AccountRecordCommands, GuardsComeFirst) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    AccountWorld w(enabled);
    const std::string want = enabled ? "signed_out" : "disabled";
    // An empty name would give invalid_name and "x" would give email_mismatch if the arguments
    // were looked at first, so getting want shows that the account state is checked before the
    // input.
    EXPECT_EQ(code_of(ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", ""}})), want);
    EXPECT_EQ(code_of(ac::account_set_email_news(*w.ctx, *w.shell, Json{{"on", true}})), want);
    EXPECT_EQ(code_of(ac::account_delete(*w.ctx, *w.shell, Json{{"confirm_email", "x"}})), want);
    EXPECT_EQ(code_of(ac::account_undelete(*w.ctx, *w.shell)), want);
    EXPECT_EQ(code_of(ac::account_export(*w.ctx, *w.shell)), want);
    // Refreshing is the exception: with nobody signed in it answers with a status instead of an
    // error, in both rounds, and still sends nothing.
    const auto refreshed = ac::account_refresh(*w.ctx, *w.shell);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["status"]["state"], "signed_out");
    EXPECT_TRUE(w.server.requests().empty());
  }
}

TEST(AccountRecordCommands, AnswersOutsideTheReadingRulesChangeNothing) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string code;
  };
  // For an error the status decides, not the body: the 429 carries email_unverified but gives
  // rate_limited, and the 400 carries "bad" but gives invalid_name, even for the e-mail news
  // command. The doubled key is written as raw text because a Json object can't hold the same key
  // twice. Null differs from absent: email_news and providers may be missing but not null.
  const std::vector<Case> cases = {
      {"no e-mail", FakeReply::json(Json{{"id", "u1"}}), "unexpected"},
      {"e-mail news null", FakeReply::json(user_json("u1", {{"email_news", nullptr}})), "unexpected"},
      {"providers null", FakeReply::json(user_json("u1", {{"providers", nullptr}})), "unexpected"},
      {"a key twice", FakeReply::text(R"({"id":"u1","email":"a@b","email_news":true,"email_news":false})"), "unexpected"},
      {"204", FakeReply::text("", 204), "unexpected"},
      {"not JSON", FakeReply::text("<html>"), "unexpected"},
      {"400", FakeReply::json(Json{{"error", {{"code", "bad"}, {"message", "no"}}}}, 400), "invalid_name"},
      {"429", FakeReply::json(Json{{"error", {{"code", "email_unverified"}}}}, 429), "rate_limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInWorld w;
    w.server.on("PATCH", "/me", c.reply);
    const ApiUser before = w.held();
    EXPECT_EQ(code_of(ac::account_set_email_news(*w.ctx, *w.shell, Json{{"on", true}})), c.code);
    EXPECT_EQ(w.held(), before);
    EXPECT_EQ(w.changed_events(), 0u);
  }
  // Extra keys are skipped; an absent providers list and absent e-mail news read as empty and off.
  SignedInWorld w;
  w.server.on("PATCH", "/me", FakeReply::json(Json{{"id", "u1"}, {"email", "ada@example.com"}, {"email_news", true}, {"plan", {{"x", 1}}}}));
  ASSERT_TRUE(ac::account_set_email_news(*w.ctx, *w.shell, Json{{"on", true}}));
  EXPECT_EQ(w.server.requests("PATCH", "/me").at(0).json(), (Json{{"email_news", true}}));
  EXPECT_TRUE(w.held().email_news);
}

TEST(AccountRecordCommands, OneRenewalAfterA401) {
  const Json unauthorized{{"error", {{"code", "unauthorized"}, {"message", "expired"}}}};
  {
    SignedInWorld w;
    w.server.on("POST", "/auth/refresh", FakeReply::json(Json{{"access_token", jwt(3600, "a2")}, {"refresh_token", "r2"}}));
    w.server.on("PATCH", "/me", std::vector<FakeReply>{FakeReply::json(unauthorized, 401), FakeReply::json(user_json("u1"))});
    ASSERT_TRUE(ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", "Ada"}}));
    const auto sent = w.server.requests("PATCH", "/me");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + jwt(3600, "a2"));
  }
  {
    SignedInWorld w;
    w.server.on("POST", "/auth/refresh", FakeReply::json(Json{{"access_token", jwt(3600, "a2")}, {"refresh_token", "r2"}}));
    // A single reply answers each request on the route, so the repeat gets a 401 as well. Two
    // PATCH requests against one refresh show that renewal is tried once and that the second 401
    // ends as "server" instead of looping.
    w.server.on("PATCH", "/me", FakeReply::json(unauthorized, 401));
    EXPECT_EQ(code_of(ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", "Ada"}})), "server");
    EXPECT_EQ(w.server.requests("PATCH", "/me").size(), 2u);
    EXPECT_EQ(w.server.requests("POST", "/auth/refresh").size(), 1u);
  }
  {
    SignedInWorld w;
    // When the refresh itself is refused there is no new token to try, so the PATCH isn't repeated
    // and the outcome is signed_out, not server.
    w.server.on("POST", "/auth/refresh", FakeReply::json(unauthorized, 401));
    w.server.on("PATCH", "/me", FakeReply::json(unauthorized, 401));
    EXPECT_EQ(code_of(ac::account_update_profile(*w.ctx, *w.shell, Json{{"name", "Ada"}})), "signed_out");
    EXPECT_EQ(w.server.requests("PATCH", "/me").size(), 1u);
  }
  {
    SignedInWorld w;
    w.server.stop();
    EXPECT_EQ(code_of(ac::account_export(*w.ctx, *w.shell)), "offline");
  }
}

TEST(AccountDeletion, ConfirmationAndDeleteAt) {
  struct Case {
    const char* name;
    std::string typed;
    bool accepted;
  };
  // The typed address is compared after trimming and without regard to ASCII case, but as a whole:
  // one extra dot at the end is enough for a refusal.
  const std::vector<Case> cases = {
      {"as held", "ada@example.com", true},
      {"ASCII case and blanks", "  ADA@Example.COM \n", true},
      {"another address", "eve@example.com", false},
      {"longer", "ada@example.com.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInWorld w;
    w.server.on("DELETE", "/me", FakeReply::json(Json{{"delete_at", "2025-04-09T00:00:00Z"}, {"grace_days", 30}}));
    const auto a = ac::account_delete(*w.ctx, *w.shell, Json{{"confirm_email", c.typed}});
    const auto sent = w.server.requests("DELETE", "/me");
    if (!c.accepted) {
      EXPECT_EQ(code_of(a), "email_mismatch");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (Json{{"confirm_email", std::string(text_trimmed(c.typed))}}));
    EXPECT_EQ(w.held().delete_at, "2025-04-09T00:00:00Z");
    EXPECT_EQ((*a)["status"]["user"]["delete_at"], "2025-04-09T00:00:00Z");
  }
  {
    // Only ASCII letters fold: É is not é.
    AccountWorld w;
    w.sign_in_as("u1", "\xC3\xA9le@example.com", jwt(3600), "r1");
    EXPECT_EQ(code_of(ac::account_delete(*w.ctx, *w.shell, Json{{"confirm_email", "\xC3\x89le@example.com"}})), "email_mismatch");
  }
  // The right address is typed each time, so these codes come from the server's status, and the
  // body's "x" plays no part. A 204 counts as a failure here, since an empty body holds no
  // delete_at.
  for (auto [status, code] : {std::pair{409, "deletion_pending"}, std::pair{400, "email_mismatch"}, std::pair{204, "unexpected"}}) {
    SCOPED_TRACE(status);
    SignedInWorld w;
    w.server.on("DELETE", "/me", status == 204 ? FakeReply::text("", 204) : FakeReply::json(Json{{"error", {{"code", "x"}}}}, status));
    EXPECT_EQ(code_of(ac::account_delete(*w.ctx, *w.shell, Json{{"confirm_email", "ada@example.com"}})), code);
    EXPECT_EQ(w.held().delete_at, std::nullopt);
  }
}

TEST(AccountDeletion, UndoingClearsAndExportDropsItsAnswer) {
  SignedInWorld w;
  {
    std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
    w.ctx->state.value.user->delete_at = "2025-04-09T00:00:00Z";
  }
  w.server.on("POST", "/me/undelete", std::vector<FakeReply>{FakeReply::json(Json{{"delete_at", nullptr}}), FakeReply::json(Json::object(), 409)});
  const auto a = ac::account_undelete(*w.ctx, *w.shell);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(w.held().delete_at, std::nullopt);
  EXPECT_EQ((*a)["status"]["user"]["delete_at"], nullptr);
  EXPECT_EQ(code_of(ac::account_undelete(*w.ctx, *w.shell)), "not_deleting");

  // Export accepts an empty 204 or a 200 with JSON, whose content is dropped, but not an empty
  // 200. Its 409 ends as the general server code, while delete and undelete each give 409 a code
  // of their own.
  w.server.on("POST", "/me/export", std::vector<FakeReply>{FakeReply::text("", 204), FakeReply::json(Json{{"queued", true}}),
                                                           FakeReply::text("", 200), FakeReply::json(Json::object(), 409)});
  const auto first = ac::account_export(*w.ctx, *w.shell);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(ac::account_export(*w.ctx, *w.shell));
  EXPECT_EQ(code_of(ac::account_export(*w.ctx, *w.shell)), "unexpected");
  EXPECT_EQ(code_of(ac::account_export(*w.ctx, *w.shell)), "server");
}

TEST(AccountDevices, ShapesAndThisDevice) {
  const Json a{{"id", "dev-a"}, {"name", "Work laptop"}, {"platform", "linux"}, {"current", true}, {"extra", 1}};
  const Json b{{"id", "dev-b"}, {"name", "Home"}};
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<Json> want;  // none: refused with the untagged-list sentence
  };
  auto row = [](std::string id, std::string name, Json platform, bool current) {
    return Json{{"id", id}, {"name", name}, {"platform", platform}, {"os_version", nullptr}, {"app_version", nullptr},
                {"created_at", nullptr}, {"last_seen_at", nullptr}, {"current", current}};
  };
  // A device is current when the service says so or when its id is ours. In the first case dev-a
  // keeps the service's true and dev-b gets true from the id match, so both rows are marked.
  // Fields the service left out appear as null. An empty list is valid, but a null current, unlike
  // an absent one, spoils the whole list.
  const std::vector<Case> cases = {
      {"wrapped, service marks A, we are B", FakeReply::json(Json{{"devices", {a, b}}, {"next", nullptr}}),
       Json{row("dev-a", "Work laptop", "linux", true), row("dev-b", "Home", nullptr, true)}},
      {"bare array", FakeReply::json(Json::array({b})), Json{row("dev-b", "Home", nullptr, true)}},
      {"empty wrapped", FakeReply::json(Json{{"devices", Json::array()}}), Json::array()},
      {"empty bare", FakeReply::json(Json::array()), Json::array()},
      {"no devices key", FakeReply::json(Json{{"items", Json::array()}}), std::nullopt},
      {"a device without a name", FakeReply::json(Json::array({Json{{"id", "x"}}})), std::nullopt},
      {"current null", FakeReply::json(Json::array({Json{{"id", "x"}, {"name", "n"}, {"current", nullptr}}})), std::nullopt},
      {"204", FakeReply::text("", 204), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInWorld w;
    {
      std::unique_lock<std::shared_mutex> l(w.ctx->state.m);
      w.ctx->state.value.device_id = "dev-b";
    }
    w.server.on("GET", "/me/devices", c.reply);
    const auto answer = ac::account_devices(*w.ctx, *w.shell);
    if (!c.want) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "unexpected answer from the account server: data did not match any variant of untagged enum DeviceList");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(Json::parse(answer->dump()), *c.want);
  }
  SignedInWorld w;
  // An error with a JSON body becomes "code: message". The second reply for the route replaces the
  // first, and its HTML body has neither part, which leaves the status number and an empty
  // message.
  w.server.on("GET", "/me/devices", FakeReply::json(Json{{"error", {{"code", "maintenance"}, {"message", "back soon"}}}}, 503));
  EXPECT_EQ(ac::account_devices(*w.ctx, *w.shell).error(), "maintenance: back soon");
  w.server.on("GET", "/me/devices", FakeReply::text("<html>busy</html>", 503));
  EXPECT_EQ(ac::account_devices(*w.ctx, *w.shell).error(), "503: ");
}

TEST(AccountDevices, RevokeChecksTheIdFirst) {
  SignedInWorld w;
  w.server.on("DELETE", "/me/devices/Ab-9", std::vector<FakeReply>{FakeReply::text("", 204), FakeReply::json(Json{{"ok", true}}),
                                                                   FakeReply::text("", 200), FakeReply::text("nope", 200)});
  // Letters, digits and a hyphen pass, as "Ab-9" shows. The id becomes part of the request path,
  // so a slash could lead to another route, and the check has to come before the request is made.
  for (const char* bad : {"", "a/b", "a b", "a_b", "\xC3\xA9t\xC3\xA9", "../me"}) {
    SCOPED_TRACE(bad);
    const auto r = ac::account_revoke_device(*w.ctx, *w.shell, Json{{"id", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("unexpected answer from the account server: not a device id: ") + bad);
  }
  EXPECT_TRUE(w.server.requests().empty());
  EXPECT_TRUE(ac::account_revoke_device(*w.ctx, *w.shell, Json{{"id", "Ab-9"}}).value().is_null());
  EXPECT_TRUE(ac::account_revoke_device(*w.ctx, *w.shell, Json{{"id", "Ab-9"}}).value().is_null());
  EXPECT_FALSE(ac::account_revoke_device(*w.ctx, *w.shell, Json{{"id", "Ab-9"}}));
  EXPECT_FALSE(ac::account_revoke_device(*w.ctx, *w.shell, Json{{"id", "Ab-9"}}));
  // Four requests show that the last two failures came from the replies, an empty 200 and a 200
  // that isn't JSON, and not from the id check.
  EXPECT_EQ(w.server.requests("DELETE", "/me/devices/Ab-9").size(), 4u);
}

TEST(AccountUsageWeek, FixedShapeAndClassifiedFailures) {
  const Json history{{"meetings", 2},      {"history_weeks", {{{"words", 5}, {"meetings", 0}, {"week_start", "2025-03-03"}, {"x", 1}}}},
                     {"words", 120},       {"week_reset_at", "2025-03-17T00:00:00Z"},
                     {"week_start", "2025-03-10"}, {"plan", "pro"}};
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // the compact answer, or the code
  };
  // Counts have to be whole and not negative: -1, "5" and 1.5 each spoil the whole answer. For the
  // 403 the reason inside details decides, since its code is only "forbidden", while the 429 goes
  // by status alone. The lambdas change a copy of history, so the rows don't affect each other.
  const std::vector<Case> cases = {
      {"keys in a fixed order, extras dropped", FakeReply::json(history),
       R"({"week_start":"2025-03-10","week_reset_at":"2025-03-17T00:00:00Z","words":120,"meetings":2,"history_weeks":[{"week_start":"2025-03-03","words":5,"meetings":0}]})"},
      {"empty history", FakeReply::json([&] { auto h = history; h["history_weeks"] = Json::array(); return h; }()),
       R"({"week_start":"2025-03-10","week_reset_at":"2025-03-17T00:00:00Z","words":120,"meetings":2,"history_weeks":[]})"},
      {"no reset time", FakeReply::json([&] { auto h = history; h.erase("week_reset_at"); return h; }()), "unexpected"},
      {"negative words", FakeReply::json([&] { auto h = history; h["words"] = -1; return h; }()), "unexpected"},
      {"words as text", FakeReply::json([&] { auto h = history; h["words"] = "5"; return h; }()), "unexpected"},
      {"fractional meetings", FakeReply::text(R"({"week_start":"a","week_reset_at":"b","words":1,"meetings":1.5,"history_weeks":[]})"), "unexpected"},
      {"204", FakeReply::text("", 204), "unexpected"},
      {"429", FakeReply::json(Json{{"error", {{"code", "whatever"}}}}, 429), "rate_limited"},
      {"403 email_unverified", FakeReply::json(Json{{"error", {{"code", "forbidden"}, {"details", {{"reason", "email_unverified"}}}}}}, 403), "email_unverified"},
      {"500", FakeReply::text("oops", 500), "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInWorld w;
    w.server.on("GET", "/usage/week", c.reply);
    const auto a = ac::account_usage_week(*w.ctx, *w.shell);
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(a) << a.error();
      // Comparing compact text checks the order of the keys as well as their values.
      EXPECT_EQ(core::json::compact(*a), c.want);
    } else {
      EXPECT_EQ(code_of(a), c.want);
    }
  }
  AccountWorld signed_out;
  EXPECT_EQ(code_of(ac::account_usage_week(*signed_out.ctx, *signed_out.shell)), "signed_out");
  EXPECT_TRUE(signed_out.server.requests().empty());
}

}  // namespace
}  // namespace vorbellix::account::test
