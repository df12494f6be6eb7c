/*
 * Checks the two ways an account picture reaches the disk: a file the user picks, stored as
 * avatar.<ext> in the profile folder, and a provider's photo, stored as avatars/<user id>.<ext>.
 * In both the leading bytes decide the kind and kMaxImageBytes is the largest size accepted; a
 * picked file's name must agree with its bytes too. The address rules are tested first as plain
 * functions on strings, then again through real TLS downloads from a host on this machine, which
 * the client reaches through a test route.
 */
#include "account/avatar.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "account/profile.hpp"
#include "account_fixture.hpp"
#include "fakes/tls_photo_host.hpp"
#include "platform/file_dialogs.hpp"

namespace vorbellix::account::test {
namespace {

namespace fs = std::filesystem;
using avatar::kMaxImageBytes;
using commands::AccountCommandError;
using testing::PhotoReply;
using testing::TlsPhotoHost;

const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegHead("\xFF\xD8\xFF\xE0", 4);
// The length is passed because the string holds zero bytes, at which the plain constructor would
// stop.
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

// n is the whole size, head included: 64 gives the 8-byte head and 56 fill bytes. It must be at
// least 8, or the unsigned subtraction wraps. Past the head the bytes are no real image, so these
// tests work only while the code looks no deeper than the head.
std::string png_of_size(std::size_t n, char fill = 'p') { return kPngHead + std::string(n - kPngHead.size(), fill); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code a folder that does not exist gives an empty list instead of an exception;
  // the sort below is needed because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AvatarAddresses, WhichPhotoAddressesAreFetched) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://lh3.googleusercontent.com/a/photo=s96", true},
      {"https://Photos.Example.COM./x.png", true},
      {"http://lh3.googleusercontent.com/a", false},
      {"https://localhost/a.png", false},
      {"https://photos.localhost/a.png", false},
      {"https://PHOTOS.LOCALHOST./a.png", false},
      {"https://127.0.0.1/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://intranet/a.png", false},
      {"https://./a.png", false},
      {"ftp://photos.example.com/a.png", false},
      {"not a url", false},
      {"https://user@photos.example.com@127.0.0.1/a.png", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(avatar::allowed_photo_url(url), want) << url;
}

TEST(AvatarAddresses, WhichPeersAConnectionMayReach) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"93.184.216.34", true},   {"127.0.0.1", false},     {"127.8.9.10", false},    {"10.0.0.1", false},
      {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.1", true},     {"192.168.1.1", false},
      {"169.254.169.254", false}, {"0.0.0.0", false},       {"::1", false},           {"::", false},
      {"fe80::1", false},        {"fd00::1", false},        {"fc12::1", false},       {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.1.1", false}, {"2606:4700::1111", true}, {"::ffff:93.184.216.34", true},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(avatar::allowed_peer_address(ip), want) << ip;
}

TEST(CustomAvatar, StoresWhatTheBytesAndNameAgreeOn) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;  // empty: see `setup`
    std::optional<AccountCommandError> error;
    // On success the first entry is also the file whose content is compared, so it must not be
    // empty there.
    std::vector<std::string> after;  // the avatar files of the folder afterwards
  };
  // Name and bytes must name the same kind: JPEG bytes called photo.png fail although both kinds
  // are supported. Extensions ignore case, and .JPEG is stored as avatar.jpg. A file called ".png"
  // has no extension by the filesystem library's rule, so it fails like "photo". The size limit is
  // inclusive: exactly kMaxImageBytes passes and one byte more does not.
  const std::vector<Case> cases = {
      {"png", "me.png", png_of_size(64), std::nullopt, {"avatar.png"}},
      {"upper-case JPEG", "photo.JPEG", kJpegHead + "jfif", std::nullopt, {"avatar.jpg"}},
      {"webp", "w.webp", kWebp, std::nullopt, {"avatar.webp"}},
      {"a JPEG named .png", "photo.png", kJpegHead + "jfif", AccountCommandError::AvatarType, {"avatar.jpg"}},
      {"text named .png", "photo.png", "hello there", AccountCommandError::AvatarType, {"avatar.jpg"}},
      {"no extension", "photo", png_of_size(64), AccountCommandError::AvatarType, {"avatar.jpg"}},
      {"only a leading dot", ".png", png_of_size(64), AccountCommandError::AvatarType, {"avatar.jpg"}},
      {"gif", "a.gif", "GIF89a....", AccountCommandError::AvatarType, {"avatar.jpg"}},
      {"exactly 5 MB", "big.png", png_of_size(kMaxImageBytes), std::nullopt, {"avatar.png"}},
      {"one byte more", "big.png", png_of_size(kMaxImageBytes + 1), AccountCommandError::AvatarTooLarge, {"avatar.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountWorld w;
    // An older picture of another kind shows both outcomes: a success must remove it, so that two
    // avatars never lie side by side, and a failure must leave it in place.
    testing::write_text(w.data_dir / "avatar.jpg", kJpegHead + "old");
    const fs::path picked = testing::write_text(w.home.root() / "pick" / c.file, c.bytes);
    const auto r = avatar::save_custom_avatar(picked);
    if (c.error) {
      ASSERT_FALSE(r);
      // Comparing codes instead of enum values makes a mismatch print readable words.
      EXPECT_EQ(commands::error_code(r.error()), commands::error_code(*c.error));
    } else {
      ASSERT_TRUE(r) << commands::error_code(r.error());
      // For the JPEG row the new name equals the old one, so the content is what proves the
      // replacement.
      EXPECT_EQ(testing::read_text(w.data_dir / c.after[0]), c.bytes);
    }
    std::vector<std::string> avatars;
    // Other files in the profile folder are left out of the comparison.
    for (const auto& n : names_in(w.data_dir))
      if (n.starts_with("avatar.")) avatars.push_back(n);
    EXPECT_EQ(avatars, c.after);
  }
}

TEST(CustomAvatar, LinksFoldersAndMissingFilesAreUnreadable) {
  AccountWorld w;
  // A valid picture, so the link to it can fail only for being a link.
  const fs::path real = testing::write_text(w.home.root() / "pick" / "real.png", png_of_size(64));
  fs::create_symlink(real, w.home.root() / "pick" / "link.png");
  fs::create_directories(w.home.root() / "pick" / "dir.png");
  // The three names end in .png, so the refusal cannot come from the extension; the error is
  // "unreadable" and not "type".
  for (const char* name : {"link.png", "dir.png", "missing.png"}) {
    SCOPED_TRACE(name);
    const auto r = avatar::save_custom_avatar(w.home.root() / "pick" / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountCommandError::AvatarUnreadable);
  }
  // The reader refuses links by itself, not just the save built on it.
  EXPECT_FALSE(avatar::read_image_file(w.home.root() / "pick" / "link.png"));
  // Removing when nothing is there is no failure.
  EXPECT_TRUE(avatar::remove_custom_avatar(w.data_dir));
}

TEST(CustomAvatar, PickedThroughTheImagesDialog) {
  AccountWorld w;
  w.sign_in_as("u1", "ada@example.com", jwt(3600), "r");
  platform::headless::ScriptedFileDialogs dialogs;
  const fs::path png = testing::write_text(w.home.root() / "p" / "me.png", png_of_size(32));
  fs::create_symlink(png, w.home.root() / "p" / "link.png");
  // Answers are used up in this order, one per dialog: cancelled, a good file, a link.
  dialogs.answer_open({});
  dialogs.answer_open({png});
  dialogs.answer_open({w.home.root() / "p" / "link.png"});

  const auto cancelled = commands::account_pick_avatar(*w.ctx, *w.shell, &dialogs);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelling is a success with a null value, and it sends no change event.
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(w.payloads("account://changed").empty());

  const auto picked = commands::account_pick_avatar(*w.ctx, *w.shell, &dialogs);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ((*picked)["avatar"]["kind"], "file");
  // The path is that of the copy in the profile folder, not of the file picked, which the user may
  // move or delete.
  EXPECT_EQ((*picked)["avatar"]["path"], (w.data_dir / "avatar.png").string());
  EXPECT_EQ(w.payloads("account://changed").size(), 1u);

  const auto link = commands::account_pick_avatar(*w.ctx, *w.shell, &dialogs);
  ASSERT_FALSE(link);
  // Command errors travel as JSON text, so the code has to be parsed out.
  EXPECT_EQ(Json::parse(link.error())["code"], "avatar_unreadable");

  // Counted before the call with a null dialog below, so the three are the cancelled, the good and
  // the link pick.
  ASSERT_EQ(dialogs.open_requests.size(), 3u);
  const auto& req = dialogs.open_requests[0];
  EXPECT_EQ(req.title, "");
  EXPECT_FALSE(req.multiple);
  ASSERT_EQ(req.filters.size(), 1u);
  EXPECT_EQ(req.filters[0].name, "Images");
  EXPECT_EQ(req.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  // Without a dialog the command answers with an error instead of following the null pointer.
  EXPECT_EQ(commands::account_pick_avatar(*w.ctx, *w.shell, nullptr).error(), commands::error_text(AccountCommandError::AvatarUnreadable));
}

// Adds a TLS photo host to the account world. The base and host are complete before the
// constructor body runs, so the route can be read there; the client it puts into the runtime
// serves download_provider_photo, while fetch makes its own from the same route.
struct PhotoWorld : AccountWorld {
  TlsPhotoHost host;
  PhotoWorld() { ctx->photo_client = std::make_shared<const avatar::PhotoClient>(route()); }
  // Three things let the client reach the host: name entries that lead to it, the CA file that
  // vouches for its certificate, and its loopback address as an admitted peer. Later tests take
  // them away one at a time.
  avatar::PhotoTestRoute route() const { return {host.resolve_entries(), host.ca_file(), {host.peer()}}; }
  std::expected<std::string, std::string> fetch(const std::string& path, avatar::PhotoFetchStats* stats = nullptr) {
    return avatar::PhotoClient(route()).fetch(host.url("photos.test", path), stats);
  }
};

TEST(ProviderPhoto, RedirectsSizesAndKinds) {
  PhotoWorld w;
  const std::string png = png_of_size(4096);
  w.host.on("/photo", PhotoReply::bytes(png, "image/jpeg"));  // labelled wrongly: the bytes decide
  w.host.on("/r1", PhotoReply::redirect(w.host.url("cdn.photos.test", "/photo")));
  w.host.on("/r2", PhotoReply::redirect(w.host.url("photos.test", "/r1"), 301));
  // Chains end at /photo: from /r2 it takes two redirects, which are followed, and from /r3 three.
  // The third hop is the 302 of /r1, which is why the error names 302 and not the 307 that /r3
  // itself sends.
  w.host.on("/r3", PhotoReply::redirect(w.host.url("photos.test", "/r2"), 307));
  // A redirect target must pass the address rules as well; if it does not, the redirect becomes
  // the final answer.
  w.host.on("/to-http", PhotoReply::redirect("http://photos.test/photo"));
  w.host.on("/to-ip", PhotoReply::redirect("https://127.0.0.1/photo"));
  w.host.on("/exact", PhotoReply::bytes(png_of_size(kMaxImageBytes)));
  w.host.on("/missing", PhotoReply::status_only(404));
  w.host.on("/html", PhotoReply::bytes("<html>not a photo</html>", "image/png"));

  EXPECT_EQ(w.fetch("/photo").value(), png);
  EXPECT_EQ(w.fetch("/r2").value(), png);
  EXPECT_EQ(w.fetch("/r3").error(), "answered 302");  // the third redirect is the answer
  EXPECT_EQ(w.fetch("/to-http").error(), "answered 302");
  EXPECT_EQ(w.fetch("/to-ip").error(), "answered 302");
  EXPECT_EQ(w.fetch("/exact").value().size(), kMaxImageBytes);
  EXPECT_EQ(w.fetch("/missing").error(), "answered 404");

  // The id becomes a file name: letters, digits, "_" and "-" pass here, while the dot in "u.2"
  // below is refused. The stored extension is .png although the host labelled the photo
  // image/jpeg.
  ASSERT_TRUE(avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, w.host.url("photos.test", "/r1"), "u_1-x"));
  EXPECT_EQ(testing::read_text(w.data_dir / "avatars" / "u_1-x.png"), png);
  // An exact listing, so a leftover temporary file would fail the test.
  EXPECT_EQ(names_in(w.data_dir / "avatars"), std::vector<std::string>{"u_1-x.png"});
  // One success brings one change event and one account sync.
  EXPECT_EQ(w.payloads("account://changed").size(), 1u);
  EXPECT_EQ(w.noted(), std::vector<std::string>{"account sync"});

  EXPECT_EQ(avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, w.host.url("photos.test", "/html"), "u2").error(),
            "not a PNG, JPEG or WebP image");
  EXPECT_EQ(avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, w.host.url("photos.test", "/photo"), "u.2").error(), "not a user id");
  // Text that is no URL and a URL that is not allowed give different errors.
  EXPECT_EQ(avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, "https://", "u2").error(), "not a URL");
  EXPECT_EQ(avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, "http://photos.test/photo", "u2").error(),
            "not an address the app fetches from");
  EXPECT_FALSE(fs::exists(w.data_dir / "avatars" / "u2.png"));
}

