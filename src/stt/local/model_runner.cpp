/*
 * Wraps an ONNX session in the small ModelSession interface: floats in, the first output back as
 * floats. open_model_file sets the options, opens the session and gives it to an OrtModelSession,
 * which owns it from then on.
 */
#include "stt/local/model_runner.hpp"

#include <span>
#include <utility>

#include "core/try.hpp"
#include "stt/internal/local/onnx_session.hpp"

namespace vorbellix::stt::local {

namespace {

class OrtModelSession final : public ModelSession {
 public:
  explicit OrtModelSession(std::unique_ptr<onnx_session::Session> session) : session_(std::move(session)) {}

  const std::vector<std::string>& input_names() const override { return session_->input_names(); }

  core::Result<std::optional<std::string>> metadata(std::string_view key) const override {
    return session_->metadata(key);
  }

  core::Result<FloatTensor> run_first_output(const std::string& input_name, const FloatTensor& input) override {
    const auto& outputs = session_->output_names();
    // Checked before the run, since the span of one name below needs a first element to point at.
    if (outputs.empty()) return core::fail("the model has no output");
    // Copies the shape and values, so the caller's tensor is left as it was.
    const onnx_session::NamedTensor named{input_name, onnx_session::Tensor::of_floats(input.shape, input.values)};
    auto ran = VX_TRY(session_->run(std::span(&named, 1), std::span(outputs.data(), 1)));
    if (ran.empty()) return core::fail("the model gave no output");
    onnx_session::Tensor& first = ran.front();
    auto* values = std::get_if<std::vector<float>>(&first.data);
    if (values == nullptr) return core::fail("the model's first output is not a float tensor");
    // The result is this call's own, so its buffers are moved out rather than copied.
    return FloatTensor{std::move(first.shape), std::move(*values)};
  }

 private:
  std::unique_ptr<onnx_session::Session> session_;
};

}  // namespace

core::Result<std::unique_ptr<ModelSession>> open_model_file(const std::filesystem::path& path,
                                                            const ModelFileOptions& options) {
  onnx_session::SessionOptions opts;
  opts.intra_op_threads = options.intra_op_threads;
  opts.inter_op_threads = 0;  // the runtime's own choice
  if (!options.allow_spinning) opts.config_entries.emplace_back("session.intra_op.allow_spinning", "0");
  auto session = onnx_session::Session::open(path, opts);
  if (!session) {
    std::string text = std::move(session.error().text);
    // Must match the prefix Session::open writes, character for character: "load /m/a.onnx: no
    // such model file" becomes "no such model file". Text without the prefix passes unchanged.
    const std::string where = "load " + path.string() + ": ";
    if (text.starts_with(where)) text.erase(0, where.size());
    return core::fail(std::move(text));
  }
  return std::unique_ptr<ModelSession>(std::make_unique<OrtModelSession>(std::move(*session)));
}

}  // namespace vorbellix::stt::local
