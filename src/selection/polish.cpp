#include "selection/internal/polish.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/try.hpp"
#include "dictionary/replacements.hpp"
#include "dictionary/word_budget.hpp"
#include "inject/fit.hpp"
#include "inject/injectors.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shape.hpp"
#include "pipeline/state.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "selection/internal/text.hpp"
#include "settings/prompt_terms.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

namespace {

using namespace std::chrono_literals;
constexpr auto kIdleWait = 400ms;
constexpr auto kIdlePoll = 20ms;

void wait_for_idle(const Services& svc) {
  const auto start = std::chrono::steady_clock::now();
  while (pipeline::read_pipeline_state(svc.shared.dictation.pipeline) != pipeline::PipelineState::Idle &&
         std::chrono::steady_clock::now() - start < kIdleWait) {
    pause(svc, kIdlePoll);
  }
}

std::optional<WorkingCopy> copy_last_dictation(const Services& svc) {
  std::optional<WorkingCopy> copy;
  if (auto g = svc.shared.dictation.last_dictation.lock(); g && g->get()) {
    const pipeline::LastDictation& d = *g->get();
    copy = WorkingCopy{d.source_text, d.final_text, d.transform_ids, d.final_text};
  }
  if (!copy) return copy;
  if (auto g = svc.insertion.last_inserted_text.lock(); g && g->get() && same_text(*g->get(), copy->final_text)) {
    copy->inserted = *g->get();
  }
  return copy;
}

SelectionSource choose_source(const SelectionRead& read, const std::optional<WorkingCopy>& last) {
  if (read.password_field) return source::PasswordField{};
  if (read.ax_text && !text::is_blank(*read.ax_text)) {
    const std::string_view t = text::trim(*read.ax_text);
    if (last && (t == text::trim(last->inserted) || t == text::trim(last->final_text))) {
      return source::LastDictation{true};
    }
    return source::Selection{*read.ax_text, false};
  }
  if (last && read.dictation_before_caret) return source::LastDictation{false};
  if (read.copied_text && !text::is_blank(*read.copied_text)) return source::Selection{*read.copied_text, true};
  if (last) return source::LastDictationForClipboard{};
  return source::Nothing{};
}

bool is_last_dictation(const SelectionSource& s) {
  return std::holds_alternative<source::LastDictation>(s) || std::holds_alternative<source::LastDictationForClipboard>(s);
}

std::string failure_message(const ModelFailure& failure) {
  return failure.timed_out ? "The model did not answer in time — nothing was changed"
                           : "The model did not return anything usable";
}

}  // namespace

std::string polish_transform_id(const settings::Settings& settings) {
  const auto& id = settings.transforms.auto_apply;
  if (id && !text::is_blank(*id)) return *id;
  return "clean";
}

std::expected<std::string, std::string> rewrite_text(const Services& svc, const std::string& text,
                                                     const std::optional<WorkingCopy>& last,
                                                     const SelectionSource& source, const settings::Settings& settings,
                                                     bool translate) {
  ModelAsk ask;
  ask.prompt_terms = settings::dictionary_prompt_terms(settings.dictionary);
  ask.settings = settings;
  const auto& list = settings.transforms.items;
  if (translate) {
    auto transform = pipeline::translate_to_mode(settings.hotkeys.translate_to);
    if (!transform) return std::unexpected(fmt::format("There is no translation into {}", settings.hotkeys.translate_to));
    ask.text = text;
    ask.transforms.push_back(std::move(*transform));
  } else if (is_last_dictation(source) && last) {
    bool has_model = false;
    for (const std::string& id : last->transform_ids) {
      ask.transforms.push_back(pipeline::transforms::find_transform(id, list));
      if (ask.transforms.back().kind == settings::TransformKind::Ai) {
        has_model = true;
        break;
      }
    }
    if (!has_model) ask.transforms.push_back(pipeline::transforms::find_transform(polish_transform_id(settings), list));
    ask.text = last->source_text;
    ask.cleanup_step = true;
  } else {
    ask.text = dictionary::apply_dictionary(text, pipeline::shape::to_dictionary(settings.dictionary)).text;
    ask.transforms.push_back(pipeline::transforms::find_transform(polish_transform_id(settings), list));
  }
  if (!svc.model) return std::unexpected(failure_message({}));
  auto answer = VX_TRY_AS(svc.model(ask), failure_message);
  if (text::is_blank(answer)) return std::unexpected(failure_message({}));
  return answer;
}

