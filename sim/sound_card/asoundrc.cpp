/*
 * Generates the ALSA configuration that defines the simulated sound card, writes it to disk and
 * points the process at it. WriteAsoundrc asks SoundCardLibrary for the plugin's path, has
 * AsoundrcText turn the settings into text and saves that; UseAsoundrc then puts the file on
 * ALSA's configuration list through the environment. Values equal to the plugin's own defaults, or
 * meaning "off", are mostly left out of the text, so those defaults and this code must change
 * together.
 */
#include "sim/sound_card/asoundrc.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace hfamp::sim {
namespace {

// A string as ALSA's configuration parser reads it back.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Without the backslash a quote inside a path would end the string early: /a"b is written
        // as "/a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string Number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

void AddFaults(std::string& out, const SoundCardFaults& f) {
    // A negative time leaves the field out and the plugin's default of -1 keeps the fault off; 0
    // is written and means at the start.
    if (f.xrunAfterMs >= 0) out += "    xrun_after_ms " + Number(f.xrunAfterMs) + "\n";
    if (f.failAfterMs >= 0) out += "    fail_after_ms " + Number(f.failAfterMs) + "\n";
    if (f.stallAfterMs >= 0) out += "    stall_after_ms " + Number(f.stallAfterMs) + "\n";
}

}  // namespace

std::string SoundCardLibrary() {
    const char* env = std::getenv("HFAMP_SIM_SOUND_CARD");
    if (env && *env) return env;
    // The build's own, or an installed simulator's.
    std::error_code ec;
    if (std::filesystem::exists(HFAMP_SIM_SOUND_CARD_LIB, ec)) return HFAMP_SIM_SOUND_CARD_LIB;
    if (std::filesystem::exists(HFAMP_SIM_SOUND_CARD_INSTALLED, ec)) return HFAMP_SIM_SOUND_CARD_INSTALLED;
    // Neither file exists: the build's path is still returned, so the failure shows up when ALSA
    // tries to load it.
    return HFAMP_SIM_SOUND_CARD_LIB;
}

std::string AsoundrcText(const SoundCardConfig& config, const std::string& library) {
    const std::string& name = config.pcmName;
    const SoundCardSignal& s = config.capture;
    std::string out;
    out += "# The simulator's sound card (written by the simulator; rewritten at each start).\n";
    out += "pcm_type.hfamp_sim {\n    lib " + Quoted(library) + "\n}\n";

    // The name stands unquoted in the key, where ALSA reads a dot as nesting, so it has to be a
    // plain identifier.
    out += "pcm." + name + "_capture {\n    type hfamp_sim\n";
    if (!s.signalFile.empty()) {
        out += "    signal_file " + Quoted(s.signalFile) + "\n";
    } else {
        out += "    tone_hz " + Number(s.toneHz) + "\n";
        out += "    tone_dbfs " + Number(s.toneDbfs) + "\n";
        if (s.toneDelayMs > 0) out += "    tone_delay_ms " + Number(s.toneDelayMs) + "\n";
        // The plugin turns noise on when it sees this field, whatever the level, so leaving it out
        // is how noise stays off.
        if (s.noise) out += "    noise_dbfs " + Number(s.noiseDbfs) + "\n";
        if (!s.onsetFile.empty()) out += "    onset_file " + Quoted(s.onsetFile) + "\n";
    }
    if (s.periodFrames != 480) out += "    capture_period " + std::to_string(s.periodFrames) + "\n";
    AddFaults(out, config.captureFaults);
    out += "}\n";

    out += "pcm." + name + "_card {\n    type hfamp_sim\n";
    AddFaults(out, config.playbackFaults);
    out += "}\n";

    std::string playback = name + "_card";
    if (!config.playbackFile.empty()) {
        // ALSA's file plugin records every frame written, as it is written.
        playback = name + "_playback";
        out += "pcm." + playback + " {\n    type file\n    slave.pcm " + Quoted(name + "_card") + "\n";
        out += "    file " + Quoted(config.playbackFile) + "\n    format \"raw\"\n    truncate false\n}\n";
    }

    out += "pcm." + name + " {\n    type asym\n";
    out += "    capture.pcm " + Quoted(name + "_capture") + "\n";
    out += "    playback.pcm " + Quoted(playback) + "\n}\n";
    return out;
}

bool WriteAsoundrc(const std::string& path, const SoundCardConfig& config, std::string* error) {
    const std::string text = AsoundrcText(config, SoundCardLibrary());
    // Written beside the target and renamed over it, so a reader finds the old file or the
    // complete new one, not half of one.
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered text may reach the disk only at the close, so a full disk can show up here rather
    // than at the write.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool UseAsoundrc(const std::string& path, std::string* error) {
    // ALSA splits the list at ':' and ' '.
    if (path.empty() || path.find_first_of(": ") != std::string::npos) {
        if (error) *error = "ALSA cannot read a configuration whose path holds ':' or ' ': " + path;
        return false;
    }
    // ALSA's own file comes first because it holds the standard definitions the simulator's file
    // adds to.
    const std::string list = std::string(snd_config_topdir()) + "/alsa.conf:" + path;
    if (::setenv("ALSA_CONFIG_PATH", list.c_str(), 1) != 0) {
        if (error) *error = std::string("setenv: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace hfamp::sim
