#include "core/startup.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <opus/opus.h>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "cat/cat_serial.h"
#include "core/calibration_files.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_file.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "net/lan.h"
#include "platform/platform.h"
#include "remote/cat_channel.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "spectrum/plotter_file.h"
#include "spectrum/spectrum.h"
#include "tuner/band_filters.h"
#include "tuner/banks.h"
#include "ui/framebuffer.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/text.h"
#include "ui/work_image.h"
#include "web/web_settings.h"

namespace hfamp {

// RunUnit sets this to 1 before it starts LoadThread and to 0 to end the countdown; LoadThread
// looks once per pass, so it may react about a second late.
std::atomic<int> startInitThread{0};
// First number of the countdown and, plus one, the seconds RunUnit sleeps meanwhile.
std::atomic<int> waitQUV{10};

namespace {

// The countdown's pace, and the last number it has shown (a quick
// start-up waits for the 1, since the panel's handshake at 5 keeps its
// own pace).
std::atomic<int> loadTickMs{1000};
std::atomic<int> loadShown{0};

// The records main owns beside works and publishes through its pointers.
struct Companions {
    SetupRecord setup;
    std::mutex serMut;
    std::mutex wsMutex;
    std::mutex spareMutex;
    TrxParams trxParams;      // the transceiver link's record
    TrxParams mainTrxCopy;    // main's copy for the first key bar
    SpectrumRecord spectrumRecord;
};

}  // namespace

// Hang-up, pipe, alarm and user signals neither stop nor interrupt the program.
void sighandler(int) {}

void InstallSignalHandlers() {
    struct sigaction sa{};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig <= 30; ++sig) {
        // SIGINT, SIGTERM, SIGCHLD and SIGIO keep their default action; the
        // synchronous fault signals too, since returning from them would
        // re-run the faulting instruction forever.
        if (sig == SIGINT || sig == SIGTERM || sig == SIGCHLD || sig == SIGIO) continue;
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE) continue;
        // These two cannot be caught; sigaction would return an error for them.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        // With SIGPIPE caught, a write to a closed socket or pipe returns EPIPE instead of ending
        // the process.
        sigaction(sig, &sa, nullptr);
    }
}

// Hands a command to the front-panel thread through tinyCmdRequest, where 0 means empty, and
// blocks until it has been taken twice. Both exits return 0, so the result does not tell whether
// the command was delivered.
int CmandoTinyconAttesaStato(Works* works, unsigned char command) {
    // Nothing empties the mailbox without the front-panel thread: skip.
    if (works->setup->EnableGPIO.load() != '1' || !ThreadStarted(&thrGPIO)) return 0;
    // Also gives up once running is 0; otherwise a caller could wait forever for a thread that has
    // ended at shutdown.
    auto waitEmpty = [works] {
        while (works->tinyCmdRequest.load() != 0 && works->running.load() != 0) SleepMs(1);
    };
    {
        // Held over both stores, so that the two copies of one command stay together when several
        // threads send.
        std::lock_guard<std::mutex> lock(works->tinyCmdWriters);
        // Without this first wait, a request still pending would be overwritten.
        waitEmpty();
        works->tinyCmdRequest.store(command);
        waitEmpty();
        works->tinyCmdRequest.store(command);
        waitEmpty();
    }
    ErrPrint("CmandoTinyconAttesaStato stato: ...%x\n", works->tinyState.load());
    return 0;
}

void LoadThread(Works* works) {
    int counter = waitQUV.load();
    const int tickMs = loadTickMs.load();
    bool sentB5 = false;
    while (startInitThread.load() == 1) {
        fbSetBack(works->fb);
        char text[32];
        std::snprintf(text, sizeof text, "Loading ...%2d", counter);
        if (counter == 5 && !sentB5) {
            sentB5 = true;
            CmandoTinyconAttesaStato(works, 0xB5);
        }
        putString(9, 300, 400, text, 255, 255, 255, works->fb);
        --counter;
        fbRealize(works->fb);
        ErrPrint("Time %s..\n", text);
        loadShown.store(counter + 1);
        SleepMs(tickMs);
    }
    works->loadDone.store(1);
}

// Starts the audio, CAT and FFT threads whose run character is '0' and saves the new characters.
// One that reads '1' counts as running and is left alone, so it gets no second thread;
// StartThreadCW is called without such a test.
int StartThreadCommRemote(Works* works) {
    works->remoteRestart.store(0);
    SetupRecord* s = works->setup;
    if (s->EnableWrite.load() == '0') {
        // Set before the thread starts, since a loop that watches the character would otherwise
        // end at once.
        s->EnableWrite.store('1');
        StartThreadAudioWrite(works);
    }
    if (s->EnableRead.load() == '0') {
        s->EnableRead.store('1');
        StartThreadAudioRead(works);
    }
    if (s->EnableCAT.load() == '0') {
        s->EnableCAT.store('1');
        StartThreadCAT(works);
    }
    if (s->EnableFFT.load() == '0') {
        s->EnableFFT.store('1');
        StartQuvReadFFT(works);
    }
    StartThreadCW(works);
    writeSetup(works);
    return 0;
}