namespace {

// The key event backend, when it opens; the selection is then also read by copying it.
std::shared_ptr<inject::KeyEventBackend> optional_backend(const Services& svc) {
  inject::InsertionState insertion = svc.insertion;
  if (auto opened = inject::open_input_backend(insertion)) return *opened;
  return nullptr;
}

// The text to change; none, with the reason shown, for a password field, for nothing to work on, or
// for more words than are changed at once.
std::optional<std::string> text_of_source(const Services& svc, std::string_view action, const SelectionSource& source,
                                          const std::optional<WorkingCopy>& last, bool translate) {
  std::string text;
  if (const auto* s = std::get_if<source::Selection>(&source)) {
    text = s->text;
  } else if (is_last_dictation(source)) {
    text = translate ? last->final_text : last->source_text;
  } else if (std::holds_alternative<source::PasswordField>(source)) {
    emit_error(svc, action, "Password fields are never read");
    return std::nullopt;
  } else {
    emit_error(svc, action, fmt::format("Nothing to {} — select some text or dictate first", action));
    return std::nullopt;
  }
  if (dictionary::clip_to_word_budget(text).clipped) {
    emit_error(svc, action, fmt::format("Too long to change at once — select up to {} words", kWordLimit));
    return std::nullopt;
  }
  return text;
}

void report_not_replaced(const Services& svc, const SelectionSource& source, bool translate) {
  std::string message(kNotReplacedText);
  if (std::holds_alternative<source::LastDictationForClipboard>(source)) {
    message = translate ? "Translation copied — select the original to replace it in place"
                        : "Polished text copied — select the original to replace it in place";
  }
  emit_error(svc, "inject", std::move(message));
}

// A last dictation changed in place is remembered as changed, and as the text last inserted when it
// was replaced without being selected.
void remember_replaced_dictation(const Services& svc, const SelectionSource& source,
                                 const std::optional<WorkingCopy>& last, const std::string& new_text, bool translate) {
  const auto* d = std::get_if<source::LastDictation>(&source);
  if (!d) return;
  if (auto g = svc.shared.dictation.last_dictation.lock(); g && g->get()) {
    g->get()->final_text = new_text;
    if (translate) g->get()->source_text = new_text;
  }
  if (!d->selected && last) {
    if (auto g = svc.insertion.last_inserted_text.lock()) **g = inject::fit::fit_replacement(new_text, last->inserted);
  }
}

}  // namespace

void polish_selection(const Services& svc, bool translate) {
  const std::string_view action = translate ? "translate" : "polish";
  wait_for_idle(svc);
  const settings::Settings settings = pipeline::effective_settings(svc.shared.speech.keys, pipeline::settings_snapshot(svc.shared)).settings;
  if (!check_provider(svc, settings.polish.provider, settings.polish.model)) return;

  const std::optional<WorkingCopy> last = copy_last_dictation(svc);
  const std::shared_ptr<inject::KeyEventBackend> backend = optional_backend(svc);
  const platform::Desktop& desktop = svc.insertion.desktop;
  await_focus_back(svc);
  const SelectionRead read =
      on_main_answer([&] { return read_selection(desktop, last, backend); }).value_or(SelectionRead{});
  const SelectionSource source = choose_source(read, last);
  core::log::info(kTarget, "{}: works on {}", action, describe(source));
  const std::optional<std::string> text = text_of_source(svc, action, source, last, translate);
  if (!text) return;

  start_polishing(svc, translate ? std::optional<std::string>("translate") : std::nullopt);
  auto result = rewrite_text(svc, *text, last, source, settings, translate);
  end_polishing(svc);
  if (!result) {
    emit_error(svc, action, result.error());
    return;
  }
  const std::string& new_text = *result;

  if (auto g = svc.last_ai_edit.lock()) {
    const std::string before = std::holds_alternative<source::Selection>(source) ? *text : last->final_text;
    **g = inject::LastAiEdit{before, new_text, true};
  }

  const bool replaced =
      on_main_answer([&] { return put_back_result(desktop, settings, new_text, last, source, backend); }).value_or(false);
  if (!replaced) {
    report_not_replaced(svc, source, translate);
    return;
  }
  remember_replaced_dictation(svc, source, last, new_text, translate);
}

void spawn_polish_selection(const Services& svc, bool translate) {
  spawn_task(svc, [svc, translate] { polish_selection(svc, translate); });
}

}  // namespace vorbellix::selection
