// The meeting's audio files, their speech pieces and the echo canceller, on tones and espeak-ng speech.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "audio/resample.hpp"
#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/record/recorder_audio.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace fs = std::filesystem;
using record::PcmWriter;
using record::Source;

// Each test gets its own temporary home, so files start out absent. Events wait in the channel
// until a test drains them.
struct FilesFixture : ::testing::Test {
  vorbellix::testing::TempHome home;
  fs::path dir() const { return home.root(); }
  std::pair<record::EventSender, record::EventReceiver> channel = record::Channel<record::CaptureEvent>::make();

  // `pad` is the length in milliseconds the file is filled up to on opening; `base` is added to
  // the times of the speech pieces. The loudness model replaces a trained one, so tones count as
  // speech.
  PcmWriter writer(Source source, std::uint32_t rate, std::int64_t pad = 0, std::uint64_t base = 0) {
    auto w = record::open_pcm_writer(dir(), source, rate, pad, base, 0.5f, loudness_model());
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }
  // Takes whatever is queued without waiting, and empties the channel. pieces() therefore throws
  // away events of other kinds; a test that needs two kinds must sort one events() result itself.
  std::vector<record::CaptureEvent> events() {
    std::vector<record::CaptureEvent> out;
    while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<record::SpeechPiece> pieces(record::CaptureEvent::Kind kind) {
    std::vector<record::SpeechPiece> out;
    for (auto& e : events()) {
      if (e.kind == kind) out.push_back(e.speech);
    }
    return out;
  }
};

// The scale is 32767 on both sides, so -1.0 gives -32767 and never -32768. 0.5 gives 16383.5, cut
// towards zero to 16383. NaN becomes silence, while infinity is clamped like any loud sample.
TEST(PcmSample, ClampsScalesAndTruncates) {
  const struct {
    float in;
    std::int16_t out;
  } rows[] = {{1.5f, 32767}, {1.0f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
              {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 32767}, {0.0f, 0}};
  for (const auto& r : rows) EXPECT_EQ(record::pcm_sample(r.in), r.out) << r.in;
}

TEST_F(FilesFixture, PaddingFillsUpToTheTargetAndNeverCuts) {
  {
    // The inner scope destroys the writer before the file is measured. 1000 ms at 16 kHz and two
    // bytes a sample is 32,000 bytes.
    PcmWriter w = writer(Source::Microphone, 16000, 1000);
  }
  EXPECT_EQ(fs::file_size(dir() / "mic.pcm"), 32000u);
  {
    PcmWriter w = writer(Source::Microphone, 16000, 500);  // below the file's length: nothing
  }
  EXPECT_EQ(fs::file_size(dir() / "mic.pcm"), 32000u);
  // A file a crash left at an odd length, and short: measured by whole samples, padded, kept.
  std::ofstream(dir() / "system.pcm", std::ios::binary) << std::string(16001, '\x01');
  {
    // 16,001 bytes hold 8000 whole samples, or 500 ms, so 500 ms are missing: 16,000 bytes are
    // added and the odd byte stays.
    PcmWriter w = writer(Source::OtherSide, 16000, 1000);
  }
  EXPECT_EQ(fs::file_size(dir() / "system.pcm"), 16001u + 16000u);
  EXPECT_EQ(record::pcm_file_ms(dir() / "system.pcm"), 1000);
}

TEST_F(FilesFixture, HalfSecondChunksAtTheDeviceRate) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    // Without this the second rate would open the file the first one left, and the sizes below
    // would include its 16,000 bytes.
    fs::remove(dir() / "mic.pcm");
    PcmWriter w = writer(Source::Microphone, rate);
    const std::size_t chunk = rate / 2;
    w.pending = tone(rate, 1000, 0.25f);
    // One sample short of half a second: with `false` nothing may be written yet, and the sample
    // added below completes the chunk.
    w.pending.resize(chunk - 1);
    record::write_chunk(w, false, channel.first);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(fs::file_size(dir() / "mic.pcm"), 0u) << rate;
    w.pending.push_back(0.1f);
    record::write_chunk(w, false, channel.first);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(fs::file_size(dir() / "mic.pcm"), 16000u) << rate;  // 8000 samples of 16 kHz
    EXPECT_TRUE(w.heard);
    // The tolerance leaves room for the ripple that conversion to 16 kHz adds to the tone's peak.
    EXPECT_NEAR(w.peak, 0.25f, 0.02f);
  }
}

