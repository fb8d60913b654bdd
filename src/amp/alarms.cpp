/*
 * Keeps the list of active alarms, oldest first and without duplicates, and carries out the reset
 * that empties it. AddErrore lists a code and turns its flags into alarmState bits; the removing
 * functions take codes out but leave those bits to their callers. The reset key enters at
 * GPIO_Errori, which picks GestErrore or a plain clean-up, and the board commands they need are
 * queued for the link thread. A protection reset has two halves: GestErrore starts a command burst
 * in phase 1, and GestErroreSerial finishes after the link has moved errorRecoveryPhase to 2. List
 * and texts are shared under alarmLock, the state bits are atomics.
 */
#include "amp/alarms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "amp/commands.h"
#include "amp/link.h"
#include "core/log.h"
#include "core/thread_starters.h"
#include "core/works.h"

namespace hfamp {
namespace {

// The constant source of a descriptor. The texts are pointers to literals here;
// InitAlarmDescriptors copies them into alarmDesc, where SetAlarmLine2 can change them.
struct DescriptorText {
    std::uint8_t flags;
    const char* line1;
    const char* line2;
};

// One row per code, in code order. Line 2 of code 25 is filled from SerPort.
constexpr std::array<DescriptorText, kAlarmCodes> kDescriptors{{
    {0x02, "1-High", "temperature"},       // ERR_TEMP1_PROT
    {0x03, "HI SWR", "error"},             // ERR_HI_SWR
    {0x01, "1-High", "temperature"},       // ERR_TEMP1_HIGH
    {0x03, "PWR IN", "error"},             // ERR_PWR_IN
    {0x04, "Comm", "warn "},               // ERR_COMM
    {0x04, "Remote warn", "Usb"},          // ERR_REMOTE_USB
    {0x04, "Audio", "not found"},          // ERR_AUDIO_NOT_FOUND
    {0x04, "QUV mode", "not activated"},   // ERR_QUV_MODE
    {0x04, "QUV EXTIO", "warning"},        // ERR_QUV_EXTIO
    {0x00, "Audio read", "warning"},       // ERR_AUDIO_READ
    {0x00, "Audio write", "warning"},      // ERR_AUDIO_WRITE
    {0x00, "Web socket", "warning"},       // ERR_WEBSOCKET
    {0x04, "Auto Tune", "timeout"},        // ERR_TUNE_TIMEOUT
    {0x04, "Auto Tune", "SWR warning"},    // ERR_TUNE_SWR
    {0x04, "Auto Tune", "QUV aborts"},     // ERR_TUNE_QUV_ABORT
    {0x03, "Error", "---"},                // ERR_AMP_PROT
    {0x04, "Micro Reset", "warning"},      // ERR_MICRO_RESET
    {0x04, "CMD not", "available"},        // ERR_CMD_NOT_AVAILABLE
    {0x04, "Auto Tune", "Max SWR"},        // ERR_TUNE_MAX_SWR
    {0x06, "Band warn", "StdBy"},          // ERR_BAND_STANDBY
    {0x04, "Remote warn", "Cat"},          // ERR_REMOTE_CAT
    {0x02, "2-High", "temperature"},       // ERR_TEMP2_PROT
    {0x01, "2-High", "temperature"},       // ERR_TEMP2_HIGH
    {0x02, "2-Warning", "temperature"},    // ERR_TEMP1_WARN
    {0x02, "2-Warning", "temperature"},    // ERR_TEMP2_WARN
    {0x01, "Error Open", ""},              // ERR_SERIAL_OPEN
    {0x01, "Error", "Soket Close"},        // ERR_SOCKET_CLOSE
    {0x02, "Auto Tune", "Low Pwr"},        // ERR_TUNE_LOW_PWR
}};

// Each code is listed at most once, so one slot per code is what keeps AddErrore from running out
// of room.
static_assert(kAlarmCodes == kAlarmSlots);

// Must pass before a code is used as an index: a negative code cast to size_t would point far
// outside the tables.
bool ValidCode(std::int32_t code) { return code >= 0 && code < kAlarmCodes; }

// Flags never change at run time, and alarms may be raised before the
// descriptor texts are laid: take them from the table itself.
std::uint8_t FlagsOf(std::int32_t code) { return kDescriptors[static_cast<std::size_t>(code)].flags; }

// Taking the array by reference makes sizeof the real 30 bytes. Longer text is cut to 29
// characters plus the NUL, and a null source gives an empty line.
void CopyText(char (&dst)[kAlarmTextSize], const char* src) {
    std::snprintf(dst, sizeof dst, "%s", src ? src : "");
}

// The caller holds alarmLock. The count changes only under that lock, so a relaxed load is enough.
// Returns the list position, or -1 when the code is not listed.
int FindLocked(const AlarmState& a, std::int32_t code) {
    const int n = a.alarmCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (a.alarmList[static_cast<std::size_t>(i)] == code) return i;
    return -1;
}

// Removes the entry at `pos`; the caller holds the lock and has checked
// that the entry is removable.
void RemoveAtLocked(AlarmState& a, int pos) {
    const int n = a.alarmCount.load(std::memory_order_relaxed);
    const std::int32_t code = a.alarmList[static_cast<std::size_t>(pos)];
    // Closing the gap keeps the list oldest first: removing position 0 from {1, 5, 12} leaves {5,
    // 12, 0} with a count of 2.
    for (int i = pos; i + 1 < n; ++i)
        a.alarmList[static_cast<std::size_t>(i)] = a.alarmList[static_cast<std::size_t>(i + 1)];
    // Zero is also a real code, ERR_TEMP1_PROT, so a cleared slot does not mark the end of the
    // list; readers must stop at alarmCount.
    a.alarmList[static_cast<std::size_t>(n - 1)] = 0;
    a.alarmCount.store(n - 1);
    ErrPrint("Del ERROR: N: %i err:%i\n", n - 1, code);
}

// Removes every listed code that `wanted` selects, looking again at the
// position an entry has moved into. Code 25 always stays.
template <typename Pred>
void RemoveWhere(Works* works, Pred wanted) {
    // The lock covers the entire pass, so `wanted` must not call a list function: the mutex is not
    // recursive and the thread would block on itself.
    std::lock_guard<std::mutex> lock(works->alarmLock);
    int i = 0;
    // The count is read again on every turn because a removal shortens the list. With {4, 5, 25}
    // and a predicate that takes everything, 4 and then 5 go from position 0, and 25 is stepped
    // over.
    while (i < works->alarmCount.load(std::memory_order_relaxed)) {
        const std::int32_t code = works->alarmList[static_cast<std::size_t>(i)];
        if (code != ERR_SERIAL_OPEN && wanted(code)) {
            ErrPrint("Del temp err: %i (%i , %i)\n", code, i, works->alarmCount.load(std::memory_order_relaxed));
            RemoveAtLocked(*works, i);
        } else {
            ++i;
        }
    }
}

// The two _PROT temperature codes are not included. GPIO_Errori uses this only on the oldest
// listed code, once alarmState is 0.
bool IsTemperatureAlarm(std::int32_t code) {
    return code == ERR_TEMP1_HIGH || code == ERR_TEMP2_HIGH || code == ERR_TEMP1_WARN ||
           code == ERR_TEMP2_WARN;
}

}  // namespace

void InitAlarmDescriptors(Works* works) {
    // sizeof does not evaluate its operand, so a null setup does no harm on this line. The extra
    // zero byte terminates the path even when SerPort fills its field completely.
    char serPort[sizeof works->setup->SerPort + 1] = {};
    if (works->setup) {
        // This lock is released before alarmLock is taken, so the two are not held together and
        // cannot deadlock by being taken in opposite orders.
        std::lock_guard<std::mutex> lock(works->setup->lock);
        std::memcpy(serPort, works->setup->SerPort, sizeof works->setup->SerPort);
    }
    std::lock_guard<std::mutex> lock(works->alarmLock);
    for (int code = 0; code < kAlarmCodes; ++code) {
        AlarmDescriptor& d = works->alarmDesc[static_cast<std::size_t>(code)];
        const DescriptorText& t = kDescriptors[static_cast<std::size_t>(code)];
        d.flags = t.flags;
        CopyText(d.line1, t.line1);
        // Calling this again puts the table texts back over anything SetAlarmLine2 has written.
        CopyText(d.line2, code == ERR_SERIAL_OPEN ? serPort : t.line2);
    }
}

void AddErrore(Works* works, std::int32_t code) {
    // A code raised while muted is dropped, not kept for later; the caller has to raise it again
    // after the mute bit is cleared.
    if (works->alarmsMuted.load() & 0x01) return;
    if (!ValidCode(code)) {
        ErrPrint("AddErrore: unknown alarm code %d\n", code);
        return;
    }
    std::uint8_t flags = 0;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(works->alarmLock);
        // A code already listed keeps its place in the order, and alarmState is not touched for
        // it.
        if (FindLocked(*works, code) >= 0) return;
        count = works->alarmCount.load(std::memory_order_relaxed);
        // One slot per code and no duplicates: the list cannot be full here.
        if (count >= kAlarmSlots) return;
        works->alarmList[static_cast<std::size_t>(count)] = code;
        works->alarmCount.store(++count);
        flags = FlagsOf(code);
    }
    ErrPrint("Add: N: %i err:%i\n", count, code);
    // The two flags are independent: code 19 has 0x06, so alarmState goes from 0x00 to 0x01 and
    // then 0x05. Codes with flags 0x00 or 0x01 are listed without setting a bit. fetch_or returns
    // the earlier value, which limits the log line to the moment a bit turns on.
    if (flags & kAlarmProtection) {
        const std::uint8_t before = works->alarmState.fetch_or(kAlarmStateProtection);
        if (!(before & kAlarmStateProtection))
            ErrPrint(" -->set protezione 0x%x\n", before | kAlarmStateProtection);
    }
    if (flags & kAlarmTemporary) {
        const std::uint8_t before = works->alarmState.fetch_or(kAlarmStateTemporary);
        if (!(before & kAlarmStateTemporary))
            ErrPrint(" -->tasto reset errore 0x%x\n", before | kAlarmStateTemporary);
    }
}

