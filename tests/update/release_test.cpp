/*
 * Runs the update code end to end: releases are signed by the real minisign program, served by a
 * fake HTTP server and installed over a small script in a temporary folder. The fixture hands the
 * installer its configuration, program path, idle check, progress sink and restart as callbacks
 * bound to the fixture's own members. A test scripts the feed and release routes, calls
 * install_update or check_status_with, then compares the answer text, the program's bytes, the
 * folder's contents and the requests made. The key pairs are made on first use and shared, and
 * signing goes through files in their folder. The tests at the end call the version parsers
 * directly.
 */
#include "update/release.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "update/commands.hpp"

namespace vorbellix::update {
namespace {

namespace fs = std::filesystem;
using vorbellix::testing::FakeReply;
using vorbellix::testing::FakeServer;
using Json = nlohmann::json;

// A file that cannot be opened gives an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncating keeps an existing file's permissions, but a new file gets no execute bit. That is why
// callers set the permissions afterwards.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The command goes through the shell, so callers do their own quoting. A failed assertion marks
// the test failed but returns from this function alone; the caller carries on.
void run_or_fail(const std::string& command) {
  // With /dev/null as its input, a tool that asks a question reads end of file instead of hanging
  // the suite.
  ASSERT_EQ(std::system((command + " </dev/null >/dev/null 2>&1").c_str()), 0) << command;
}

// Two minisign key pairs made by the minisign tool, once for the whole suite.
struct Keys {
  fs::path dir;
  std::string trusted_pub;  // the configuration's form: the public key file in base64
  // The configuration holds no public key for other_sec, so its signatures are well formed but
  // must be refused.
  fs::path trusted_sec, other_sec;
};

// Removes the key folder when the test program ends.
struct KeyFolderRemover {
  fs::path dir;
  ~KeyFolderRemover() {
    // The error_code overload keeps a failed removal from throwing out of a destructor during
    // program exit.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static runs the key generation once, on the first call; later calls return
// the same object.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vx-minisign-XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    out.trusted_sec = out.dir / "trusted.key";
    out.other_sec = out.dir / "other.key";
    // -W makes a key without a password. Otherwise minisign would ask for one, and run_or_fail
    // gives it no input.
    run_or_fail("minisign -G -W -f -p " + (out.dir / "trusted.pub").string() + " -s " + out.trusted_sec.string());
    run_or_fail("minisign -G -W -f -p " + (out.dir / "other.pub").string() + " -s " + out.other_sec.string());
    out.trusted_pub = core::base64_encode(slurp(out.dir / "trusted.pub"));
    return out;
  }();
  // Constructed after k and therefore destroyed before it. It holds its own copy of the path, so
  // the removal does not depend on that order.
  static const KeyFolderRemover remover{k.dir};
  return k;
}

// The .minisig text of `bytes` signed with `key` (prehashed unless legacy).
std::string sign(std::string_view bytes, const fs::path& key, bool legacy = false,
                 const std::string& comment = "vorbellix 2.0.0") {
  // All calls share this one file name, so the signature is returned as text; the next call
  // overwrites the files.
  const fs::path file = keys().dir / "release.bin";
  spit(file, bytes);
  // An older signature must go first, or a failed minisign run would hand back the one from the
  // call before.
  fs::remove(file.string() + ".minisig");
  // The trusted comment stands in single quotes for the shell, so it must not contain one itself.
  run_or_fail("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.string() + " -m " + file.string() +
              " -t '" + comment + "'");
  return slurp(file.string() + ".minisig");
}

// When run, the script writes its arguments to "started" in its own folder, which is how the
// restart test sees that it ran. It ends in a newline, so padding of # characters appended by the
// tests is just one more shell comment.
const std::string kNewProgram = "#!/bin/sh\n# the new version\necho \"$@\" > \"$(dirname \"$0\")/started\"\n";
const std::string kOldProgram = "#!/bin/sh\n# the old version\n";

class Updates : public ::testing::Test {
 protected:
  // GoogleTest calls this once per test; tests that install inside a loop call it again to put the
  // old program back. It does not reset progress_ or restarted_, so a loop that checks those
  // clears them itself.
  void SetUp() override {
    scratch_ = home_.root() / "install";
    fs::create_directories(scratch_);
    program_ = scratch_ / "vorbellix-app";
    spit(program_, kOldProgram);
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // The default version equals the one in sign()'s default trusted comment, so the two defaults
  // make an installable release. There is a build for linux-x86_64 alone, the platform these tests
  // expect to run on.
  Json feed(const std::string& signature, const std::string& version = "2.0.0") {
    return Json{{"version", version},
                {"notes", "Faster start"},
                {"platforms", {{"linux-x86_64", {{"url", server_.url("/release")}, {"signature", signature}}}}}};
  }

  // The feed offers 2.0.0 here; a test that needs another version scripts the routes itself.
  void offer(std::string_view release_bytes, const std::string& signature) {
    server_.on("GET", "/feed", FakeReply::json(feed(signature)));
    server_.on("GET", "/release", FakeReply::text(std::string(release_bytes)));
  }

  // The callbacks capture the fixture and read its members when called, so the result must not
  // outlive the test. The running version, 1.4.1, lies below the default offer of 2.0.0.
  UpdateServices services() {
    UpdateServices s;
    s.current_version = "1.4.1";
    s.config = [this]() -> std::expected<UpdaterConfig, std::string> {
      return UpdaterConfig{{server_.url("/feed")}, keys().trusted_pub};
    };
    s.pipeline_idle = [this] { return idle_; };
    s.emit = [this](const core::json::OrderedJson& p) { progress_.push_back(Json::parse(p.dump())); };
    s.executable = [this]() -> std::expected<fs::path, std::string> { return program_; };
    // Stands in for replacing the process, which would end the test program. The returned text
    // comes back as install_update's answer, so "restarted" shows that the install went all the
    // way through.
    s.restart = [this](const fs::path& exe) {
      restarted_ = exe;
      return std::string("restarted");
    };
    return s;
  }

  // Nothing but the program is left in its folder.
  void expect_folder_clean() {
    // Comparing the whole listing catches a leftover download or backup as well as a missing
    // program. With one expected name the directory's order does not matter.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"vorbellix-app"});
  }

  vorbellix::testing::TempHome home_;
  FakeServer server_;
  fs::path scratch_, program_;
  bool idle_ = true;
  std::vector<Json> progress_;
  // Empty as long as the restart callback has not run.
  std::optional<fs::path> restarted_;
};

TEST_F(Updates, VerifiedReleaseReplacesTheProgramAndRestartsIt) {
  struct Case {
    const char* name;
    bool legacy;
    bool sized;
    // The whole .minisig text is wrapped in base64 once more, the same form the public key has in
    // the configuration.
    bool base64_signature;
  };
  for (const Case& c : {Case{"prehashed, size announced", false, true, false}, Case{"legacy signature", true, true, false},
                        Case{"no size announced, signature in base64", false, false, true}}) {
    SCOPED_TRACE(c.name);
    // The previous case left the new program in place, and the byte counts below must start again
    // from zero.
    SetUp();
    progress_.clear();
    restarted_.reset();
    std::string release = kNewProgram + std::string(300'000, '#') + "\n";
    std::string sig = sign(release, keys().trusted_sec, c.legacy);
    if (c.base64_signature) sig = core::base64_encode(sig);
    server_.on("GET", "/feed", FakeReply::json(feed(sig)));
    if (c.sized) {
      server_.on("GET", "/release", FakeReply::text(release));
    } else {
      // The script is 66 bytes, so the release is 66 + 300,000 + 1 = 300,067 bytes: three pieces
      // of 100,000 and a last one of 67. Sent as a stream it has no announced size, so the
      // progress total is null.
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < release.size(); at += 100'000) pieces.push_back(release.substr(at, 100'000));
      server_.on("GET", "/release", FakeReply::stream(pieces, std::chrono::milliseconds(5), "application/octet-stream"));
    }
    core::log::Capture log;
    EXPECT_EQ(install_update(services()), "restarted");
    EXPECT_EQ(restarted_, program_);
    EXPECT_EQ(slurp(program_), release);
    // A freshly written download is not executable by itself, so the install has to provide this
    // bit.
    EXPECT_TRUE((fs::status(program_).permissions() & fs::perms::owner_exec) != fs::perms::none);
    expect_folder_clean();
    // Without at least one report the loop below would check nothing.
    ASSERT_FALSE(progress_.empty());
    std::uint64_t last = 0;
    for (const auto& p : progress_) {
      // Starting from 0, this rules out a report of zero bytes and a repeated count.
      EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
      last = p["downloaded"].get<std::uint64_t>();
      if (c.sized) {
        EXPECT_EQ(p["total"], release.size());
      } else {
        EXPECT_TRUE(p["total"].is_null());
      }
    }
    EXPECT_EQ(last, release.size());
    EXPECT_TRUE(log.contains(core::log::Level::Info, "update downloaded; verifying and installing"));
    EXPECT_TRUE(log.contains(core::log::Level::Info, "updated to 2.0.0"));
  }
}

TEST_F(Updates, ReleaseThatDoesNotVerifyIsDeletedAndTheProgramStays) {
  const std::string release = kNewProgram + std::string(50'000, '#');
  const std::string good = sign(release, keys().trusted_sec);
  std::string flipped = release;
  // The release is 66 + 50,000 bytes, so this is byte 25,033, inside the padding: # (0x23) becomes
  // a double quote (0x22). The length stays the same, and the contents alone give the change away.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  // The signature in `good` was already read into a string, so signing again here with the other
  // key does not disturb it.
  const std::vector<Case> cases = {
      {"signed with another key", release, sign(release, keys().other_sec), "the release was signed with another key"},
      {"a flipped byte", flipped, good, "the release's signature does not match it"},
      {"a cut file", release.substr(0, release.size() - 100), good, "the release's signature does not match it"},
      {"no signature at all", release, "", "the release's signature is not a minisign signature"},
  };
  // No SetUp between cases: a refused release must leave the old program, which the next case then
  // starts from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    core::log::Capture log;
    const std::string answer = install_update(services());
    EXPECT_TRUE(answer.starts_with(c.error)) << answer;
    EXPECT_FALSE(restarted_);
    EXPECT_EQ(slurp(program_), kOldProgram);
    expect_folder_clean();
    EXPECT_TRUE(log.contains(core::log::Level::Warn, "update install of 2.0.0 failed: " + answer));
  }
}

TEST_F(Updates, TrustedCommentIsCoveredByTheSignature) {
  const std::string release = kNewProgram;
  std::string sig = sign(release, keys().trusted_sec);
  const auto at = sig.find("vorbellix 2.0.0");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 15 characters long. The release and the signature over it stay valid, so the
  // refusal has to come from the check of the trusted comment.
  sig.replace(at, 15, "vorbellix 9.9.9");
  offer(release, sig);
  EXPECT_EQ(install_update(services()), "the release signature's trusted comment does not match it");
  EXPECT_EQ(slurp(program_), kOldProgram);
  expect_folder_clean();
}

TEST_F(Updates, TheVersionThatCountsIsTheOneTheSignatureCarries) {
  const std::string release = kNewProgram;
  struct Case {
    const char* name;
    std::string comment;  // the signed trusted comment
    std::string offered;  // the feed's version
    std::string error;    // empty: installed
  };
  // The first case fails both comparisons, since 1.3.0 is neither newer than 1.4.1 nor the offered
  // 9.9.9, and the expected answer shows that the running version is compared first. In the last
  // case the version is found between other words and its leading v is ignored, so v2.1.0 matches
  // 2.1.0.
  const std::vector<Case> cases = {
      {"an older release offered as a newer one", "vorbellix 1.3.0", "9.9.9",
       "the signed release is version 1.3.0, not newer than the running 1.4.1"},
      {"the running release offered as a newer one", "vorbellix 1.4.1", "2.0.0",
       "the signed release is version 1.4.1, not newer than the running 1.4.1"},
      {"a newer release offered under another number", "vorbellix 2.0.0", "9.9.9",
       "the signed release is version 2.0.0, not the 9.9.9 the feed offered"},
      {"a signature that names no version", "timestamp:1700000000\tfile:release.bin", "2.0.0",
       "the release's signature names no version"},
      {"a newer release among other words", "timestamp:1700000000 vorbellix v2.1.0 linux", "2.1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    restarted_.reset();
    server_.on("GET", "/feed", FakeReply::json(feed(sign(release, keys().trusted_sec, false, c.comment), c.offered)));
    server_.on("GET", "/release", FakeReply::text(release));
    const std::string answer = install_update(services());
    if (c.error.empty()) {
      EXPECT_EQ(answer, "restarted");
      EXPECT_EQ(slurp(program_), release);
    } else {
      EXPECT_TRUE(answer.starts_with(c.error)) << answer;
      EXPECT_FALSE(restarted_);
      EXPECT_EQ(slurp(program_), kOldProgram);
    }
    expect_folder_clean();
  }
}

TEST_F(Updates, NothingNewerOrABrokenFeedChangesNothing) {
  struct Case {
    const char* name;
    FakeReply feed;
    std::string install_answer;
    // Having nothing newer is an answer to an install request but not an error in the status, so
    // those cases leave this empty.
    std::optional<std::string> status_error;
  };
  const std::vector<Case> cases = {
      {"no content", FakeReply::text("", 204), "this is already the newest version", std::nullopt},
      {"the running version", FakeReply::json(Json{{"version", "1.4.1"}}), "this is already the newest version", std::nullopt},
      {"an older version", FakeReply::json(Json{{"version", "v1.0.0"}}), "this is already the newest version", std::nullopt},
      {"a server error", FakeReply::text("down", 500), "the release feed could not be read: ", "the release feed could not be read: "},
      {"not JSON", FakeReply::text("<html>"), "the release feed's answer is not a release: ", "the release feed's answer is not a release: "},
      {"no build for this system", FakeReply::json(Json{{"version", "2.0.0"}, {"platforms", Json::object()}}),
       "the release 2.0.0 has no build for linux-x86_64", "the release 2.0.0 has no build for linux-x86_64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/feed", c.feed);
    const std::string answer = install_update(services());
    EXPECT_TRUE(answer.starts_with(c.install_answer)) << answer;
    const UpdateStatus s = check_status_with(services());
    EXPECT_EQ(s.current, "1.4.1");
    EXPECT_FALSE(s.available);
    EXPECT_EQ(s.error.has_value(), c.status_error.has_value());
    if (c.status_error) {
      EXPECT_TRUE(s.error->starts_with(*c.status_error)) << *s.error;
    }
    EXPECT_EQ(slurp(program_), kOldProgram);
    expect_folder_clean();
  }
  // Over all the cases the feed alone settled the matter, before a download began.
  EXPECT_TRUE(server_.requests("GET", "/release").empty());
}

TEST_F(Updates, StatusOffersANewerRelease) {
  // The signature is not a real one: a status check offers the release without verifying it, and
  // verification belongs to the install.
  server_.on("GET", "/feed", FakeReply::json(feed("unused")));
  const UpdateStatus s = check_status_with(services());
  EXPECT_EQ(s.available, "2.0.0");
  EXPECT_EQ(s.notes, "Faster start");
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.needs_macos);
  const UpdateStatus quiet = idle_status(services());
  // The exact text fixes the order of the keys and requires missing values to be sent as null
  // rather than left out.
  EXPECT_EQ(status_json(quiet).dump(),
            R"({"current":"1.4.1","available":null,"notes":null,"error":null,"installing":false,"needs_macos":null})");
}

TEST_F(Updates, AReadableOlderSystemBlocksAReleaseThatNeedsANewerOne) {
  Json j = feed("unused");
  j["min_macos"] = "15.0";
  server_.on("GET", "/feed", FakeReply::json(j));
  auto s = services();
  // services() leaves this unset, which is why the same feed is offered as usual further down.
  s.system_version = "14.7.1";
  EXPECT_EQ(install_update(s), "2.0.0 needs macOS 15.0 or later");
  const UpdateStatus st = check_status_with(s);
  EXPECT_EQ(st.needs_macos, "15.0");
  EXPECT_FALSE(st.available);
  // Here no such version exists: the release is offered.
  EXPECT_EQ(check_status_with(services()).available, "2.0.0");
  EXPECT_TRUE(server_.requests("GET", "/release").empty());
}

TEST_F(Updates, RefusedDuringADictationWithoutAskingTheFeed) {
  idle_ = false;
  EXPECT_EQ(install_update(services()), "finish the dictation first \u2014 an update replaces the app");
  // The count covers all routes, so the idle check has to come before the feed is read.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Updates, PlainHttpFeedsAwayFromThisComputerAreRefused) {
  EXPECT_TRUE(allowed_update_url("https://updates.example.com/latest.json"));
  // Plain http is accepted for the loopback address, which lets a server on the same machine act
  // as the feed.
  EXPECT_TRUE(allowed_update_url("http://127.0.0.1:8080/latest.json"));
  EXPECT_FALSE(allowed_update_url("http://updates.example.com/latest.json"));
  EXPECT_FALSE(allowed_update_url("ftp://updates.example.com/latest.json"));
  auto s = services();
  s.config = []() -> std::expected<UpdaterConfig, std::string> {
    return UpdaterConfig{{"http://updates.example.com/latest.json"}, keys().trusted_pub};
  };
  EXPECT_EQ(check_status_with(s).error, "the release feed http://updates.example.com/latest.json is not an https address");
  // A release offered over plain http elsewhere is not downloaded.
  Json j = feed("sig");
  // The feed itself comes from the local server and is accepted, so this reaches the separate
  // check of the download address. "sig" is no valid signature, yet the answer is about https: the
  // address is checked first.
  j["platforms"]["linux-x86_64"]["url"] = "http://downloads.example.com/vorbellix";
  server_.on("GET", "/feed", FakeReply::json(j));
  EXPECT_EQ(install_update(services()), "the release 2.0.0 is not offered over https");
}

TEST_F(Updates, TheCompiledInKeyReads) {
  auto k = parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDczOTVBQjkwRTVENTdEQQpSV1RhVjEwT3VWbzUxMjN5VTViRzNrQ2x6"
      "U2J2Y3R3d0NmWDhZaEJ2OUM0QkhvVlhjZTRXUGhJZwo=");
  EXPECT_TRUE(k.has_value());
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5").has_value());
}

// The installed program really starts in place of the process that installed it.
TEST_F(Updates, RestartRunsTheNewProgramWithTheSameArguments) {
  spit(program_, kNewProgram);
  fs::permissions(program_, fs::perms::owner_all);
  // A successful restart replaces the calling process, so it happens in a child while the test
  // program waits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into GoogleTest, or it would run the remaining tests a second time.
  // _exit also skips static destructors, which would delete the key folder the parent still uses;
  // 97 is reached only if the restart returns.
  if (child == 0) {
    (void)restart_process(program_);
    ::_exit(97);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(scratch_ / "started"));
}

TEST(MacosMinimum, NeverBlocksWhereNoMacosVersionCanBeRead) {
  struct Case {
    Json raw;
    std::optional<std::string> system;
    // The feed's own text when the release is blocked, otherwise empty.
    std::optional<std::string> blocked;
  };
  // Major and minor are compared as numbers: 14.6.1 satisfies 14.6, and 14 counts as 14.0. A
  // minimum given as a JSON number or an unreadable system version blocks nothing. " +15.1.9 "
  // reads as 15.1, above 15.0, and is returned with its spaces and sign.
  const std::vector<Case> cases = {
      {{{"min_macos", "15.0"}}, "14.7.1", "15.0"},
      {{{"min_macos", "14.6"}}, "14.6.1", std::nullopt},
      {{{"min_macos", "14"}}, "14.0", std::nullopt},
      {{{"min_macos", "26"}}, "15.5", "26"},
      {{{"min_macos", 15}}, "14.0", std::nullopt},
      {Json::object(), "14.0", std::nullopt},
      {{{"min_macos", "15.0"}}, "not a version", std::nullopt},
      {{{"min_macos", " +15.1.9 "}}, "15.0", " +15.1.9 "},
      {{{"min_macos", "15.0"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump() + " on " + c.system.value_or("(none)"));
    EXPECT_EQ(macos_version(c.raw, c.system), c.blocked);
  }
  // This is one more than 32 bits can hold; it must be refused, not wrapped round to 0.
  EXPECT_FALSE(read_system_version("4294967296").has_value());
  EXPECT_EQ(read_system_version("4294967295.1"), (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 1u}));
}

// The result is an optional bool: false means both versions were read and the first is not newer,
// empty means one could not be read.
TEST(Versions, SemanticPrecedence) {
  EXPECT_EQ(newer_version("2.0.0", "1.4.1"), true);
  EXPECT_EQ(newer_version("1.4.1", "1.4.1"), false);
  // Numeric pre-release parts compare as numbers, so 2 is below 10, although as text "10" would
  // sort first.
  EXPECT_EQ(newer_version("1.5.0-beta.2", "1.5.0-beta.10"), false);
  EXPECT_EQ(newer_version("1.5.0", "1.5.0-rc.1"), true);
  EXPECT_EQ(newer_version("1.10.0", "1.9.9"), true);
  EXPECT_FALSE(newer_version("two", "1.0.0").has_value());
}

}  // namespace
}  // namespace vorbellix::update
