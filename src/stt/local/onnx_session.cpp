/*
 * Opens model graphs through the ONNX Runtime C API and runs them. The first use loads the library
 * and makes one environment for the process; Session::open then builds a session on it.
 * Session::run makes input values for one call and returns copies of the outputs, while a Runner
 * keeps its input buffers and values between runs and shows the outputs in place. A Runner borrows
 * the session's handle, so the Session must outlive its use. Without VX_HAVE_LOCAL_INFERENCE the
 * second half offers the same interface, and what can fail does so with one fixed message.
 */
#include "stt/internal/local/onnx_session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#endif

namespace vorbellix::stt::local::onnx_session {

// Shape and values are not compared here; input_value does that when the tensor is bound to an
// input.
Tensor Tensor::of_floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::of_int64s(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::of_int32s(std::vector<std::int64_t> shape, std::vector<std::int32_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}
// Gives an empty span for a tensor of another type as well as for one without values, so emptiness
// alone does not tell the two apart. The span points into this tensor.
std::span<const float> Tensor::floats() const {
  if (const auto* v = std::get_if<std::vector<float>>(&data)) return *v;
  return {};
}
std::span<const std::int64_t> Tensor::int64s() const {
  if (const auto* v = std::get_if<std::vector<std::int64_t>>(&data)) return *v;
  return {};
}
// Counts the values held, whatever the shape says; input_value compares the two.
std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

#ifdef VX_HAVE_LOCAL_INFERENCE

// What a run's output holds, read where the runtime put it.
struct OutputView {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;  // when asked for
  std::size_t count = 0;
  // Points into the runtime's value, so it is good only until that value is released.
  void* data = nullptr;
};

namespace {

// The library's entry point, found in it by name: the code calls no function of the runtime directly.
using GetApiBaseFunction = const OrtApiBase*(ORT_API_CALL*)();

// The API of a loaded runtime library.
struct RuntimeApi {
  const OrtApiBase* base = nullptr;
  const OrtApi* api = nullptr;
};

// Loads `file` and reads the API this code was built against. The library stays loaded: sessions and the
// environment hold its code.
core::Result<RuntimeApi> load_runtime_api(const std::filesystem::path& file) {
  // RTLD_NOW resolves the symbols here, so a library that lacks one fails with a message now and
  // not in the middle of a later call. RTLD_LOCAL keeps its symbols from serving other libraries'
  // lookups.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return core::fail(std::string("ONNX Runtime (libonnxruntime.so) could not be loaded: ") +
                      (why != nullptr ? why : file.string() + ": not found") + " (run ./vx deps to build it)");
  }
  auto get_api_base = reinterpret_cast<GetApiBaseFunction>(::dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    ::dlclose(handle);
    return core::fail("ONNX Runtime (libonnxruntime.so): " + file.string() +
                      " has no OrtGetApiBase, so it is not ONNX Runtime (run ./vx deps to build it)");
  }
  RuntimeApi loaded;
  loaded.base = get_api_base();
  if (loaded.base == nullptr) return core::fail("ONNX Runtime gave no API base");
  // The runtime answers null when it is older than the headers this code was compiled with. The
  // version text comes from the base, so the message below can be built without an API table.
  loaded.api = loaded.base->GetApi(ORT_API_VERSION);
  if (loaded.api == nullptr) {
    return core::fail(std::string("ONNX Runtime ") + loaded.base->GetVersionString() + " (" + file.string() +
                      ") does not offer API version " + std::to_string(ORT_API_VERSION) +
                      " (run ./vx deps to build the version this program was built with)");
  }
  return loaded;
}

// The runtime environment lives for the whole process: sessions may outlive any owner we could give it.
// The library is loaded here, the first time a session is made or the runtime is asked about, not at the
// program's start: linked, it was mapped, relocated and initialised at every start (about 3 MiB that an
// idle application kept resident for nothing).
struct Runtime {
  const OrtApiBase* base = nullptr;
  // Null marks a runtime that cannot be used, and `error` then says why. Callers test this field
  // before they touch the others.
  const OrtApi* api = nullptr;
  // Never released, because sessions may use it until the process ends.
  OrtEnv* env = nullptr;
  std::string error;
};

const Runtime& runtime() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it. A
  // failure is kept too: later calls get the same error without another try at loading.
  static const Runtime rt = [] {
    Runtime r;
    auto loaded = load_runtime_api(runtime_library());
    if (!loaded) {
      r.error = loaded.error().text;
      return r;
    }
    r.base = loaded->base;
    r.api = loaded->api;
    if (OrtStatus* status = r.api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vorbellix", &r.env)) {
      r.error = std::string("ONNX Runtime would not start: ") + r.api->GetErrorMessage(status);
      r.api->ReleaseStatus(status);
      // Callers look at `api` alone, so it has to be cleared here even though the library itself
      // loaded.
      r.api = nullptr;
    }
    return r;
  }();
  return rt;
}

