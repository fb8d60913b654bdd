/*
 * Receives blocks from a transceiver over a serial port on one thread and answers with the
 * requests the amplifier has waiting. Serial opens the port and then loops: a block header is read
 * and checked, a parameter block is decoded into the shared record under serMut and passed to the
 * remote client, and a spectrum block goes to the display and, if enabled, to the client. Pending
 * requests go out after a block has been handled. Writers on other threads share serWriteLock with
 * the closing of the port, while starting and stopping the thread meet at g_linkLock.
 */
#include "remote/trx_link.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/serial_port.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/bounded_lock.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "spectrum/spectrum.h"

namespace hfamp {

// storeFFT hands an array of kTrxTraceLevels floats to the spectrum code, so a change to just one
// of the two constants stops the build here.
static_assert(kTrxTraceLevels == kTraceBins, "the display trace takes the link's levels");

namespace {

// A wait for bytes wakes this often to see a stop.
constexpr int kPollSliceMs = 50;
// A write that makes no progress this long is given up.
constexpr int kWriteStallLimitMs = 500;
// Bins per Hz of the client's window (187.5 Hz bins), as the client counts them.
constexpr double kBinsPerHz = 0.005333;
// Bytes of a spectrum block the client's window leaves out.
constexpr int kClientWindowTrim = 170;

// One link thread at a time: a start while the previous thread is still in
// its loop would have two threads read the port.
std::mutex g_linkLock;
// Guarded by g_linkLock. True from a successful start until ConfirmStop or LinkEnded clears it.
bool g_linkActive = false;

// The setting is the character '1', not the number 1; a thread in its loop takes any other value
// as a stop.
bool LinkWanted(Works* works) { return works->setup->serialLinkOn.load() == '1'; }

void ClosePort(Works* works) {
    // A writer holds this lock for its whole write, so it either finishes before the close or
    // finds serFD 0 afterwards. Reads need no lock against the close, because the link thread does
    // both.
    std::lock_guard<std::mutex> lock(works->serWriteLock);
    const int fd = works->serFD.exchange(0);
    if (fd > 0) ::close(fd);
}

// Leaves the loop unless a new start came in meanwhile (then carries on).
// The port is closed before a new start can open it again.
bool ConfirmStop(Works* works) {
    // The check is repeated under the lock StartSerialLinkThread takes. If a start got in first,
    // it saw g_linkActive true and made no thread, so this one must go on; if the stop wins, the
    // flag is false and the next start makes a new thread. serialLinkOn therefore has to be '1'
    // before the start is called.
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (LinkWanted(works)) return false;
    ClosePort(works);
    g_linkActive = false;
    return true;
}

// For a thread that ends without having published a port: serFD was not set, so there is nothing
// to close.
void LinkEnded() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    g_linkActive = false;
}

// Sleeps up to ms in short slices, while the link is wanted.
void PauseWhileWanted(Works* works, int ms) {
    // With 10 ms slices, a stop during a 1500 ms pause is noticed within about one slice.
    const std::int64_t end = NowMs() + ms;
    while (LinkWanted(works)) {
        const std::int64_t left = end - NowMs();
        if (left <= 0) break;
        SleepMs(std::min<std::int64_t>(left, 10));
    }
}

std::string ConfiguredPort(Works* works) {
    // The name is copied so that the lock is not held while the port opens. strnlen stops at the
    // field's size, even if no terminator is found.
    std::lock_guard<std::mutex> lock(works->setup->lock);
    const char* p = works->setup->SerPort;
    return std::string(p, strnlen(p, sizeof works->setup->SerPort));
}

int OpenTrxPort(Works* works) {
    const std::string configured = ConfiguredPort(works);
    LogInfo("Init Serial Port %s", configured.c_str());
    const std::string path = works->platform ? works->platform->devicePath(configured) : configured;
    // Non-blocking: reads follow poll(), and a port whose output no longer
    // drains must not hold a writer in write().
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd == 0) {
        // serFD 0 means "closed": the port must not live on descriptor 0.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        // If the duplication failed, this is -1 and the next test reports the port as not opened.
        fd = moved;
    }
    if (fd < 0 || !SetRawSerialPort(fd, B115200, 0, 0)) {
        if (fd >= 0) ::close(fd);
        LogError("Unable to open device %s", configured.c_str());
        return -1;
    }
    LogInfo("OK works->serFD=%d (%s)", fd, configured.c_str());
    return fd;
}

