/*
 * Runs the panel's pins from one polling loop: it bit-bangs a two-wire command link and turns six
 * key levels into key dispatches. GPIO sets up the pins, then repeats PanelPoll, which drives the
 * steady outputs, gives the link a turn and only then samples the keys. Link and key state belong
 * to that loop, while requests, answers and flags are exchanged with the rest of the program
 * through atomics. The power-off sequence joins the two halves: key 1 advances it, and its command
 * leaves through the link.
 */
#include "ui/front_panel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"
#include "platform/platform.h"
#include "ui/key_dispatch.h"

namespace hfamp {

// Uses the steady clock, so setting the wall clock cannot stretch or shorten a key hold.
std::int64_t PanelMonotonicUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// One-slot mailbox for a command that goes ahead of tinyCmdRequest; 0 means empty. PowerOff fills
// it and PanelLinkPoll empties it.
std::atomic<std::uint8_t> tempflag_processextREMLOCOFF{0};
// The clock and pause hooks are called without a null check, so they must always point to a
// function. Only the key dispatch hook may be null.
std::atomic<PanelClockFn> panelClock{&PanelMonotonicUs};
std::atomic<PanelPauseFn> panelPause{&SleepUs};
std::atomic<KeyDispatchFn> panelKeyDispatch{&DecodeTasto};

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint32_t Bit(int pin) { return 1u << pin; }
constexpr std::int64_t kStepUs = 200;
constexpr std::int64_t kPollUs = 2500;
constexpr std::int32_t kPollsBetweenCommands = 200;

std::int64_t Now() { return panelClock.load(kRelaxed)(); }
void Pause() { panelPause.load(kRelaxed)(kStepUs); }

int Dispatch(Works* works, int key, int longFlags) {
    KeyDispatchFn fn = panelKeyDispatch.load(kRelaxed);
    // With no handler the result is 0, which KeyLogic takes as "do not repeat".
    return fn ? fn(works, key, longFlags) : 0;
}

// Function select of one pin: 000 input, 001 output.
void SetPinFunction(GpioBus& bus, int pin, bool output) {
    // Each function register holds ten pins of three bits: pin 17 is word 1, shift 21. The
    // read-modify-write keeps the other nine pins as they are.
    const std::size_t word = static_cast<std::size_t>(pin / 10);
    const int shift = (pin % 10) * 3;
    std::uint32_t v = bus.read(word) & ~(7u << shift);
    if (output) v |= 1u << shift;
    bus.write(word, v);
}

void Drive(GpioBus& bus, PanelLink& link, std::uint32_t highBits, std::uint32_t lowBits) {
    // The link remembers the last level of each driven pin, and a bit entering one mask leaves the
    // other. Pins not named in a call are therefore rewritten with their old level.
    link.high = (link.high | highBits) & ~lowBits;
    link.low = (link.low | lowBits) & ~highBits;
    bus.write(GPSET0, link.high);
    bus.write(GPCLR0, link.low);
}

void StoreAnswer(Works* works, std::uint8_t command, std::uint8_t answer) {
    // The low three bits of the command choose the destination: 0xD3 gives 3, so its answer lands
    // in tinyAdcAmp.
    switch (command & 0x07) {
        case 0: works->tinyVersion.store(answer); break;
        case 1: works->tinyAdc12V.store(answer); break;
        case 2: works->tinyAdc15V.store(answer); break;
        case 3: works->tinyAdcAmp.store(answer); break;
        case 5: works->tinyState.store(answer); break;
        default: break;  // 4, 6, 7 have no answer worth keeping
    }
}

void Transfer(Works* works, GpioBus& bus, PanelLink& link, std::uint8_t command) {
    const std::uint32_t clk = Bit(kPinPanelClock), data = Bit(kPinPanelData);
    // Highest bit first. Data changes while the clock is high and is already settled when the
    // clock falls.
    for (int i = 7; i >= 0; --i) {
        Drive(bus, link, clk, 0);
        Pause();
        if ((command >> i) & 1)
            Drive(bus, link, data, 0);
        else
            Drive(bus, link, 0, data);
        Pause();
        Drive(bus, link, 0, clk);
        Pause();
    }
    // The data pin must become an input before the answer, or both ends would drive the line.
    SetPinFunction(bus, kPinPanelData, false);
    Drive(bus, link, clk | data, 0);
    Pause();
    Pause();
    Pause();
    std::uint32_t received = 0;
    for (int i = 0; i < 12; ++i) {
        Drive(bus, link, 0, clk);
        Pause();
        received = (received << 1) | ((bus.read(GPLEV0) >> kPinPanelData) & 1u);
        Drive(bus, link, clk, 0);
        Pause();
    }
    SetPinFunction(bus, kPinPanelData, true);
    Drive(bus, link, clk | data, 0);
    // Of the twelve bits the first four are dropped: 0x5A3 is stored as 0xA3.
    StoreAnswer(works, command, static_cast<std::uint8_t>(received & 0xFF));
}

void Debounce(PanelKeys& keys, std::uint32_t levels) {
    for (int k = 0; k < 6; ++k) {
        const int raw = static_cast<int>((levels >> (kPinKey1 + k)) & 1u);
        if (raw == keys.level[k]) {
            // A change counts only on consecutive differing samples, so
            // scattered spikes never add up to a press.
            keys.bounce[k] = 0;
            continue;
        }
        bool othersReleased = true;
        for (int j = 0; j < 6; ++j)
            if (j != k && keys.level[j] == 0) othersReleased = false;
        // Tests debounced levels, so a second key cannot be accepted as down while one is held.
        if (!othersReleased) {
            // While another key is held this one starts over once released.
            keys.bounce[k] = 0;
        } else if (keys.bounce[k] < 5) {
            ++keys.bounce[k];
        } else {
            // Five differing samples only count; the sixth in a row flips the level.
            keys.level[k] = raw;
            keys.bounce[k] = 0;
        }
    }
}

void KeyLogic(Works* works, PanelKeys& keys, int k) {
    const int idx = k - 1;
    const std::uint8_t m = static_cast<std::uint8_t>(1u << idx);
    // One key is timed at a time; its bit in timing stays set until its release.
    if (keys.timing == 0 && keys.level[idx] == 0) {
        keys.holdStart = Now();
        keys.timing = m;
    }
    if ((keys.timing & m) && keys.level[idx] == 0 && !(keys.fired & m)) {
        const double elapsed = static_cast<double>(Now() - keys.holdStart) / 1e6;
        // The first dispatch waits for the long-press time, repeats 1 to 14 follow after 0.1 s and
        // later ones after 0.02 s.
        const double threshold =
            keys.repeats == 0 ? TIME_LONG_PRESS.load(kRelaxed) : (keys.repeats < 15 ? 0.1 : 0.02);
        // Raised 0.15 s early: with a threshold of 1.0 s, from 0.85 s on.
        if (elapsed - threshold > -0.15) works->keyUiFlags.fetch_or(kUiSecondFunction);
        if (elapsed > threshold) {
            if (Dispatch(works, k, keys.fired | m) != 0) {
                ++keys.repeats;
                keys.holdStart = Now();
            } else {
                // A zero result ends the hold: no more repeats, and the release sends no short
                // press.
                keys.fired |= m;
            }
        }
    }
    if (keys.level[idx] != keys.prevLevel[idx]) {
        const bool released = keys.level[idx] == 1;
        // A previous level of -1 means none seen yet, so the first reading is not taken for a
        // release.
        if (released && !(keys.fired & m) && keys.prevLevel[idx] != -1) Dispatch(works, k, 0);
        keys.prevLevel[idx] = keys.level[idx];
        if (released) {
            keys.timing &= static_cast<std::uint8_t>(~m);
            keys.fired &= static_cast<std::uint8_t>(~m);
            keys.repeats = 0;
        }
    }
}

// Advances from 1 to 2 once key 1 is up, and to 3 when it is found up more than 0.3 s later. After
// another 1.5 s the command is posted, and again every 1.5 s while the state stays 3.
void PowerOff(Works* works, PanelKeys& keys) {
    std::uint8_t state = works->powerOffState.load();
    if (state == 0) return;
    const std::int64_t now = Now();
    if (keys.level[0] == 1) {
        if (state == 1) {
            keys.powerOffStamp = now;
            state = 2;
            works->powerOffState.store(state);
        } else if (state == 2 && now - keys.powerOffStamp > 300000) {
            state = 3;
            works->powerOffState.store(state);
            keys.powerOffStamp = now;
        }
    }
    if (state == 3 && now - keys.powerOffStamp > 1500000) {
        ErrPrint("SHUT DOWN> SEND TINY CMD\n");
        tempflag_processextREMLOCOFF.store(0x85);
        keys.powerOffStamp = now;
    }
}

void StartupCombos(Works* works, PanelKeys& keys, std::uint32_t levels) {
    auto down = [levels](int key) { return ((levels >> (kPinKey1 + key - 1)) & 1u) == 0; };
    std::atomic<std::uint8_t>* target = nullptr;
    if (down(4) && down(5) && down(6))
        target = &works->EnableDebug;
    else if (down(3) && down(4))
        target = &works->advancedMenu;
    if (!target) {
        keys.comboCount = 0;
        return;
    }
    // Six polls count up and the seventh sets the flag; a poll without a combination starts over.
    if (keys.comboCount < 6)
        ++keys.comboCount;
    else
        target->store(1);
}

}  // namespace