// Takes only the code off the list; alarmState keeps the bits the code had set. A code that is not
// listed changes nothing.
void DeleteErrore(Works* works, std::int32_t code) {
    if (code == ERR_SERIAL_OPEN || !ValidCode(code)) return;
    std::lock_guard<std::mutex> lock(works->alarmLock);
    const int pos = FindLocked(*works, code);
    if (pos >= 0) RemoveAtLocked(*works, pos);
}

int ExistError(Works* works, std::int32_t code) {
    std::lock_guard<std::mutex> lock(works->alarmLock);
    return FindLocked(*works, code) >= 0 ? 1 : 0;
}

// Empty is reported as -1 because 0 is a valid code.
int ExistAnError(Works* works) {
    std::lock_guard<std::mutex> lock(works->alarmLock);
    return works->alarmCount.load(std::memory_order_relaxed) > 0 ? works->alarmList[0] : -1;
}

// Leaves kAlarmStateTemporary set; GestErrore and GestErroreSerial clear it after this call.
void VerifyWarningTemporanei(Works* works) {
    RemoveWhere(works, [](std::int32_t code) { return (FlagsOf(code) & kAlarmTemporary) != 0; });
}

// The predicate accepts everything, so only code 25 can remain, held back by RemoveWhere. The
// alarmState bits stay as they are.
void VerifyWarningTemporaneiDopoResetBias(Works* works) {
    RemoveWhere(works, [](std::int32_t) { return true; });
}