// Fits readSerialPort to the TrxReader signature; ctx must be the Works pointer that Serial puts
// in the reader.
int PortRead(void* ctx, std::uint8_t* buf, int n) { return readSerialPort(static_cast<Works*>(ctx), buf, n); }

// A character of the nibble coding: 0x30 + nibble.
std::uint32_t Nib(std::uint8_t b) { return (b | 0x30u) - 0x30u; }

int Bit(std::uint8_t b, int bit) { return (b >> bit) & 1; }

// These three tests check the fixed top bits of a status byte before its low bits are used. A byte
// that fails leaves the fields it carries at their earlier values.
bool TopTwoAre01(std::uint8_t b) { return (b & 0xC0) == 0x40; }
bool TopThreeAre011(std::uint8_t b) { return (b & 0xE0) == 0x60; }
bool HighNibbleIs3(std::uint8_t b) { return (b & 0xF0) == 0x30; }

// A failed exchange reloads v, so bits that another thread changes meanwhile are kept. Clearing
// comes before setting: flags 0x05 with clear 0x01 and set 0x02 become 0x06.
void UpdateBits(std::atomic<std::uint8_t>& flags, std::uint8_t clear, std::uint8_t set) {
    std::uint8_t v = flags.load();
    while (!flags.compare_exchange_weak(v, static_cast<std::uint8_t>((v & ~clear) | set))) {
    }
}

void Request(Works* works, const char* text) {
    const int n = static_cast<int>(std::strlen(text));
    if (WriteToTransceiver(works, reinterpret_cast<const std::uint8_t*>(text), n) != n)
        LogError("transceiver request %s could not be written", text);
}

void ResetClientAudio(Works* works) {
    // The prebuffer count starts below zero: with bufferingPackets at 10 it is stored as -10.
    works->playPrebuffer.store(-works->bufferingPackets.load());
    works->playWriteSlot.store(0);
    works->playReadSlot.store(0);
    works->playStarted.store(0);
}

}  // namespace

// The hold-off is set only with the alarm: a silent transceiver that is
// not the frequency source must not hold off the board link's alarm.
void TrxLinkSilent(Works* works) {
    if (works->ModeWorkIdx.load() != 1) return;
    std::int32_t idle = 0;
    // The exchange succeeds only from 0, so further silences during a running hold-off raise no
    // second alarm.
    if (works->commAlarmHold.compare_exchange_strong(idle, kTrxAlarmHoldMs)) AddErrore(works, ERR_QUV_EXTIO);
}

int StartSerialLinkThread(Works* works, int (*start)(Works*)) {
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (g_linkActive) return 0;  // still in its loop: it sees serialLinkOn '1' and carries on
    // A thread that ended (stopped or failed) is reaped before its handle is reused.
    JoinIfStarted(&thrSer);
    // g_linkLock is still held here. A new thread that fails at once waits in LinkEnded until the
    // flag has been set to true, so its false comes last and a later start is not blocked.
    const int rc = start(works);
    if (rc == 0) g_linkActive = true;
    return rc;
}

int getParameters(TrxParams* dst, Works* works) {
    if (!dst || !works->trxParams) return -1;
    std::unique_lock<std::mutex> lock = TryLockBounded(works->serMut);
    if (!lock.owns_lock()) {
        LogError("serMut mutex cannot be locked");
        return -1;
    }
    *dst = *works->trxParams;
    return 0;
}