void PanelSetupGpio(GpioBus& bus, PanelLink& link) {
    SetPinFunction(bus, kPinPanelData, true);
    SetPinFunction(bus, kPinPanelClock, true);
    SetPinFunction(bus, kPinAlwaysHigh, true);
    SetPinFunction(bus, kPinFwUpdate, true);
    for (int pin = kPinKey1; pin < kPinKey1 + 6; ++pin) SetPinFunction(bus, pin, false);
    Drive(bus, link, Bit(kPinFwUpdate), 0);
    // 2 selects pull-up and the clock register applies it to the key pins, so an open key reads 1
    // and a pressed one 0.
    bus.write(GPPUD, 2);
    bus.write(GPPUDCLK0, kKeyPinsMask);
    bus.write(GPPUD, 0);
    bus.write(GPPUDCLK0, 0);
}

void PanelLinkPoll(Works* works, GpioBus& bus, PanelLink& link) {
    // 0xFF means no command is active. Any other value skips the countdown and is sent at once.
    if (works->tinyCmdActive.load() == 0xFF) {
        const std::int32_t countdown = works->tinyPollCountdown.load();
        if (countdown != 0) {
            works->tinyPollCountdown.store(countdown - 1);
            return;
        }
        // The next 200 polls only count down, so a new command is picked on every 201st.
        works->tinyPollCountdown.store(kPollsBetweenCommands);
        if (const std::uint8_t prio = tempflag_processextREMLOCOFF.load(); prio != 0) {
            ErrPrint("CMD TINY PRIORITY %0x\n", works->tinyCmdRequest.load());
            works->tinyCmdActive.store(prio);
            tempflag_processextREMLOCOFF.store(0);
            link.emptyMailbox = true;
        } else if (const std::uint8_t request = works->tinyCmdRequest.load(); request != 0) {
            works->tinyCmdActive.store(request);
            link.emptyMailbox = true;
        } else {
            static constexpr std::uint8_t kQueries[5] = {0xD1, 0xD2, 0xD3, 0xD0, 0xD5};
            const std::uint8_t idx = works->tinyPollIdx.load();
            if (idx >= 5) {
                // The wrap uses up a turn without sending, so a round of five queries takes six
                // turns.
                works->tinyPollIdx.store(0);
                return;
            }
            works->tinyCmdActive.store(kQueries[idx]);
            works->tinyPollIdx.store(static_cast<std::uint8_t>(idx + 1));
        }
    }
    Transfer(works, bus, link, works->tinyCmdActive.load());
    works->tinyCmdActive.store(0xFF);
    if (link.emptyMailbox) {
        link.emptyMailbox = false;
        // Cleared only after the transfer, so a request reads nonzero until it has been sent.
        works->tinyCmdRequest.store(0);
    }
}

