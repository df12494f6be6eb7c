#pragma once
// Frees the loaded inference state of a local model once a one-off job (the command line) is done.
#include "models/registry.hpp"

namespace vorbellix::stt::local {

void release_model(const models::registry::CatalogModel& model);

}  // namespace vorbellix::stt::local