// The code need not be listed, so a caller can set the text first and raise the alarm after it, as
// GestRetrayCMD does; the new tile then appears with the right text.
void SetAlarmLine2(Works* works, std::int32_t code, const char* text) {
    if (!ValidCode(code)) return;
    std::lock_guard<std::mutex> lock(works->alarmLock);
    CopyText(works->alarmDesc[static_cast<std::size_t>(code)].line2, text);
}

bool GetAlarmTile(Works* works, int index, AlarmTile* out) {
    std::lock_guard<std::mutex> lock(works->alarmLock);
    // The index is checked under the same lock as the copy, because another thread may shorten the
    // list between two calls of a reader walking through it.
    if (index < 0 || index >= works->alarmCount.load(std::memory_order_relaxed)) return false;
    const std::int32_t code = works->alarmList[static_cast<std::size_t>(index)];
    if (!ValidCode(code)) return false;
    const AlarmDescriptor& d = works->alarmDesc[static_cast<std::size_t>(code)];
    out->code = code;
    out->flags = FlagsOf(code);
    std::memcpy(out->line1, d.line1, sizeof out->line1);
    std::memcpy(out->line2, d.line2, sizeof out->line2);
    return true;
}

bool GetAlarmDescriptor(Works* works, std::int32_t code, AlarmTile* out) {
    if (!ValidCode(code)) return false;
    std::lock_guard<std::mutex> lock(works->alarmLock);
    const AlarmDescriptor& d = works->alarmDesc[static_cast<std::size_t>(code)];
    out->code = code;
    out->flags = FlagsOf(code);
    std::memcpy(out->line1, d.line1, sizeof out->line1);
    std::memcpy(out->line2, d.line2, sizeof out->line2);
    return true;
}

