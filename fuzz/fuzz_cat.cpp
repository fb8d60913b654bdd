// The FT-817 answer decoder on arbitrary bytes: every prefix length the
// poller could hand it, and a check of the result against the digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cat/cat_serial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp;
    const int n = size > 64 ? 64 : static_cast<int>(size);
    std::uint32_t hz = 0xFFFFFFFFu;
    const bool ok = CatAnswerFrequency(n > 0 ? data : nullptr, n, &hz);
    if (ok) {
        if (n < kCatAnswerSize) std::abort();
        std::uint32_t expected = 0;
        for (int i = 0; i < 4; ++i) {
            if (VerifyByteFreq(data[i])) std::abort();
            expected = expected * 100 + (data[i] >> 4) * 10 + (data[i] & 0x0F);
        }
        if (hz != expected * 10 || hz > 999999990u) std::abort();
    } else if (hz != 0xFFFFFFFFu) {
        std::abort();  // a rejected answer must not touch the result
    }
    return 0;
}