TEST_F(FilesFixture, ExactSamplesReachTheFile) {
  PcmWriter w = writer(Source::Microphone, 16000);
  w.pending = {1.5f, -1.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
  // `true` marks the end of the recording, so even five samples are written without waiting for a
  // full chunk. At 16 kHz no rate conversion alters them.
  record::write_chunk(w, true, channel.first);
  EXPECT_EQ(read_pcm(dir() / "mic.pcm"), (std::vector<std::int16_t>{32767, -32767, -32767, 0, 16383}));
}

TEST_F(FilesFixture, ToneBurstsBecomeSpeechPiecesWithTheirLookBack) {
  PcmWriter w = writer(Source::Microphone, 16000, 0, 1000);  // mic.pcm was 1000 ms long at the start
  std::vector<float> audio = silence(16000, 1000);
  append(audio, tone(16000, 350));
  append(audio, silence(16000, 2000));
  w.pending = audio;
  record::write_chunk(w, true, channel.first);
  const auto speech = pieces(record::CaptureEvent::Kind::Speech);
  ASSERT_EQ(speech.size(), 1u);
  // A triggered piece carries the look-back and the hang-over, so even 350 ms of tone passes 400 ms.
  EXPECT_GE(speech[0].samples.size(), 6400u);
  // The tone begins at 2000 ms: the base of 1000 plus 1000 of silence. The look-back is 29 frames
  // of 16 ms, 464 ms, and with 64 ms of leeway the piece may start no earlier than 1472 ms.
  EXPECT_GE(speech[0].start_ms, 1000 + 1000 - 29 * 16 - 64);
  EXPECT_LE(speech[0].start_ms, 1000 + 1000);
  // Length and times must agree at 16 samples per millisecond, otherwise text would be placed
  // wrongly in the recording.
  EXPECT_EQ(static_cast<std::int64_t>(speech[0].samples.size()) * 1000 / 16000, speech[0].end_ms - speech[0].start_ms);
}

TEST_F(FilesFixture, LongSpeechIsCutAtThirtySecondsAndPartialsGrowByFourHundredMs) {
  PcmWriter w = writer(Source::OtherSide, 16000);
  std::vector<float> audio = tone(16000, 40000, 0.3f);
  append(audio, silence(16000, 1000));
  // Fed in half-second steps, as a live recording would arrive, so that partials are sent while
  // the piece is still growing.
  for (std::size_t at = 0; at < audio.size(); at += 8000) {
    w.pending.insert(w.pending.end(), audio.begin() + static_cast<std::ptrdiff_t>(at),
                     audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + 8000)));
    record::write_chunk(w, false, channel.first);
  }
  record::write_chunk(w, true, channel.first);
  std::vector<record::SpeechPiece> speech, partial;
  // Both kinds are sorted from one drain, because calling pieces() twice would find the channel
  // empty the second time.
  for (auto& e : events()) {
    if (e.kind == record::CaptureEvent::Kind::Speech) speech.push_back(e.speech);
    if (e.kind == record::CaptureEvent::Kind::PartialSpeech) partial.push_back(e.speech);
  }
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_EQ(speech[0].source, 1);
  EXPECT_GE(speech[0].end_ms - speech[0].start_ms, 30000);
  // The cut falls on a frame boundary, so a piece can exceed 30 seconds by less than one 16 ms
  // frame.
  EXPECT_LT(speech[0].end_ms - speech[0].start_ms, 30000 + 16);
  // The next piece starts exactly where the last one ended: the forced cut neither loses nor
  // repeats audio.
  EXPECT_EQ(speech[1].start_ms, speech[0].end_ms);
  ASSERT_GE(partial.size(), 2u);
  EXPECT_GE(partial[0].end_ms - partial[0].start_ms, 400);
  // Partials of one piece keep its start and grow by at least 400 ms each.
  for (std::size_t i = 1; i < partial.size(); ++i) {
    // A new start time means a new piece has begun, so its growth is counted from its own start
    // and not from the previous partial.
    if (partial[i].start_ms != partial[i - 1].start_ms) {
      EXPECT_GE(partial[i].end_ms - partial[i].start_ms, 400);
      continue;
    }
    EXPECT_GE(partial[i].end_ms - partial[i - 1].end_ms, 400);
  }
}

TEST_F(FilesFixture, SpeechPausedBriefly_CutAfterSixSeconds) {
  PcmWriter w = writer(Source::Microphone, 16000);
  // After more than six seconds of speech a short pause is enough to cut. The tone ends at 6100
  // ms, so the piece must end between 6300 and 6350 ms, before the tone resumes.
  std::vector<float> audio = tone(16000, 6100);
  append(audio, silence(16000, 250));  // 200 ms after the last voiced frame the piece is cut
  append(audio, tone(16000, 1000));
  append(audio, silence(16000, 1500));
  w.pending = audio;
  record::write_chunk(w, true, channel.first);
  const auto speech = pieces(record::CaptureEvent::Kind::Speech);
  ASSERT_EQ(speech.size(), 2u);
  EXPECT_GE(speech[0].end_ms, 6100 + 200);
  EXPECT_LE(speech[0].end_ms, 6100 + 250);
}

