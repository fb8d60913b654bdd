#include "core/thread_starters.h"

#include <atomic>

#include "core/clock.h"
#include "core/log.h"
#include "core/supervisor.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "net/lan.h"
#include "net/update.h"
#include "remote/audio.h"
#include "remote/cat_channel.h"
#include "remote/cw_replay.h"
#include "remote/trx_link.h"
#include "remote/usb_spectrum.h"
#include "remote/ws_server.h"
#include "ui/front_panel.h"

namespace hfamp {
namespace {

// Thread bodies by the subsystem that owns them. An entry stays empty
// until its subsystem is part of the build; its starter then logs that
// the thread is not available and starts nothing.
struct ThreadBodies {
    ThreadMain gpio = hfamp::GPIO;   // front-panel keys and controller link
    ThreadMain keyb = hfamp::keyb;   // service keyboard
    ThreadMain timer = hfamp::timer;  // supervisor loop
    ThreadMain lanInfo = hfamp::LANInfoThread;  // one network-status query
    ThreadMain aggFw = hfamp::AggFWThread;  // update markers
    ThreadMain wsocket = hfamp::Wsocket;  // WebSocket server
    ThreadMain serial = hfamp::Serial;  // transceiver serial link
    ThreadMain audioRead = hfamp::th_leggi;    // audio capture to the client
    ThreadMain audioWrite = hfamp::th_scrivi;  // audio playback from the client
    ThreadMain cat = hfamp::Cat;     // CAT pass-through
    ThreadMain fft = hfamp::QUVRead;  // USB I/Q spectrum
    ThreadMain cw = hfamp::CW;       // CW replay
};

const ThreadBodies kBodies{};

int Start(pthread_t* handle, const char* name, ThreadMain body, Works* works, int priority = 0,
          const char* failText = nullptr, bool detached = false) {
    if (!body) {
        LogError("thread %s is not available in this build", name);
        return -1;
    }
    // A remote thread started again after it failed: collect the one that
    // ended (it clears its run character as its last step).
    if (!detached) JoinIfStarted(handle);
    return StartNamedThread(handle, name, body, works, priority, failText, detached);
}

}  // namespace

int StartThreadGPIO(Works* works) {
    // The priority call's failure has its own text at start-up.
    int rc = Start(&thrGPIO, "GPIO", kBodies.gpio, works, 95, "Error setting GPIO priority");
    return rc;
}

int StartThreadKeyb(Works* works) { return Start(&thrKey, "KEYB", kBodies.keyb, works); }

int StartThreadTimer(Works* works) { return Start(&thrTime, "Timer", kBodies.timer, works); }

namespace {

// The detached threads still running: shutdown waits for them, so that
// none outlives works.
std::atomic<int> detachedRunning{0};

void LanInfoBody(Works* works) {
    kBodies.lanInfo(works);
    detachedRunning.fetch_sub(1);
}

void AggFwBody(Works* works) {
    kBodies.aggFw(works);
    detachedRunning.fetch_sub(1);
}

int StartDetached(const char* name, ThreadMain wanted, ThreadMain body, Works* works) {
    if (!wanted) return Start(nullptr, name, nullptr, works);
    // Each start has its own handle: two may start at once (the supervisor
    // and a menu save), and a detached handle is never used again.
    pthread_t handle{};
    detachedRunning.fetch_add(1);
    const int rc = Start(&handle, name, body, works, 0, nullptr, true);
    if (rc != 0) detachedRunning.fetch_sub(1);
    return rc;
}

}  // namespace

int StartThreadLANinfo(Works* works) { return StartDetached("LANInfo", kBodies.lanInfo, LanInfoBody, works); }

int StartThreadAggFW(Works* works) { return StartDetached("AggFw", kBodies.aggFw, AggFwBody, works); }

bool WaitForDetachedThreads(int timeoutMs) {
    for (int waited = 0; detachedRunning.load() > 0; waited += 10) {
        if (waited >= timeoutMs) return false;
        SleepMs(10);
    }
    return true;
}

int StartThreadSoket(Works* works) {
    if (works->setup->WebSocket.load() != '1') return 0;
    ErrPrint(">>>>>>>>>> SOCKET SERVER start\n");
    return Start(&thrWsock, "Wsocket", kBodies.wsocket, works, 99,
                 "pthread_setschedparam pthread 6 failed Error %d errno %d");
}

int StartThreadQUV(Works* works) {
    if (works->setup->serialLinkOn.load() != '1') return 0;
    ErrPrint("QUVread start\n");
    return StartSerialLinkThread(works, [](Works* w) {
        return Start(&thrSer, "Serial", kBodies.serial, w, 50,
                     "pthread_setschedparam pthread 8 failed Error %d errno %d");
    });
}

int StartThreadAudioRead(Works* works) {
    if (works->setup->EnableRead.load() != '1') return 0;
    ErrPrint("Th_leggi start\n");
    return Start(&thrLeggi, "th_leggi", kBodies.audioRead, works, 40,
                 "pthread_setschedparam pthread 4 failed Error %d errno %d");
}

int StartThreadAudioWrite(Works* works) {
    if (works->setup->EnableWrite.load() != '1') return 0;
    ErrPrint("Th_scrivi start\n");
    return Start(&thrScrivi, "th_scrivi", kBodies.audioWrite, works, 50,
                 "pthread_setschedparam pthread 5 failed Error %d errno %d");
}

int StartThreadCAT(Works* works) {
    if (works->setup->EnableCAT.load() != '1') return 0;
    return Start(&thrCat, "CAT", kBodies.cat, works);
}

int StartQuvReadFFT(Works* works) {
    if (works->setup->EnableFFT.load() != '1') return 0;
    return Start(&thrFFT, "QUVREAD", kBodies.fft, works);
}

namespace {

std::atomic<bool> cwActive{false};

void CwBody(Works* works) {
    kBodies.cw(works);
    cwActive.store(false);
}

}  // namespace

int StartThreadCW(Works* works) {
    // One replayer only: every remote start calls this, and a second CW
    // thread would key each of the client's events twice.
    int rc = 0;
    if (!kBodies.cw) {
        rc = Start(&thrCW, "CW", nullptr, works);
    } else if (!cwActive.exchange(true)) {
        rc = Start(&thrCW, "CW", CwBody, works, 40, "pthread_setschedparam pthreadcw failed Error %d errno %d");
        if (rc != 0) cwActive.store(false);
    }
    ErrPrint(">>>>>>>>>> START SOCKET CW \n");
    return rc;
}

}  // namespace hfamp
