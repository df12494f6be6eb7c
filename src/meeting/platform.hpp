#pragma once
// The dictation's names for the browser test (front_app/browser.hpp), kept while its key-down
// still says `meeting::platform::browser_bundle_id`.
#include "front_app/browser.hpp"

namespace vorbellix::meeting::platform {

using front_app::browser_bundle_id;

}  // namespace vorbellix::meeting::platform
