// The program's heap allocations, counted for the benchmarks that must show
// none per frame. Every allocation of the benchmark program passes here;
// kept out of line, so that the compiler pairs new with delete, not with the
// malloc and free inside them.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench_support.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace hfamp::bench {

std::uint64_t HeapAllocations() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace hfamp::bench