TEST_F(FilesFixture, EspeakSentencesBecomePieces) {
  int rate = 0;
  auto words = spoken(dir(), "the meeting starts now, and everybody is here", &rate);
  if (words.empty()) GTEST_SKIP() << "espeak-ng cannot run here";
  PcmWriter w = writer(Source::Microphone, static_cast<std::uint32_t>(rate));
  std::vector<float> audio = silence(static_cast<std::uint32_t>(rate), 500);
  append(audio, words);
  append(audio, silence(static_cast<std::uint32_t>(rate), 1500));
  append(audio, words);
  append(audio, silence(static_cast<std::uint32_t>(rate), 1500));
  w.pending = audio;
  record::write_chunk(w, true, channel.first);
  const auto speech = pieces(record::CaptureEvent::Kind::Speech);
  // The sentence is spoken twice, but a pause inside it may cut it further, so two is only the
  // lower bound.
  ASSERT_GE(speech.size(), 2u);
  const std::int64_t spoken_ms = static_cast<std::int64_t>(words.size()) * 1000 / rate;
  EXPECT_GE(speech.front().start_ms, 500 - 29 * 16 - 64);
  // The 3000 ms are the two pauses of 1500 ms after the sentences; no piece may reach beyond the
  // audio.
  EXPECT_LE(speech.back().end_ms, 500 + 2 * spoken_ms + 3000);
  // Each half-second chunk is converted on its own, rounded up to whole 16 kHz samples.
  EXPECT_NEAR(record::pcm_file_ms(dir() / "mic.pcm"), static_cast<std::int64_t>(audio.size()) * 1000 / rate, 2);
}

// A processor that counts what it is given and halves the microphone.
class CountingProcessor final : public audio::EchoProcessor {
 public:
  // The counter belongs to the fixture, which outlives the canceller that owns this processor.
  explicit CountingProcessor(int* frames) : frames_(frames) {}
  bool render(std::span<const float>) override { return true; }
  bool capture(std::span<float> frame) override {
    ++*frames_;
    // Halving leaves a visible trace: a sample of 0.2 that went through the processor comes out as
    // 0.1.
    for (auto& s : frame) s *= 0.5f;
    return true;
  }
  std::optional<int> delay_ms() override { return 40; }
  std::optional<int> enhancement_db() override { return std::nullopt; }

 private:
  int* frames_;
};

struct CancellerFixture : FilesFixture {
  int frames = 0;
  record::EchoCanceller canceller() {
    record::EchoCanceller ec;
    // Replaces the real echo processor. The lambda keeps `this`, so a canceller made here must not
    // outlive the fixture.
    ec.factory = [this](std::uint32_t, std::uint32_t) { return std::make_unique<CountingProcessor>(&frames); };
    return ec;
  }
};

TEST_F(CancellerFixture, TheMicrophoneLeadsTheReferenceBySixFrames) {
  PcmWriter mic = writer(Source::Microphone, 48000);
  PcmWriter other = writer(Source::OtherSide, 48000);
  record::EchoCanceller ec = canceller();
  // 20 microphone frames and no reference: the reference is filled with 14 frames of silence.
  const auto m = std::vector<float>(480 * 20, 0.2f);
  record::cancel_echo(ec, {}, m, false, mic, &other);
  EXPECT_EQ(ec.realigned, 1u);
  EXPECT_EQ(frames, 14);
  EXPECT_EQ(mic.pending.size(), 480u * 14);
  EXPECT_FLOAT_EQ(mic.pending.front(), 0.1f);
  EXPECT_EQ(ec.mic_pending.size(), 480u * 6);
  // A reference that runs ahead is trimmed until the microphone leads by six frames again.
  const auto s = std::vector<float>(480 * 10, 0.0f);
  // Ten reference frames arrive with no new microphone audio, while only six microphone frames are
  // held. The reference is now ahead, which forces the second realignment.
  record::cancel_echo(ec, s, {}, false, mic, &other);
  EXPECT_EQ(ec.realigned, 2u);
  // The capture must exist before the flush, which writes the summary line. The delay of 40 and
  // the missing enhancement come from the fake processor.
  core::log::Capture log;
  record::flush_echo_canceller(ec, mic);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "meeting: echo cancelled, delay Some(40) ms, enhancement None dB, realigned 2 times"));
}

