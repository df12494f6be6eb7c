// The product's names, apart from the rest of the configuration: the command-line program needs the
// identifier (for the single-instance socket) and nothing that builds the web assets.
#include "assets/context.hpp"

namespace vorbellix::assets {

Identity identity() { return Identity{"Vorbellix", "1.4.1", "com.brindlet.vorbellix", std::nullopt}; }

}  // namespace vorbellix::assets