TEST(ProviderPhoto, BodiesOverTheCapAreRefusedBeforeTheyAreWhole) {
  PhotoWorld w;
  PhotoReply announced = PhotoReply::bytes(png_of_size(64 * 1024));
  // The announced length is one byte over the cap while the body is just 64 KiB, so the refusal
  // must come from the announcement, with no body byte read.
  announced.announced = kMaxImageBytes + 1;
  w.host.on("/announced", announced);
  PhotoReply streamed = PhotoReply::bytes(png_of_size(3 * kMaxImageBytes));
  // Sent in 16 KiB pieces to three times the cap, so here the client has to count while it
  // receives.
  streamed.chunk = 16 * 1024;
  w.host.on("/streamed", streamed);

  avatar::PhotoFetchStats stats;
  EXPECT_EQ(w.fetch("/announced", &stats).error(), "larger than 5 MB");
  EXPECT_EQ(stats.body_bytes, 0u);
  // Cleared so that figures from the first fetch cannot mix with the second.
  stats = {};
  EXPECT_EQ(w.fetch("/streamed", &stats).error(), "larger than 5 MB");
  EXPECT_GT(stats.body_bytes, kMaxImageBytes);
  // The piece that crosses the cap is already received when the count is checked, so an overshoot
  // of up to 64 KiB is accepted; reading the whole body would be far more.
  EXPECT_LE(stats.body_bytes, kMaxImageBytes + 64 * 1024);
}

