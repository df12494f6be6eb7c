/*
 * Tests the capture side of the audio layer against scripted devices: error texts, the sample ring
 * and its writer, and opening, starting and dropping an input stream. The writer turns device
 * bytes into mono floats in a shared ring and reports trouble through shared counters, so those
 * tests feed it bytes and then read both back. The stream tests script a device first, open it
 * with open_input_device and then inspect what the scripted input recorded.
 */
#include "audio/capture_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "scripted_devices.hpp"

namespace vorbellix::audio {
namespace {

using namespace testing;
using Kind = CaptureError::Kind;
using platform::SampleFormat;

TEST(CaptureError, DisplayTexts) {
  struct Row {
    const char* name;
    CaptureError error;
    const char* text;
  };
  const Row rows[] = {
      {"no device", {Kind::NoDevice, {}}, "no input device is available"},
      {"access", {Kind::AccessDenied, {}}, "microphone access was denied"},
      {"device", {Kind::Device, "coreaudio:USB-1"}, "input device coreaudio:USB-1 was not found"},
      {"stopped", {Kind::Stopped, {}}, "the audio device stopped responding mid-session"},
      {"format", {Kind::UnsupportedFormat, {}, SampleFormat::DsdU16}, "unsupported sample format: DsdU16"},
      {"other", {Kind::Other, "boom"}, "audio error: boom"},
  };
  for (const auto& row : rows) EXPECT_EQ(fmt_capture_error(row.error), row.text) << row.name;
}

// Matching ignores case, but a text that matches nothing is kept unchanged as Kind::Other. The
// preferred-config text counts as a missing device only when the CoreAudio prefix comes with it.
TEST(CaptureError, ClassifiesLayerTexts) {
  struct Row {
    const char* name;
    const char* text;
    CaptureError expected;
  };
  const Row rows[] = {
      {"permission denied in capitals", "Connection refused: PERMISSION DENIED", {Kind::AccessDenied, {}}},
      {"access is denied", "Access Is Denied by policy", {Kind::AccessDenied, {}}},
      {"no input device", "There is No Input Device here", {Kind::NoDevice, {}}},
      {"preferred config with host", "CoreAudio: failed to fetch preferred config", {Kind::NoDevice, {}}},
      {"preferred config alone", "Failed to fetch preferred config", {Kind::Other, "Failed to fetch preferred config"}},
      {"anything else keeps its case", "Sample format is not supported", {Kind::Other, "Sample format is not supported"}},
  };
  for (const auto& row : rows) EXPECT_EQ(classify_capture_error(row.text), row.expected) << row.name;
}

// Lays the values out in the machine's own byte order. T is spelled out at each call because it
// sets the sample width: three int16_t values give 6 bytes, not 12.
template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// Integer samples are scaled to the range from -1 to 1: 16384 / 32768 = 0.5, and unsigned samples
// are centred first, so 32768 becomes 0. Channels are averaged, (1.0 + 0.0) / 2 = 0.5. With two
// channels, three int16_t values hold one whole frame, and the leftover value yields no sample.
TEST(RingWriter, ConvertsAndDownMixesEachFormat) {
  struct Row {
    const char* name;
    SampleFormat format;
    std::uint16_t channels;
    std::vector<std::byte> bytes;
    std::vector<float> samples;
  };
  const Row rows[] = {
      {"stereo f32 averages", SampleFormat::F32, 2, bytes_of<float>({0.5f, -0.5f, 1.0f, 0.0f}), {0.0f, 0.5f}},
      {"i16 lowest", SampleFormat::I16, 1, bytes_of<std::int16_t>({-32768, 16384}), {-1.0f, 0.5f}},
      {"u16 ends and middle", SampleFormat::U16, 1, bytes_of<std::uint16_t>({0, 32768}), {-1.0f, 0.0f}},
      {"i32 lowest", SampleFormat::I32, 1, bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min()}), {-1.0f}},
      {"partial frame ignored", SampleFormat::I16, 2, bytes_of<std::int16_t>({0, 0, 5}), {0.0f}},
  };
  for (const auto& row : rows) {
    auto ring = std::make_shared<SampleRing>(16);
    auto cells = std::make_shared<StreamCells>();
    RingWriter writer(ring, cells, row.format, row.channels);
    writer.on_data(row.bytes);
    std::vector<float> out;
    ring->read_into(out);
    EXPECT_EQ(out, row.samples) << row.name;
    EXPECT_EQ(cells->dropped.load(), 0u) << row.name;
  }
}

