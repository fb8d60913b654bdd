// The bounded try-lock of serMut and wsMutex: up to 10 tries, 1 ms apart,
// after which the caller drops its operation.
#pragma once

#include <mutex>

namespace hfamp {

// The lock is not owned when every try failed (or m is null).
std::unique_lock<std::mutex> TryLockBounded(std::mutex* m);

}  // namespace hfamp