// Turns a status into its message (and releases it); nullptr is success.
std::string take_error(const OrtApi* api, OrtStatus* status) {
  // The message belongs to the status, so it is copied before the release.
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

// Frees a string the runtime allocated; a failure to free leaks it and is not worth reporting.
void free_string(const OrtApi* api, OrtAllocator* allocator, char* text) {
  if (OrtStatus* s = api->AllocatorFree(allocator, text)) api->ReleaseStatus(s);
}

// Move-only owner of one handle from the C API. Release names a function pointer within the OrtApi
// table, so the release function is looked up through `api` at run time and needs no link to the
// library. Creating calls write straight into `ptr`; if they fail it stays null and nothing is
// released.
template <class T, void (*OrtApi::*Release)(T*)>
struct Owned {
  const OrtApi* api = nullptr;
  T* ptr = nullptr;
  Owned() = default;
  explicit Owned(const OrtApi* a) : api(a) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // The source is left null, so a handle moved into a vector is released once, by its last holder.
  Owned(Owned&& other) noexcept : api(other.api), ptr(std::exchange(other.ptr, nullptr)) {}
  ~Owned() {
    if (ptr != nullptr) (api->*Release)(ptr);
  }
};

using OwnedValue = Owned<OrtValue, &OrtApi::ReleaseValue>;
using OwnedSessionOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OwnedShape = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Reads the graph's input or output names in index order. declared_input_shape relies on that
// order, since it turns a name's position in the list back into the runtime's index.
core::Result<std::vector<std::string>> io_names(const OrtApi* api, OrtSession* session, bool inputs) {
  // The default allocator belongs to the runtime and is not released here.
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
    // Copied first, then given back to the allocator that supplied it.
    names.emplace_back(name);
    free_string(api, allocator, name);
  }
  return names;
}