// A chunk that does not fit is stored up to the free space and its tail is dropped; unread samples
// are not overwritten. Here 990 samples leave room for 10, so 90 of the next 100 are counted.
TEST(RingWriter, FullRingKeepsOldSamplesAndCountsTheNewestAsDropped) {
  const std::size_t capacity = 1000;
  auto ring = std::make_shared<SampleRing>(capacity);
  auto cells = std::make_shared<StreamCells>();
  RingWriter writer(ring, cells, SampleFormat::F32, 1);
  const std::vector<float> first(capacity - 10, 0.25f), second(100, 0.75f);
  writer.on_data(std::as_bytes(std::span(first)));
  writer.on_data(std::as_bytes(std::span(second)));
  EXPECT_EQ(cells->dropped.load(), 90u);
  std::vector<float> out;
  EXPECT_EQ(ring->read_into(out), capacity);
  EXPECT_EQ(out.front(), 0.25f);
  // Index 989 is the last sample of the first chunk and index 990 the first of the second.
  EXPECT_EQ(out[capacity - 11], 0.25f);
  EXPECT_EQ(out[capacity - 10], 0.75f);
}

// A stream lives on after an overrun, so that only adds to a counter, while a lost device marks
// the stream as failed.
TEST(RingWriter, OverrunsAreCountedAndOtherErrorsRaiseTheFlag) {
  auto ring = std::make_shared<SampleRing>(8);
  auto cells = std::make_shared<StreamCells>();
  RingWriter writer(ring, cells, SampleFormat::F32, 1);
  writer.on_error(platform::StreamErrorKind::BufferOverrun, {});
  writer.on_error(platform::StreamErrorKind::BufferOverrun, "again");
  EXPECT_EQ(cells->overruns.load(), 2u);
  EXPECT_FALSE(cells->error_flag.load());
  writer.on_error(platform::StreamErrorKind::DeviceNotAvailable, {});
  EXPECT_TRUE(cells->error_flag.load());
}

// read_into appends to its output and returns how many samples it added, so an empty ring must
// neither clear nor resize the vector.
TEST(SampleRing, EmptyReadLeavesTheOutputAlone) {
  SampleRing ring(4);
  std::vector<float> out{9.0f};
  EXPECT_EQ(ring.read_into(out), 0u);
  EXPECT_EQ(out, std::vector<float>{9.0f});
}

// Each round writes and drains 3 samples in a ring of 5, so some chunks are split over the end:
// the second one covers slots 3, 4 and 0. Ascending values make a lost, doubled or swapped sample
// visible.
TEST(SampleRing, ReadsInOrderAfterThePositionsWrap) {
  const std::size_t capacity = 5;
  auto ring = std::make_shared<SampleRing>(capacity);
  auto cells = std::make_shared<StreamCells>();
  RingWriter writer(ring, cells, SampleFormat::F32, 1);
  std::vector<float> all;
  float next = 0.0f;
  // 7 rounds of 3 run the positions past 2 × capacity twice.
  for (int round = 0; round < 7; ++round) {
    std::vector<float> chunk{next, next + 1, next + 2};
    next += 3;
    writer.on_data(std::as_bytes(std::span(chunk)));
    EXPECT_EQ(ring->filled(), 3u);
    ring->read_into(all);
  }
  ASSERT_EQ(all.size(), 21u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<float>(i));
}

// The part before the colon is compared without regard to case, the rest exactly. An id that
// cannot be resolved fails with the id as given instead of falling back to the default device.
TEST(OpenInputDevice, FindsDevicesByTheirIds) {
  struct Row {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::uint32_t> opened;
    std::optional<CaptureError> error;
  };
  const Row rows[] = {
      {"default", std::nullopt, 2, std::nullopt},
      {"lower-case host", "coreaudio:usb-mic", 1, std::nullopt},
      {"host in capitals", "COREAUDIO:usb-mic", 1, std::nullopt},
      {"uid in another case", "coreaudio:USB-MIC", std::nullopt, CaptureError{Kind::Device, "coreaudio:USB-MIC"}},
      {"no colon", "usb-mic", std::nullopt, CaptureError{Kind::Device, "usb-mic"}},
      {"other host", "alsa:usb-mic", std::nullopt, CaptureError{Kind::Device, "alsa:usb-mic"}},
      {"gone", "coreaudio:gone", std::nullopt, CaptureError{Kind::Device, "coreaudio:gone"}},
  };
  for (const auto& row : rows) {
    // The default is device 2 while the ids name device 1, so a lookup that quietly used the
    // default would fail the test.
    auto input = scripted({mic(1, "usb-mic", fourcc("usb ")), mic(2, "built-in", fourcc("bltn"))}, 2);
    auto stream = open_input_device(input, row.id);
    if (row.opened) {
      ASSERT_TRUE(stream) << row.name << ": " << stream.error().message();
      EXPECT_NE(input->latest_stream(*row.opened), nullptr) << row.name;
    } else {
      ASSERT_FALSE(stream) << row.name;
      EXPECT_EQ(stream.error(), *row.error) << row.name;
    }
  }
}