TEST(ProviderPhoto, ResolvedAddressesAreCheckedAtConnectTime) {
  PhotoWorld w;
  w.host.on("/photo", PhotoReply::bytes(png_of_size(100)));
  w.host.on("/far", PhotoReply::redirect(w.host.url("far.photos.test", "/photo")));
  // Without the test's admission the host's own loopback address is refused.
  avatar::PhotoTestRoute plain = w.route();
  // The name is still allowed and still resolves; what is left to refuse is the address at connect
  // time.
  plain.admitted_peers.clear();
  const auto refused = avatar::PhotoClient(plain).fetch(w.host.url("photos.test", "/photo"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused to connect to " + w.host.peer()), std::string::npos) << refused.error();
  // No hit means the connection was dropped before a request was sent.
  EXPECT_EQ(w.host.hits("/photo"), 0);
  // A redirect's host resolving into a private network is refused too.
  avatar::PhotoTestRoute redirected = w.route();
  // The first host keeps the admitted loopback address, so the redirect is really received; the
  // second host's address is the one refused.
  redirected.resolve = {"photos.test:" + std::to_string(w.host.port()) + ":127.0.0.1",
                        "far.photos.test:" + std::to_string(w.host.port()) + ":192.168.7.7"};
  const auto far = avatar::PhotoClient(redirected).fetch(w.host.url("photos.test", "/far"));
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().find("192.168.7.7"), std::string::npos) << far.error();
  // The certificate is checked: without the test's CA file the host is not trusted.
  avatar::PhotoTestRoute untrusted = w.route();
  // Names a file the test never creates.
  untrusted.ca_file = w.home.root() / "none.pem";
  EXPECT_FALSE(avatar::PhotoClient(untrusted).fetch(w.host.url("photos.test", "/photo")));
}

TEST(ProviderPhoto, TwoDownloadsForOneUserLeaveOneWholePhoto) {
  PhotoWorld w;
  // Both photos have the same length but different fill, so a mixture would show in the content
  // and not in the size.
  const std::string a = png_of_size(2 * 1024 * 1024, 'a');
  const std::string b = png_of_size(2 * 1024 * 1024, 'b');
  PhotoReply ra = PhotoReply::bytes(a);
  // 2 MiB in 8 KiB pieces is 256 pieces per photo, which gives the two transfers time to overlap.
  ra.chunk = 8 * 1024;
  PhotoReply rb = PhotoReply::bytes(b);
  rb.chunk = 8 * 1024;
  w.host.on("/a", ra);
  w.host.on("/b", rb);
  // Thread timing varies, so the race is run four times; from the second round on a cached photo
  // is already there to be replaced.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::expected<void, std::string> ok_a, ok_b;
    std::thread ta([&] { ok_a = avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, w.host.url("photos.test", "/a"), "u1"); });
    std::thread tb([&] { ok_b = avatar::download_provider_photo(*w.ctx, *w.shell, w.data_dir, w.host.url("photos.test", "/b"), "u1"); });
    // Both threads are joined before the first assertion, because a failed one returns, and
    // destroying a running std::thread ends the process.
    ta.join();
    tb.join();
    ASSERT_TRUE(ok_a) << ok_a.error();
    ASSERT_TRUE(ok_b) << ok_b.error();
    const std::string cached = testing::read_text(w.data_dir / "avatars" / "u1.png");
    // Either photo may win, but it must be whole.
    EXPECT_TRUE(cached == a || cached == b) << cached.size();
    EXPECT_EQ(names_in(w.data_dir / "avatars"), std::vector<std::string>{"u1.png"});
  }
}

TEST(ProviderPhoto, AUserAnswerStartsTheDownloadOnce) {
  PhotoWorld w;
  w.sign_in_as("u1", "ada@example.com", jwt(3600), "r");
  w.host.on("/me.png", PhotoReply::bytes(png_of_size(256)));
  Me me{ApiUser{.id = "u1", .email = "ada@example.com", .avatar_url = w.host.url("photos.test", "/me.png"), .providers = {"google"}}};
  apply_me_answer(*w.ctx, *w.shell, me);
  // The download runs as a background task of the runtime, so the file may not exist until the
  // tasks are idle.
  w.ctx->tasks.wait_idle();
  EXPECT_TRUE(fs::exists(w.data_dir / "avatars" / "u1.png"));
  // Cached now: the next answer starts nothing.
  apply_me_answer(*w.ctx, *w.shell, me);
  w.ctx->tasks.wait_idle();
  // Counted at the host after the second answer, so a repeated download would show as 2.
  EXPECT_EQ(w.host.hits("/me.png"), 1);
}

}  // namespace
}  // namespace vorbellix::account::test
