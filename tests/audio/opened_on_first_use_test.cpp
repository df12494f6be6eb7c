// The echo module with the echo canceller's library is opened by the first processor, not at start:
// the case runs in a process of its own (tests/CMakeLists.txt).
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/aec.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::audio {
namespace {

// Whether a library whose file name starts with `prefix` is mapped into this process.
bool audio_library_mapped(const std::string& prefix) {
  // The callback must convert to a plain C function pointer, so it can't capture anything; the
  // prefix goes in and the answer comes out through this struct behind the void pointer.
  struct Search {
    std::string prefix;
    bool found = false;
  } search{prefix};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        // With no slash in the name, find_last_of gives npos and adding 1 wraps to 0, so the whole
        // name is kept. "/usr/lib/libfoo.so.1" becomes "libfoo.so.1", which lets a prefix match
        // whatever version follows.
        const std::string file = path.substr(path.find_last_of('/') + 1);
        if (file.starts_with(s.prefix)) s.found = true;
        // Zero tells dl_iterate_phdr to go on to the next object; any other value would end the
        // walk.
        return 0;
      },
      &search);
  return search.found;
}

TEST(OpenedOnFirstUse, TheFirstEchoProcessorOpensTheEchoModule) {
  // What is mapped is state of the whole process, so these checks hold only while nothing here has
  // made a processor yet.
  ASSERT_FALSE(audio_library_mapped("libvorbellix-echo.so"));
  ASSERT_FALSE(audio_library_mapped("libwebrtc_audio_processing.")) << "the test program loads it at start";
  EXPECT_EQ(make_echo_processor(0, 48000), nullptr) << "a rate of 0 is refused before the module is opened";
  EXPECT_FALSE(audio_library_mapped("libvorbellix-echo.so"));
  auto processor = make_echo_processor(48000, 48000);
  ASSERT_NE(processor, nullptr);
  EXPECT_TRUE(audio_library_mapped("libvorbellix-echo.so"));
  EXPECT_TRUE(audio_library_mapped("libwebrtc_audio_processing."));
  // 480 samples are 10 ms at 48000 Hz, the frame length this processor takes; 479 is refused
  // below.
  std::vector<float> render(480, 0.1f), capture(480, 0.1f);
  EXPECT_TRUE(processor->render(render));
  EXPECT_TRUE(processor->capture(capture));
  EXPECT_FALSE(processor->render(std::vector<float>(479, 0.0f))) << "a frame of the wrong length";
  EXPECT_NE(make_echo_processor(16000, 44100), nullptr) << "the module stays open for the next one";
}

TEST(OpenedOnFirstUse, AnEchoModuleThatCannotBeOpenedIsNamed) {
  vorbellix::testing::TempHome home;
  const auto not_a_library = vorbellix::testing::write_text(home.root() / "libvorbellix-echo.so", "not an ELF file\n");
  Dl_info libc{};
  // The object that provides malloc is a real library that loads, yet lacks the module's entry
  // point. That reaches the check made after a successful load.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&::malloc), &libc), 0);
  const std::string other = libc.dli_fname;
  struct Row {
    const char* name;
    std::vector<std::filesystem::path> candidates;
    std::string error_has;
  };
  // The second row lists an absent file before one that exists: the search passes over the first,
  // and the error is about the file that was found but could not be loaded.
  const Row rows[] = {
      {"missing", {home.root() / "nowhere" / "libvorbellix-echo.so"}, "the echo cancellation module libvorbellix-echo.so was not found (looked for "},
      {"not a library", {home.root() / "absent.so", not_a_library}, not_a_library.string() + " could not be loaded: "},
      {"not the module", {other}, other + " is not the echo cancellation module: it lacks vorbellix_echo_processor_new"},
  };
  for (const auto& row : rows) {
    const auto got = open_echo_module(row.candidates);
    ASSERT_FALSE(got) << row.name;
    EXPECT_NE(got.error().find(row.error_has), std::string::npos) << row.name << ": " << got.error();
  }
  EXPECT_NE(open_echo_module(std::vector<std::filesystem::path>{not_a_library}).error().find("(install webrtc-audio-processing"), std::string::npos);
}

}  // namespace
}  // namespace vorbellix::audio
