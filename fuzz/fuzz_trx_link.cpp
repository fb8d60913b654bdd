// Feeds arbitrary bytes from the transceiver through the link's block
// receiver, the parameter and spectrum decoders and the requests after each
// block, as the Serial thread does, without a port. First byte: bit 0 sets
// FFTactive '0' (the client's spectrum window is built), bit 1 makes the
// transceiver the frequency source.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

int ReadInput(void* ctx, std::uint8_t* buf, int n) {
    auto* in = static_cast<Input*>(ctx);
    if (n < 0 || in->size - in->at < static_cast<std::size_t>(n)) return -1;
    if (n > 0) std::memcpy(buf, in->data + in->at, static_cast<std::size_t>(n));
    in->at += static_cast<std::size_t>(n);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp;
    if (size < 1) return 0;
    auto setup = std::make_unique<SetupRecord>();
    hfamp::fuzz::FreshWorks works;
    std::mutex serMut;
    TrxParams record;
    works->setup = setup.get();
    works->serMut = &serMut;
    works->trxParams = &record;
    setup->FFTactive.store((data[0] & 0x01) ? '0' : '1');
    works->ModeWorkIdx.store((data[0] & 0x02) ? 1 : 0);

    Input in{data + 1, size - 1};
    const TrxReader reader{ReadInput, &in};
    auto block = std::make_unique<TrxBlock>();
    for (;;) {
        const std::size_t before = in.at;
        const TrxBlockKind kind = ReceiveTrxBlock(works.get(), reader, block.get());
        if (kind == TrxBlockKind::Failed) break;
        if (in.at <= before) std::abort();  // every pass takes at least the type byte
        if (block->len < 0 || block->len > kTrxMaxBlockLength) std::abort();
        HandleTrxBlock(works.get(), kind, *block);
        ServeTrxRequests(works.get());
        if (kind == TrxBlockKind::Spectrum) {
            for (float level : works->spectrumTrace)
                if (!(level >= -192.0f && level <= 63.0f)) std::abort();
            const int start = TrxWindowStart(record.mode, record.pitch, record.offset);
            if (start < 0 || start >= kTrxSpectrumBins) std::abort();
        }
    }
    return 0;
}