int CopyAlarmList(Works* works, std::int32_t* codes, int max) {
    std::lock_guard<std::mutex> lock(works->alarmLock);
    // A negative max gives a negative n: the loop does not run and the result is raised to 0.
    const int n = std::min(max, works->alarmCount.load(std::memory_order_relaxed));
    for (int i = 0; i < n; ++i) codes[i] = works->alarmList[static_cast<std::size_t>(i)];
    return std::max(n, 0);
}

// Only queues commands; the link thread sends them later, with the field values of that moment.
// CMD_CP goes first, and only when the board's status bytes ask for it.
void ResetBiasCmd(Works* works) {
    const std::uint8_t status1 = works->ampStatus1.load();
    const std::uint8_t status2 = works->ampStatus2.load();
    if (status2 != 0 || (status1 & 0x02)) {
        IncPNTIn_CMDLinear(CMD_CP, works);
        ErrPrint(">>> ERRORI: RESET Protezione AMPL!\n");
    }
    // The start-up list contains CMD_CP and CMD_MP0 too. A CMD_CP still pending from above moves
    // to its place in that list instead of going out twice, and the CMD_MP0 below moves to the
    // tail again.
    if (status2 & 0x80) InitMicroCmd(works);
    IncPNTIn_CMDLinear(CMD_MP0, works);
    // Restore the board's bypass state as it was.
    IncPNTIn_CMDLinear(works->ampBypassed.load() ? CMD_AB1 : CMD_AB0, works);
    IncPNTIn_CMDLinear(CMD_AT_OPER, works);
}

// Sets the reset-done bit and takes the three auto-tune alarms off the list. The protection bit
// stays set, and GestErroreSerial tests it right after this call.
void ClearDisplayError(Works* works) {
    works->alarmState.fetch_or(kAlarmStateResetDone);
    DeleteErrore(works, ERR_TUNE_TIMEOUT);
    DeleteErrore(works, ERR_TUNE_SWR);
    DeleteErrore(works, ERR_TUNE_QUV_ABORT);
    ErrPrint(" -->reset protezione %c\n", static_cast<char>(works->ampStatus1.load()));
}

// An empty list queues nothing. With only code 25 listed the reset commands are queued and the
// list stays as it is.
void VerificaEsistonoErrori(Works* works) {
    const int oldest = ExistAnError(works);
    if (oldest < 0) return;
    ErrPrint("FOUND ERR: %d \n", oldest);
    ResetBiasCmd(works);
    VerifyWarningTemporaneiDopoResetBias(works);
}

