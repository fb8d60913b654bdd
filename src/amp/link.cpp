/*
 * Runs the dialogue with the amplifier board as a state machine that its own thread advances one
 * LinearStep at a time. A command state sends its text and waits; bytes are gathered until a frame
 * ending in ';' passes its check, and the decode state hands it to DecodeCatCmd. NextCmdPriority
 * and NextCmdAfterStatus choose the command that follows. Other threads ask for commands through a
 * ring of codes, not texts, so values are read from Works when a command is sent. Silence leads to
 * GestRetrayCMD, which repeats the command or starts over from CMD_ST.
 */
#include "amp/link.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "amp/alarms.h"
#include "amp/link_frame.h"
#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "tuner/autotune.h"
#include "tuner/tune_memory.h"

namespace hfamp {

// Holds either a command code, meaning that this command is to be sent next, or one of the LIN_
// states. Both share one range of numbers, so a new command must not reuse 2, 3 or 31.
std::atomic<std::int32_t> linearProcessStatus{CMD_ST};
std::atomic<std::int32_t> counterrortimeout{0};
// Error bits gathered since the last decoded answer; LinearDecodeStep sets them back to 0.
std::atomic<std::int32_t> DBGlinear{0};
std::atomic<std::int32_t> CNTchkerr{0};
// Pauses, clock and the wait for bytes go through these pointers and can be replaced. A
// replacement for the wait must keep the results of LinkPollReadable: negative for an error, 0 for
// no data in time, positive for readable. The halt state and the hung-up line wait call SleepMs
// directly.
std::atomic<LinkSleepFn> linkSleep{&SleepMs};
std::atomic<LinkClockFn> linkClock{&NowMs};
std::atomic<LinkWaitFn> linkWaitReadable{&LinkPollReadable};

void LinkSleepMs(std::int64_t ms) { linkSleep.load(std::memory_order_relaxed)(ms); }

int LinkPollReadable(int fd, int timeoutMs) {
    // With the port closed the full time is slept, so the state machine keeps its pace: the
    // command runs into its timeout and the retries follow, instead of a busy loop.
    if (fd < 0) {
        SleepMs(timeoutMs);
        return 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    return rc < 0 ? -1 : rc;
}

namespace {

struct CommandEntry {
    std::int32_t code;
    char l1, l2;
};

// The command table: code and the two letters recorded for a retry.
constexpr CommandEntry kCommands[] = {
    {CMD_VSM, 'V', 'S'},        {CMD_ST, 'S', 'T'},        {CMD_SA, 'S', 'A'},
    {CMD_FM, 'F', 'M'},         {CMD_FA, 'F', 'A'},        {CMD_MT_QUERY, 'M', 'T'},
    {CMD_MT_SET, 'M', 'T'},     {CMD_FS, 'F', 'S'},        {CMD_CP, 'C', 'P'},
    {CMD_AT_OPER, 'A', 'T'},    {CMD_AT_TUNE, 'A', 'T'},   {CMD_AT_MAX, 'A', 'T'},
    {CMD_MP0, 'M', 'P'},        {CMD_MP1, 'M', 'P'},       {CMD_AB0, 'A', 'B'},
    {CMD_AB1, 'A', 'B'},        {CMD_AN, 'A', 'N'},        {CMD_TS, 'T', 'S'},
    {CMD_FN, 'F', 'N'},         {CMD_PS, 'P', 'S'},        {CMD_MT_MEM, 'M', 'T'},
    {CMD_SF_SET, 'S', 'F'},     {CMD_MR1, 'M', 'R'},       {CMD_MR0, 'M', 'R'},
    {CMD_GM, 'G', 'M'},         {CMD_GS_QUERY, 'G', 'S'},  {CMD_GS_SET, 'G', 'S'},
    {CMD_ER0, 'E', 'R'},        {CMD_ER1, 'E', 'R'},       {CMD_ER2, 'E', 'R'},
    {CMD_MT_BYPASS, 'M', 'T'},  {CMD_MT_DEFAULT, 'M', 'T'}, {CMD_FN_CPU, 'F', 'N'},
    {CMD_CM, 'C', 'M'},         {CMD_ER3, 'E', 'R'},       {CMD_MT_BYPASS0, 'M', 'T'},
};

// When the last frame went out, on linkClock.
std::atomic<std::int64_t> g_answerTimerStart{0};

std::int64_t LinkNowMs() { return linkClock.load(std::memory_order_relaxed)(); }

// Returns null for the LIN_ states as well, because they are not in the table; this is what keeps
// them out of the ring.
const CommandEntry* FindCommand(std::int32_t code) {
    for (const auto& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

// Thresholds are written by the supervisor loop and the key thread and sent
// by the link thread: one lock keeps the four of a "TS" together.
std::mutex g_thresholdLock;

// Clamps to 0..4095, which keeps a threshold within the four digits it has in "TS". NaN is tested
// first, since comparisons with it are false and converting it to an integer is undefined. The
// fraction is cut: 2915.3 becomes 2915.
std::uint32_t ThresholdFromDouble(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 4095.0) return 4095;
    return static_cast<std::uint32_t>(v);
}

int SendText(Works* works, const char* text) {
    return writeLinearPort(works->linFD.load(), text, static_cast<int>(std::strlen(text)), works);
}

}  // namespace

bool IsLinkCommand(std::int32_t code) { return FindCommand(code) != nullptr; }

// Starts the time that WaitAnswerStep measures against kLinkAnswerTimeoutMs.
void LinkAnswerTimerStart() {
    g_answerTimerStart.store(LinkNowMs());
    counterrortimeout.store(0);
}

// ---------------------------------------------------------------- command ring

// Every code fits in the ring at once, so a request is never refused.
static_assert(kCmdRingSize >= static_cast<int>(std::size(kCommands)));

int IncPNTIn_CMDLinear(std::int32_t code, Works* works) {
    if (!IsLinkCommand(code)) {
        LogError("Linear: unknown command %d not queued", code);
        return -1;
    }
    // Everything below happens under the ring lock, which is why relaxed atomics are enough here.
    std::lock_guard<std::mutex> lock(works->cmdRingLock);
    const auto slot = [](std::int32_t i) { return static_cast<std::size_t>(i % kCmdRingSize); };
    const std::int32_t r = works->cmdRingRead.load(std::memory_order_relaxed);
    std::int32_t n = works->cmdRingCount.load(std::memory_order_relaxed);
    // The same code pending: close its gap, so the request moves to the tail.
    for (std::int32_t i = 0; i < n; ++i) {
        if (works->cmdRing[slot(r + i)].load(std::memory_order_relaxed) != code) continue;
        // Example with the read index at 38 and three codes in slots 38, 39 and 0: asking again
        // for the one in 39 moves the code of slot 0 into 39, sets the write index to 0 and the
        // count to 2. The code is then stored in slot 0, now the tail.
        for (std::int32_t j = i; j + 1 < n; ++j)
            works->cmdRing[slot(r + j)].store(works->cmdRing[slot(r + j + 1)].load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
        --n;
        // Zero is also CMD_VSM, so a cleared slot does not mean empty. Only the count tells how
        // many codes are pending.
        works->cmdRing[slot(r + n)].store(0, std::memory_order_relaxed);
        works->cmdRingWrite.store(static_cast<std::int32_t>(slot(r + n)), std::memory_order_relaxed);
        works->cmdRingCount.store(n, std::memory_order_relaxed);
        break;
    }
    if (n >= kCmdRingSize) {
        LogError("Linear: command ring full, command %d refused", code);
        ErrPrint("Linear: command ring full, command %d refused\n", code);
        return -1;
    }
    const std::int32_t w = works->cmdRingWrite.load(std::memory_order_relaxed);
    works->cmdRing[static_cast<std::size_t>(w)].store(code, std::memory_order_relaxed);
    works->cmdRingWrite.store(w + 1 >= kCmdRingSize ? 0 : w + 1, std::memory_order_relaxed);
    works->cmdRingCount.store(n + 1, std::memory_order_relaxed);
    return 0;
}

// Reads the count without the lock, so another thread may queue a command right after the answer.
bool CmdRingEmpty(Works* works) { return works->cmdRingCount.load(std::memory_order_relaxed) == 0; }

std::int32_t TakeCmdLinear(Works* works) {
    std::lock_guard<std::mutex> lock(works->cmdRingLock);
    const std::int32_t n = works->cmdRingCount.load(std::memory_order_relaxed);
    // Empty is -1 because 0 is a command, CMD_VSM; callers test for >= 0.
    if (n == 0) return -1;
    const std::int32_t r = works->cmdRingRead.load(std::memory_order_relaxed);
    const std::int32_t code = works->cmdRing[static_cast<std::size_t>(r)].exchange(0, std::memory_order_relaxed);
    works->cmdRingRead.store(r + 1 >= kCmdRingSize ? 0 : r + 1, std::memory_order_relaxed);
    works->cmdRingCount.store(n - 1, std::memory_order_relaxed);
    return code;
}

// ---------------------------------------------------------------- tuner-word lock

void WaitSemaforoTuneval(Works* works) {
    while (works->tunevalLock.exchange(1, std::memory_order_acquire) == 1) SleepUs(1);
}

// The release pairs with the acquire in WaitSemaforoTuneval, so the next holder sees the tuner
// fields written before it. The lock does not know its owner: waiting twice on one thread would
// never return.
void StopSemaforoTuneval(Works* works) { works->tunevalLock.store(0, std::memory_order_release); }

// ---------------------------------------------------------------- thresholds

void SearchCambioSoglie_TS(Works* works) {
    bool queue = false;
    {
        std::lock_guard<std::mutex> lock(g_thresholdLock);
        const std::uint32_t f = works->txFrequency.load();
        // The row count is limited to the size of the table, so a count that is too large cannot
        // lead outside it.
        const int n = std::min<int>(works->calRowCount, static_cast<int>(works->calTable.size()));
        if (n > 0 && f != 0) {
            int row = -1;
            // A row reaches from its own start up to, but not including, the start of the next,
            // and the last row only closes the range. With starts at 1.8, 3.5 and 7.0 MHz, 3.5 MHz
            // gives row 1 and 7.1 MHz gives none.
            for (int i = 0; i + 1 < n; ++i) {
                if (f >= works->calTable[i].startHz && f < works->calTable[i + 1].startHz) {
                    row = i;
                    break;
                }
            }
            // Nothing is sent for a frequency outside the table or in the row already in force, so
            // tuning within a row does not fill the link with "TS" commands.
            if (row < 0 || row == works->thresholdRow.load()) return;
            const CalRow& r = works->calTable[static_cast<std::size_t>(row)];
            // The power limits are turned back into readings by limit = k * reading squared: a
            // limit of 64 with k 0.25 gives 16. The current is linear, with 4096 steps for 14.05:
            // a limit of 10 gives 2915, and 15 is clamped to 4095.
            works->tsPwrIn.store(ThresholdFromDouble(std::sqrt(static_cast<double>(r.limPwrIn / r.kIn))));
            works->tsCurrent.store(ThresholdFromDouble(static_cast<double>(r.limCurrent * 4096.0f) / 14.05));
            works->tsFwd.store(ThresholdFromDouble(std::sqrt(static_cast<double>(r.limFwd / r.kFwd))));
            works->tsRefl.store(ThresholdFromDouble(std::sqrt(static_cast<double>(r.limRefl / r.kRefl))));
            works->thresholdRow.store(row);
            queue = true;
        } else {
            // Without a table or a frequency the fixed thresholds are sent once. Row 0 marks them
            // as sent, and setting thresholdRow to -1 makes them go out again.
            if (works->thresholdRow.load() >= 0) return;
            works->tsPwrIn.store(4095);
            works->tsFwd.store(4095);
            works->tsRefl.store(1500);
            works->tsCurrent.store(3700);
            works->thresholdRow.store(0);
            queue = true;
        }
    }
    // Queued after the threshold lock is released, so that lock and the ring lock are not held
    // together. The command reads the four values when it is sent.
    if (queue) IncPNTIn_CMDLinear(CMD_TS, works);
}

// ---------------------------------------------------------------- run-time defaults

void InitLinkVar(Works* works) {
    // Starting values until the real ones are known. The thresholds equal the fixed ones of
    // SearchCambioSoglie_TS, and row -1 says that none has been sent yet.
    works->txFrequency.store(14070000);
    works->tsPwrIn.store(4095);
    works->tsFwd.store(4095);
    works->tsRefl.store(1500);
    works->tsCurrent.store(3700);
    works->thresholdRow.store(-1);
}

// ---------------------------------------------------------------- start-up list

void InitMicroCmd(Works* works) {
    // Queues the start-up commands in the order the board is to receive them. A command that is
    // still pending moves to its place in this list, so running it twice does not send it twice.
    ErrPrint("Init CRT ... \n");
    works->cmAcknowledged.store(0);
    for (std::int32_t c : {CMD_VSM, CMD_ER0, CMD_ER1, CMD_ER2, CMD_ER3, CMD_MP0}) IncPNTIn_CMDLinear(c, works);
    // Without -1 an unchanged row would count as already sent, and a restarted board would be left
    // without its thresholds.
    works->thresholdRow.store(-1);
    SearchCambioSoglie_TS(works);
    // Stored before CMD_FN is queued, because the command takes its value when it is sent; here
    // that gives "FN1100;" or "FN2100;", depending on FANmode.
    works->fanPercent.store(100);
    works->fanPercentPrev.store(100);
    for (std::int32_t c : {CMD_FN, CMD_AN, CMD_SA, CMD_FS, CMD_MT_SET, CMD_PS, CMD_GM, CMD_GS_QUERY, CMD_CP, CMD_MR0})
        IncPNTIn_CMDLinear(c, works);
    // Must come before CMD_FA for the same reason; the text becomes "FA00001800000;".
    works->txFrequency.store(1800000);
    IncPNTIn_CMDLinear(CMD_FA, works);
    IncPNTIn_CMDLinear(CMD_CM, works);
    // A board that restarted has its filter relays off, and no answer
    // reports them: forget what was sent, so the next follow sends it again.
    works->filterRelays.store(0);
}

// ---------------------------------------------------------------- scheduling

void LastCmdSent(Works* works, char letter1, char letter2, std::int32_t code) {
    // The letters serve only the messages and the alarm text; the code is what a retry sends. The
    // text is built anew then, so a repeated command carries the current values, not those of the
    // first attempt.
    works->retryTag[0].store(letter1);
    works->retryTag[1].store(letter2);
    works->lastCmdCode.store(code);
}

void GestRetrayCMD(Works* works) {
    const std::uint32_t total = works->retryTotal.fetch_add(1) + 1;
    const char t1 = works->retryTag[0].load();
    const char t2 = works->retryTag[1].load();
    const std::int32_t count = works->retryCount.load();
    // The first send is followed by up to three repeats, for counts 0, 1 and 2. The next failure
    // finds count 3, sets the alarm text and starts over from the status poll.
    if (count > 2) {
        char line2[16];
        std::snprintf(line2, sizeof line2, "Err %c%c", t1, t2);
        // Written before AddErrore, so the tile does not appear with the letters of an earlier
        // failure.
        SetAlarmLine2(works, ERR_COMM, line2);
        // The hold limits how often the alarm is raised: while it is above 0, further failures
        // restart the link without listing the code again.
        if (works->commAlarmHold.load() == 0) {
            AddErrore(works, ERR_COMM);
            works->commAlarmHold.store(2000);
        }
        ErrPrint("---------------------------------------STOP RETRAY!! %c%c (%d, %d) Restart da ST (Timer: %i)\n", t1,
                 t2, static_cast<int>(total), count, works->commAlarmHold.load());
        works->linkRestarts.fetch_add(1);
        linearProcessStatus.store(CMD_ST);
        works->retryCount.store(0);
    } else {
        works->retryCount.store(count + 1);
        // Going back to the command's own state makes the next LinearStep clear the buffer and
        // send it again.
        linearProcessStatus.store(works->lastCmdCode.load());
        ErrPrint("--------------------------------------- ERROR LINEAR: RETRAY %c%c (%d , %d)\n", t1, t2,
                 static_cast<int>(total), count + 1);
    }
}

void NextCmdPriority(Works* works, std::int32_t next) {
    // Reaching this point ends the attempts for the last command, so the next one starts with its
    // full number of repeats.
    works->retryCount.store(0);
    // During a burst the queued commands go out one after another, in place of the state the
    // caller asked for. When the ring is empty the burst ends and `next` is used as given.
    if (works->cmdBurst.load() != 0) {
        const std::int32_t queued = TakeCmdLinear(works);
        if (queued >= 0) {
            next = queued;
            ErrPrint("cmd ext: %d\n", next);
        } else {
            works->cmdBurst.store(0);
            std::uint8_t phase = 1;
            // Only a phase of exactly 1 moves to 2, so a burst that was not started by an error
            // reset leaves the recovery alone.
            if (works->errorRecoveryPhase.compare_exchange_strong(phase, 2))
                ErrPrint(">>> ERRORI: Send All CMD for Error\n");
        }
    }
    linearProcessStatus.store(next);
}

// Chooses what follows a status answer. Outside a tune one queued command is taken, or CMD_FM when
// there is none. While autotuneState is not 0 the ring is not read here, so queued commands wait
// unless a burst takes them.
void NextCmdAfterStatus(Works* works) {
    std::int32_t next = CMD_FM;
    switch (works->autotuneState.load()) {
        case 0: {
            const std::int32_t queued = TakeCmdLinear(works);
            next = queued >= 0 ? queued : CMD_FM;
            break;
        }
        // The engine may end the tune (state 0) from another thread at any
        // moment: only a state still as read is moved on.
        case 1: {
            std::uint8_t expected = 1;
            // With an SWR of 10 or less the state goes to 3, and the next status answer leads to
            // one more poll before the following step. Above 10 it stays at 1, so the tuner steps
            // again at the next status.
            if (works->swr.load() <= 10.0f) works->autotuneState.compare_exchange_strong(expected, 3);
            // Runs before CMD_MT_SET is sent, which takes the tuner word from tuneValue at that
            // moment.
            TuneTask(works);
            next = CMD_MT_SET;
            break;
        }
        case 2: {
            // CMD_CP goes out first, and tuning continues at the next status answer.
            next = CMD_CP;
            std::uint8_t expected = 2;
            works->autotuneState.compare_exchange_strong(expected, 1);
            break;
        }
        case 3: {
            next = CMD_ST;
            std::uint8_t expected = 3;
            works->autotuneState.compare_exchange_strong(expected, 1);
            LinkSleepMs(10);
            break;
        }
        default:
            // Not a state the engine sets; poll on without a step.
            next = CMD_ST;
            break;
    }
    linearProcessStatus.store(next);
    LinkSleepMs(10);
}

// ---------------------------------------------------------------- sending

void SetAttenuatorCMD(Works* works, int setting, std::int32_t code) {
    char text[8];
    // The two low bits of the setting become two digits: 2 gives "AT10;" and 3 gives "AT11;".
    // Higher bits are ignored.
    std::snprintf(text, sizeof text, "AT%d%d;", (setting >> 1) & 1, setting & 1);
    // The three attenuator commands share the letters, so the code is passed in: a retry must
    // repeat the same one.
    LastCmdSent(works, 'A', 'T', code);
    ErrPrint("................AT>> %s\n", text);
    SendText(works, text);
}

// Builds the text for a code from the current fields, sends it and moves to waiting. The branches
// that set `sent` write the text themselves, because they update fields after sending, hold a lock
// while they send, or use SetAttenuatorCMD.
void SendLinkCommand(Works* works, std::int32_t code) {
    const CommandEntry* entry = FindCommand(code);
    if (entry == nullptr) return;
    LastCmdSent(works, entry->l1, entry->l2, code);

    char text[kLinkTextMax] = {};
    bool sent = false;
    switch (code) {
        case CMD_VSM: std::snprintf(text, sizeof text, "VSM;"); break;
        case CMD_ST: std::snprintf(text, sizeof text, "ST;"); break;
        case CMD_SA: std::snprintf(text, sizeof text, "SA%d;", static_cast<int>(works->antennaIdx.load() + 1)); break;
        case CMD_FM: std::snprintf(text, sizeof text, "FM;"); break;
        // Always eleven digits: 14070000 Hz becomes "FA00014070000;".
        case CMD_FA: std::snprintf(text, sizeof text, "FA%011lu;", static_cast<unsigned long>(works->txFrequency.load())); break;
        case CMD_MT_QUERY: std::snprintf(text, sizeof text, "MT;"); break;
        case CMD_MT_SET: {
            // Read once, so the word sent and the bypass flag taken from bit 16 belong together
            // even if the tuning engine changes tuneValue meanwhile.
            const std::uint32_t word = works->tuneValue.load();
            std::snprintf(text, sizeof text, "MT1%08X;", word);
            SendText(works, text);
            works->atuBypassed.store((word >> 16) & 1);
            sent = true;
            break;
        }
        case CMD_FS:
            std::snprintf(text, sizeof text, "FS%01d%04d;", static_cast<int>(works->FreqSensIn.load()),
                static_cast<int>(works->FreqPeriodTime.load() / 10));
            break;
        case CMD_CP: std::snprintf(text, sizeof text, "CPFFFF;"); break;
        case CMD_AT_OPER:
            SetAttenuatorCMD(works, works->attenuator.load(), code);
            sent = true;
            break;
        case CMD_AT_TUNE:
            SetAttenuatorCMD(works, works->AttenuatorTune.load(), code);
            sent = true;
            break;
        case CMD_AT_MAX:
            SetAttenuatorCMD(works, 3, code);
            sent = true;
            break;
        case CMD_MP0: std::snprintf(text, sizeof text, "MP0;"); break;
        case CMD_MP1: std::snprintf(text, sizeof text, "MP1;"); break;
        case CMD_AB0:
            std::snprintf(text, sizeof text, "AB0;");
            works->ampBypassCmd.store(0);
            break;
        case CMD_AB1:
            std::snprintf(text, sizeof text, "AB1;");
            works->ampBypassCmd.store(1);
            works->attenuatorShown.store(4);
            break;
        case CMD_AN: std::snprintf(text, sizeof text, "AN%d;", static_cast<int>(works->antennaIn.load())); break;
        case CMD_TS: {
            // Covers only the formatting: the four values come from the same row, and the lock is
            // free again before the port is written.
            std::lock_guard<std::mutex> lock(g_thresholdLock);
            std::snprintf(text, sizeof text, "TS%04d%04d%04d%04d;", static_cast<int>(works->tsPwrIn.load()), static_cast<int>(works->tsFwd.load()),
                static_cast<int>(works->tsRefl.load()), static_cast<int>(works->tsCurrent.load()));
            break;
        }
        case CMD_FN:
        case CMD_FN_CPU: {
            const bool cpu = code == CMD_FN_CPU;
            // One copy serves both the text and fanPercentSent, so the record matches what went
            // out even if the percentage changes in between.
            const std::int32_t percent = cpu ? works->cpuFanPercent.load() : works->fanPercent.load();
            if (cpu || works->FANmode.load() == 0)
                std::snprintf(text, sizeof text, "FN1%03d;", static_cast<int>(percent));
            else
                std::snprintf(text, sizeof text, "FN2%03d;", static_cast<int>(percent));
            SendText(works, text);
            works->fanSendPending.store(0);
            works->fanPercentSent.store(percent);
            sent = true;
            break;
        }
        case CMD_PS:
            std::snprintf(text, sizeof text, "PS%04d%04d%04d%04d;", static_cast<int>(works->PSpar1.load()), static_cast<int>(works->PSpar2.load()),
                static_cast<int>(works->PSpar3.load()), static_cast<int>(works->PSpar4.load()));
            break;
        case CMD_SF_SET: std::snprintf(text, sizeof text, "SF30000%02x;", static_cast<unsigned>(works->filterRelays.load())); break;
        case CMD_MR1: std::snprintf(text, sizeof text, "MR1;"); break;
        case CMD_MR0: std::snprintf(text, sizeof text, "MR0;"); break;
        case CMD_GM:
            std::snprintf(text, sizeof text, "GM%04d%04d;", static_cast<int>(works->GMpar1.load()), static_cast<int>(works->GMpar2.load()));
            break;
        case CMD_GS_QUERY: std::snprintf(text, sizeof text, "GS;"); break;
        case CMD_GS_SET: {
            std::lock_guard<std::mutex> lock(works->identityLock);
            char* gs = works->generalSettings;
            // The bit is changed only when a second character exists, so a shorter string is not
            // written past its end. With ModeWorkIdx 0 a '0' becomes '2'; otherwise '2' becomes
            // '0'. The change stays in generalSettings.
            if (gs[0] != '\0' && gs[1] != '\0') {
                if (works->ModeWorkIdx.load() == 0)
                    gs[1] = static_cast<char>(gs[1] | 0x02);
                else
                    gs[1] = static_cast<char>(gs[1] & ~0x02);
            }
            std::snprintf(text, sizeof text, "GS%s;", gs);
            break;
        }
        case CMD_ER0: std::snprintf(text, sizeof text, "ER0000;"); break;
        case CMD_ER1: std::snprintf(text, sizeof text, "ER0001;"); break;
        case CMD_ER2: std::snprintf(text, sizeof text, "ER0002;"); break;
        case CMD_ER3: std::snprintf(text, sizeof text, "ER0003;"); break;
        case CMD_CM: std::snprintf(text, sizeof text, "CM%01.09f;", works->freqMultiplier.load()); break;
        case CMD_MT_MEM:
        case CMD_MT_BYPASS:
        case CMD_MT_DEFAULT:
        case CMD_MT_BYPASS0: {
            // Held from the change of the word until it is sent, so another user of this lock does
            // not see a word without its matching L, C and bypass flag, nor slip its own in before
            // the send.
            WaitSemaforoTuneval(works);
            if (code == CMD_MT_MEM) {
                LoadTuneFromMEM(works, works->antennaIdx.load());
                works->atuBypassed.store(0);
            } else if (code == CMD_MT_BYPASS) {
                // Keeps the L and C bits and replaces only the mode: 0x80002A becomes 0x01002A.
                // The two branches below set L and C to zero instead.
                works->tuneValue.store((works->tuneValue.load() | 0x10000u) & ~(0x40000u | 0x800000u));
                works->atuBypassed.store(1);
            } else if (code == CMD_MT_DEFAULT) {
                works->tuneValue.store(0x800000u);
                works->tuneC.store(0);
                works->tuneL.store(0);
                works->atuBypassed.store(0);
            } else {
                works->tuneValue.store(0x10000u);
                works->tuneC.store(0);
                works->tuneL.store(0);
                works->atuBypassed.store(1);
            }
            std::snprintf(text, sizeof text, "MT1%08X;", static_cast<unsigned>(works->tuneValue.load()));
            SendText(works, text);
            StopSemaforoTuneval(works);
            sent = true;
            break;
        }
        default: return;
    }
    if (!sent) SendText(works, text);
    // Set after sending, so the next step waits for the answer. CMD_MR1 waits for none and stops
    // the dialogue.
    linearProcessStatus.store(code == CMD_MR1 ? LIN_HALT : LIN_WAIT_ANSWER);
}

// ---------------------------------------------------------------- receiving

void LinearReceiveByte(Works* works, LinkRxBuffer& rx, std::uint8_t byte) {
    // Checked before storing. The old bytes are dropped and this byte begins a new frame.
    if (rx.len >= kLinkRxOverflow) {
        rx.clear();
        ErrPrint("<<<<<<<<<<<<<<<<<<<<ERROR COUNTER LINEAR (CounterLinear)\n");
        DBGlinear.fetch_or(kDbgOverflow);
    }
    rx.data[rx.len++] = static_cast<char>(byte);
    rx.data[rx.len] = '\0';
    // Until the ';' arrives the state stays at waiting, and the answer timer goes on running
    // across the bytes.
    if (byte != ';') return;
    char expected[3];
    if (CheckLinkFrame(rx.data, rx.len, expected)) {
        linearProcessStatus.store(LIN_DECODE);
        return;
    }
    DBGlinear.fetch_or(kDbgCrcError);
    ErrPrint("**** CHK ERROR!! %s %s\n", expected, rx.data);
    // A damaged frame is not treated as a timeout: the retry count returns to 0 and the link goes
    // on with the status poll, or with the next queued command during a burst.
    NextCmdPriority(works, CMD_ST);
    LinkSleepMs(20);
    CNTchkerr.fetch_add(1);
    rx.clear();
}

void LinearDecodeStep(Works* works, LinkRxBuffer& rx) {
    const int received = rx.len;
    // The text is passed without its first two characters, while `received` counts the full frame.
    // The state is not changed here, so the decoding has to choose the next one; left at
    // LIN_DECODE, the next step would decode a cleared buffer.
    DecodeCatCmd(works, rx.data + 2, received);
    rx.clear();
    DBGlinear.store(0);
}

namespace {

void WaitAnswerStep(Works* works, LinkRxBuffer& rx) {
    // One byte per step: a ';' in the middle of a batch changes the state, and a loop here would
    // add the bytes behind it to a finished frame.
    if (rx.inPos < rx.inLen) {
        LinearReceiveByte(works, rx, rx.in[rx.inPos++]);
        return;
    }
    // A deadline on the monotonic clock: time, not a count of waits, which
    // a loaded machine stretches.
    const std::int64_t waited = std::max<std::int64_t>(LinkNowMs() - g_answerTimerStart.load(), 0);
    counterrortimeout.store(static_cast<std::int32_t>(std::min<std::int64_t>(waited, kLinkAnswerTimeoutMs)));
    if (waited >= kLinkAnswerTimeoutMs) {
        GestRetrayCMD(works);
        DBGlinear.fetch_or(kDbgTimeout);
        return;
    }
    const int left = static_cast<int>(kLinkAnswerTimeoutMs - waited);
    // One wait up to the deadline: a silent board costs the thread nothing.
    const int fd = works->linFD.load();
    const int rc = linkWaitReadable.load(std::memory_order_relaxed)(fd, left);
    if (rc <= 0) return;  // the clock decides on the next step
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) != 0) avail = 0;
    if (avail <= 0) {
        // Readable without bytes (a hung-up line): wait out the time rather than spin.
        SleepMs(left);
        return;
    }
    // Reads no more than has already arrived and fits in the buffer, so the read does not wait;
    // anything beyond that stays in the port for a later step.
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(avail), sizeof rx.in);
    const ssize_t r = ::read(fd, rx.in, want);
    if (r <= 0) {
        LogError("timeout %d\n", static_cast<int>(r));
        // A failed read counts as a failed attempt at once, without waiting for the deadline.
        GestRetrayCMD(works);
        LinkSleepMs(20);
        DBGlinear.fetch_or(kDbgReadError);
        return;
    }
    rx.inLen = static_cast<int>(r);
    rx.inPos = 0;
    LinearReceiveByte(works, rx, rx.in[rx.inPos++]);
}

}  // namespace

void LinearStep(Works* works, LinkRxBuffer& rx) {
    const std::int32_t state = linearProcessStatus.load();
    switch (state) {
        case LIN_WAIT_ANSWER: WaitAnswerStep(works, rx); return;
        case LIN_DECODE: LinearDecodeStep(works, rx); return;
        // Sleeps in slices of one second, so Linear still notices a stop or a restart between
        // them.
        case LIN_HALT: SleepMs(1000); return;
        default: break;
    }
    if (IsLinkCommand(state)) {
        // What a lost answer left behind would spoil this command's answer.
        rx.clear();
        SendLinkCommand(works, state);
        return;
    }
    // A code without a command would stall the link here forever.
    LogError("Linear: no command %d, back to the status poll", state);
    linearProcessStatus.store(CMD_ST);
}

namespace {

// A restarted link (menu "Linear") must not leave the previous thread
// running beside the new one: each start opens a new generation and the
// thread of an older one ends at its next step.
std::atomic<int> g_linkGeneration{0};

}  // namespace

void Linear(Works* works) {
    // Taken once at the start; a later StartThreadLinear makes it differ, and the loop ends after
    // its current step. The setup record must exist, which StartThreadLinear has checked.
    const int generation = g_linkGeneration.load();
    ErrPrint("START LINEAR!!!!!!!!!!!!!!!!!!!!!!\n");
    linearProcessStatus.store(CMD_ST);
    OpenLinear(works);
    LinkRxBuffer rx;
    while (works->setup->EnableLinear.load() == '1' && works->running.load() != 0 &&
           g_linkGeneration.load() == generation)
        LinearStep(works, rx);
    ErrPrint("STOP LINEAR!!!!!!!!!!!!!!!!!!!!!!\n");
    // The exchange takes the descriptor out of Works before it is closed, so other threads do not
    // pick up a number that the system may hand out again.
    const int fd = works->linFD.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int StartThreadLinear(Works* works) {
    if (works->setup == nullptr || works->setup->EnableLinear.load() != '1') return 0;
    // Must come before the join: the new generation is what makes the old thread leave its loop,
    // and joining first could wait forever. The join also lets the old thread close its port
    // before the new one opens it.
    g_linkGeneration.fetch_add(1);
    JoinIfStarted(&thrLin);
    return StartNamedThread(&thrLin, "Linear", Linear, works);
}

}  // namespace hfamp
