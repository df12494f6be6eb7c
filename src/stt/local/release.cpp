#include "stt/local/release.hpp"

namespace vorbellix::stt::local {

// No local engine is cached in this process yet, so there is nothing to free.
void release_model(const models::registry::CatalogModel&) {}

}  // namespace vorbellix::stt::local