int readSerialPort(Works* works, std::uint8_t* buf, int n) {
    int got = 0;
    // The deadline moves on with each arrival, so it measures the gap between bytes and not the
    // time for the whole block.
    std::int64_t deadline = NowMs() + kTrxSilenceMs;
    while (got < n) {
        if (!LinkWanted(works)) return -1;
        const int fd = works->serFD.load();
        // Pausing before the return keeps the caller's loop from spinning while there is no port.
        if (fd <= 0) {
            PauseWhileWanted(works, kTrxSilenceMs);
            return -1;
        }
        const std::int64_t now = NowMs();
        if (now >= deadline) {
            // Silence does not end the read: bytes already received stay in buf and the wait goes
            // on with a new deadline.
            TrxLinkSilent(works);
            deadline = now + kTrxSilenceMs;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int wait = static_cast<int>(std::min<std::int64_t>(deadline - now, kPollSliceMs));
        const int pr = ::poll(&pfd, 1, wait);
        if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
        // Starting at -1 sends a failed poll down the same path as a failed read, with poll's
        // errno.
        ssize_t r = -1;
        if (pr > 0) r = ::read(fd, buf + got, static_cast<std::size_t>(n - got));
        const int err = errno;
        if (r > 0) {
            got += static_cast<int>(r);
            deadline = NowMs() + kTrxSilenceMs;
            continue;
        }
        // On the non-blocking port a wake-up may still find nothing to read; that is no error, and
        // the wait resumes.
        if (r < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
        // A read that fails counts as a silence; the pause keeps a port that
        // has gone away from filling the log.
        LogError("error %d", r < 0 ? err : 0);
        TrxLinkSilent(works);
        PauseWhileWanted(works, kTrxSilenceMs);
        return -1;
    }
    return n;
}

int writeSerialPort(int fd, const std::uint8_t* data, int n) {
    int done = 0;
    // -1 means the port is not stalled. The clock starts at the first write without progress and
    // is cleared as soon as bytes are accepted, so a slow port may take longer than the limit in
    // total. On a -1 return, part of the data may already have gone out.
    std::int64_t stalledSince = -1;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, static_cast<std::size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            stalledSince = -1;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const std::int64_t now = NowMs();
        if (stalledSince < 0)
            stalledSince = now;
        else if (now - stalledSince >= kWriteStallLimitMs)
            return -1;
        // Waits up to 10 ms for room instead of spinning. The result is not needed, as the next
        // write shows whether the port accepts data.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 10);
    }
    return n;
}

int WriteToTransceiver(Works* works, const std::uint8_t* data, int n) {
    // Holding the lock over the whole write also keeps the bytes of two commands from mixing on
    // the line.
    std::lock_guard<std::mutex> lock(works->serWriteLock);
    const int fd = works->serFD.load();
    if (fd <= 0) return -1;
    return writeSerialPort(fd, data, n);
}

int TrxBlockLength(const std::uint8_t lenDigits[4]) {
    std::uint32_t v = 0;
    // The last character is the most significant, so the loop runs backwards: "0040" gives 0, 4,
    // 0x40, then 0x400, which is 1024. The mask below keeps the result within 0 to 65535, so a
    // length is never negative.
    for (int i = 3; i >= 0; --i) v = (v << 4) + Nib(lenDigits[i]);
    return static_cast<int>(v & 0xFFFFu);
}

int decodeCmdParameters(Works* /*works*/, const TrxReader& reader, std::uint8_t lenDigits[4],
                        std::uint8_t* subType, int* len) {
    if (reader.read(subType, 1) != 1) return -1;
    if (reader.read(lenDigits, 4) != 4) return -1;
    int n = TrxBlockLength(lenDigits);
    if (n >= kTrxBlockBuffer) {
        char text[5];
        for (int i = 0; i < 4; ++i)
            text[i] = lenDigits[i] >= 0x20 && lenDigits[i] < 0x7F ? static_cast<char>(lenDigits[i]) : '.';
        text[4] = '\0';
        ErrPrint("----------> 3SERIAL : ERROR dataLength %d   %s!!!!!!\n", n, text);
        // The cut keeps the body read that follows inside the block buffer.
        n = kTrxMaxBlockLength;
    }
    *len = n;
    return 0;
}

TrxBlockKind ReceiveTrxBlock(Works* works, const TrxReader& reader, TrxBlock* block) {
    std::uint8_t type = 0;
    if (reader.read(&type, 1) != 1) return TrxBlockKind::Failed;
    block->type = type;
    block->subType = 0;
    block->len = 0;
    // Only one byte is consumed here, so after stray bytes the receiver moves on byte by byte
    // until one can be a type. Length characters such as 0x30 (48) are above 14 and are passed
    // over this way.
    if (type > kTrxMaxType) return TrxBlockKind::Skipped;
    std::uint8_t digits[4];
    if (decodeCmdParameters(works, reader, digits, &block->subType, &block->len) != 0) return TrxBlockKind::Failed;
    const bool parameters = type == kTrxTypeParameters && block->subType == '1';
    const bool spectrum = type == kTrxTypeSpectrum && block->subType == '0';
    if (!parameters && !spectrum) {
        if (type != kTrxTypeParameters && type != kTrxTypeSpectrum) LogError("Error3");
        return TrxBlockKind::Unread;
    }
    if (block->len > 0 && reader.read(block->body, block->len) != block->len) return TrxBlockKind::Failed;
    // The block object is reused, so the tail still holds bytes of an earlier block.
    // TrxClientWindow may copy from beyond len and must find zeros there.
    std::memset(block->body + block->len, 0, static_cast<std::size_t>(kTrxBlockBuffer - block->len));
    return parameters ? TrxBlockKind::Parameters : TrxBlockKind::Spectrum;
}

void HandleTrxBlock(Works* works, TrxBlockKind kind, const TrxBlock& block) {
    if (kind == TrxBlockKind::Parameters) {
        // The client gets the body as received, not the decoded record, so it is forwarded even
        // when the record could not be locked.
        storeParameters(works, block.len, block.body);
        sendWebSockSerParFrame(works, block.body, block.len);
    } else if (kind == TrxBlockKind::Spectrum) {
        storeFFT(works, block.len, block.body);
    }
}

void ServeTrxRequests(Works* works) {
    // In each step below, the flag is cleared only after its request has been handed to the port.
    // A failed write is logged by Request and does not keep the flag set.
    if (works->tuneFlags.load() & kTuneFlagEnded) {
        Request(works, "RX;");
        UpdateBits(works->tuneFlags, kTuneFlagEnded, kTuneFlagHold);
    }
    if (works->TUNEpttout.load() & 0x02) {
        Request(works, "PT00;");
        UpdateBits(works->TUNEpttout, 0x02, 0);
    }
    if (works->tuneFlags.load() & kTuneFlagCarrierReq) {
        Request(works, "TU120;TX2;");
        UpdateBits(works->tuneFlags, kTuneFlagCarrierReq, kTuneFlagCarrierOn);
    }
    // Bit 0x01 marks a pending request and bit 0x02 selects transmit over receive. A transmit
    // request waits while bits 0x10 and 0x20 differ: 0x13 stays pending and is looked at again
    // after the next block, while 0x03 and 0x33 are sent.
    const std::uint8_t key = works->keyTuneFlags.load();
    if (key & 0x01) {
        if (!(key & 0x02)) {
            Request(works, "RX;");
            works->keyTuneCountdown.store(30);
            UpdateBits(works->keyTuneFlags, 0x01, 0);
        } else if (((key & 0x10) != 0) == ((key & 0x20) != 0)) {
            // Transmit once the input change the keys asked for is done (or none was asked).
            Request(works, "TU120;TX2;");
            UpdateBits(works->keyTuneFlags, 0x01, 0);
        }
    }
    if (works->antTabFlags.load() & kAntTabDue) {
        char text[24];
        // The value is padded to four digits, so 42 gives "TQ0042;".
        std::snprintf(text, sizeof text, "TQ%04i;", static_cast<int>(works->antTabValue.load()));
        Request(works, text);
        UpdateBits(works->antTabFlags, kAntTabDue, kAntTabSent);
    }
}

std::int32_t TrxLevel(std::int32_t previous, std::int32_t v, std::int32_t def) {
    if (v > 0) return v;
    // The sign tells on from off and the magnitude keeps the last level. A level of 7 followed by
    // 0 becomes -7, another 0 leaves it at -7, and a 3 then gives 3.
    const std::int32_t off = previous < 0 ? previous : -previous;
    return off != 0 ? off : def;
}

void DecodeTrxParameters(TrxParams* p, int len, const std::uint8_t* b) {
    // Fields whose bytes are absent keep their values from earlier blocks. Byte 0 has to be
    // decoded first, because its VFO and memory flags decide where the frequency and mode below
    // are stored.
    if (len <= 0) return;
    p->status0Bit6 = Bit(b[0], 6);
    p->useVfoB = Bit(b[0], 5);
    p->freqIsVfoB = Bit(b[0], 4);
    p->memoryMode = Bit(b[0], 0);
    p->status0Bits23 = (b[0] >> 2) & 3;

    if (len > 8) {
        std::uint32_t f = 0;
        // Here the most significant character comes first, unlike in the block length: nibbles 0 0
        // D 5 9 F 8 0 give 0xD59F80, which is 14000000 Hz.
        for (int i = 1; i <= 8; ++i) f = (f << 4) + Nib(b[i]);
        p->rawFrequency = static_cast<std::int32_t>(f);
        if (p->memoryMode) {
            p->memoryFrequency = p->rawFrequency;
            p->frequency = p->memoryFrequency;
        } else {
            if (p->freqIsVfoB)
                p->vfoBFrequency = p->rawFrequency;
            else
                p->vfoAFrequency = p->rawFrequency;
            // The block may report the VFO that is not in use; the operating frequency then stays
            // at the value stored for the other one.
            p->frequency = p->useVfoB ? p->vfoBFrequency : p->vfoAFrequency;
        }
        // This pair shifts with every block that carries a frequency, even if it has not changed.
        p->prevFrequency = p->lastFrequency;
        p->lastFrequency = p->frequency;
    }

    if (len > 9 && (b[9] & 0x80)) {
        p->transmitting = Bit(b[9], 6);
        p->status9Bit5 = Bit(b[9], 5);
        p->status9Bit4 = Bit(b[9], 4);
        p->reportedMode = b[9] & 0x0F;
        if (p->freqIsVfoB)
            p->vfoBMode = p->reportedMode;
        else
            p->vfoAMode = p->reportedMode;
        p->mode = p->useVfoB ? p->vfoBMode : p->vfoAMode;
    }

    if (len > 10 && TopTwoAre01(b[10])) {
        p->volumeSelect = (b[10] >> 4) & 3;
        // Flags stored as -1 or 1 leave 0 to mean that no valid byte has arrived yet.
        p->status10Bit3 = Bit(b[10], 3) ? -1 : 1;
        p->status10Bit2 = Bit(b[10], 2) ? -1 : 1;
        p->status10Bit1 = Bit(b[10], 1) ? -1 : 1;
        p->clientAudioGate = Bit(b[10], 0) ? 1 : -1;
    }

    // Runs after the frequency and mode steps so that it overrides the choice made there. The flag
    // persists, so it also acts on a block too short to carry byte 9.
    if (p->status9Bit5) p->frequency = p->vfoBFrequency;

    if (len > 11 && TopTwoAre01(b[11])) {
        p->squelch = TrxLevel(p->squelch, b[11] & 0x0F, -1);
        p->status11Bit5 = Bit(b[11], 5);
        p->pttOutRequest = Bit(b[11], 4);
    }

    if (len > 13 && (b[12] & 0x80) && TopTwoAre01(b[13])) {
        p->status12Bit2 = Bit(b[12], 2);
        p->status12Low = TrxLevel(p->status12Low, b[12] & 0x03, 0);
        p->status12Mid = TrxLevel(p->status12Mid, (b[12] >> 3) & 0x0F, 0);
        p->status13Bit5 = Bit(b[13], 5);
        p->status13Bit4 = Bit(b[13], 4);
        p->status13Low = TrxLevel(p->status13Low, b[13] & 0x0F, 0);
        // With bit 2 set, a low nibble of 3 in byte 13 gives 8 (range 5 to 20); otherwise a middle
        // field of 4 in byte 12 gives 5 (range 1 to 16).
        p->status12Sum = p->status12Bit2 ? (b[13] & 0x0F) + 5 : ((b[12] >> 3) & 0x0F) + 1;
    }

    if (len > 14 && HighNibbleIs3(b[14])) p->nr = TrxLevel(p->nr, b[14] & 0x0F, -1);
    if (len > 15 && HighNibbleIs3(b[15])) p->nb = TrxLevel(p->nb, b[15] & 0x0F, -1);

    if (len > 19 && TopThreeAre011(b[16]) && TopThreeAre011(b[17]) && TopThreeAre011(b[19]) &&
        HighNibbleIs3(b[18])) {
        // The four bytes are taken together or not at all. Adding 1 makes each setting start at 1,
        // so 0 means not received yet.
        p->set16 = (b[16] & 0x1F) + 1;
        p->set17 = (b[17] & 0x1F) + 1;
        p->set18 = (b[18] & 0x0F) + 1;
        p->set19High = ((b[19] >> 2) & 7) + 1;
        p->set19Low = (b[19] & 3) + 1;
    }

    if (len > 20 && TopTwoAre01(b[20])) {
        p->att = TrxLevel(p->att, Bit(b[20], 4), -1);
        p->lp = TrxLevel(p->lp, Bit(b[20], 3), -1);
        p->an = TrxLevel(p->an, (b[20] >> 1) & 3, -1);
        p->status20Bit0 = Bit(b[20], 0) ? 1 : -1;
    }

    // Byte 211 is level 0; the range is -211 to 44.
    if (len > 21) p->level21 = static_cast<std::int32_t>(b[21]) - 211;

    if (len > 22) {
        const std::int32_t v = b[22] & 0x7F;
        // volumeSelect comes from byte 10 of this block or, if that was not valid, of an earlier
        // one. Values 2 and 3 both go to volumeSide.
        if (p->volumeSelect == 0)
            p->volume = TrxLevel(p->volume, v, 50);
        else if (p->volumeSelect == 1)
            p->volumeAux = TrxLevel(p->volumeAux, v, 50);
        else
            p->volumeSide = TrxLevel(p->volumeSide, v, 5);
    }

    if (len > 25)
        p->pitch = static_cast<std::int32_t>((Nib(b[23]) << 8) + (Nib(b[24]) << 4) + Nib(b[25]));

    if (len > 30) {
        std::int32_t v = static_cast<std::int32_t>(Nib(b[26]));
        // The five nibbles form a 20-bit two's complement number, so a first nibble of 8 or more
        // counts as negative. For F F C 1 8, v runs -1, -1, -4, -63, -1000.
        if (b[26] > '7') v -= 16;
        for (int i = 27; i <= 30; ++i) v = v * 16 + static_cast<std::int32_t>(Nib(b[i]));
        p->offset = v;
    }
}

void storeParameters(Works* works, int len, const std::uint8_t* block) {
    if (!works->trxParams) return;
    bool gateClosed = false;
    {
        std::unique_lock<std::mutex> lock = TryLockBounded(works->serMut);
        if (!lock.owns_lock()) {
            LogError("serMut mutex cannot be locked");
            return;
        }
        TrxParams* p = works->trxParams;
        // The flag is set only once the lock is held, so a first block lost to a busy lock leaves
        // the clearing to the next one.
        if (!works->trxParamsZeroed.exchange(true)) *p = TrxParams{};
        DecodeTrxParameters(p, len, block);
        // Decided from this block's own byte 10, so a block without a valid one does not reset the
        // playback again because of an old gate value.
        gateClosed = len > 10 && TopTwoAre01(block[10]) && p->clientAudioGate == -1;
    }
    if (gateClosed) ResetClientAudio(works);
}

void TrxTraceLevels(int len, const std::uint8_t* block, float* levels854) {
    for (int i = 0; i < kTrxTraceLevels; ++i) {
        const int at = kTrxTraceFirst + i;
        // Byte 92 gives -100 dBm, and a missing byte gets the same level as a byte 0.
        levels854[i] = at < len ? static_cast<float>(block[at]) - 192.0f : kTrxLowestLevel;
    }
}

int TrxWindowStart(std::int32_t mode, std::int32_t pitch, std::int32_t offset) {
    // Mode 4 moves the window down by the pitch and mode 6 moves it up. With pitch 600 and no
    // offset the shift is about 3.2 bins, so the window starts at bin 81 in mode 4 and at 88 in
    // mode 6.
    double shift = 0.0;
    if (mode == 4)
        shift = -static_cast<double>(pitch) * kBinsPerHz;
    else if (mode == 6)
        shift = static_cast<double>(pitch) * kBinsPerHz;
    shift += static_cast<double>(offset) * kBinsPerHz;
    double s = kTrxTraceFirst + shift;
    // The wrap comes before the truncation: an offset of -20000 gives about -21.66, then 1002.34,
    // so bin 1002.
    if (s < 0) s += kTrxSpectrumBins;
    // An offset of more than the block's span still lands inside it.
    int start = static_cast<int>(std::trunc(s)) % kTrxSpectrumBins;
    if (start < 0) start += kTrxSpectrumBins;
    return start;
}

int TrxClientWindow(const std::uint8_t* block, int len, int start, std::uint8_t* out1024) {
    // A block of 1024 bytes gives 854, and one of 170 or fewer gives 0, so nothing is copied.
    const int n = std::clamp(len - kClientWindowTrim, 0, kTrxSpectrumBins);
    start = ((start % kTrxSpectrumBins) + kTrxSpectrumBins) % kTrxSpectrumBins;
    // Two runs: from start to the block's end, then on from bin 0.
    const int first = std::min(n, kTrxSpectrumBins - start);
    // With start 1000 and n 854, the first run copies 24 bytes and the second 830 from bin 0.
    std::memcpy(out1024, block + start, static_cast<std::size_t>(first));
    std::memcpy(out1024 + first, block, static_cast<std::size_t>(n - first));
    return n;
}

void storeFFT(Works* works, int len, const std::uint8_t* block) {
    float levels[kTrxTraceLevels];
    TrxTraceLevels(len, block, levels);
    // The display gets its trace whatever FFTactive says; the setting decides only about the
    // client's window.
    PutSpectrumTrace(works, levels, kTrxTraceLevels);
    if (works->setup->FFTactive.load() != '0' || !works->trxParams) return;
    // Only this thread writes the record, so it reads it without the lock.
    const TrxParams& p = *works->trxParams;
    std::uint8_t window[kTrxSpectrumBins];
    const int n = TrxClientWindow(block, len, TrxWindowStart(p.mode, p.pitch, p.offset), window);
    if (n > 0) sendWebSockSerSpectrFrame(works, window, n);
}

void Serial(Works* works) {
    const int fd = OpenTrxPort(works);
    if (fd < 0) {
        AddErrore(works, ERR_SERIAL_OPEN);
        LinkEnded();
        return;
    }
    // Published only after the port is set up, so other threads cannot write to it before it is in
    // raw mode.
    works->serFD.store(fd);
    const TrxReader reader{PortRead, works};
    auto block = std::make_unique<TrxBlock>();
    for (;;) {
        // The first test is cheap and takes no lock; ConfirmStop then decides. If it finds the
        // link wanted again, the loop goes on with the port still open.
        if (!LinkWanted(works) && ConfirmStop(works)) break;
        const TrxBlockKind kind = ReceiveTrxBlock(works, reader, block.get());
        // After a failed read no requests are sent; they wait for a pass that gets at least a type
        // byte, even one that is skipped.
        if (kind == TrxBlockKind::Failed) continue;
        HandleTrxBlock(works, kind, *block);
        ServeTrxRequests(works);
    }
}

}  // namespace hfamp