// Asks the audio, CAT and FFT threads to end by clearing their run characters; it does not join
// them.
void ExitThreadRemote(Works* works) {
    SetupRecord* s = works->setup;
    s->EnableWrite.store('0');
    s->EnableRead.store('0');
    s->EnableCAT.store('0');
    s->EnableFFT.store('0');
    // Gives the loops time to notice. Errors they raise within this pause are deleted below as
    // well.
    SleepMs(500);
    for (int code : {ERR_AUDIO_READ, ERR_AUDIO_WRITE, ERR_REMOTE_USB, ERR_REMOTE_CAT, ERR_AUDIO_NOT_FOUND})
        DeleteErrore(works, code);
    writeSetup(works);
    ErrPrint(">>>>>>>>>>>>>>>>>>>>>>>>> REMOTE STOP \n");
}

namespace {

void ShowStartPicture(Works* works) {
    SetBackgroundName(works, works->ampVariant.load() == '1' ? "start120" : "start");
    getPng(works, 1);
    fbSetBack(works->fb);
    fbRealize(works->fb);
}

}  // namespace

void ChooseMode(Works* works, int waitDivisor) {
    const int divisor = waitDivisor > 1 ? waitDivisor : 1;
    const std::uint8_t version = works->tinyVersion.load();
    const bool remoteNow = (works->tinyState.load() & 0x01) != 0;
    if (works->LocalRemote.load() == 1) {
        ErrPrint("************ Start Remote:\n");
        ExitThreadRemote(works);
        SleepMs(2000 / divisor);
        if (version > 7 && !remoteNow) {
            ErrPrint("************Force Remote 1\n");
            CmandoTinyconAttesaStato(works, 0x95);
        } else if (version <= 7) {
            ErrPrint("************Force Remote 2\n");
            CmandoTinyconAttesaStato(works, 0x95);
        }
        const int settings = Find_Remote_Settings(works);
        const int codecs = Get_AudioQUV(works);
        if (settings == 0 && works->setup->serialLinkOn.load() == '1' && codecs != 0) {
            works->remoteRestart.store(0);
            ErrPrint("Remote GO!\n");
        } else {
            works->remoteRestart.store(1);
        }
        StartThreadCommRemote(works);
        SleepMs(2000 / divisor);
    } else {
        ErrPrint("************ Start Locale:\n");
        if (version > 7 && remoteNow) {
            ErrPrint("************Force Local 1\n");
            CmandoTinyconAttesaStato(works, 0xA5);
        } else if (version <= 7) {
            ErrPrint("************Force Local 2\n");
            CmandoTinyconAttesaStato(works, 0xA5);
        }
    }
}

