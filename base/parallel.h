// Running independent calls side by side.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel {

// Calls fn(n) for every n in [0, count), at most width at a time: on the
// caller's thread and up to width - 1 threads of its own. Returns once every
// call has returned. fn must be safe to call from several threads at once;
// each n is given to exactly one call.
void forEachInParallel(size_t count, size_t width, const std::function<void(size_t)>& fn);

}  // namespace quorvel
