/*
 * Counts lines per cause: admit lets the first few through, and close reports how many more were
 * asked for.
 */
#include "core/line_budget.hpp"

namespace vorbellix::core::log {

LineBudget::LineBudget(Level level, std::string_view target, std::size_t per_cause)
    : level_(level), target_(target), per_cause_(per_cause) {}

LineBudget::~LineBudget() { close(); }

bool LineBudget::admit(std::string_view cause) {
  for (auto& [text, asked] : causes_) {
    if (text != cause) continue;
    // With per_cause_ 2, the third ask makes asked 3 and is refused.
    return ++asked <= per_cause_;
  }
  causes_.emplace_back(std::string(cause), 1);
  return per_cause_ > 0;
}

void LineBudget::close() {
  for (const auto& [text, asked] : causes_)
    if (asked > per_cause_)
      log::write(level_, target_, fmt::format("{} more lines like \"{}\" were left out", asked - per_cause_, text));
  // Emptied so that the destructor's close after an explicit one reports nothing twice.
  causes_.clear();
}

}  // namespace vorbellix::core::log
