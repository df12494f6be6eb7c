#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace vorbellix::core::regex {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  // The limits every match runs under; only read once made, so one context serves every thread.
  pcre2_match_context* limits = nullptr;
  bool jit = false;
  ~Code() {
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
  }
};

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern, Options options) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  pcre2_set_parens_nest_limit(ctx.get(), options.nest_limit);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, ctx.get());
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (size > kCompiledSizeLimit) {
    return std::unexpected(fmt::format("Compiled regex exceeds size limit of {} bytes.", kCompiledSizeLimit));
  }
  owned->limits = pcre2_match_context_create(nullptr);
  if (!owned->limits) return std::unexpected(std::string("out of memory"));
  pcre2_set_match_limit(owned->limits, kMatchLimit);
  pcre2_set_depth_limit(owned->limits, kDepthLimit);
  // Machine code where the library has it: the interpreter checks the UTF-8 of the rest of the
  // text on every call, so a scan of many matches over one text would grow with its square.
  owned->jit = options.jit && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Pattern(std::move(owned));
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t start) const {
  if (start > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!md) return std::nullopt;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(code_->code, subject, text.size(), start, 0, md.get(), code_->limits);
  // The machine code gives up where the interpreter may not (its own stack, its own count of
  // the match limit): anything but a plain miss is asked of the interpreter, whose answer holds.
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && code_->jit) {
    rc = pcre2_match(code_->code, subject, text.size(), start, PCRE2_NO_JIT, md.get(), code_->limits);
  }
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(md.get());
  Match m;
  const std::size_t groups = group_count() + 1;
  m.groups.resize(groups, {kUnset, kUnset});
  for (std::size_t g = 0; g < groups && g < pairs; ++g) {
    if (g < static_cast<std::size_t>(rc) && ov[2 * g] != PCRE2_UNSET) m.groups[g] = {ov[2 * g], ov[2 * g + 1]};
  }
  return m;
}

std::optional<std::size_t> Pattern::group_number(std::string_view name) const {
  const std::string owned(name);
  const int n = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(owned.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t Pattern::group_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

}  // namespace vorbellix::core::regex
