// The simulator's sound-card configuration as ALSA itself reads it back.
#include "sim/sound_card/asoundrc.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <string>

namespace hfamp::sim {
namespace {

// The configuration parsed by ALSA's own parser.
struct Parsed {
    snd_config_t* top = nullptr;
    // EXPECT is used because a fatal ASSERT returns from its function, which gtest does not allow
    // in a constructor. A text that ALSA refuses is printed by the failing load.
    explicit Parsed(const std::string& text) {
        snd_input_t* in = nullptr;
        EXPECT_EQ(snd_input_buffer_open(&in, text.data(), static_cast<ssize_t>(text.size())), 0);
        EXPECT_EQ(snd_config_top(&top), 0);
        EXPECT_EQ(snd_config_load(top, in), 0) << text;
        snd_input_close(in);
    }
    // Deleting the top frees the whole tree below it, strings included; text() returns a
    // std::string copy that does not depend on it.
    ~Parsed() { snd_config_delete(top); }
    std::string text(const char* key) const {
        snd_config_t* n = nullptr;
        const char* s = nullptr;
        if (snd_config_search(top, key, &n) < 0 || snd_config_get_string(n, &s) < 0) return "<none>";
        return s;
    }
    double number(const char* key) const {
        snd_config_t* n = nullptr;
        double v = -999;
        // snd_config_get_ireal takes integers as well as reals, so 1000 and -55.5 can share this
        // lookup. -999 marks a missing or non-numeric key.
        if (snd_config_search(top, key, &n) < 0 || snd_config_get_ireal(n, &v) < 0) return -999;
        return v;
    }
};

TEST(SoundCardConfig, AlsaReadsBackWhatWasWritten) {
    SoundCardConfig cfg;
    cfg.capture.toneHz = 1000;
    cfg.capture.toneDbfs = -20;
    cfg.capture.noiseDbfs = -55.5;
    // The path itself is /tmp/odd "name"\x/onset. It comes back unchanged below when the quotes
    // and the backslash are escaped so that ALSA's parser undoes it.
    cfg.capture.onsetFile = "/tmp/odd \"name\"\\x/onset";
    cfg.captureFaults.xrunAfterMs = 250;
    cfg.playbackFile = "/tmp/a b/playback.raw";
    const Parsed p(AsoundrcText(cfg, "/opt/lib/libasound_module_pcm_hfamp_sim.so"));
    EXPECT_EQ(p.text("pcm_type.hfamp_sim.lib"), "/opt/lib/libasound_module_pcm_hfamp_sim.so");
    EXPECT_EQ(p.text("pcm.hfamp_sim_card.type"), "asym");
    EXPECT_EQ(p.text("pcm.hfamp_sim_card.capture.pcm"), "hfamp_sim_card_capture");
    EXPECT_EQ(p.text("pcm.hfamp_sim_card.playback.pcm"), "hfamp_sim_card_playback");
    EXPECT_EQ(p.text("pcm.hfamp_sim_card_capture.type"), "hfamp_sim");
    EXPECT_EQ(p.number("pcm.hfamp_sim_card_capture.tone_hz"), 1000);
    EXPECT_EQ(p.number("pcm.hfamp_sim_card_capture.tone_dbfs"), -20);
    EXPECT_EQ(p.number("pcm.hfamp_sim_card_capture.noise_dbfs"), -55.5);
    EXPECT_EQ(p.number("pcm.hfamp_sim_card_capture.xrun_after_ms"), 250);
    EXPECT_EQ(p.text("pcm.hfamp_sim_card_capture.onset_file"), cfg.capture.onsetFile);
    EXPECT_EQ(p.text("pcm.hfamp_sim_card_playback.type"), "file");
    EXPECT_EQ(p.text("pcm.hfamp_sim_card_playback.file"), cfg.playbackFile);
    EXPECT_EQ(p.text("pcm.hfamp_sim_card_playback.slave.pcm"), "hfamp_sim_card_card");

    // Without a recording the card plays directly; without noise none is named.
    cfg.playbackFile.clear();
    // noiseDbfs is still -55.5 here, so the -999 expected below shows that the flag alone drops
    // the key.
    cfg.capture.noise = false;
    const Parsed q(AsoundrcText(cfg, "/x.so"));
    EXPECT_EQ(q.text("pcm.hfamp_sim_card.playback.pcm"), "hfamp_sim_card_card");
    EXPECT_EQ(q.number("pcm.hfamp_sim_card_capture.noise_dbfs"), -999);
}

TEST(SoundCardConfig, APathAlsaCannotListIsRefused) {
    std::string error;
    EXPECT_FALSE(UseAsoundrc("/tmp/with space/asoundrc", &error));
    EXPECT_NE(error.find("':'"), std::string::npos) << error;
    EXPECT_FALSE(UseAsoundrc("/tmp/a:b/asoundrc", &error));
    EXPECT_FALSE(SoundCardLibrary().empty());
}

}  // namespace
}  // namespace hfamp::sim
