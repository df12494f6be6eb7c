#pragma once
// The numbers of a model file in whisper.cpp's format, checked before whisper.cpp reads it: the
// loader divides by the head counts, sizes its tensors by the hyper-parameters, reads as many
// vocabulary entries as the file says and aborts on a weight type it does not know, all before it
// compares anything with the file. So every such number is checked here against the file itself.
//
// Layout (little-endian): magic "ggml" as u32; 11 i32 hyper-parameters (n_vocab, n_audio_ctx,
// n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head, n_text_layer,
// n_mels, ftype); the mel bank (i32 n_mel, i32 n_fft, n_mel * n_fft f32); the vocabulary (i32
// count, then per entry a u32 length and its bytes); then the tensors to the end of the file, each
// i32 n_dims, i32 name length, i32 type, n_dims i32 dimensions (fastest first), the name, the data.
#include <filesystem>

#include "core/error.hpp"

namespace vorbellix::stt::local::whisper_runtime {

// Reads the header, the vocabulary and every tensor's header (the weights are skipped), in bounded
// memory. The error names the number that does not fit, as "the model file is damaged: …".
[[nodiscard]] core::Result<void> check_model_header(const std::filesystem::path& path);

}  // namespace vorbellix::stt::local::whisper_runtime
