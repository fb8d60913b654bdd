// A works record wired to a pseudo-terminal that plays the controller
// board, for driving the link's state machine step by step.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/link_frame.h"
#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {

inline void NoLinkSleep(std::int64_t) {}

// The answer time-out's clock in these tests: it moves only when a test
// moves it, or when the link waited in vain for as long as it asked.
inline std::atomic<std::int64_t> fakeLinkNow{0};
inline std::int64_t FakeLinkClock() { return fakeLinkNow.load(); }
inline int FakeClockPoll(int fd, int timeoutMs) {
    const int rc = LinkPollReadable(fd, timeoutMs);
    if (rc == 0) fakeLinkNow.fetch_add(timeoutMs);
    return rc;
}

// CRC-8 of the board's side, written from the algorithm's description so
// that the tests do not take the code under test as their reference.
inline std::uint8_t BoardCrc(const std::string& s) {
    std::uint8_t crc = 0;
    for (unsigned char c : s) {
        for (int i = 0; i < 8; ++i) {
            const bool mix = ((crc ^ c) & 1) != 0;
            crc = static_cast<std::uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            c = static_cast<unsigned char>(c >> 1);
        }
    }
    return crc;
}

// "ST" answer: status nibbles, six 4-digit readings, protection byte, status 3.
inline std::string StatusText(const char* s0s1 = "00", int in = 0, int fwd = 0, int refl = 0, int cur = 0,
                              int t1 = 2048, int t2 = 2048, const char* prot = "00", char s3 = '0',
                              int peak = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "ST%s%04d%04d%04d%04d%04d%04d%s%c0%04d;", s0s1, in, fwd, refl, cur, t1, t2,
                  prot, s3, peak);
    return buf;
}

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        setup.EnableLinear.store('1');
        std::snprintf(setup.LinPort, sizeof setup.LinPort, "/dev/ttyAMA0");
        sim.platform->mapDevice("/dev/ttyAMA0", pty.slaveName());
        InitAlarmDescriptors(works.get());
        works->alarmsMuted.store(0);
        works->MaxTemperature.store(80.0f);
        works->MaxTemperature2.store(80.0f);
        works->txFrequency.store(14070000);
        linkSleep.store(&NoLinkSleep);
        linkClock.store(&FakeLinkClock);
        linkWaitReadable.store(&FakeClockPoll);
        linearProcessStatus.store(CMD_ST);
        counterrortimeout.store(0);
        DBGlinear.store(0);
        CNTchkerr.store(0);
        rx.clear();
    }

    void TearDown() override {
        const int fd = works->linFD.exchange(-1);
        if (fd >= 0) ::close(fd);
        linkSleep.store(&SleepMs);
        linkClock.store(&NowMs);
        linkWaitReadable.store(&LinkPollReadable);
    }

    // Lets the answer time-out of the frame last sent run out.
    static void ExpireAnswerTimeout() { fakeLinkNow.fetch_add(kLinkAnswerTimeoutMs); }

    // Opens the link's port on the pseudo-terminal.
    void OpenPort() { ASSERT_GE(OpenLinear(works.get()), 0); }

    // Reads one frame the link sent (CRC digits and text through ';').
    std::string ReadFrame(int timeoutMs = 1000) {
        while (pending.find(';') == std::string::npos) {
            std::string more = pty.readSome(timeoutMs);
            if (more.empty()) break;
            pending += more;
        }
        const auto end = pending.find(';');
        if (end == std::string::npos) return {};
        std::string frame = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return frame;
    }

    // Text of a frame after checking its lower-case CRC digits.
    std::string TextOf(const std::string& frame) {
        if (frame.size() < 3) return "<short:" + frame + ">";
        const std::string text = frame.substr(2);
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02x", BoardCrc(text));
        if (frame.compare(0, 2, crc) != 0) return "<bad crc:" + frame + ">";
        return text;
    }

    void Answer(const std::string& text) {
        char crc[3];
        std::snprintf(crc, sizeof crc, "%02X", BoardCrc(text));
        pty.write(std::string(crc) + text);
    }

    // Steps while the link waits for or decodes an answer (bounded).
    void StepUntilCommand(int maxSteps = 5000) {
        for (int i = 0; i < maxSteps; ++i) {
            const auto s = linearProcessStatus.load();
            if (s != LIN_WAIT_ANSWER && s != LIN_DECODE) return;
            LinearStep(works.get(), rx);
        }
        ADD_FAILURE() << "link still waiting";
    }

    // Sends the current command and returns its text (CRC checked).
    std::string SendCurrent() {
        LinearStep(works.get(), rx);
        return TextOf(ReadFrame());
    }

    // A board that answers every command: `answer` maps the command's text
    // to the answer text ("" = stay silent). Returns the texts sent.
    std::vector<std::string> Run(int exchanges, const std::function<std::string(const std::string&)>& answer) {
        std::vector<std::string> sent;
        for (int i = 0; i < exchanges; ++i) {
            const std::string text = SendCurrent();
            sent.push_back(text);
            const std::string reply = answer(text);
            if (reply.empty()) {
                ExpireAnswerTimeout();
            } else {
                Answer(reply);
            }
            StepUntilCommand();
        }
        return sent;
    }

    // The board's usual answers.
    static std::string Board(const std::string& cmd) {
        if (cmd == "ST;") return StatusText();
        if (cmd == "FM;") return "FM000014070000;";
        if (cmd == "VSM;") return "VSM1.02.03;";
        if (cmd.rfind("ER000", 0) == 0) return cmd.substr(0, 6) + std::string(64, '3') + ";";
        if (cmd == "GS;") return "GS0123456789;";
        return cmd;  // an echo acknowledges
    }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    PtyPair pty;
    LinkRxBuffer rx;
    std::string pending;
};

}  // namespace hfamp::test
