#pragma once
// The dictation's name for the front application's record (front_app/front_app.hpp), kept while
// the pipeline's and the application's code still say `pipeline::FrontApp`.
#include "front_app/front_app.hpp"

namespace vorbellix::pipeline {

using FrontApp = front_app::FrontApp;

}  // namespace vorbellix::pipeline
