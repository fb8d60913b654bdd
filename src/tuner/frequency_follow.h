// Frequency follow: on a change of the operating frequency, the band row of
// the selected bank sets the antenna, the tuner (bypass, stored tune or the
// default tune), the transceiver's drive power, amplifier operation or
// standby and the attenuator. Only command codes are queued here; the link
// thread sends them in queue order.
#pragma once

#include <cstdint>

namespace hfamp {

struct Works;

// Applies the band row holding txFrequency (bandRowIdx 100 when none).
void GestioneAntennaAutomatica(Works* works);
// Queues the tuner recall for txFrequency and antennaIdx: CMD_MT_MEM when
// the frequency's segment holds a stored tune, else CMD_MT_DEFAULT.
// Nothing while an autotune runs. `unused` is kept for the callers (1).
void GestioneLoadTuneVal(Works* works, int unused);
// The ATU caption of the tune screen, when that screen is shown.
void LabelByPassNova(Works* works, const char* text);

// The supervisor's frequency source (one pass): txFrequency from the
// source of ModeWorkIdx. trxFrequency is the frequency of the caller's copy
// of the transceiver parameters (used with ModeWorkIdx 1 only).
void FollowFrequencySource(Works* works, std::uint32_t trxFrequency);
// The supervisor's follow-up (one pass): unless the amplifier transmits,
// when txFrequency differs from followedFrequency or bandRowIdx is -1,
// queues CMD_FA (not with the board's meter as source), chooses the
// filter, the thresholds and the band row, and records followedFrequency.
// Returns true when it followed: the caller then clears fineTuneRequest
// and wakes the display (DisattivoScreenSave).
bool FollowFrequencyChange(Works* works);

// Run-time defaults of the follow's fields (for InitGlobalVar).
void InitFollowDefaults(Works* works);

}  // namespace hfamp
