#include "stt/internal/local/onnx_session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <onnxruntime_c_api.h>
#endif

namespace vorbellix::stt::local::onnx_session {

Tensor Tensor::of_floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::of_int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::of_int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}
std::span<const float> Tensor::floats() const {
  if (const auto* v = std::get_if<std::vector<float>>(&data)) return *v;
  return {};
}
std::span<const std::int64_t> Tensor::int64s() const {
  if (const auto* v = std::get_if<std::vector<std::int64_t>>(&data)) return *v;
  return {};
}
std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

#ifdef VX_HAVE_LOCAL_INFERENCE

namespace {

// The runtime environment lives for the whole process: sessions may outlive any owner we could give it.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string error;
};

const Runtime& runtime() {
  static const Runtime rt = [] {
    Runtime r;
    const OrtApiBase* base = OrtGetApiBase();
    if (base == nullptr) {
      r.error = "ONNX Runtime gave no API base";
      return r;
    }
    r.api = base->GetApi(ORT_API_VERSION);
    if (r.api == nullptr) {
      r.error = std::string("ONNX Runtime ") + base->GetVersionString() + " does not offer API version " +
                std::to_string(ORT_API_VERSION);
      return r;
    }
    if (OrtStatus* status = r.api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vorbellix", &r.env)) {
      r.error = std::string("ONNX Runtime would not start: ") + r.api->GetErrorMessage(status);
      r.api->ReleaseStatus(status);
      r.api = nullptr;
    }
    return r;
  }();
  return rt;
}

// Turns a status into its message (and releases it); nullptr is success.
std::string take_error(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

// Frees a string the runtime allocated; a failure to free leaks it and is not worth reporting.
void free_string(const OrtApi* api, OrtAllocator* allocator, char* text) {
  if (OrtStatus* s = api->AllocatorFree(allocator, text)) api->ReleaseStatus(s);
}

template <class T, void (*OrtApi::*Release)(T*)>
struct Owned {
  const OrtApi* api = nullptr;
  T* ptr = nullptr;
  Owned() = default;
  explicit Owned(const OrtApi* a) : api(a) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : api(other.api), ptr(std::exchange(other.ptr, nullptr)) {}
  ~Owned() {
    if (ptr != nullptr) (api->*Release)(ptr);
  }
};

using OwnedValue = Owned<OrtValue, &OrtApi::ReleaseValue>;
using OwnedMemoryInfo = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OwnedSessionOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OwnedShape = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

core::Result<std::vector<std::string>> io_names(const OrtApi* api, OrtSession* session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&allocator)) return core::fail(take_error(api, s));
  std::size_t count = 0;
  OrtStatus* s = inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count);
  if (s != nullptr) return core::fail(take_error(api, s));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    s = inputs ? api->SessionGetInputName(session, i, allocator, &name)
               : api->SessionGetOutputName(session, i, allocator, &name);
    if (s != nullptr) return core::fail(take_error(api, s));
    names.emplace_back(name);
    free_string(api, allocator, name);
  }
  return names;
}

}  // namespace

