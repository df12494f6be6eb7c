#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "llm/catalog/server.hpp"

namespace vorbellix::llm::catalog::server {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;

std::string document(std::string_view vendor_id, int schema = 1) {
  return fmt::format(R"({{"schema":{},"generated_at":"2026-12-01","vendors":[{{"id":"{}","subscription_provider":"cli.codex",)"
                     R"("api_provider":"openai","models":[{{"id":"gpt-x","name":null,"release_date":null,"context":400000,)"
                     R"("output":null,"subscription":true,"default_for_subscription":true}}]}}]}})",
                     schema, vendor_id);
}

class CatalogFetch : public ::testing::Test {
 protected:
  void SetUp() override { clock_->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))); }

  void save(std::string base, std::uint64_t fetched_at, std::optional<std::string> etag, std::string_view vendor) {
    write_saved(saved_path(), Saved{std::move(base), std::move(etag), fetched_at, *parse_catalog(document(vendor))});
  }
  std::optional<std::string> vendor_of(const std::optional<Catalog>& c) {
    if (!c || c->vendors.empty()) return std::nullopt;
    return c->vendors[0].id;
  }
  std::size_t requests() { return server.requests("GET", "/catalog/models").size(); }

  testing::TempHome home;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  FakeServer server;
  Fetcher fetcher{clock_};
};

TEST_F(CatalogFetch, FreshCopyMakesNoRequest) {
  struct Row {
    const char* name;
    std::uint64_t fetched_at;
    bool refresh;
    std::size_t requests;
  };
  server.on("GET", "/catalog/models", FakeReply::text(document("new")).header("ETag", "\"v2\""));
  const std::vector<Row> rows = {
      {"86,399 s old", kNow - 86399, false, 0},
      {"86,400 s old is revalidated", kNow - 86400, false, 1},
      {"a forced refresh", kNow, true, 1},
  };
  for (const auto& row : rows) {
    save(server.url(), row.fetched_at, "\"v1\"", "old");
    const std::size_t before = requests();
    const auto got = fetcher.fetch(server.url(), row.refresh);
    EXPECT_EQ(requests() - before, row.requests) << row.name;
    EXPECT_EQ(vendor_of(got), row.requests ? "new" : "old") << row.name;
  }
  const auto saved = read_saved(saved_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->etag, "\"v2\"");
  EXPECT_EQ(saved->fetched_at, static_cast<std::uint64_t>(kNow));
}

TEST_F(CatalogFetch, RevalidatesWithItsEntityTag) {
  save(server.url(), kNow - 90000, "\"v1\"", "old");
  server.on("GET", "/catalog/models", FakeReply::text("", 304));
  EXPECT_EQ(vendor_of(fetcher.fetch(server.url() + "//", false)), "old") << "trailing slashes are dropped, base differs";
  EXPECT_FALSE(server.requests()[0].header("If-None-Match")) << "another base is not revalidated";
  EXPECT_EQ(server.requests()[0].path, "/catalog/models");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Vorbellix/1.4.1");
  EXPECT_EQ(vendor_of(fetcher.fetch(server.url(), false)), "old");
  EXPECT_EQ(server.requests()[1].header("If-None-Match"), "\"v1\"");
  const auto saved = read_saved(saved_path());
  EXPECT_EQ(saved->fetched_at, static_cast<std::uint64_t>(kNow)) << "a 304 refreshes the time";
  EXPECT_EQ(saved->etag, "\"v1\"");
  const std::string text = saved_json(*saved);
  EXPECT_EQ(text.substr(0, text.find(",\"catalog\"")),
            R"({"base":")" + server.url() + R"(","etag":"\"v1\"","fetched_at":)" + std::to_string(kNow));
}

TEST_F(CatalogFetch, RefusedDocumentsKeepTheSavedCopy) {
  const std::string exact(kMaxCatalogBytes - document("big").size(), ' ');
  struct Row {
    const char* name;
    FakeReply reply;
    std::optional<std::string> vendor;
  };
  const std::vector<Row> rows = {
      {"exactly the size limit", FakeReply::text(document("big") + exact), "big"},
      {"one byte over", FakeReply::text(document("big") + exact + " "), "old"},
      {"one byte over, chunked", FakeReply::stream({document("big"), exact + " "}, 0ms, "application/json"), "old"},
      {"schema 2", FakeReply::text(document("two", 2)), "old"},
      {"text after the value", FakeReply::text(document("tail") + " x"), "old"},
      {"a missing required key", FakeReply::text(R"({"schema":1})"), "old"},
      {"a server error", FakeReply::text("down", 500), "old"},
  };
  for (const auto& row : rows) {
    save("https://elsewhere.test", kNow, std::nullopt, "old");
    server.on("GET", "/catalog/models", row.reply);
    EXPECT_EQ(vendor_of(fetcher.fetch(server.url(), false)), row.vendor) << row.name;
    EXPECT_EQ(vendor_of(read_saved(saved_path()) ? std::optional(read_saved(saved_path())->catalog) : std::nullopt),
              row.vendor)
        << row.name;
  }
}

TEST_F(CatalogFetch, NothingSavedAndNoServer) {
  const std::string base = server.url();
  server.stop();
  EXPECT_FALSE(fetcher.fetch(base, false));
  EXPECT_FALSE(std::filesystem::exists(saved_path()));
}

}  // namespace
}  // namespace vorbellix::llm::catalog::server
