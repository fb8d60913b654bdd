/*
 * Polls a mutex instead of blocking on it, so that a long holder cannot hang the caller.
 */
#include "remote/bounded_lock.h"

#include "core/clock.h"

namespace hfamp {

std::unique_lock<std::mutex> TryLockBounded(std::mutex* m) {
    if (!m) return {};
    std::unique_lock<std::mutex> lock(*m, std::defer_lock);
    for (int tries = 0; tries < 10; ++tries) {
        if (lock.try_lock()) break;
        SleepMs(1);
    }
    return lock;
}

}  // namespace hfamp
