/*
 * Gives callers the kFormatVersion constant through an ordinary function call.
 */
#include "vorbellix_sync/version.hpp"
namespace vorbellix_sync {
int format_version() { return kFormatVersion; }
}  // namespace vorbellix_sync
