// Helpers shared by the benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace hfamp::bench {

// Heap allocations (operator new) of the whole program so far.
std::uint64_t HeapAllocations();

// Sends standard error to /dev/null while alive: the Parts' diagnostic
// lines would otherwise be what a benchmark measures.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace hfamp::bench
