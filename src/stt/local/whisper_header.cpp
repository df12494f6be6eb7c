/*
 * Walks a whisper.cpp model file from front to back and refuses it when its parts do not agree,
 * without reading tensor data into memory. One reader carries the position and the count of bytes
 * left, so the steps must run in file order: header numbers, filter bank and vocabulary, then
 * tensors. The tensor walk gathers a few shapes, which are afterwards compared with the header,
 * and a last estimate compares the weights the header implies with the file's size. A build
 * without local inference accepts any path unread.
 */
#include "stt/local/whisper_header.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/try.hpp"

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <ggml.h>
#endif

namespace vorbellix::stt::local::whisper_runtime {

#ifdef VX_HAVE_LOCAL_INFERENCE

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kQuantVersionFactor = 1000;
// Longer than any tensor name whisper.cpp knows ("decoder.blocks.31.cross_attn_ln.weight").
constexpr std::int32_t kLongestTensorName = 256;

// The file's weight types whisper.cpp's loader turns into a tensor type; any other value makes
// ggml abort.
constexpr std::array<std::pair<int, ggml_type>, 25> kWeightTypes{{
    {GGML_FTYPE_ALL_F32, GGML_TYPE_F32},
    {GGML_FTYPE_MOSTLY_F16, GGML_TYPE_F16},
    {GGML_FTYPE_MOSTLY_BF16, GGML_TYPE_BF16},
    {GGML_FTYPE_MOSTLY_Q4_0, GGML_TYPE_Q4_0},
    {GGML_FTYPE_MOSTLY_Q4_1, GGML_TYPE_Q4_1},
    {GGML_FTYPE_MOSTLY_Q1_0, GGML_TYPE_Q1_0},
    {GGML_FTYPE_MOSTLY_Q5_0, GGML_TYPE_Q5_0},
    {GGML_FTYPE_MOSTLY_Q5_1, GGML_TYPE_Q5_1},
    {GGML_FTYPE_MOSTLY_Q8_0, GGML_TYPE_Q8_0},
    {GGML_FTYPE_MOSTLY_MXFP4, GGML_TYPE_MXFP4},
    {GGML_FTYPE_MOSTLY_NVFP4, GGML_TYPE_NVFP4},
    {GGML_FTYPE_MOSTLY_Q2_K, GGML_TYPE_Q2_K},
    {GGML_FTYPE_MOSTLY_Q3_K, GGML_TYPE_Q3_K},
    {GGML_FTYPE_MOSTLY_Q4_K, GGML_TYPE_Q4_K},
    {GGML_FTYPE_MOSTLY_Q5_K, GGML_TYPE_Q5_K},
    {GGML_FTYPE_MOSTLY_Q6_K, GGML_TYPE_Q6_K},
    {GGML_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_IQ2_XXS},
    {GGML_FTYPE_MOSTLY_IQ2_XS, GGML_TYPE_IQ2_XS},
    {GGML_FTYPE_MOSTLY_IQ3_XXS, GGML_TYPE_IQ3_XXS},
    {GGML_FTYPE_MOSTLY_IQ1_S, GGML_TYPE_IQ1_S},
    {GGML_FTYPE_MOSTLY_IQ1_M, GGML_TYPE_IQ1_M},
    {GGML_FTYPE_MOSTLY_IQ4_NL, GGML_TYPE_IQ4_NL},
    {GGML_FTYPE_MOSTLY_IQ4_XS, GGML_TYPE_IQ4_XS},
    {GGML_FTYPE_MOSTLY_IQ3_S, GGML_TYPE_IQ3_S},
    {GGML_FTYPE_MOSTLY_IQ2_S, GGML_TYPE_IQ2_S},
}};

// In file order and parallel to the values read in read_hparams, which uses the index to name the
// offending field.
constexpr std::array<std::string_view, 11> kHparamNames{
    "n_vocab",      "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
    "n_text_state", "n_text_head", "n_text_layer",  "n_mels",       "ftype"};

// Filled by position from the values read, so the order must match kHparamNames. The file holds
// 32-bit numbers; 64 bits leave room for the sums and products made from them.
struct Hparams {
  std::int64_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

// Reads the file front to back; `left` is what remains after the position.
class HeaderReader {
 public:
  // Keeps a reference, so the stream must outlive the reader. The size sets the limit that reads
  // and skips are checked against.
  HeaderReader(std::ifstream& in, std::uint64_t size) : in_(in), left_(size) {}
  std::uint64_t left() const { return left_; }
  // Takes the value's bytes as they lie in the file, in the machine's own byte order. Too few
  // bytes or a failed read give none and leave the count unchanged.
  template <class T>
  std::optional<T> next() {
    T v{};
    if (left_ < sizeof v || !in_.read(reinterpret_cast<char*>(&v), sizeof v)) return std::nullopt;
    left_ -= sizeof v;
    return v;
  }
  bool bytes(std::string& out, std::uint64_t n) {
    // Checked before the resize, so a length larger than the file cannot cause a huge allocation.
    if (n > left_) return false;
    out.resize(n);
    if (n != 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) return false;
    left_ -= n;
    return true;
  }
  bool skip(std::uint64_t n) {
    // Needed because seeking a file stream beyond its end does not fail by itself; a cut-off file
    // would go unnoticed until a later read.
    if (n > left_) return false;
    if (!in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) return false;
    left_ -= n;
    return true;
  }