struct Session::Impl {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  ~Impl() {
    if (session != nullptr) api->ReleaseSession(session);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

core::Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path& path, const SessionOptions& options) {
  const std::string where = "load " + path.string() + ": ";
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return core::fail(where + rt.error);
  const OrtApi* api = rt.api;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return core::fail(where + "no such model file");

  OwnedSessionOptions opts(api);
  if (OrtStatus* s = api->CreateSessionOptions(&opts.ptr)) return core::fail(where + take_error(api, s));
  if (OrtStatus* s = api->SetIntraOpNumThreads(opts.ptr, options.intra_op_threads)) {
    return core::fail(where + take_error(api, s));
  }
  if (OrtStatus* s = api->SetInterOpNumThreads(opts.ptr, options.inter_op_threads)) {
    return core::fail(where + take_error(api, s));
  }
  if (options.graph_optimization_level) {
    const auto level = static_cast<GraphOptimizationLevel>(*options.graph_optimization_level);
    if (OrtStatus* s = api->SetSessionGraphOptimizationLevel(opts.ptr, level)) {
      return core::fail(where + take_error(api, s));
    }
  }
  if (options.parallel_execution) {
    if (OrtStatus* s = api->SetSessionExecutionMode(opts.ptr, ORT_PARALLEL)) return core::fail(where + take_error(api, s));
  }
  const std::vector<std::string> available = available_providers();
  for (const std::string& provider : options.execution_providers) {
    if (provider == "CPU") continue;
    if (std::find(available.begin(), available.end(), provider + "ExecutionProvider") == available.end()) continue;
    if (OrtStatus* s = api->SessionOptionsAppendExecutionProvider(opts.ptr, provider.c_str(), nullptr, nullptr, 0)) {
      return core::fail(where + take_error(api, s));
    }
  }
  for (const auto& [key, value] : options.config_entries) {
    if (OrtStatus* s = api->AddSessionConfigEntry(opts.ptr, key.c_str(), value.c_str())) {
      return core::fail(where + take_error(api, s));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->api = api;
  if (OrtStatus* s = api->CreateSession(rt.env, path.c_str(), opts.ptr, &impl->session)) {
    return core::fail(where + take_error(api, s));
  }
  auto inputs = io_names(api, impl->session, true);
  if (!inputs) return core::fail(where + inputs.error().text);
  auto outputs = io_names(api, impl->session, false);
  if (!outputs) return core::fail(where + outputs.error().text);
  impl->inputs = std::move(*inputs);
  impl->outputs = std::move(*outputs);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

core::Result<std::vector<std::int64_t>> Session::declared_input_shape(std::string_view name) const {
  const OrtApi* api = impl_->api;
  const auto it = std::find(impl_->inputs.begin(), impl_->inputs.end(), name);
  if (it == impl_->inputs.end()) return core::fail("the model has no input " + std::string(name));
  const auto index = static_cast<std::size_t>(it - impl_->inputs.begin());
  Owned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> type(api);
  if (OrtStatus* s = api->SessionGetInputTypeInfo(impl_->session, index, &type.ptr)) return core::fail(take_error(api, s));
  const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by the type info
  if (OrtStatus* s = api->CastTypeInfoToTensorInfo(type.ptr, &info)) return core::fail(take_error(api, s));
  if (info == nullptr) return core::fail("input " + std::string(name) + " is not a tensor");
  std::size_t dims = 0;
  if (OrtStatus* s = api->GetDimensionsCount(info, &dims)) return core::fail(take_error(api, s));
  std::vector<std::int64_t> shape(dims);
  if (OrtStatus* s = api->GetDimensions(info, shape.data(), dims)) return core::fail(take_error(api, s));
  return shape;
}

core::Result<std::optional<std::string>> Session::metadata(std::string_view key) const {
  const OrtApi* api = impl_->api;
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&allocator)) return core::fail(take_error(api, s));
  Owned<OrtModelMetadata, &OrtApi::ReleaseModelMetadata> meta(api);
  if (OrtStatus* s = api->SessionGetModelMetadata(impl_->session, &meta.ptr)) return core::fail(take_error(api, s));
  const std::string owned(key);
  char* value = nullptr;
  if (OrtStatus* s = api->ModelMetadataLookupCustomMetadataMap(meta.ptr, allocator, owned.c_str(), &value)) {
    return core::fail(take_error(api, s));
  }
  if (value == nullptr) return std::optional<std::string>();
  std::optional<std::string> text(value);
  free_string(api, allocator, value);
  return text;
}

core::Result<std::vector<Tensor>> Session::run(std::span<const NamedTensor> inputs,
                                               std::span<const std::string> outputs) const {
  const OrtApi* api = impl_->api;
  OwnedMemoryInfo memory(api);
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.ptr)) {
    return core::fail("run: " + take_error(api, s));
  }

