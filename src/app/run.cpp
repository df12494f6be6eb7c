#include "app/run.hpp"

#include <iostream>

#include "cli/usage.hpp"

namespace vorbellix::app {

// The desktop shell is not part of this build yet: say what the command line offers instead.
int run_application(const std::vector<std::string>&) {
  std::cout << cli::kUsage << '\n';
  return 0;
}

}  // namespace vorbellix::app