 private:
  std::ifstream& in_;
  std::uint64_t left_;
};

using Shape = std::vector<std::int64_t>;

// Gives text such as "[3, 80]" for error messages.
std::string shape_text(const Shape& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Bytes of a tensor of `elements` elements of `type`, none when the type is not one ggml has.
std::optional<double> bytes_per_element(std::int64_t type) {
  // The number comes from the file, so it is checked before the cast; ggml's own lookups expect a
  // type within this range.
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto t = static_cast<ggml_type>(type);
  const std::int64_t block = ggml_blck_size(t);
  const std::size_t size = ggml_type_size(t);
  // An entry without a block length or size cannot hold data, and a zero block length would also
  // break the division below.
  if (block <= 0 || size == 0) return std::nullopt;
  // Quantized types pack several elements into a block, so the result can be a fraction: 32
  // elements in 18 bytes give 0.5625.
  return static_cast<double>(size) / static_cast<double>(block);
}

std::string damaged(std::string_view why) { return fmt::format("the model file is damaged: {}", why); }

core::Result<Hparams> read_hparams(HeaderReader& r) {
  const auto magic = r.next<std::uint32_t>();
  if (!magic || *magic != kGgmlMagic) return core::fail("whisper.cpp could not read the model");
  std::array<std::int64_t, 11> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto n = r.next<std::int32_t>();
    if (!n) return core::fail(damaged("its header is cut off"));
    v[i] = *n;
    // The last value, ftype, is exempt because zero is allowed there; weight_type judges it later.
    // The others being positive is also what keeps the remainders below from dividing by zero.
    if (i + 1 < v.size() && *n <= 0) return core::fail(damaged(fmt::format("{} is {}", kHparamNames[i], *n)));
  }
  const Hparams h{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
  // Attention splits the state evenly among its heads: 384 over 6 heads gives 64 each, while 384
  // over 7 is refused.
  if (h.n_audio_state % h.n_audio_head != 0)
    return core::fail(damaged(fmt::format("n_audio_state {} is not a multiple of n_audio_head {}", h.n_audio_state, h.n_audio_head)));
  if (h.n_text_state % h.n_text_head != 0)
    return core::fail(damaged(fmt::format("n_text_state {} is not a multiple of n_text_head {}", h.n_text_state, h.n_text_head)));
  // check_weights_fit relies on this too, using the audio state for the text layers as well.
  if (h.n_audio_state != h.n_text_state)
    return core::fail(damaged(fmt::format("n_audio_state {} and n_text_state {} differ", h.n_audio_state, h.n_text_state)));
  return h;
}

// The thousands carry a quantization version, so only the remainder is looked up: 2007 is searched
// for as 7.
std::optional<ggml_type> weight_type(std::int64_t ftype) {
  if (ftype < 0) return std::nullopt;
  for (const auto& [f, t] : kWeightTypes)
    if (f == ftype % kQuantVersionFactor) return t;
  return std::nullopt;
}

}  // namespace

namespace {

using NamedShapes = std::map<std::string, Shape, std::less<>>;

// The mel filter bank and the vocabulary that follow the header, each within the file.
core::Result<void> skip_filters_and_vocabulary(HeaderReader& r) {
  const auto n_mel = r.next<std::int32_t>();
  const auto n_fft = r.next<std::int32_t>();
  // Widened before multiplying, because the product can exceed 32 bits. Even two largest positive
  // 32-bit counts times 4 bytes stay below 2^64, so the bound in skip sees the true size.
  if (!n_mel || !n_fft || *n_mel <= 0 || *n_fft <= 0 ||
      !r.skip(static_cast<std::uint64_t>(*n_mel) * static_cast<std::uint64_t>(*n_fft) * sizeof(float)))
    return core::fail(damaged("its mel filter bank does not fit the file"));

  const auto words = r.next<std::int32_t>();
  // An entry takes at least the 4 bytes of its length, so a count of 1000000 needs 4000000 bytes
  // left. This refuses an absurd count before the loop starts; -1 in the message also stands for a
  // count that could not be read.
  if (!words || *words < 0 || static_cast<std::uint64_t>(*words) * sizeof(std::uint32_t) > r.left())
    return core::fail(damaged(fmt::format("a vocabulary of {} entries does not fit the file", words.value_or(-1))));
  for (std::int32_t i = 0; i < *words; ++i) {
    const auto len = r.next<std::uint32_t>();
    if (!len || !r.skip(*len)) return core::fail(damaged(fmt::format("vocabulary entry {} runs past the end of the file", i)));
  }
  return {};
}

// One tensor's entry, its data skipped; the shape of a tensor in `named` is kept there.
core::Result<void> read_tensor(HeaderReader& r, std::int64_t index, NamedShapes& named) {
  // The fields are read in the order they are stored: three counts, then the dimensions, the name
  // and the data. Changing the order would misread everything after it.
  const auto dims = r.next<std::int32_t>();
  const auto name_len = r.next<std::int32_t>();
  const auto type = r.next<std::int32_t>();
  if (!dims || !name_len || !type) return core::fail(damaged(fmt::format("tensor {} is cut off", index)));
  if (*dims < 1 || *dims > 4) return core::fail(damaged(fmt::format("tensor {} has {} dimensions", index, *dims)));
  if (*name_len < 1 || *name_len > kLongestTensorName)
    return core::fail(damaged(fmt::format("tensor {} has a name of {} bytes", index, *name_len)));
  const auto per_element = bytes_per_element(*type);
  if (!per_element) return core::fail(damaged(fmt::format("tensor {} has type {}", index, *type)));
  Shape shape;
  // A double, since four 32-bit dimensions multiplied together can overflow a 64-bit integer.
  double elements = 1;
  for (std::int32_t d = 0; d < *dims; ++d) {
    const auto n = r.next<std::int32_t>();
    if (!n || *n < 1) return core::fail(damaged(fmt::format("tensor {} has a dimension of {}", index, n.value_or(0))));
    shape.push_back(*n);
    elements *= static_cast<double>(*n);
  }
  std::string name;
  if (!r.bytes(name, static_cast<std::uint64_t>(*name_len)))
    return core::fail(damaged(fmt::format("tensor {} is cut off", index)));
  // For example, 384 by 1500 elements at 2 bytes each make 1152000 bytes to skip.
  const double data = elements * *per_element;
  // Compared as a double first: converting a value beyond the 64-bit range to an integer would be
  // undefined.
  if (data > static_cast<double>(r.left()) || !r.skip(static_cast<std::uint64_t>(data)))
    return core::fail(damaged(fmt::format("tensor {} runs past the end of the file", name)));
  // Only names seeded by read_tensors are kept, so the map does not grow with the file. If a name
  // comes twice, the later shape replaces the earlier.
  if (const auto it = named.find(name); it != named.end()) it->second = std::move(shape);
  return {};
}

// Every tensor the loader makes for these layers must be in the file, and no other; answers the
// shapes of the tensors whose shape the header fixes.
core::Result<NamedShapes> read_tensors(HeaderReader& r, const Hparams& h) {
  // With 4 audio and 4 text layers this is 11 + 60 + 96 = 167 tensors.
  const std::int64_t expected = 11 + 15 * h.n_audio_layer + 24 * h.n_text_layer;
  // An empty shape means not seen yet, which check_shapes reports as missing.
  NamedShapes named{{"encoder.positional_embedding", {}},
                    {"encoder.conv1.weight", {}},
                    {"encoder.conv2.weight", {}},
                    {"decoder.positional_embedding", {}},
                    {"decoder.token_embedding.weight", {}}};
  std::int64_t tensors = 0;
  // Runs until no byte is left, so stray bytes after the last tensor are read as another entry and
  // refused.
  while (r.left() != 0) {
    VX_TRY(read_tensor(r, tensors, named));
    // One tensor too many settles the matter; the rest of an overlong file is not walked, and the
    // message says "more" because the true count is unknown.
    if (++tensors > expected) break;
  }
  if (tensors != expected)
    return core::fail(damaged(fmt::format("{} audio and {} text layers need {} tensors, the file holds {}",
                                          h.n_audio_layer, h.n_text_layer, expected, tensors > expected ? std::string("more") : std::to_string(tensors))));
  return named;
}

core::Result<void> check_shapes(const Hparams& h, const NamedShapes& named) {
  // Dimensions are listed in the order the file stores them, which is the order read_tensor
  // collects.
  const std::pair<std::string_view, Shape> wanted[] = {
      {"encoder.positional_embedding", {h.n_audio_state, h.n_audio_ctx}},
      {"encoder.conv1.weight", {3, h.n_mels, h.n_audio_state}},
      {"encoder.conv2.weight", {3, h.n_audio_state, h.n_audio_state}},
      {"decoder.positional_embedding", {h.n_text_state, h.n_text_ctx}},
      {"decoder.token_embedding.weight", {h.n_text_state, h.n_vocab}},
  };
  for (const auto& [name, shape] : wanted) {
    // The lookup is not tested because read_tensors seeds these same five names; a name added to
    // this table must be added there too.
    const Shape& got = named.find(name)->second;
    if (got != shape)
      return core::fail(damaged(fmt::format("{} is {}, its header says {}", name, got.empty() ? "missing" : shape_text(got),
                                            shape_text(shape))));
  }
  return {};
}

// The loader sizes its buffers by the header before it reads a weight: the largest tensors it
// makes must fit in the file's bytes.
core::Result<void> check_weights_fit(const Hparams& h, ggml_type wtype, std::uint64_t size) {
  // Dereferenced without a test, so the type must be one ggml gives a size for.
  const double w = *bytes_per_element(wtype);
  const double s = static_cast<double>(h.n_audio_state);
  // With 4 layers of each kind, a state of 384, 50000 vocabulary entries and 2 bytes per element,
  // this is 14155776 + 18874368 + 38400000 = 71430144 bytes. Doubles keep extreme header values
  // from overflowing.
  const double needed = static_cast<double>(h.n_audio_layer) * 12 * s * s * w + static_cast<double>(h.n_text_layer) * 16 * s * s * w +
                        s * static_cast<double>(h.n_vocab) * w;
  if (needed > static_cast<double>(size))
    return core::fail(damaged(fmt::format("its layers need {:.0f} bytes of weights, the file has {}", needed, size)));
  return {};
}

}  // namespace

core::Result<void> check_model_header(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code reports a missing or unreadable file as a result, not as an
  // exception.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return core::fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("the model file could not be opened");
  HeaderReader r(in, size);

  const auto h = VX_TRY(read_hparams(r));
  // Tested before the walk, so an unknown weight type is refused without going through the
  // tensors.
  const auto wtype = weight_type(h.ftype);
  if (!wtype) return core::fail(damaged(fmt::format("ftype {} is not a weight type", h.ftype)));
  VX_TRY(skip_filters_and_vocabulary(r));
  const NamedShapes named = VX_TRY(read_tensors(r, h));
  VX_TRY(check_shapes(h, named));
  // Compares against the size of the whole file, not against what the reader has left, which is
  // zero by now.
  return check_weights_fit(h, *wtype, size);
}

#else

// Without ggml there are no type sizes to check against, so the path is neither opened nor tested
// for existence.
core::Result<void> check_model_header(const std::filesystem::path&) { return {}; }

#endif

}  // namespace vorbellix::stt::local::whisper_runtime
