/*
 * Opens the speaker models and runs them on inference threads, turning failures into absent values
 * or error results. For live audio, embed_voice computes the features on the calling thread, hands
 * the tensor to the handle's worker and blocks on a future; refinement jobs bring their own
 * promise and pass through answer_model_job. Both paths end in run_locked_session, so a shared
 * session runs one tensor at a time. The handle's worker slot and sample count have no lock of
 * their own, so calls of embed_voice on one handle must not overlap.
 */
#include "meeting/lines/voice_model.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "models/registry.hpp"
#include "stt/local/voice_features.hpp"

namespace vorbellix::meeting::lines {

namespace {

constexpr std::string_view kSpeakersTarget = "vorbellix_lib::meeting::speakers";

// Runs the session on the tensor under its lock and copies the first output; the lock is released
// before the caller answers.
core::Result<stt::local::FloatTensor> run_locked_session(LockedModelSession& session, std::string_view lock_text,
                                                         const std::string& input_name,
                                                         const stt::local::FloatTensor& input) {
  auto g = session.lock();
  // A lock that cannot be taken answers with the caller's text; a lock that holds no session
  // answers with the text below.
  if (!g) return core::fail(std::string(lock_text));
  if (!**g) return core::fail("the model is not loaded");
  return (**g)->run_first_output(input_name, input);
}

template <class Answer, class Shape>
void answer_model_job(lines::ModelJob<Answer> job, std::string_view lock_text, Shape shape) {
  // The early returns, VX_TRY's included, leave only this inner lambda, so a failed run still
  // reaches the releases and the reply below.
  core::Result<Answer> answer = [&]() -> core::Result<Answer> {
    if (!job.session || !job.input_name || !job.input) return core::fail("the model job is incomplete");
    auto out = VX_TRY(run_locked_session(*job.session, lock_text, *job.input_name, *job.input));
    return shape(std::move(out));
  }();
  // The job lets go of its session, name and tensor before it answers, so a waiter that wakes up
  // does not find them still held here.
  job.session.reset();
  job.input_name.reset();
  job.input.reset();
  try {
    job.reply.set_value(std::move(answer));
  } catch (const std::future_error&) {
    // Already answered: nothing more to send.
  }
}

}  // namespace

std::optional<VoiceModelHandle> voice_model_handle(std::unique_ptr<stt::local::ModelSession> session) {
  if (!session || session->input_names().empty()) return std::nullopt;
  VoiceModelHandle handle;
  // The name has to be copied out before the next statement moves the session away.
  handle.input_name = std::make_shared<const std::string>(session->input_names().front());
  handle.session = std::make_shared<LockedModelSession>(std::string("voice model"), std::move(session));
  return handle;
}

std::optional<VoiceModelHandle> load_voice_model(bool separate_voices) {
  if (!separate_voices) return std::nullopt;
  const auto& record = models::registry::voice_model();
  if (!models::registry::is_downloaded(record)) return std::nullopt;
  const auto path = models::registry::model_path(record);
  auto session = stt::local::open_model_file(path, {.intra_op_threads = 2, .allow_spinning = false});
  if (!session) {
    core::log::warn(kSpeakersTarget, "the voice model did not load: {}", session.error().text);
    return std::nullopt;
  }
  return voice_model_handle(std::move(*session));
}

// The error text of a failed run is dropped here: a missing session, a failed lock and a failed
// run all come back as absent.
std::optional<Embedding> run_voice_job(const SharedModelSession& session, const std::string& input_name,
                                       const stt::local::FloatTensor& input) {
  if (!session) return std::nullopt;
  auto out = run_locked_session(*session, kVoiceModelLock, input_name, input);
  if (!out) return std::nullopt;
  return std::move(out->values);
}

std::optional<Embedding> embed_voice(VoiceModelHandle& handle, std::span<const float> samples) {
  auto features = stt::local::fbank::voice_features(samples);
  if (!features) return std::nullopt;
  auto tensor = std::make_shared<stt::local::FloatTensor>();
  tensor->shape = {1, static_cast<std::int64_t>(features->frames),
                   static_cast<std::int64_t>(stt::local::fbank::kFeatureBins)};
  tensor->values = std::move(features->values);

  // The limit is checked before the clip is counted, so a worker can go past it by one clip. At
  // 900,000 samples fed, a clip of 100,000 still goes to the same worker, and the call after it
  // closes that worker.
  if (handle.worker_fed_samples >= handle.worker_limit_samples) {
    stt::local::close_inference_worker(handle.worker, handle.worker_fed_samples);
  }
  handle.worker_fed_samples += samples.size();
  if (!handle.worker) {
    try {
      handle.worker = stt::local::start_inference_worker();
    } catch (const std::exception& e) {
      core::log::warn(kSpeakersTarget, "{}", e.what());
      return std::nullopt;
    }
  }

  std::promise<std::optional<Embedding>> reply;
  std::future<std::optional<Embedding>> answer = reply.get_future();
  // The job owns shared references to the session, the name and the tensor, so it does not depend
  // on the handle while it runs on another thread.
  stt::local::InferenceTask job = [reply = std::move(reply), session = handle.session, name = handle.input_name,
                                   tensor = std::move(tensor)]() mutable {
    auto embedding = run_voice_job(session, name ? *name : std::string(), *tensor);
    // Released before the reply, so the caller resumes only after this job has dropped its share
    // of the session.
    session.reset();
    tensor.reset();
    reply.set_value(std::move(embedding));
  };
  // A refused job comes back to the caller with its promise intact, so the future taken above
  // still gets its answer from the thread started below.
  if (auto refused = stt::local::run_on_inference_thread(*handle.worker, std::move(job))) {
    // The worker has gone: the next request starts a new one; this job runs on a thread of its own.
    stt::local::drop_inference_worker(handle.worker);
    try {
      stt::local::spawn_inference_thread(std::move(*refused));
    } catch (const std::exception& e) {
      core::log::warn(kSpeakersTarget, "a voice embedding failed: {}", e.what());
      return std::nullopt;
    }
  }
  // If the job is destroyed without answering, its promise breaks and get() throws future_error
  // instead of blocking forever.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    core::log::warn(kSpeakersTarget, "the inference thread ended");
    return std::nullopt;
  }
}