// The runtime's view of a tensor's buffer (which it only reads, though its API takes it as non-const).
core::Result<OwnedValue> input_value(const OrtApi* api, const OrtMemoryInfo* memory, const NamedTensor& named) {
  static float placeholder = 0.0f;  // ONNX Runtime wants a non-null buffer even for zero elements
  void* data = nullptr;
  std::size_t bytes = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  std::visit(
      [&]<class V>(const V& v) {
        // Buffer, byte length and element type all come from the variant's active vector, so they
        // cannot disagree. Five int64 values give 40 bytes.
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
  // The product of the dimensions must equal the number of values: {1, 80, 300} needs 24000, and
  // an empty shape, a scalar, needs 1. A negative dimension counts as 0, so {-1, 4} matches only a
  // tensor without values.
  std::size_t expected = 1;
  for (std::int64_t d : named.tensor.shape) expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
  if (expected != named.tensor.element_count()) {
    return core::fail("input " + named.name + " has " + std::to_string(named.tensor.element_count()) +
                      " values for a shape of " + std::to_string(expected));
  }
  OwnedValue value(api);
  if (OrtStatus* s = api->CreateTensorWithDataAsOrtValue(memory, data, bytes, named.tensor.shape.data(),
                                                          named.tensor.shape.size(), type, &value.ptr)) {
    return core::fail("input " + named.name + ": " + take_error(api, s));
  }
  return value;
}

// `with_shape`: whether `shape` is read too (a runner reads only the values).
core::Result<OutputView> view_output(const OrtApi* api, OrtValue* value, const std::string& name, bool with_shape) {
  OutputView view;
  OwnedShape info(api);
  if (OrtStatus* s = api->GetTensorTypeAndShape(value, &info.ptr)) {
    return core::fail("output " + name + ": " + take_error(api, s));
  }
  if (OrtStatus* s = api->GetTensorElementType(info.ptr, &view.type)) return core::fail(take_error(api, s));
  if (with_shape) {
    // The rank is asked for first because GetDimensions fills an array the caller has already
    // sized.
    std::size_t dims = 0;
    if (OrtStatus* s = api->GetDimensionsCount(info.ptr, &dims)) return core::fail(take_error(api, s));
    view.shape.resize(dims);
    if (OrtStatus* s = api->GetDimensions(info.ptr, view.shape.data(), dims)) return core::fail(take_error(api, s));
  }
  if (OrtStatus* s = api->GetTensorShapeElementCount(info.ptr, &view.count)) return core::fail(take_error(api, s));
  if (OrtStatus* s = api->GetTensorMutableData(value, &view.data)) return core::fail(take_error(api, s));
  return view;
}

}  // namespace

// Owns the session and the memory description. Either may still be null when Session::open gives
// up halfway, so the destructor releases only what was made.
struct Session::Impl {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;  // the CPU memory the inputs live in
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  ~Impl() {
    if (session != nullptr) api->ReleaseSession(session);
    if (memory != nullptr) api->ReleaseMemoryInfo(memory);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, which unique_ptr needs in order to delete it.
Session::~Session() = default;

// Each failure text starts with "load <path>: ", which open_model_file cuts off again; the two
// have to change together.
core::Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path& path, const SessionOptions& options) {
  const std::string where = "load " + path.string() + ": ";
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return core::fail(where + rt.error);
  const OrtApi* api = rt.api;
  std::error_code ec;
  // The error-code form does not throw. A missing path, a folder and a path that cannot be
  // examined all end in the same message.
  if (!std::filesystem::is_regular_file(path, ec)) return core::fail(where + "no such model file");

  OwnedSessionOptions opts(api);
  if (OrtStatus* s = api->CreateSessionOptions(&opts.ptr)) return core::fail(where + take_error(api, s));
  // For both thread counts 0 leaves the choice to the runtime.
  if (OrtStatus* s = api->SetIntraOpNumThreads(opts.ptr, options.intra_op_threads)) {
    return core::fail(where + take_error(api, s));
  }
  if (OrtStatus* s = api->SetInterOpNumThreads(opts.ptr, options.inter_op_threads)) {
    return core::fail(where + take_error(api, s));
  }
  // Left unset, the runtime's own default level applies.
  if (options.graph_optimization_level) {
    const auto level = static_cast<GraphOptimizationLevel>(*options.graph_optimization_level);
    if (OrtStatus* s = api->SetSessionGraphOptimizationLevel(opts.ptr, level)) {
      return core::fail(where + take_error(api, s));
    }
  }
  // The inter-op thread count has an effect only in this mode; in sequential mode the runtime
  // ignores it.
  if (options.parallel_execution) {
    if (OrtStatus* s = api->SetSessionExecutionMode(opts.ptr, ORT_PARALLEL)) return core::fail(where + take_error(api, s));
  }
  // Options use short names and the runtime lists long ones: "XNNPACK" is looked up as
  // "XNNPACKExecutionProvider". A provider this runtime does not offer is skipped, so the same
  // options still open the model without it. One that is offered but cannot be added fails the
  // open.
  const std::vector<std::string> available = available_providers();
  for (const std::string& provider : options.execution_providers) {
    // The runtime adds the CPU provider itself, as the fallback behind the others.
    if (provider == "CPU") continue;
    if (std::find(available.begin(), available.end(), provider + "ExecutionProvider") == available.end()) continue;
    if (OrtStatus* s = api->SessionOptionsAppendExecutionProvider(opts.ptr, provider.c_str(), nullptr, nullptr, 0)) {
      return core::fail(where + take_error(api, s));
    }
  }
  // These have to be in place before CreateSession, which reads the options. open_model_file turns
  // spinning off through such an entry.
  for (const auto& [key, value] : options.config_entries) {
    if (OrtStatus* s = api->AddSessionConfigEntry(opts.ptr, key.c_str(), value.c_str())) {
      return core::fail(where + take_error(api, s));
    }
  }
  // Made before the handles it will hold, so each return below releases those already created.
  auto impl = std::make_unique<Impl>();
  impl->api = api;
  // Only describes where input buffers lie; it allocates none of them.
  if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->memory)) {
    return core::fail(where + take_error(api, s));
  }
  // The session takes what it needs from the options, which are released when this function
  // returns.
  if (OrtStatus* s = api->CreateSession(rt.env, path.c_str(), opts.ptr, &impl->session)) {
    return core::fail(where + take_error(api, s));
  }
  // The names are fixed for the life of the session, so they are read once and later handed out by
  // reference.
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

// Gives the shape the model declares, not that of a tensor passed in. A dimension the model leaves
// open comes back as -1, so the result may not be ready to use as a tensor's shape.
core::Result<std::vector<std::int64_t>> Session::declared_input_shape(std::string_view name) const {
  const OrtApi* api = impl_->api;
  const auto it = std::find(impl_->inputs.begin(), impl_->inputs.end(), name);
  if (it == impl_->inputs.end()) return core::fail("the model has no input " + std::string(name));
  const auto index = static_cast<std::size_t>(it - impl_->inputs.begin());
  // Has to stay alive until the dimensions are read, since `info` points into it.
  Owned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> type(api);
  if (OrtStatus* s = api->SessionGetInputTypeInfo(impl_->session, index, &type.ptr)) return core::fail(take_error(api, s));
  const OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by the type info
  if (OrtStatus* s = api->CastTypeInfoToTensorInfo(type.ptr, &info)) return core::fail(take_error(api, s));
  // An input such as a sequence or a map gives null here without an error status.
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
  // A string_view need not end in a zero byte, which the C call requires.
  const std::string owned(key);
  char* value = nullptr;
  if (OrtStatus* s = api->ModelMetadataLookupCustomMetadataMap(meta.ptr, allocator, owned.c_str(), &value)) {
    return core::fail(take_error(api, s));
  }
  // Success with a null value means the key is absent. It is returned as an empty optional, so
  // callers can tell it from a failed lookup.
  if (value == nullptr) return std::optional<std::string>();
  std::optional<std::string> text(value);
  free_string(api, allocator, value);
  return text;
}

// Runs the graph once and returns the tensors in the order of `outputs`. The results own their
// data. The inputs are only borrowed, so they must stay unchanged until the call returns.
core::Result<std::vector<Tensor>> Session::run(std::span<const NamedTensor> inputs,
                                               std::span<const std::string> outputs) const {
  const OrtApi* api = impl_->api;
  // Holds the input values until the run is over; the arrays below carry bare pointers for the C
  // call, in the same order.
  std::vector<OwnedValue> input_values;
  input_values.reserve(inputs.size());
  std::vector<const char*> input_names;
  input_names.reserve(inputs.size());
  std::vector<const OrtValue*> input_ptrs;
  input_ptrs.reserve(inputs.size());
  for (const NamedTensor& named : inputs) {
    auto value = input_value(api, impl_->memory, named);
    if (!value) return core::fail("run: " + value.error().text);
    input_names.push_back(named.name.c_str());
    // Taken before the move on the next line, which leaves value->ptr null.
    input_ptrs.push_back(value->ptr);
    input_values.push_back(std::move(*value));
  }

  std::vector<const char*> output_names;
  output_names.reserve(outputs.size());
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> output_ptrs(outputs.size(), nullptr);
  OrtStatus* status = api->Run(impl_->session, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
                               output_names.data(), output_names.size(), output_ptrs.data());
  // The outputs get owners before the status is looked at, so whatever a failed run left in the
  // slots is released too.
  std::vector<OwnedValue> output_values;
  output_values.reserve(output_ptrs.size());
  for (OrtValue* v : output_ptrs) {
    OwnedValue owned(api);
    owned.ptr = v;
    output_values.push_back(std::move(owned));
  }
  if (status != nullptr) return core::fail("run: " + take_error(api, status));

  std::vector<Tensor> result;
  result.reserve(output_values.size());
  for (std::size_t i = 0; i < output_values.size(); ++i) {
    auto view = view_output(api, output_values[i].ptr, outputs[i], true);
    if (!view) return core::fail("run: " + view.error().text);
    // The pointer argument only carries the element type and is never read, hence the null casts
    // below. The copy is needed because the runtime's values are released when this function
    // returns.
    auto copy = [&]<class T>(T*) {
      const T* p = static_cast<const T*>(view->data);
      return std::vector<T>(p, p + view->count);
    };
    switch (view->type) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        // Moving the shape out is harmless to the copy, which uses only `data` and `count`, so the
        // order in which the arguments are evaluated does not matter.
        result.push_back(Tensor::of_floats(std::move(view->shape), copy(static_cast<float*>(nullptr))));
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        result.push_back(Tensor::of_int64s(std::move(view->shape), copy(static_cast<std::int64_t*>(nullptr))));
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        result.push_back(Tensor::of_int32s(std::move(view->shape), copy(static_cast<std::int32_t*>(nullptr))));
        break;
      default:
        // Tensor can hold three element types. One output of another type, such as double, fails
        // the whole call, even if the others could be read.
        return core::fail("run: output " + outputs[i] + " has element type " + std::to_string(view->type) +
                          ", which is not read here");
    }
  }
  return result;
}

