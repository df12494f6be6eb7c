#include "selection/internal/read.hpp"

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "inject/ax.hpp"
#include "inject/fit.hpp"
#include "inject/keycode.hpp"
#include "inject/rich.hpp"
#include "selection/internal/text.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

namespace {

bool matches_last(std::string_view text, const WorkingCopy& last) {
  const std::string_view t = text::trim(text);
  return t == text::trim(last.inserted) || t == text::trim(last.final_text);
}

bool set_selection(const platform::Desktop& desktop, std::string_view text) {
  return inject::ax::set_selected_text(desktop, text);
}

}  // namespace

std::string_view describe(const SelectionSource& s) {
  struct Names {
    std::string_view operator()(const source::Selection& x) const {
      return x.via_copy ? "the selection, read with Ctrl+C" : "the selection";
    }
    std::string_view operator()(const source::PasswordField&) const { return "nothing — a password field"; }
    std::string_view operator()(const source::LastDictation& x) const {
      return x.selected ? "the dictation, selected" : "the dictation before the cursor";
    }
    std::string_view operator()(const source::LastDictationForClipboard&) const {
      return "the last dictation, for the clipboard";
    }
    std::string_view operator()(const source::Nothing&) const { return "nothing"; }
  };
  return std::visit(Names{}, s);
}

SelectionRead read_selection(const platform::Desktop& desktop, const std::optional<WorkingCopy>& last,
                             const std::shared_ptr<inject::KeyEventBackend>& backend) {
  SelectionRead read;
  if (!core::is_main_thread()) {
    inject::ax::log_off_main("AXUIElementCopyAttributeValue");
  } else if (auto element = inject::ax::focused_element(desktop); element && inject::ax::is_secure_field(*element)) {
    read.password_field = true;
    return read;
  }
  read.ax_text = inject::ax::selected_text(desktop);
  if ((!read.ax_text || text::is_blank(*read.ax_text)) && last) {
    if (!core::is_main_thread()) {
      inject::ax::log_off_main("AXUIElementCopyParameterizedAttributeValue");
    } else if (auto element = inject::ax::focused_element(desktop)) {
      read.dictation_before_caret = inject::ax::find_text_before_caret(*element, last->inserted).has_value();
    }
  }
  if (!read.ax_text && !read.dictation_before_caret && backend) {
    read.copied_text = inject::keycode::copy_selection(desktop, *backend);
  }
  return read;
}

bool put_back_result(const platform::Desktop& desktop, const settings::Settings& settings, const std::string& new_text,
                     const std::optional<WorkingCopy>& last, const SelectionSource& source,
                     const std::shared_ptr<inject::KeyEventBackend>& backend) {
  bool replaced = false;
  if (const auto* d = std::get_if<source::LastDictation>(&source); d && last) {
    if (d->selected) {
      const auto now = inject::ax::selected_text(desktop);
      replaced = now && !text::is_blank(*now) && matches_last(*now, *last) &&
                 set_selection(desktop, inject::fit::fit_replacement(new_text, *now));
    } else {
      const std::string fitted = inject::fit::fit_replacement(new_text, last->inserted);
      // The selected stretch leaves out the inserted text's trailing white space, which stays.
      replaced = inject::ax::select_text_before_caret(desktop, last->inserted) &&
                 set_selection(desktop, text::trim_end(fitted));
    }
  } else if (const auto* s = std::get_if<source::Selection>(&source)) {
    if (!s->via_copy) {
      const auto now = inject::ax::selected_text(desktop);
      replaced = now && *now == s->text && set_selection(desktop, keep_outer_whitespace(new_text, s->text));
    } else if (backend && desktop.pasteboard) {
      inject::InjectOptions options;
      options.paste_delay_ms = settings.injection.paste_delay_ms;
      options.restore_clipboard = settings.injection.restore_clipboard;
      replaced = inject::keycode::paste(desktop, *backend, keep_outer_whitespace(new_text, s->text), options).has_value();
    }
  }
  if (!replaced && desktop.pasteboard) {
    (void)inject::rich::write_pasteboard(*desktop.pasteboard, text::trim(new_text));
  }
  return replaced;
}

std::optional<std::string> command_mode_selection(const platform::Desktop& desktop) {
  auto text = inject::ax::selected_text(desktop);
  if (!text || text::is_blank(*text)) return std::nullopt;
  return text;
}

bool replace_selection_if(const platform::Desktop& desktop, std::string_view expected, std::string_view text) {
  const auto selected = inject::ax::selected_text(desktop);
  return selected && *selected == expected && inject::ax::set_selected_text(desktop, text);
}

}  // namespace vorbellix::selection