  std::vector<OwnedValue> input_values;
  input_values.reserve(inputs.size());
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_ptrs;
  static float placeholder = 0.0f;  // ONNX Runtime wants a non-null buffer even for zero elements
  for (const NamedTensor& named : inputs) {
    void* data = nullptr;
    std::size_t bytes = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    std::visit(
        [&]<class V>(const V& v) {
          // The runtime only reads input buffers; its API takes them as non-const.
          data = const_cast<typename V::value_type*>(v.data());
          bytes = v.size() * sizeof(typename V::value_type);
          if constexpr (std::is_same_v<typename V::value_type, float>) {
            type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
          } else if constexpr (std::is_same_v<typename V::value_type, std::int64_t>) {
            type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
          } else {
            type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
          }
        },
        named.tensor.data);
    if (data == nullptr) data = &placeholder;
    std::size_t expected = 1;
    for (std::int64_t d : named.tensor.shape) expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
    if (expected != named.tensor.element_count()) {
      return core::fail("run: input " + named.name + " has " + std::to_string(named.tensor.element_count()) +
                        " values for a shape of " + std::to_string(expected));
    }
    OwnedValue value(api);
    if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(memory.ptr, data, bytes, named.tensor.shape.data(),
                                                            named.tensor.shape.size(), type, &value.ptr)) {
      return core::fail("run: input " + named.name + ": " + take_error(api, s));
    }
    input_names.push_back(named.name.c_str());
    input_ptrs.push_back(value.ptr);
    input_values.push_back(std::move(value));
  }

  std::vector<const char*> output_names;
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  std::vector<OrtValue*> output_ptrs(outputs.size(), nullptr);
  OrtStatus* status = api->Run(impl_->session, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
                               output_names.data(), output_names.size(), output_ptrs.data());
  std::vector<OwnedValue> output_values;
  for (OrtValue* v : output_ptrs) {
    OwnedValue owned(api);
    owned.ptr = v;
    output_values.push_back(std::move(owned));
  }
  if (status != nullptr) return core::fail("run: " + take_error(api, status));

  std::vector<Tensor> result;
  for (std::size_t i = 0; i < output_values.size(); ++i) {
    OrtValue* value = output_values[i].ptr;
    OwnedShape info(api);
    if (OrtStatus* s = api->GetTensorTypeAndShape(value, &info.ptr)) {
      return core::fail("run: output " + outputs[i] + ": " + take_error(api, s));
    }
    ONNXTensorElementDataType type{};
    std::size_t dims = 0;
    std::size_t count = 0;
    if (OrtStatus* s = api->GetTensorElementType(info.ptr, &type)) return core::fail("run: " + take_error(api, s));
    if (OrtStatus* s = api->GetDimensionsCount(info.ptr, &dims)) return core::fail("run: " + take_error(api, s));
    std::vector<std::int64_t> shape(dims);
    if (OrtStatus* s = api->GetDimensions(info.ptr, shape.data(), dims)) return core::fail("run: " + take_error(api, s));
    if (OrtStatus* s = api->GetTensorShapeElementCount(info.ptr, &count)) {
      return core::fail("run: " + take_error(api, s));
    }
    void* raw = nullptr;
    if (OrtStatus* s = api->GetTensorMutableData(value, &raw)) return core::fail("run: " + take_error(api, s));
    auto copy = [&]<class T>(T*) {
      const T* p = static_cast<const T*>(raw);
      return std::vector<T>(p, p + count);
    };
    switch (type) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        result.push_back(Tensor::of_floats(std::move(shape), copy(static_cast<float*>(nullptr))));
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        result.push_back(Tensor::of_int64s(std::move(shape), copy(static_cast<std::int64_t*>(nullptr))));
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        result.push_back(Tensor::of_int32s(std::move(shape), copy(static_cast<std::int32_t*>(nullptr))));
        break;
      default:
        return core::fail("run: output " + outputs[i] + " has element type " + std::to_string(type) +
                          ", which is not read here");
    }
  }
  return result;
}

core::Result<std::string> runtime_version() {
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return core::fail(rt.error);
  return std::string(OrtGetApiBase()->GetVersionString());
}

std::vector<std::string> available_providers() {
  const Runtime& rt = runtime();
  std::vector<std::string> out;
  if (rt.api == nullptr) return out;
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* s = rt.api->GetAvailableProviders(&names, &count)) {
    rt.api->ReleaseStatus(s);
    return out;
  }
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  if (OrtStatus* s = rt.api->ReleaseAvailableProviders(names, count)) rt.api->ReleaseStatus(s);
  return out;
}

#else  // built without the local inference stack

namespace {
const char* const kNotBuilt = "the local inference stack is not part of this build (run ./vx deps)";
}

struct Session::Impl {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
core::Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path& path, const SessionOptions&) {
  return core::fail("load " + path.string() + ": " + kNotBuilt);
}
const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }
core::Result<std::vector<std::int64_t>> Session::declared_input_shape(std::string_view) const {
  return core::fail(kNotBuilt);
}
core::Result<std::optional<std::string>> Session::metadata(std::string_view) const { return core::fail(kNotBuilt); }
core::Result<std::vector<Tensor>> Session::run(std::span<const NamedTensor>, std::span<const std::string>) const {
  return core::fail(kNotBuilt);
}
core::Result<std::string> runtime_version() { return core::fail(kNotBuilt); }
std::vector<std::string> available_providers() { return {}; }

#endif

}  // namespace vorbellix::stt::local::onnx_session