// ---- runner ---------------------------------------------------------------------------------------

struct Runner::Impl {
  const OrtApi* api = nullptr;
  // Borrowed from the Session that made this runner and not released here.
  OrtSession* session = nullptr;
  // The elements may be rewritten between runs, but the vectors must not be resized or replaced:
  // the input values point into their buffers, and input_names into their name strings.
  std::vector<NamedTensor> inputs;  // the buffers the input values show the runtime
  std::vector<OrtValue*> input_values;  // owned here
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_ptrs;
  // output_names points into these strings, so this list stays fixed as well.
  std::vector<std::string> outputs;
  std::vector<const char*> output_names;
  std::vector<OrtValue*> output_ptrs;  // the last run's, owned here
  // Each output of the last run as read so far (read on first use).
  mutable std::vector<std::optional<OutputView>> views;

  // Values and views go together, since a view points into its value's buffer. The slots must be
  // null again before the next run, because the runtime takes a non-null slot as an output to
  // write into.
  void drop_outputs() {
    for (OrtValue*& v : output_ptrs) {
      if (v != nullptr) api->ReleaseValue(v);
      v = nullptr;
    }
    for (auto& view : views) view.reset();
  }
  ~Impl() {
    // This body runs before the members are destroyed, so the input values are released while the
    // buffers they point at still exist.
    drop_outputs();
    for (OrtValue* v : input_values) api->ReleaseValue(v);
  }

