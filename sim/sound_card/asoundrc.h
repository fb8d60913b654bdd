// The ALSA configuration that puts the simulator's sound card in place of
// the unit's USB sound interface.
//
// The card itself is an ALSA plugin (sim/sound_card/plugin, built as
// libasound_module_pcm_hfamp_sim.so, loaded by ALSA, never linked into a
// program). This writes a configuration file that names the library and
// defines one PCM for both directions:
//
//   hfamp_sim_card            asym: capture and playback under one name
//     capture                 the card, delivering the configured signal
//     playback                ALSA's own `file` plugin recording what is
//                             played (raw S16_LE) in front of the card
//
// Use:
//   hfamp::sim::SoundCardConfig cfg;
//   cfg.playbackFile = dir + "/playback.raw";
//   hfamp::sim::WriteAsoundrc(dir + "/asoundrc", cfg, &error);
//   hfamp::sim::UseAsoundrc(dir + "/asoundrc", &error);   // before any ALSA use
//   ... snd_pcm_open(&pcm, "hfamp_sim_card", ...)
#pragma once

#include <string>

namespace hfamp::sim {

// What the card's capture side delivers, and the faults it can play.
struct SoundCardSignal {
    double toneHz = 700;            // 0: no tone
    double toneDbfs = -20;          // peak; 0 dBFS is a full-scale sine
    double toneDelayMs = 0;         // before the tone (noise only)
    bool noise = true;
    double noiseDbfs = -50;         // band-limited (300-3000 Hz) noise, RMS on the tone's scale
    std::string signalFile;         // looped raw S16_LE stereo in place of tone and noise
    std::string onsetFile;          // gets "<adc_ns> <delivered_ns>" when the tone starts
    int periodFrames = 480;         // the card's capture period
};

// Faults of one direction of the card (milliseconds after its start; < 0: never).
struct SoundCardFaults {
    double xrunAfterMs = -1;        // the clock jumps a buffer ahead once
    double failAfterMs = -1;        // the device is gone (-ENODEV)
    double stallAfterMs = -1;       // the clock stops
};

struct SoundCardConfig {
    std::string pcmName = "hfamp_sim_card";
    SoundCardSignal capture;
    SoundCardFaults captureFaults;
    SoundCardFaults playbackFaults;
    // Where ALSA's file plugin records what is played; empty: not recorded.
    // Each opening of the device records to a new file: the first to this
    // name, the next ones to NAME.0001, NAME.0002, ...
    std::string playbackFile;
};

// The card's library: $HFAMP_SIM_SOUND_CARD when set, else the one built
// with this program, else the installed one.
std::string SoundCardLibrary();

// The configuration text (library path given).
std::string AsoundrcText(const SoundCardConfig& config, const std::string& library);

// Writes the configuration to path; false (and why) when it cannot.
bool WriteAsoundrc(const std::string& path, const SoundCardConfig& config, std::string* error);

// Makes ALSA read its own configuration and then the file at path
// (ALSA_CONFIG_PATH). Call it before any ALSA use of the process; false
// when the path cannot stand in that list (it holds a ':' or a space).
bool UseAsoundrc(const std::string& path, std::string* error);

}  // namespace hfamp::sim