void PanelKeyPoll(Works* works, PanelKeys& keys, std::uint32_t levels) {
    // Keys held in a browser read as pins pulled low: the same debounce,
    // long press, repeat and start-up combinations run on both.
    levels &= ~(static_cast<std::uint32_t>(works->webKeysDown.load(kRelaxed) & 0x3F) << kPinKey1);
    // During start-up only the combinations are checked, on raw levels; debouncing and dispatching
    // wait until the flag is 0.
    if (startInitThread.load() != 0) {
        StartupCombos(works, keys, levels);
        return;
    }
    Debounce(keys, levels);
    KeyLogic(works, keys, 1);
    PowerOff(works, keys);
    for (int k = 2; k <= 6; ++k) KeyLogic(works, keys, k);
}

void PanelPoll(Works* works, GpioBus& bus, PanelLink& link, PanelKeys& keys) {
    const bool fwUpdate = (works->serviceFlags.load() & kServiceFwUpdateSelected) != 0;
    Drive(bus, link, Bit(kPinAlwaysHigh) | (fwUpdate ? 0 : Bit(kPinFwUpdate)), fwUpdate ? Bit(kPinFwUpdate) : 0);
    PanelLinkPoll(works, bus, link);
    // Read after the link's turn, so the levels are fresh even when a transfer has just blocked.
    PanelKeyPoll(works, keys, bus.read(GPLEV0));
}

void GPIO(Works* works) {
    LogInfo("GPIO operations start\n");
    GpioPort& port = works->platform->gpio();
    if (!port.open()) {
        LogError("can't open /dev/mem");
        // Without pin access the whole process ends, not just this loop.
        std::exit(8);
    }
    GpioBus* bus = port.map();
    if (!bus) {
        LogError("mmap error %d\n", errno);
        std::exit(-1);
    }
    PanelLink link;
    PanelKeys keys;
    PanelSetupGpio(*bus, link);
    LogInfo("GPIO loop start\n");
    while (works->running.load() != 0) {
        PanelPoll(works, *bus, link, keys);
        SleepUs(kPollUs);
    }
    LogInfo("GPIO operations end\n");
}

}  // namespace hfamp