  // The output's view when it holds `type`, else nullptr.
  const OutputView* view(std::size_t output, ONNXTensorElementDataType type) const {
    // Null means no successful run yet, or that the last one failed.
    if (output >= output_ptrs.size() || output_ptrs[output] == nullptr) return nullptr;
    // The first request after a run asks the runtime and later ones use the stored view;
    // drop_outputs clears it.
    if (!views[output]) {
      auto read = view_output(api, output_ptrs[output], outputs[output], false);
      if (!read) return nullptr;
      views[output] = std::move(*read);
    }
    // The view is stored even when the type differs, so a wrong request does not spoil a later
    // right one.
    return views[output]->type == type ? &*views[output] : nullptr;
  }
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runner::~Runner() = default;
// Only the pointer to Impl moves, so the addresses the runtime and the name lists hold stay valid.
Runner::Runner(Runner&& other) noexcept = default;
Runner& Runner::operator=(Runner&& other) noexcept = default;

// Prepares everything a run needs, so that repeated runs build no input values or name arrays. No
// graph is run here.
core::Result<Runner> Session::runner(std::vector<NamedTensor> inputs, std::vector<std::string> outputs) const {
  auto impl = std::make_unique<Runner::Impl>();
  const OrtApi* api = impl_->api;
  impl->api = api;
  impl->session = impl_->session;
  // Moved to their final place before a pointer into them is taken; moving them afterwards could
  // leave short names' c_str pointers dangling.
  impl->inputs = std::move(inputs);
  impl->outputs = std::move(outputs);
  for (const NamedTensor& named : impl->inputs) {
    auto value = input_value(api, impl_->memory, named);
    if (!value) return core::fail("run: " + value.error().text);
    impl->input_names.push_back(named.name.c_str());
    impl->input_ptrs.push_back(value->ptr);
    // Ownership passes to the Impl, and the holder is nulled so that it does not release the value
    // as well. If a later input fails, the Impl's destructor releases those added so far.
    impl->input_values.push_back(std::exchange(value->ptr, nullptr));
  }
  for (const std::string& name : impl->outputs) impl->output_names.push_back(name.c_str());
  // Null outputs stand for "no run yet", which view and feed_back test. The views get the same
  // length, as both are indexed by output.
  impl->output_ptrs.assign(impl->outputs.size(), nullptr);
  impl->views.resize(impl->outputs.size());
  return Runner(std::move(impl));
}

namespace {
template <class T>
std::span<T> runner_input(std::vector<NamedTensor>& inputs, std::size_t input) {
  // An index out of range and a different element type both give an empty span, so callers should
  // check the size before they write.
  if (input >= inputs.size()) return {};
  if (auto* v = std::get_if<std::vector<T>>(&inputs[input].tensor.data)) return *v;
  return {};
}
}  // namespace

// The span is writable and covers the very buffer the runtime reads, so what is written here is
// the input of the next run. It stays valid between runs, because nothing here resizes the inputs.
std::span<float> Runner::floats(std::size_t input) { return runner_input<float>(impl_->inputs, input); }
std::span<std::int32_t> Runner::int32s(std::size_t input) { return runner_input<std::int32_t>(impl_->inputs, input); }
std::span<std::int64_t> Runner::int64s(std::size_t input) { return runner_input<std::int64_t>(impl_->inputs, input); }

core::Status Runner::run() {
  Impl& r = *impl_;
  // Ends the spans handed out by output_floats and output_int64s after the last run. Callers must
  // be done with them, or have fed them back, before they run again.
  r.drop_outputs();
  OrtStatus* status = r.api->Run(r.session, nullptr, r.input_names.data(), r.input_ptrs.data(), r.input_ptrs.size(),
                                 r.output_names.data(), r.output_names.size(), r.output_ptrs.data());
  if (status != nullptr) {
    // Clears whatever the failed run left, so the output accessors give empty spans and not
    // partial results.
    r.drop_outputs();
    return core::fail("run: " + take_error(r.api, status));
  }
  return {};
}

// Shows the output without a copy, until the next run or the runner's end. Empty for an unknown
// index, before a successful run, or when the output holds another type.
std::span<const float> Runner::output_floats(std::size_t output) const {
  const OutputView* v = impl_->view(output, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  return v != nullptr ? std::span<const float>(static_cast<const float*>(v->data), v->count) : std::span<const float>();
}

std::span<const std::int64_t> Runner::output_int64s(std::size_t output) const {
  const OutputView* v = impl_->view(output, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  return v != nullptr ? std::span<const std::int64_t>(static_cast<const std::int64_t*>(v->data), v->count)
                      : std::span<const std::int64_t>();
}

// Copies an output of the last run into an input buffer, for models that carry state from step to
// step: run, feed back, run again. Only element type and count must match, so a {1, 4} output fits
// a {4, 1} input, and the input keeps its own shape.
core::Status Runner::feed_back(std::size_t output, std::size_t input) {
  Impl& r = *impl_;
  if (output >= r.outputs.size() || input >= r.inputs.size()) return core::fail("feed back: no such input or output");
  const std::string& from = r.outputs[output];
  const std::string& to = r.inputs[input].name;
  if (r.output_ptrs[output] == nullptr) return core::fail("feed back: " + from + " is from no run");
  // The input's active vector decides the element type, and the output has to hold the same one;
  // nothing is converted.
  return std::visit(
      [&]<class V>(V& into) -> core::Status {
        using T = typename V::value_type;
        constexpr ONNXTensorElementDataType type = std::is_same_v<T, float> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                                   : std::is_same_v<T, std::int64_t>
                                                       ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64
                                                       : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
        const OutputView* v = r.view(output, type);
        if (v == nullptr) return core::fail("feed back: " + from + " does not hold the element type of " + to);
        // The copy below writes v->count elements without growing the input, so the sizes have to
        // agree first.
        if (v->count != into.size()) {
          return core::fail("feed back: " + from + " has " + std::to_string(v->count) + " values where " + to +
                            " takes " + std::to_string(into.size()));
        }
        // The runtime may hand an input back as the output itself.
        const T* values = static_cast<const T*>(v->data);
        if (values != into.data()) std::copy(values, values + v->count, into.begin());
        return {};
      },
      r.inputs[input].tensor.data);
}

// Loads the library if nothing has done so yet, so the first call can be slow or fail.
core::Result<std::string> runtime_version() {
  const Runtime& rt = runtime();
  if (rt.api == nullptr) return core::fail(rt.error);
  return std::string(rt.base->GetVersionString());
}

// Where cmake/VxInference.cmake found the library in the third-party prefix: by its absolute path, so the
// loader's search (and the run path the programs no longer carry) plays no part.
std::filesystem::path runtime_library() { return VX_INFERENCE_PREFIX "/lib/onnxruntime/libonnxruntime.so"; }

// Tests whether `file` loads and offers the needed API version. The result is not stored: sessions
// still use the library that runtime() loads.
core::Status load_runtime_library(const std::filesystem::path& file) {
  auto loaded = load_runtime_api(file);
  if (!loaded) return core::fail(loaded.error().text);
  return {};
}

std::vector<std::string> available_providers() {
  const Runtime& rt = runtime();
  std::vector<std::string> out;
  // A runtime that cannot be used gives an empty list and no error. Session::open has already
  // checked the runtime when it asks, and reads an empty list as no extra providers.
  if (rt.api == nullptr) return out;
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* s = rt.api->GetAvailableProviders(&names, &count)) {
    rt.api->ReleaseStatus(s);
    return out;
  }
  // The runtime owns the array, so the names are copied before it is given back.
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  if (OrtStatus* s = rt.api->ReleaseAvailableProviders(names, count)) rt.api->ReleaseStatus(s);
  return out;
}

#else  // built without the local inference stack

namespace {
const char* const kNotBuilt = "the local inference stack is not part of this build (run ./vx deps)";
}

// Keeps the name lists because input_names and output_names return references and need something
// to refer to.
struct Session::Impl {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
// Fails with the same "load <path>: " prefix as the full build, so open_model_file's trimming
// works here too.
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
// No Runner is made in this build; the members below only complete the interface for callers that
// compile against it.
core::Result<Runner> Session::runner(std::vector<NamedTensor>, std::vector<std::string>) const {
  return core::fail(kNotBuilt);
}
// Empty, but it must be a complete type for unique_ptr to delete it.
struct Runner::Impl {};
Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runner::~Runner() = default;
Runner::Runner(Runner&& other) noexcept = default;
Runner& Runner::operator=(Runner&& other) noexcept = default;
std::span<float> Runner::floats(std::size_t) { return {}; }
std::span<std::int32_t> Runner::int32s(std::size_t) { return {}; }
std::span<std::int64_t> Runner::int64s(std::size_t) { return {}; }
core::Status Runner::run() { return core::fail(kNotBuilt); }
std::span<const float> Runner::output_floats(std::size_t) const { return {}; }
std::span<const std::int64_t> Runner::output_int64s(std::size_t) const { return {}; }
core::Status Runner::feed_back(std::size_t, std::size_t) { return core::fail(kNotBuilt); }
core::Result<std::string> runtime_version() { return core::fail(kNotBuilt); }
std::vector<std::string> available_providers() { return {}; }
// An empty path, as this build has no library to point at.
std::filesystem::path runtime_library() { return {}; }
core::Status load_runtime_library(const std::filesystem::path&) { return core::fail(kNotBuilt); }

#endif

}  // namespace vorbellix::stt::local::onnx_session