TEST_F(CancellerFixture, UnsupportedRatesPassThroughWithAWarning) {
  core::log::Capture log;
  PcmWriter mic = writer(Source::Microphone, 22050);
  PcmWriter other = writer(Source::OtherSide, 48000);
  record::EchoCanceller ec = canceller();
  const auto m = std::vector<float>(2205, 0.2f);
  record::cancel_echo(ec, {}, m, false, mic, &other);
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "meeting: no echo cancellation at 22050/48000 Hz"));
  // The microphone must still be recorded when its echo cannot be cancelled, so the samples arrive
  // unchanged and the processor is never called.
  EXPECT_EQ(mic.pending, m);
  EXPECT_EQ(frames, 0);
}

TEST_F(CancellerFixture, MutingZeroesEverythingTheCallMoves_TheFlushToo) {
  PcmWriter mic = writer(Source::Microphone, 48000);
  PcmWriter other = writer(Source::OtherSide, 48000);
  record::EchoCanceller ec = canceller();
  // This unmuted call leaves six frames of real sound held in the canceller. Clearing mic.pending
  // afterwards means that whatever is found there later was moved by the second call.
  record::cancel_echo(ec, {}, std::vector<float>(480 * 20, 0.2f), false, mic, &other);
  mic.pending.clear();
  // The other side's rate changes: the held microphone samples are flushed, and muted with the rest.
  other.rate = 44100;
  // Mute applies to everything this call hands on, including samples taken in before it. Otherwise
  // the flush caused by the new rate would let six frames of sound through.
  record::cancel_echo(ec, {}, std::vector<float>(480 * 20, 0.2f), true, mic, &other);
  ASSERT_FALSE(mic.pending.empty());
  for (float s : mic.pending) ASSERT_EQ(s, 0.0f);
  // The file still grows by the microphone's time.
  const std::size_t before = mic.pending.size();
  // Muted audio is written as zeros instead of being left out, so later times in the file stay
  // right.
  record::write_chunk(mic, true, channel.first);
  EXPECT_EQ(record::pcm_file_ms(dir() / "mic.pcm"), static_cast<std::int64_t>(before) * 1000 / 48000);
  for (auto v : read_pcm(dir() / "mic.pcm")) ASSERT_EQ(v, 0);
}

TEST_F(FilesFixture, FarEndEchoIsTakenOutOfTheMicrophone) {
  int rate = 0;
  auto words = spoken(dir(), "this is the far end of the call speaking for a while, so that the echo can be learned", &rate);
  if (words.empty()) GTEST_SKIP() << "espeak-ng cannot run here";
  // The far end at 16 kHz; the microphone hears only its echo: 30 ms late, at 60 %.
  auto far = audio::resample_to_16k(words, static_cast<std::uint32_t>(rate));
  ASSERT_TRUE(far);
  std::vector<float> reference = *far;
  // The speech is played twice, so the canceller can learn the echo in the first half and is
  // measured on the second.
  append(reference, *far);
  std::vector<float> mic_audio(reference.size(), 0.0f);
  // 480 samples at 16 kHz are the 30 ms delay; the microphone is silent before that.
  for (std::size_t i = 480; i < reference.size(); ++i) mic_audio[i] = 0.6f * reference[i - 480];
  PcmWriter mic = writer(Source::Microphone, 16000);
  PcmWriter other = writer(Source::OtherSide, 16000);
  // No factory is set here, so the canceller builds its real processor.
  record::EchoCanceller ec;
  // Steps of 100 ms; a tail shorter than that is left out. write_chunk is not called, so
  // mic.pending gathers the whole result.
  for (std::size_t at = 0; at + 1600 <= reference.size(); at += 1600) {
    record::cancel_echo(ec, std::span(reference).subspan(at, 1600), std::span(mic_audio).subspan(at, 1600), false, mic, &other);
  }
  ASSERT_TRUE(ec.processor) << "the echo canceller was not built";
  // The second half, once the canceller has learned the echo, against what the microphone heard then.
  const std::size_t half = mic.pending.size() / 2;
  const double heard = rms(std::span(mic_audio).subspan(half, mic.pending.size() - half));
  const double left = rms(std::span(mic.pending).subspan(half));
  // Half the level is a drop of about 6 dB.
  EXPECT_LT(left, heard * 0.5) << "heard " << heard << ", left " << left;
}

}  // namespace
}  // namespace vorbellix::meeting::testing