namespace {

// Encoder and decoder are made independently: if one fails, its pointer becomes null and its
// setting in works becomes 0, while the other stays usable. RunUnit calls this before ChooseMode,
// so the audio threads started there find both pointers settled.
void CreateOpus(Works* works) {
    int err = 0;
    works->opusEncoder = opus_encoder_create(kAudioSampleRate, 2, OPUS_APPLICATION_AUDIO, &err);
    if (err != OPUS_OK || !works->opusEncoder) {
        LogError("failed to create an encoder: %s", opus_strerror(err));
        works->opusEncoder = nullptr;
        works->audioBitrate.store(0);
    } else {
        err = opus_encoder_ctl(works->opusEncoder, OPUS_SET_BITRATE(works->audioBitrate.load()));
        if (err < 0) LogError("failed to set bitrate: %s", opus_strerror(err));
    }
    works->opusDecoder = opus_decoder_create(kAudioSampleRate, 2, &err);
    if (err != OPUS_OK || !works->opusDecoder) {
        LogError("failed to create decoder: %s", opus_strerror(err));
        works->opusDecoder = nullptr;
        works->audioCompressIn.store(0);
    }
}

// Every thread joined below must be able to end: their loops watch their
// run characters, which are cleared here once running is 0. Under the
// record's lock, so that a save either comes before or sees shuttingDown.
void ClearRunCharacters(Works* works) {
    SetupRecord* s = works->setup;
    std::lock_guard<std::mutex> lock(s->lock);
    for (SetupChar* c : {&s->EnableLinear, &s->EnableRead, &s->EnableWrite, &s->EnableCAT, &s->EnableFFT,
                         &s->serialLinkOn, &s->catSerialOn, &s->EnableTime, &s->EnableKeyb})
        c->store('0');
}

void Shutdown(Works* works) {
    // From here on nothing is saved: the run characters are about to be
    // cleared, and the next start must find them as they were.
    works->shuttingDown.store(true);
    ErrPrint("Close..\n");
    ShowStartPicture(works);
    fbSetBack(works->fb);
    DrawCloseMessage(works->fb);
    fbRealize(works->fb);
    SleepMs(2000);
    LogInfo("Communicator operations end");

    // Every thread that was started is joined, also one whose run
    // character was already cleared (it may still be on its way out and
    // must not outlive works); the log line keeps to the run characters
    // as they stood.
    SetupRecord* s = works->setup;
    // Noted before ClearRunCharacters, after which the cleared ones would read '0' and their log
    // lines would be lost.
    const bool keyb = s->EnableKeyb.load() == '1';
    const bool fft = s->EnableFFT.load() == '1';
    const bool leggi = s->EnableRead.load() == '1';
    const bool scrivi = s->EnableWrite.load() == '1';
    const bool wsock = s->WebSocket.load() != '0';
    const bool cat = s->EnableCAT.load() == '1';
    const bool catSer = s->catSerialOn.load() == '1';
    const bool ser = s->serialLinkOn.load() == '1';
    const bool lin = s->EnableLinear.load() == '1';
    const bool time = s->EnableTime.load() == '1';
    const bool gpio = s->EnableGPIO.load() == '1';
    ClearRunCharacters(works);

    // The join stands left of &&, so it happens whatever the run character was; with the operands
    // swapped, a thread whose character was '0' would not be joined.
    if (JoinIfStarted(&thrKey) && keyb) LogInfo("Communicator joined Key end");
    if (JoinIfStarted(&thrFFT) && fft) LogInfo("Communicator joined FFT end");
    if (JoinIfStarted(&thrLeggi) && leggi) LogInfo("Communicator joined th_leggi end");
    if (JoinIfStarted(&thrScrivi) && scrivi) LogInfo("Communicator joined th_scrivi end");
    if (JoinIfStarted(&thrWsock) && wsock) LogInfo("Communicator joined Wsocket end");
    if (JoinIfStarted(&thrCat) && cat) LogInfo("Communicator joined Cat end");
    if (JoinIfStarted(&thrCatSer) && catSer) LogInfo("Communicator joined CatSerial end");
    if (JoinIfStarted(&thrSer) && ser) LogInfo("Communicator joined Serial end");
    if (JoinIfStarted(&thrLin) && lin) LogInfo("Communicator joined Linear end");
    if (JoinIfStarted(&thrTime) && time) LogInfo("Communicator joined Time end");
    if (JoinIfStarted(&thrGPIO) && gpio) LogInfo("Communicator joined GPIO end");
    JoinIfStarted(&thrCW);
    // The detached ones watch running too; a status query may take a moment.
    if (!WaitForDetachedThreads(10000)) LogError("a detached thread is still running at shutdown");
    // The countdown thread has ended long before; collect it.
    JoinIfStarted(&thInit);

    // Destroyed after the joins, so that no joined thread can still be using a codec. The null
    // tests cover one that CreateOpus could not make.
    if (works->opusEncoder) opus_encoder_destroy(works->opusEncoder);
    if (works->opusDecoder) opus_decoder_destroy(works->opusDecoder);
    works->opusEncoder = nullptr;
    works->opusDecoder = nullptr;
    ErrPrint("Closed!\n");
}

}  // namespace

void LoadStartupFiles(Works* works) {
    // 5.
    InitGlobalVar(works);
    // 6.
    SetLanCursors(3);
    // 7.
    LoadNameQUVZEF(works);
    // 8.
    InitMicroCmd(works);
    // 9.
    ReadVentolaFile(works, 0);
    ReadVentolaFile(works, 1);
    ReadVentolaFile(works, 2);
    // 10.
    LoadTabFiltri(works);
    // 11. A remote client must never get in with an empty passphrase; but a
    // file that is there and could not be read keeps the operator's
    // settings for the next start, so nothing is saved over it.
    if (readSetup(works) >= 0)
        EnsurePassphrase(works);
    else
        LogError("setup.txt could not be read: it is left as it is, and no passphrase is made");
    // 12.
    LoadConfigOffsetFile(works);
    ReadConfigFile(works);
    // 13.
    VerifyTemperature(works);
    // 14.
    LoadPlotterFile(works);
    works->divX.store(16);
    works->divY.store(10);
    works->xRangeStart.store(0);
    works->xRangeEnd.store(kTraceBins);
    InitGrid(works);
    // 15.
    LoadAllBankTable(works, works->NumBanco.load());
    works->bandRowIdx.store(-1);
    ErrPrint("ModeWorkIdx %i \n", works->ModeWorkIdx.load());
    // 16.
    if (SpectrumRecord* rec = works->spectrumRecord)
        for (auto& a : rec->arrays) a.fill(0);
    // 17.
    ReadLanParam(works);
    // The web panel's own file comes last, so the order above stays as it was.
    LoadWebSettings(works);
}

