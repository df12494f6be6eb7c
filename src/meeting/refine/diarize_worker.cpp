#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "meeting/refine/diarize.hpp"

namespace vorbellix::meeting::refine {

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the inference thread failed";
  }
}

// The job answers on its reply channel; a second channel tells a job that failed (its reply channel
// broken while it unwound) from one that never ran because its thread had gone.
template <class Answer>
core::Result<Answer> run_on_worker(DiarizeModels& models, void (*run)(lines::ModelJob<Answer>), lines::SharedModelSession session,
                                   std::shared_ptr<const std::string> input_name,
                                   std::shared_ptr<const stt::local::FloatTensor> input, std::uint64_t samples) {
  if (models.worker_fed_samples >= models.worker_limit_samples) {
    stt::local::close_inference_worker(models.worker, models.worker_fed_samples);
  }
  models.worker_fed_samples += samples;
  if (!models.worker) {
    try {
      models.worker = stt::local::start_inference_worker();
    } catch (const std::exception& e) {
      return core::fail(e.what());
    }
  }

  lines::ModelJob<Answer> job{{}, std::move(session), std::move(input_name), std::move(input)};
  std::future<core::Result<Answer>> reply = job.reply.get_future();
  std::promise<std::exception_ptr> outcome;
  std::future<std::exception_ptr> raised = outcome.get_future();
  stt::local::InferenceTask task = [run, job = std::move(job), outcome = std::move(outcome)]() mutable {
    try {
      run(std::move(job));
    } catch (...) {
      outcome.set_value(std::current_exception());
      throw;  // a failure inside the worker ends its thread
    }
    outcome.set_value(nullptr);
  };
  if (auto refused = stt::local::run_on_inference_thread(*models.worker, std::move(task))) {
    stt::local::drop_inference_worker(models.worker);
    try {
      stt::local::spawn_inference_thread(std::move(*refused));
    } catch (const std::exception&) {
      // A failure of the job itself is read from `raised` below.
    }
  }
  try {
    return reply.get();
  } catch (const std::future_error&) {
    try {
      if (const std::exception_ptr failure = raised.get()) {
        // Its thread is ending with the failure: the next job goes to a new worker rather than into the
        // queue of one that will never read it.
        stt::local::drop_inference_worker(models.worker);
        return core::fail(failure_text(failure));
      }
    } catch (const std::future_error&) {
      // The job never ran.
    }
    return core::fail(std::string(kThreadEnded));
  }
}

}  // namespace

core::Result<lines::SegmentationOutput> run_segmentation_batch(DiarizeModels& models, std::shared_ptr<const stt::local::FloatTensor> input,
                                                        std::uint64_t samples) {
  return run_on_worker<lines::SegmentationOutput>(models, lines::run_segmentation_model, models.segmentation, models.segmentation_input,
                                           std::move(input), samples);
}

core::Result<std::vector<float>> run_embedding(DiarizeModels& models, std::shared_ptr<const stt::local::FloatTensor> input,
                                               std::uint64_t samples) {
  return run_on_worker<std::vector<float>>(models, lines::run_voice_model, models.voice, models.voice_input, std::move(input), samples);
}

}  // namespace vorbellix::meeting::refine
