#pragma once
// A model graph opened through ONNX Runtime for the meeting speaker models: one float input in, the first
// output back as floats. The interface lets tests stand in sessions of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::stt::local {

// A dense 32-bit float tensor, row-major.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class ModelSession {
 public:
  virtual ~ModelSession() = default;
  virtual const std::vector<std::string>& input_names() const = 0;
  // A custom metadata value of the model; absent when the model has no such key.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> metadata(std::string_view key) const = 0;
  // Runs the graph with `input` bound to `input_name` and gives its first output, which must hold 32-bit
  // floats. Failures carry the runtime's text.
  [[nodiscard]] virtual core::Result<FloatTensor> run_first_output(const std::string& input_name,
                                                                  const FloatTensor& input) = 0;
};

struct ModelFileOptions {
  int intra_op_threads = 1;
  bool allow_spinning = true;  // false adds "session.intra_op.allow_spinning" "0"
};

// Opens a model file on the CPU. The failure text is the runtime's own (no step or path in front).
[[nodiscard]] core::Result<std::unique_ptr<ModelSession>> open_model_file(const std::filesystem::path& path,
                                                                          const ModelFileOptions& options);

}  // namespace vorbellix::stt::local
