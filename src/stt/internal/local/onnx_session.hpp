#pragma once
// The one door to ONNX Runtime (its C API). The Parakeet engine, the voice detector and the meeting speaker
// models open their graphs through `Session` and exchange plain tensors with it; nothing else in the project
// includes onnxruntime_c_api.h. The library is not linked: it is loaded, and one process-wide runtime
// environment created, on first use (the first session opened, or the runtime asked about).
// A session may be run from several threads at once (ONNX Runtime allows it); its tensors are copies.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::stt::local::onnx_session {

// A dense tensor, row-major; `shape` may be empty for a scalar.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>, std::vector<std::int32_t>> data;

  static Tensor of_floats(std::vector<std::int64_t> shape, std::vector<float> values);
  static Tensor of_int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);
  static Tensor of_int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> values);

  // The float values, or an empty span when the tensor holds another type.
  std::span<const float> floats() const;
  std::span<const std::int64_t> int64s() const;
  std::size_t element_count() const;
};

struct NamedTensor {
  std::string name;
  Tensor tensor;
};

struct SessionOptions {
  int intra_op_threads = 1;  // 0: the runtime's own choice
  int inter_op_threads = 1;
  std::optional<int> graph_optimization_level;  // the runtime's GraphOptimizationLevel value; absent: its default
  bool parallel_execution = false;
  std::vector<std::pair<std::string, std::string>> config_entries;  // e.g. "session.intra_op.allow_spinning" "0"
  // Execution providers to register before the CPU, by the runtime's short name ("CoreML"); one this
  // runtime does not carry is left out, so the CPU takes its work.
  std::vector<std::string> execution_providers;
};

class Runner;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Errors name the step ("load") and the path, with the runtime's own text.
  [[nodiscard]] static core::Result<std::unique_ptr<Session>> open(const std::filesystem::path& path,
                                                                   const SessionOptions& options = {});

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // The shape an input declares; a symbolic or unknown dimension is -1.
  [[nodiscard]] core::Result<std::vector<std::int64_t>> declared_input_shape(std::string_view name) const;

  // A custom metadata value of the model file; absent when the file has no such key.
  [[nodiscard]] core::Result<std::optional<std::string>> metadata(std::string_view key) const;

  // Runs the graph on the named inputs and returns the requested outputs in the order asked.
  [[nodiscard]] core::Result<std::vector<Tensor>> run(std::span<const NamedTensor> inputs,
                                                      std::span<const std::string> outputs) const;

  // A runner of this graph that keeps `inputs` (their shapes, and their values until written) and asks for
  // `outputs`. The session outlives the runner.
  [[nodiscard]] core::Result<Runner> runner(std::vector<NamedTensor> inputs, std::vector<std::string> outputs) const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs one graph again and again, for loops that change a few values between runs (a decoder's frame and
// token, a voice detector's window and state): the runtime reads the inputs where they are, so nothing is
// built anew for a run. Write new values into the inputs between runs; their shapes stay. The last run's
// outputs are read in place and stay until the next run. One runner is used by one thread at a time.
class Runner {
 public:
  ~Runner();
  Runner(Runner&& other) noexcept;
  Runner& operator=(Runner&& other) noexcept;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The values of input `input` (by its place among the runner's inputs), to be written before a run;
  // empty when it holds another element type.
  std::span<float> floats(std::size_t input);
  std::span<std::int32_t> int32s(std::size_t input);
  std::span<std::int64_t> int64s(std::size_t input);

  [[nodiscard]] core::Status run();

  // Output `output` (by its place among the outputs asked for) of the last run; empty before a run or
  // when it holds another element type.
  std::span<const float> output_floats(std::size_t output) const;
  std::span<const std::int64_t> output_int64s(std::size_t output) const;

  // Copies output `output` of the last run into input `input`, as a recurrent state is handed back; fails
  // when their element types or value counts differ, and leaves the input as it was.
  [[nodiscard]] core::Status feed_back(std::size_t output, std::size_t input);

  struct Impl;

 private:
  friend class Session;
  explicit Runner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The library's version ("1.28.2"), or the reason the runtime could not start.
[[nodiscard]] core::Result<std::string> runtime_version();

// The execution providers this runtime carries ("CPUExecutionProvider", ...).
std::vector<std::string> available_providers();

// The runtime library's file, as the build found it in the third-party prefix (empty in a build without
// the local inference stack).
std::filesystem::path runtime_library();

// Loads the runtime library `file` and checks that it offers the API this code was built for, as the first
// use does with runtime_library(); the reason when not ("ONNX Runtime (libonnxruntime.so) could not be
// loaded: ... (run ./vx deps to build it)"). A loaded library stays loaded.
[[nodiscard]] core::Status load_runtime_library(const std::filesystem::path& file);

}  // namespace vorbellix::stt::local::onnx_session
