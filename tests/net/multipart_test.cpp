/*
 * Checks multipart/form-data bodies from two sides: a fake server parses an upload back into
 * parts, and a fixed boundary lets the raw bytes be compared. Parts keep the order in which file()
 * and text() added them.
 */
#include "net/multipart.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_server.hpp"

namespace vorbellix::net {
namespace {

using testing::FakeReply;
using testing::FakeServer;

TEST(Multipart, UploadArrivesAsParts) {
  FakeServer server;
  server.on("POST", "/v1/audio/transcriptions", FakeReply::json({{"text", "hello"}}));
  // The explicit length keeps the NUL bytes, since a plain C string would end after RIFF. The
  // content also holds a CRLF followed by two dashes, which must not be taken for a delimiter.
  std::string wav("RIFF\0\0\0\0WAVEfmt \r\n--not-a-boundary\r\n\xff\x00", 34);
  Multipart form;
  form.file("file", "audio.wav", "audio/wav", wav).text("model", "whisper-1").text("language", "de");

  auto got = HttpClient().send_json(form.request(server.url("/v1/audio/transcriptions")).bearer("k"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["text"], "hello");

  auto seen = server.requests("POST", "/v1/audio/transcriptions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "multipart/form-data; boundary=" + form.boundary());
  ASSERT_EQ(seen[0].parts.size(), 3u);
  const auto& file = seen[0].parts[0];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_EQ(file.content, wav);
  EXPECT_EQ(seen[0].parts[1].name, "model");
  EXPECT_EQ(seen[0].parts[1].content, "whisper-1");
  EXPECT_EQ(seen[0].parts[1].filename, "");
  EXPECT_EQ(seen[0].parts[2].content, "de");
}

TEST(Multipart, BodyLayout) {
  Multipart form("B");
  // In names, a quote becomes %22 and CRLF becomes %0D%0A; in the content type CRLF is dropped.
  // X-Evil thus stays inside the Content-Type line instead of becoming a header.
  form.text("a\"b", "v").file("f", "x\r\ny.txt", "text/plain\r\nX-Evil: 1", "data");
  EXPECT_EQ(form.body(),
            "--B\r\nContent-Disposition: form-data; name=\"a%22b\"\r\n\r\nv\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x%0D%0Ay.txt\"\r\n"
            "Content-Type: text/plainX-Evil: 1\r\n\r\ndata\r\n"
            "--B--\r\n");
}

TEST(Multipart, BoundariesAreFreshEachTime) {
  EXPECT_NE(Multipart().boundary(), Multipart().boundary());
  EXPECT_GE(Multipart().boundary().size(), 64u);
}

}  // namespace
}  // namespace vorbellix::net