core::Result<std::unique_ptr<stt::local::ModelSession>> open_model_session(const std::filesystem::path& path) {
  auto session = stt::local::open_model_file(path, {.intra_op_threads = 4, .allow_spinning = true});
  if (!session) return core::fail(path.string() + ": " + session.error().text);
  return session;
}

std::optional<std::uint64_t> parse_metadata_number(std::string_view value) {
  // from_chars takes no leading plus, so one is removed first; "+16000" gives 16000, while "++5"
  // and "16000 " are rejected by the digit check.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range and gives
  // none.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

core::Result<std::uint64_t> metadata_number(const stt::local::ModelSession& session, std::string_view key) {
  auto value = session.metadata(key);
  // A failed metadata read ends in the same message as a missing or malformed value, whereas
  // model_sample_rate passes the read's own error on.
  if (value && *value) {
    if (auto number = parse_metadata_number(**value)) return *number;
  }
  return core::fail("the segmentation model has no " + std::string(key));
}

core::Result<std::uint64_t> model_sample_rate(const stt::local::ModelSession& session) {
  auto value = VX_TRY(session.metadata("sample_rate"));
  if (value) {
    if (auto number = parse_metadata_number(*value)) return *number;
  }
  return core::fail("the model has no sample_rate");
}

core::Result<std::string> model_input_name(std::span<const std::string> inputs) {
  if (inputs.empty()) return core::fail("the model has no input");
  return inputs.front();
}

// The position in the table is the class number. Three speakers with at most two at once give 0,
// 1, 2, 4, 3, 5, 6: nobody, the three single speakers, then the pairs 0+1, 0+2 and 1+2. A maximum
// above 2 adds no larger groups.
std::vector<std::uint8_t> powerset_classes(unsigned num_speakers, unsigned powerset_max_classes) {
  // A ninth speaker's bit would be lost in the cast to a byte.
  const unsigned speakers = std::min(num_speakers, 8u);
  std::vector<std::uint8_t> table{0};
  if (powerset_max_classes >= 1) {
    for (unsigned s = 0; s < speakers; ++s) table.push_back(static_cast<std::uint8_t>(1u << s));
  }
  if (powerset_max_classes >= 2 && speakers >= 2) {
    for (unsigned a = 0; a + 1 < speakers; ++a) {
      for (unsigned b = a + 1; b < speakers; ++b) table.push_back(static_cast<std::uint8_t>((1u << a) | (1u << b)));
    }
  }
  return table;
}

void run_voice_model(VoiceModelJob job) {
  answer_model_job(std::move(job), lines::kVoiceModelLock,
                   [](stt::local::FloatTensor out) -> core::Result<std::vector<float>> { return std::move(out.values); });
}

void run_segmentation_model(SegmentationJob job) {
  // The shape goes out with the values because the flat list alone does not tell how it divides
  // into dimensions.
  answer_model_job(std::move(job), kSegmentationModelLock, [](stt::local::FloatTensor out) -> core::Result<SegmentationOutput> {
    return SegmentationOutput{std::move(out.shape), std::move(out.values)};
  });
}

}  // namespace vorbellix::meeting::lines
