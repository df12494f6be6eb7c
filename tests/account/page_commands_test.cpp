// The account page's own commands: the account web site's pages, setting and clearing the
// profile's own picture, and the avatar as a data URL.
#include <gtest/gtest.h>

#include "account/commands.hpp"
#include "account_fixture.hpp"
#include "core/base64.hpp"

namespace vorbellix::account::test {
namespace {

namespace fs = std::filesystem;

// Only the opening bytes are those of a real picture and the rest is filler. The commands accept
// it, so the type is told from the start of the file and the image is not decoded.
const std::string kPagePng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kPageJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
// The explicit length of 16 is needed because the header contains zero bytes. Built from a plain C
// string, the text would end at the first of them, after five characters.
const std::string kPageWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp-body";

// Dereferences the answer without checking it, so it is meant for calls that succeeded. Its
// neighbour reads the error text, itself a JSON object, of calls that failed.
Json answer_json(const commands::Answer& a) { return Json::parse(a->dump()); }
Json error_object(const commands::Answer& a) { return Json::parse(a.error()); }

TEST(AccountSitePages, OriginOfTheServiceAndThePagePath) {
  struct Case {
    std::string page, service, url;
  };
  // Only the origin of the service address is kept, so a path such as /v1 is dropped. A port that
  // is the default for its scheme goes too, 443 for https and 80 for http, while 8443 stays. Some
  // pages are sections of the account page and are reached through a fragment.
  const std::vector<Case> cases = {
      {"account", "https://api.vorbellix.com/v1", "https://api.vorbellix.com/account"},
      {"devices", "https://api.vorbellix.com", "https://api.vorbellix.com/account#devices"},
      {"delete", "https://api.vorbellix.com/", "https://api.vorbellix.com/account#privacy"},
      {"privacy", "https://api.vorbellix.com:443/x", "https://api.vorbellix.com/privacy"},
      {"terms", "https://api.vorbellix.com:8443", "https://api.vorbellix.com:8443/terms"},
      {"terms", "http://127.0.0.1:80", "http://127.0.0.1/terms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " on " + c.service);
    EXPECT_EQ(commands::account_page_url(c.page, c.service), c.url);
  }
  // Page names are matched with their case, so a capital letter makes the name unknown, and the
  // message repeats it as given.
  EXPECT_EQ(commands::account_page_url("Account", "https://api.vorbellix.com").error(), "no such account page: Account");
  EXPECT_FALSE(commands::account_page_url("account", "not an address"));
}

TEST(AccountSitePages, OpenedThroughTheRecordingOpener) {
  AccountWorld w;
  auto opened = commands::account_open_site(*w.ctx, *w.shell, Json{{"page", "delete"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(w.opener->opened, std::vector<std::string>{w.server.url("/account#privacy")});
  EXPECT_EQ(commands::account_open_site(*w.ctx, *w.shell, Json{{"page", "Account"}}).error(), "no such account page: Account");
  // The count is still one, so the refused page never reached the opener.
  EXPECT_EQ(w.opener->opened.size(), 1u);
}

TEST(ProfileAvatar, SetReplaceAndClear) {
  AccountWorld w;
  w.sign_in_as("u1", "ada@example.com", jwt(3600), "r1");
  // The upper-case extension is accepted, and the copy is stored under a fixed lower-case name.
  const fs::path picked = vorbellix::testing::write_text(w.home.root() / "Pictures" / "me.PNG", kPagePng);
  auto set = commands::account_set_avatar(*w.ctx, *w.shell, Json{{"path", picked.string()}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(vorbellix::testing::read_text(w.data_dir / "avatar.png"), kPagePng);
  EXPECT_EQ(w.payloads("account://changed").size(), 1u);
  EXPECT_EQ(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)),
            "data:image/png;base64," + core::base64_encode(kPagePng));

  const fs::path jpeg = vorbellix::testing::write_text(w.home.root() / "Pictures" / "me.jpeg", kPageJpeg);
  ASSERT_TRUE(commands::account_set_avatar(*w.ctx, *w.shell, Json{{"path", jpeg.string()}}));
  // The new picture is stored as avatar.jpg, so it does not overwrite the old file. The PNG has to
  // be deleted, or two own pictures would lie side by side.
  EXPECT_FALSE(fs::exists(w.data_dir / "avatar.png"));
  EXPECT_EQ(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)), "data:image/jpeg;base64," + core::base64_encode(kPageJpeg));

  // A missing path and a null path both mean clear. The second round finds nothing left to remove
  // and must succeed all the same.
  for (const Json& args : {Json::object(), Json{{"path", nullptr}}}) {
    auto cleared = commands::account_set_avatar(*w.ctx, *w.shell, args);
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_TRUE(answer_json(cleared).is_object());
  }
  EXPECT_FALSE(fs::exists(w.data_dir / "avatar.jpg"));
  EXPECT_TRUE(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)).is_null());
}

TEST(ProfileAvatar, RefusedFilesAnswerTheErrorObjectAndChangeNothing) {
  AccountWorld w;
  w.sign_in_as("u1", "ada@example.com", jwt(3600), "r1");
  const fs::path pics = w.home.root() / "Pictures";
  // A valid picture is set first, so that the end of the test can show that no refusal replaced or
  // removed it.
  const fs::path kept = vorbellix::testing::write_text(pics / "kept.webp", kPageWebp);
  ASSERT_TRUE(commands::account_set_avatar(*w.ctx, *w.shell, Json{{"path", kept.string()}}));
  // Exactly 5 MiB: 8 signature bytes and 5242872 of filler. One byte more is refused for its size,
  // while this length passes the size check and is then refused because PNG bytes do not match a
  // .jpg name.
  const std::string exact = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5'242'880 - 8, 'p');
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"png-named.jpg", kPagePng, "avatar_type"},
      {"words.png", "not an image", "avatar_type"},
      {"picture.gif", "GIF89a", "avatar_type"},
      {"big.png", exact + "p", "avatar_too_large"},
      {"exact.jpg", exact, "avatar_type"},  // at the limit: on to the type check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = vorbellix::testing::write_text(pics / c.name, c.bytes);
    auto r = commands::account_set_avatar(*w.ctx, *w.shell, Json{{"path", p.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_object(r)["code"], c.code);
    EXPECT_FALSE(error_object(r)["message"].get<std::string>().empty());
  }
  // A path with no file behind it has its own code, separate from the type and size refusals.
  auto missing = commands::account_set_avatar(*w.ctx, *w.shell, Json{{"path", (pics / "none.png").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_object(missing),
            (Json{{"code", "avatar_unreadable"}, {"message", "The photo could not be read."}}));
  EXPECT_EQ(vorbellix::testing::read_text(w.data_dir / "avatar.webp"), kPageWebp);
  EXPECT_EQ(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)), "data:image/webp;base64," + core::base64_encode(kPageWebp));
}

TEST(ProfileAvatar, ImageIsNullWithoutAUserOrAPicture) {
  AccountWorld w;
  // The picture lies ready before anyone signs in, so the null answer below can only come from the
  // missing user.
  vorbellix::testing::write_text(w.data_dir / "avatar.png", kPagePng);
  EXPECT_TRUE(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)).is_null());  // nobody signed in
  w.sign_in_as("u1", "ada@example.com", jwt(3600), "r1");
  // With the own picture gone and no cached photo written yet, a signed-in user gets null as well.
  fs::remove(w.data_dir / "avatar.png");
  EXPECT_TRUE(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)).is_null());
  // The provider's cached photo, when there is no own picture; an unknown kind answers null.
  vorbellix::testing::write_text(w.data_dir / "avatars" / "u1.jpg", kPageJpeg);
  EXPECT_EQ(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)), "data:image/jpeg;base64," + core::base64_encode(kPageJpeg));
  // The extension still says JPEG but the bytes do not, and the bytes decide, so a damaged cached
  // photo is answered as no picture instead of an error.
  vorbellix::testing::write_text(w.data_dir / "avatars" / "u1.jpg", "garbage");
  EXPECT_TRUE(answer_json(commands::account_avatar_image(*w.ctx, *w.shell)).is_null());
}

}  // namespace
}  // namespace vorbellix::account::test
