#pragma once
// The dictation's names for the landing-place judgement (front_app/surface.hpp), kept while the
// pipeline's and the application's code still say `pipeline::polish::app_surface`.
#include "front_app/surface.hpp"

namespace vorbellix::pipeline::polish {

using front_app::app_surface;
using front_app::AppSurface;

}  // namespace vorbellix::pipeline::polish
