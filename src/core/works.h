// The shared state record `works`.
//
// One record, created by start-up and passed to every thread and nearly
// every operation. It is made of one group of fields per owner; each group
// lives in its owner's folder, so the owner's header is where a field is
// declared and documented. Fields that one thread writes and another reads
// are std::atomic (or guarded by the lock their owner names).
#pragma once

#include "amp/alarm_state.h"
#include "amp/link_state.h"
#include "amp/telemetry_state.h"
#include "amp/thermal_state.h"
#include "cat/cat_state.h"
#include "core/calibration_state.h"
#include "core/run_state.h"
#include "core/setup_state.h"
#include "core/supervisor_state.h"
#include "net/net_state.h"
#include "remote/remote_state.h"
#include "spectrum/spectrum_state.h"
#include "tuner/autotune_state.h"
#include "tuner/follow_state.h"
#include "tuner/tuner_state.h"
#include "ui/display_state.h"
#include "ui/ui_state.h"
#include "web/web_state.h"

namespace hfamp {

struct Works : RunState,          // run control, front-panel mailbox (core)
               SetupFields,       // typed mirrors of the setup keys (core)
               CalibrationState,  // detector offsets, calibration rows, unit name (core)
               SupervisorState,   // supervisor loop (core)
               LinkState,         // amplifier link and command ring (amp)
               TelemetryState,    // decoded board answers (amp)
               ThermalState,      // fan and temperature protection (amp)
               AlarmState,        // alarm list and recovery (amp)
               TunerState,        // band filters, banks, tune memory, factory reset (tuner)
               FollowState,       // frequency follow (tuner)
               AutotuneState,     // autotune engine (tuner)
               DisplayState,      // framebuffer, drawing and text (ui)
               UiState,           // front panel, keys, screens, main screen, menu (ui)
               SpectrumState,     // spectrum and waterfall (spectrum)
               RemoteState,       // WebSocket, transceiver link, audio, CAT, CW (remote)
               CatState,          // FT-817 poller (cat)
               NetState,          // LAN settings and maintenance (net)
               WebState           // web panel (web)
{
    Works() = default;
    Works(const Works&) = delete;
    Works& operator=(const Works&) = delete;
};

}  // namespace hfamp