// Opening can fail while fetching the config, checking it or building the stream. Build errors are
// classified by their text like the others: the one here contains the words no input device and so
// becomes NoDevice.
TEST(OpenInputDevice, ReportsTheLayersFailures) {
  struct Row {
    const char* name;
    void (*script)(ScriptedDevice&);
    std::optional<std::uint32_t> default_device;
    std::string text;
  };
  const Row rows[] = {
      {"no default", [](ScriptedDevice&) {}, std::nullopt, "no input device is available"},
      {"permission", [](ScriptedDevice& d) { d.config_error = "Permission denied by the sound server"; }, 1,
       "microphone access was denied"},
      {"not pcm", [](ScriptedDevice& d) { d.config_error = "Audio format is not linear PCM"; }, 1,
       "audio error: Audio format is not linear PCM"},
      {"unsupported format", [](ScriptedDevice& d) { d.config.format = SampleFormat::I24; }, 1,
       "unsupported sample format: I24"},
      {"no channels", [](ScriptedDevice& d) { d.config.channels = 0; }, 1, "audio error: channel count must be at least 1"},
      {"no rate", [](ScriptedDevice& d) { d.config.sample_rate = 0; }, 1, "audio error: sample rate must be at least 1 Hz"},
      {"build fails", [](ScriptedDevice& d) { d.build_error = "no input device left"; }, 1, "no input device is available"},
  };
  for (const auto& row : rows) {
    ScriptedDevice d = mic(1, "m", fourcc("bltn"));
    // The script must run before the call to scripted(), because the braces there copy d and later
    // changes would not reach the device.
    row.script(d);
    auto input = scripted({d}, row.default_device);
    auto stream = open_input_device(input, std::nullopt);
    ASSERT_FALSE(stream) << row.name;
    EXPECT_EQ(stream.error().message(), row.text) << row.name;
  }
}

TEST(CaptureStream, StartsOncePausesAndDelivers) {
  auto input = scripted({mic(1, "m", fourcc("bltn"), 16000, 2)}, 1);
  auto stream = open_input_device(input, std::nullopt);
  ASSERT_TRUE(stream);
  auto* device = input->latest_stream(1);
  EXPECT_EQ((*stream)->ring().capacity(), 32000u);
  ASSERT_TRUE(start_input_stream(**stream));
  // Starting a running stream succeeds without a second play call.
  ASSERT_TRUE(start_input_stream(**stream));
  EXPECT_EQ(device->play_calls(), 1);
  EXPECT_TRUE(device->playing());
  // Two interleaved stereo frames become two mono samples: (0.2 + 0.4) / 2 = 0.3 and (-1 + 1) / 2
  // = 0. The first is compared with a tolerance because these decimals have no exact binary form.
  device->deliver(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f});
  std::vector<float> out;
  EXPECT_EQ(read_ring_buffer(**stream, out), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_EQ(out[1], 0.0f);
  ASSERT_TRUE(pause_input_stream(**stream));
  EXPECT_FALSE(device->playing());
}

// Opening still succeeds with this device; the error appears at the start, where the words
// permission denied decide its kind.
TEST(CaptureStream, StartFailureIsClassified) {
  ScriptedDevice d = mic(1, "m", fourcc("bltn"));
  d.play_error = "pa_stream_connect_record: Access denied (permission denied)";
  auto input = scripted({d}, 1);
  auto stream = open_input_device(input, std::nullopt);
  ASSERT_TRUE(stream);
  auto started = start_input_stream(**stream);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, Kind::AccessDenied);
}

// Leaving the inner scope closes the stream. The second block sets tap by hand, and the check
// compares order too: the aggregate must be destroyed before the tap.
TEST(CaptureStream, DroppingDestroysTheCallAudioObjectsOnlyWhenItHasThem) {
  auto input = scripted({mic(1, "m", fourcc("bltn"))}, 1);
  {
    auto stream = open_input_device(input, std::nullopt);
    ASSERT_TRUE(stream);
  }
  EXPECT_TRUE(input->destroyed().empty());
  EXPECT_EQ(input->latest_stream(1), nullptr);
  {
    auto stream = open_input_device(input, std::nullopt);
    ASSERT_TRUE(stream);
    (*stream)->tap = TapDevices{"aggregate-uid", 3, 7};
  }
  EXPECT_EQ(input->destroyed(), (std::vector<std::string>{"aggregate 7", "tap 3"}));
}

}  // namespace
}  // namespace vorbellix::audio