int RunUnit(Platform& platform, const UnitHooks& hooks) {
    SetLogPlatform(&platform);
    const int waitDivisor = hooks.startupWaitDivisor > 1 ? hooks.startupWaitDivisor : 1;
    const auto pause = [waitDivisor](int ms) { SleepMs(ms / waitDivisor); };

    // 1.
    ErrPrint("START Main ----------------------------------------------------------------\n");
    ErrPrint("QUV ZEF version %s\n", kSwVersion);
    LogInfo("QUV ZEF version %s", kSwVersion);

    auto works = std::make_unique<Works>();
    auto companions = std::make_unique<Companions>();
    works->platform = &platform;

    // 2.
    FrameBuffer* fb = fbInit(platform);
    fbSetTracking(fb, true);  // frames redraw and copy only what changed
    // 3.
    InstallSignalHandlers();
    // 4. works is value-initialised; the ring, its indices and the
    // companion pointers start empty.
    std::strncpy(works->swVersion, kSwVersion, sizeof works->swVersion - 1);
    works->fb = fb;
    works->setup = &companions->setup;
    works->serMut = &companions->serMut;
    works->wsMutex = &companions->wsMutex;
    works->spareMutex = &companions->spareMutex;
    works->trxParams = &companions->trxParams;
    companions->trxParams.pitch = 2500;
    works->spectrumRecord = &companions->spectrumRecord;
    works->loadDone.store(0);
    if (hooks.created) hooks.created(works.get());
    // 5. - 17.
    LoadStartupFiles(works.get());
    // 18.
    TTFLoadTable(&platform);
    // 19.
    if (works->setup->EnableGPIO.load() == '1') StartThreadGPIO(works.get());
    // 20.
    pause(1000);
    CmandoTinyconAttesaStato(works.get(), 0xC5);
    pause(100);
    // 21.
    StartThreadLinear(works.get());
    pause(1000);
    // 22.
    waitQUV.store(10);
    works->lastActivityTime.store(MonotonicSeconds());
    // 23.
    ShowStartPicture(works.get());
    // 24.
    loadTickMs.store(1000 / waitDivisor);
    loadShown.store(waitQUV.load() + 1);
    startInitThread.store(1);
    const std::int64_t countdownStart = NowMs();
    const bool countdownStarted = StartNamedThread(&thInit, "LoadThread", LoadThread, works.get()) == 0;
    pause((waitQUV.load() + 1) * 1000);
    // Shortened, the countdown could be cut off before its 1 by the panel's
    // handshake: it still counts down to the end, never longer than the unit.
    if (waitDivisor > 1 && countdownStarted)
        while (loadShown.load() > 1 && NowMs() - countdownStart < (waitQUV.load() + 1) * 1000) SleepMs(5);
    startInitThread.store(0);
    // 25.
    StartThreadLANinfo(works.get());
    StartThreadAggFW(works.get());
    // 26.
    SetBackgroundName(works.get(), "statusB");
    getPng(works.get(), 1);
    fbSetBack(works->fb);
    fbRealize(works->fb);
    // 27.
    InitMenuNova(works.get());
    // 28.
    LoadButtons(works.get(), companions->mainTrxCopy);
    getParameters(&companions->mainTrxCopy, works.get());
    works->txFrequency.store(static_cast<std::uint32_t>(companions->mainTrxCopy.frequency));
    // 29.
    CreateOpus(works.get());
    // 30.
    if (works->setup->EnableKeyb.load() == '1') StartThreadKeyb(works.get());
    // 31.
    StartThreadSoket(works.get());
    StartThreadQUV(works.get());
    // 32.
    ErrPrint("************ Search for Remote... satato:%x , ver:%i\n", works->tinyState.load(),
             works->tinyVersion.load());
    ChooseMode(works.get(), waitDivisor);
    // 33.
    StartThreadCATserial(works.get());
    // 34.
    if (works->setup->EnableTime.load() == '1') StartThreadTimer(works.get());
    // 35.
    while (works->running.load() != 0) {
        if (hooks.idle) hooks.idle(works.get());
        SleepMs(hooks.idlePollMs);
    }

    Shutdown(works.get());
    if (hooks.beforeExit) hooks.beforeExit(works.get());
    fbClose(works->fb);
    works->fb = nullptr;
    TTFUnloadAll();
    SetLogPlatform(nullptr);
    return 0;
}

}  // namespace hfamp
