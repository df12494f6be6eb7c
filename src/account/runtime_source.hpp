#pragma once
// How a service that outlives one call reaches the account runtime: it asks for the runtime of the
// moment at each use (the application's state holds it and may replace it) and holds what it got
// for that use only. None: the state is gone (or a test made no runtime), so the account's secret
// store counts as closed.
#include <functional>
#include <memory>

namespace vorbellix::account {

struct Runtime;

using RuntimeSource = std::function<std::shared_ptr<Runtime>()>;

}  // namespace vorbellix::account