void GestErroreRemote(Works* works) {
    SetupRecord* s = works->setup;
    const int localRemote = works->LocalRemote.load();
    const int restart = works->remoteRestart.load();
    ErrPrint(">>> RESTART REMOTE: %i %i audio %x %x\n", localRemote, restart,
             static_cast<unsigned>(s ? s->EnableWrite.load() : 0),
             static_cast<unsigned>(s ? s->EnableRead.load() : 0));
    // Without a remote restart to do, this becomes the ordinary clean-up. GestErrore ends here
    // too, so on a local set its protection branch also empties the list; the reset commands
    // requested a second time replace those still pending.
    if (localRemote != 1 || restart != 1 || !s) {
        VerificaEsistonoErrori(works);
        return;
    }
    ErrPrint(">>> RESTART REMOTE!\n");
    // The request is used up before the threads are started, so a second key press takes the
    // branch above.
    works->remoteRestart.store(0);
    // Each character goes from '0' to '1' once, so two reset keys at the
    // same moment start a thread only once.
    auto wake = [](SetupChar& c) {
        char expected = '0';
        return c.compare_exchange_strong(expected, '1');
    };
    if (wake(s->EnableWrite)) {
        ErrPrint("start audio write\n");
        StartThreadAudioWrite(works);
    }
    if (wake(s->EnableRead)) {
        ErrPrint("start audio read\n");
        StartThreadAudioRead(works);
    }
    if (wake(s->EnableCAT)) StartThreadCAT(works);
    if (wake(s->EnableFFT)) StartQuvReadFFT(works);
}

void GestErrore(Works* works) {
    ErrPrint(">>> ERRORI: GestErrore\n");
    // Handled before the state bits, so the start-up list is queued ahead of the reset commands
    // that may follow.
    if (ExistError(works, ERR_MICRO_RESET)) {
        InitMicroCmd(works);
        DeleteErrore(works, ERR_MICRO_RESET);
        ErrPrint("DELETE Err RESET MICRO\n");
    }
    // Protection wins when both bits are set, as with 0x05. The temporary bit then waits for
    // GestErroreSerial, after the burst.
    const std::uint8_t state = works->alarmState.load();
    if (state & kAlarmStateProtection) {
        ErrPrint(">>> ERRORI: ResetBiasCmd\n");
        ResetBiasCmd(works);
        // The phase first: the link ends the burst by moving it from 1 to 2.
        works->errorRecoveryPhase.store(1);
        works->cmdBurst.store(1);
    } else if (state & kAlarmStateTemporary) {
        VerifyWarningTemporanei(works);
        // Clears this one bit atomically, so a protection bit set by another thread in the
        // meantime is kept.
        works->alarmState.fetch_and(static_cast<std::uint8_t>(~kAlarmStateTemporary));
    } else if (works->alarmCount.load() > 0) {
        ErrPrint(">>> ERRORI2: VerificaEsistonoErrori\n");
        VerificaEsistonoErrori(works);
    }
    GestErroreRemote(works);
    works->bandRowIdx.store(-1);
    ErrPrint(">>> END GEST ERRORE!! %i\n", -1);
}

// Second half of a protection reset, after the burst has been sent. alarmState is read afresh for
// each test because other threads may change it. Whatever is still listed at the end goes through
// VerificaEsistonoErrori, which queues the reset commands again.
void GestErroreSerial(Works* works) {
    ClearDisplayError(works);
    if (works->alarmState.load() & kAlarmStateProtection) VerifyWarningTemporaneiDopoResetBias(works);
    if (works->alarmState.load() & kAlarmStateTemporary) {
        VerifyWarningTemporanei(works);
        works->alarmState.fetch_and(static_cast<std::uint8_t>(~kAlarmStateTemporary));
    }
    if (works->alarmCount.load() > 0) VerificaEsistonoErrori(works);
    works->bandRowIdx.store(-1);
}

int GPIO_Errori(Works* works) {
    if (works->alarmState.load() != 0) {
        ErrPrint("----------> 1- ERRORI!!\n");
        GestErrore(works);
        return 1;
    }
    // No state bit is set here, so the list holds codes such as 2, 9 or 22, whose flags set none.
    // Only the oldest one decides: {22, 9} leaves the key free for its other use.
    const int oldest = ExistAnError(works);
    if (oldest < 0) return 0;
    // Temperature alarms follow the temperature: the key leaves them (and
    // the board's protection) alone, before anything else is cleared.
    if (IsTemperatureAlarm(oldest)) {
        ErrPrint("----------> 2- ERRORI!!\n");
        return 0;
    }
    GestErroreRemote(works);
    ErrPrint("----------> 3- ERRORI!!\n");
    // GestErroreRemote may have emptied the list already, and then this does nothing. After a
    // remote restart the list is still full, and this call clears it.
    VerificaEsistonoErrori(works);
    return 1;
}

}  // namespace hfamp
