/*
 * Moves the amplifier to the band row of the current frequency by queueing command codes.
 * FollowFrequencySource refreshes txFrequency from the selected source; FollowFrequencyChange then
 * compares it with followedFrequency and, on a difference, runs the filter, threshold and band-row
 * steps. GestioneAntennaAutomatica settles the antenna before the tuner, because
 * GestioneLoadTuneVal picks its tune table by antennaIdx. The state they share lives in the
 * atomics of works.
 */
#include "tuner/frequency_follow.h"

#include <cstdio>

#include "amp/commands.h"
#include "amp/link.h"
#include "core/log.h"
#include "core/works.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/captions.h"

namespace hfamp {
namespace {

// With -1 here FollowFrequencyChange would follow again on the next pass; 100 records that the
// lookup ran and found no band.
constexpr int kNoBand = 100;

bool Transmitting(const Works* works) { return (works->ampStatus1.load() & 0x01) != 0; }

}  // namespace

void LabelByPassNova(Works* works, const char* text) {
    if (works->screenId.load() != SCR_TUNE) return;
    SetCaption(works, SCR_TUNE, 4, 2, text);
}

void GestioneLoadTuneVal(Works* works, int /*unused*/) {
    if (works->autotuneState.load() != 0) return;  // the autotune keeps the tuner
    int segStart = 0, segEnd = 0, firstIdx = 0, endIdx = 0;
    const int index = AtuIdxSearch(works, works->txFrequency.load(), &segStart, &segEnd, &firstIdx, &endIdx);
    // A result of 1 means that neither this index nor the rest of its segment holds a tune; 0
    // means that one can be recalled.
    if (EsisteTuneValInTabRam(works, index, firstIdx, endIdx, works->antennaIdx.load()) == 1) {
        ErrPrint("CAMBIO FREQ: BP!!\n");
        SetTuneLabel(works, kTuneLabelNoData);
        IncPNTIn_CMDLinear(CMD_MT_DEFAULT, works);
    } else {
        ErrPrint("CAMBIO FREQ: LOAD MEM TUNE!!\n");
        IncPNTIn_CMDLinear(CMD_MT_MEM, works);
    }
}

void GestioneAntennaAutomatica(Works* works) {
    works->bandRowIdx.store(kNoBand);
    BandRow row;
    const int idx = SearchBandRow(works, works->txFrequency.load(), &row);
    if (idx < 0) return;  // in no band: antenna, amplifier and tuner stay as they are
    works->bandRowIdx.store(idx);

    // Antenna (0 keeps the present one).
    if (row.antenna != 0 && row.antenna != works->antennaIdx.load() + 1) {
        // The row counts antennas from 1, antennaIdx from 0: a row value of 2 stores 1.
        works->antennaIdx.store(row.antenna - 1);
        if (works->screenId.load() == SCR_MAIN) {
            char text[kCaptionSize];
            std::snprintf(text, sizeof text, "Auto %d", row.antenna);
            SetCaption(works, SCR_MAIN, 3, 2, text);
        }
        IncPNTIn_CMDLinear(CMD_SA, works);
    }

    // Tuner.
    if (row.atuBypass == 1) {
        IncPNTIn_CMDLinear(CMD_MT_BYPASS0, works);
        SetTuneLabel(works, kTuneLabelBypassed);
    } else {
        GestioneLoadTuneVal(works, 1);
    }

    // Drive power of the transceiver, in steps of 0.1 W.
    int d = static_cast<int>(row.pwrIn * 1000.0f);
    // Integer division drops what is below 0.1 W: 12.35 W gives 12350, then 12300. A row with 0 W
    // requests nothing and leaves antTabValue as it was.
    d = d / 100 * 100;
    ErrPrint("ANTENNA TAB :  %i  %i\n", d, works->antTabValue.load());
    if (d > 0) {
        // The value goes in before the flag, so a thread that sees kAntTabDue finds the new power.
        // fetch_or leaves the other flag bits alone.
        works->antTabValue.store(d);
        works->antTabFlags.fetch_or(kAntTabDue);
        ErrPrint("GO ANTENNA TAB :  %i  %i\n", d, d);
    }

    // Amplifier operation or standby, and the attenuator.
    if (row.ampEnable != 0) {
        if (works->ampBypassed.load() == 1) {
            LabelByPassNova(works, "Off");
            IncPNTIn_CMDLinear(CMD_AB0, works);
        }
        ErrPrint("---------------  ANTENNA AUTOMATICA: %i (set %i), %i (%i)\n", works->attenuator.load(),
                 works->attenuatorActual.load(), row.attenuator, idx);
        works->attenuatorShown.store(row.attenuator);
        // The shown step is set in either case, but a command is queued only when the step
        // differs.
        if (works->attenuator.load() != row.attenuator) {
            works->attenuator.store(row.attenuator);
            IncPNTIn_CMDLinear(CMD_AT_OPER, works);
        }
    } else if (works->ampBypassed.load() == 0) {
        IncPNTIn_CMDLinear(CMD_AB1, works);
        LabelByPassNova(works, "On");
    }

    SetAttenuatorLabel(works);
}

void FollowFrequencySource(Works* works, std::uint32_t trxFrequency) {
    switch (works->ModeWorkIdx.load()) {
    case 1:
        if (!Transmitting(works)) works->txFrequency.store(trxFrequency);
        break;
    case 2:
        if (works->antennaIn.load() > 0) {
            works->antennaIn.store(0);
            IncPNTIn_CMDLinear(CMD_AN, works);
        }
        works->txFrequency.store(works->catFrequency.load());
        break;
    case 0:
        works->txFrequency.store(works->measuredFrequency.load());
        if (works->antennaIn.load() > 0) {
            works->antennaIn.store(0);
            IncPNTIn_CMDLinear(CMD_AN, works);
        }
        break;
    default:
        LogInfo("Switch error\n");
        break;
    }
}

bool FollowFrequencyChange(Works* works) {
    if (Transmitting(works)) return false;  // nothing follows while the amplifier transmits
    const std::uint32_t f = works->txFrequency.load();
    // A bandRowIdx of -1 forces a follow at an unchanged frequency, as after a factory reset.
    if (f == works->followedFrequency.load() && works->bandRowIdx.load() != -1) return false;
    if (works->ModeWorkIdx.load() != 0) IncPNTIn_CMDLinear(CMD_FA, works);
    SetFilterFromfreq(works);
    SearchCambioSoglie_TS(works);
    GestioneAntennaAutomatica(works);
    // Stores the value read at the start, so a txFrequency that moved during the steps above still
    // differs on the next pass.
    works->followedFrequency.store(f);
    return true;
}

void InitFollowDefaults(Works* works) {
    works->followedFrequency.store(0);
    works->antTabValue.store(0);
    works->antTabFlags.store(0);
}

}  // namespace hfamp
