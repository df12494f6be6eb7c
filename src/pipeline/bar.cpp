#include "pipeline/bar.hpp"

namespace vorbellix::pipeline {

void refresh_bar(platform::Shell&, int) {}

}  // namespace vorbellix::pipeline
