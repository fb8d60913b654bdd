// Tune supervision in QUV work mode: the maker's transceiver drives the
// tune with its own carrier, so the supervisor loop starts a tune when the
// operator transmits, holds off after a tune, and asks for (and times out)
// the carrier that the TUNE key needs.
#include "amp/alarms.h"
#include "amp/link.h"
#include "core/log.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "tuner/autotune.h"

namespace hfamp {

namespace {

// Supervisor passes between the carrier request and the abort.
constexpr int kCarrierWaitPasses = 30;
// Supervisor passes of the hold-off after a tune.
constexpr int kHoldOffPasses = 10;

void ClearFlags(Works* works, std::uint8_t bits) { works->tuneFlags.fetch_and(static_cast<std::uint8_t>(~bits)); }

void ResetCounters(Works* works) {
    works->quvTuneCount.store(0);
    works->quvTuneMark.store(0);
}

}  // namespace

void SupervisionAutotuneQUV(Works* works, const TrxParams& trx) {
    if (works->ModeWorkIdx.load() != 1) return;
    const bool tx = trx.transmitting == 1;
    works->trxTransmitting.store(tx ? 1 : 0);
    if (!(works->AutoTuneMode.load() & 0x01)) return;

    const std::uint8_t flags = works->tuneFlags.load();
    if (tx && !(flags & (kTuneFlagTrxStart | kTuneFlagKeyQuv))) {
        // The operator transmits: tune, unless the manual tune screen has
        // the transceiver or has just released it.
        if (works->keyTuneFlags.load() == 0 && works->keyTuneCountdown.load() == 0) {
            StartAutotune(works);
            works->tuneFlags.fetch_or(kTuneFlagTrxStart);
            ResetCounters(works);
        } else {
            std::int32_t left = works->keyTuneCountdown.load();
            while (left > 0 && !works->keyTuneCountdown.compare_exchange_weak(left, left - 1)) {
            }
        }
        return;
    }
    if (flags & kTuneFlagHold) {
        const std::int32_t a = works->quvTuneCount.load();
        const std::int32_t b = works->quvTuneMark.load();
        if (b + kHoldOffPasses < a) {
            ClearFlags(works, kTuneFlagTrxStart | kTuneFlagKeyQuv | kTuneFlagHold);
            if (!tx) ResetCounters(works);
        } else {
            if (b == 0) works->quvTuneMark.store(a);
            works->quvTuneCount.store(a + 1);
        }
        return;
    }
    if (flags & kTuneFlagKeyQuv) {
        // The wait is counted from the request, not from its delivery: the
        // link sends it only after a block, and a silent transceiver sends
        // none.
        const bool requested = (flags & (kTuneFlagCarrierReq | kTuneFlagCarrierOn)) != 0;
        if (!tx && !requested) {
            // Asked once the burst that prepares the board has gone out.
            if (CmdRingEmpty(works)) {
                works->tuneFlags.fetch_or(kTuneFlagCarrierReq);
                ResetCounters(works);
            }
        } else if (!tx) {
            const std::int32_t a = works->quvTuneCount.fetch_add(1) + 1;
            if (a > kCarrierWaitPasses) {
                ErrPrint("------- QUV TUNE: no carrier from the transceiver, tune aborted\n");
                // An undelivered request dies with the tune: a transceiver
                // that comes back later is not keyed for nothing.
                ClearFlags(works, kTuneFlagCarrierReq);
                EscAutoTune(works, 0);
                AddErrore(works, ERR_TUNE_QUV_ABORT);
                ClearFlags(works, kTuneFlagKeyQuv | kTuneFlagCarrierOn);
            }
        } else if (!(flags & kTuneFlagCarrierOn)) {
            ResetCounters(works);
        }
    }
}

}  // namespace hfamp
