// The setup record and the typed fields of works that mirror setup keys.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

// A '0'/'1' character of the setup record. Threads poll their run
// characters while other threads switch them, hence atomic.
using SetupChar = std::atomic<char>;

// The setup record: most settings as text, and the run characters of the
// threads. Texts are NUL-terminated within their widths. Writers of the
// texts hold `lock`; writeSetup holds it while it refreshes and copies.
struct SetupRecord {
    std::mutex lock;

    SetupChar EnableKeyb{'1'};
    SetupChar EnableSpi{'1'};
    SetupChar EnableTouch{'1'};
    SetupChar DelayedTouch{'1'};
    SetupChar EnableRead{'1'};
    SetupChar EnableWrite{'1'};
    SetupChar EnableCAT{'1'};
    SetupChar serialLinkOn{'1'};       // no key: transceiver serial-link thread wanted
    SetupChar EnableLinear{'1'};
    SetupChar EnableTime{'1'};
    SetupChar EnableGPIO{'1'};
    SetupChar WebSocket{'1'};
    char Pitch[10] = {};
    char Quality[4] = {};
    char AudioIn[20] = {};
    SetupChar EnableFFT{'1'};
    SetupChar FFTactive{'1'};          // no key: set with EnableFFT and by Enable1600
    SetupChar Enable1600{'1'};
    char Divide[3] = {};
    char InChannels[2] = {};
    char AudioCompress[10] = {};
    char AudioOut[20] = {};
    char Server[16] = {};
    char CatPort[13] = {};
    char SerPort[13] = {};
    char LinPort[13] = {};
    SetupChar NumAntenna{'1'};
    SetupChar EnablePwrPeak{'1'};
    SetupChar TempMode{'1'};
    SetupChar FreqSensIn{'1'};
    char FreqPeriodTime[5] = {};
    SetupChar AttenuatorTune{'1'};
    char SWRescAutoTune[6] = {};
    SetupChar ViewTimeStr{'1'};
    SetupChar ViewTemp{'1'};
    char MaxTemperature[6] = {};
    char MaxTemperature2[6] = {};
    SetupChar AutoTuneMaxCicli{'1'};
    SetupChar PowerUnits{'1'};
    SetupChar SaveScreenIdx{'1'};
    SetupChar AutoTuneMode{'1'};
    char MaxTempAllowed[6] = {};
    char MaxTempAllowed2[6] = {};
    char PSpar1[6] = {};
    char PSpar2[6] = {};
    char PSpar3[6] = {};
    char PSpar4[6] = {};
    SetupChar Isteresi1{'1'};
    SetupChar Isteresi2{'1'};
    char OffsetPlot[6] = {};
    char RefLevelPlot[6] = {};
    char RefPosPlot[6] = {};
    char PointDivPlot[6] = {};
    SetupChar catSerialOn{'1'};        // no key: FT-817 poller thread wanted
    char CatSerialPort[13] = {};
    char TUNEenabled[4] = {};
    char NumBanco[4] = {};
    char GMpar1[6] = {};
    char GMpar2[6] = {};
    char Peak_media[6] = {};
    char Peak_ValDec[6] = {};
    char Peak_TimeDec[6] = {};
    char Peak_Time[6] = {};
    char MAXbank[4] = {};
    char BTN_longpress_Time[6] = {};
    SetupChar EnableDebug{'1'};
    SetupChar EnableLOGTemp{'1'};
    char AudioBuffers[6] = {};
    SetupChar AutoTuneTipo{'1'};
    char CPUTempVentola[6] = {};
    char CPUPercVentola[6] = {};
    std::atomic<float> ChunkTime{0.0f};
    std::atomic<float> BufferingTime{0.0f};
    SetupChar FANmode{'1'};
    SetupChar ViewType{'1'};
    SetupChar ViewTX{'1'};
    char TUNEpttout[4] = {};
    SetupChar WTenable{'1'};
    SetupChar WTposition{'1'};
    SetupChar WTscroll{'1'};
    std::atomic<float> WTminVal{0.0f};
    std::atomic<float> WTmaxVal{0.0f};
    SetupChar LocalRemote{'1'};
};

// Typed fields of works that carry a setup key's value (named after the
// key, or as the owning Part names them).
struct SetupFields {
    // setup.txt was there but could not be read: writeSetup leaves it alone
    // until initSetup lays the defaults again (the factory reset).
    std::atomic<bool> setupUnreadable{false};
    std::mutex passphraseLock;                  // guards Passphrase
    char Passphrase[100] = {};                  // remote login secret; never logged
    std::atomic<std::int16_t> TcpPort{0};
    char serverText[16] = {};                   // copy of the Server key (kept only)

    std::atomic<std::int32_t> audioCompressIn{0};
    std::atomic<std::int32_t> audioBitrate{0};
    std::atomic<std::int32_t> playFrames{0};
    std::atomic<std::int32_t> captureFrames{0};
    std::atomic<std::int32_t> bufferingPackets{0};
    std::atomic<std::int32_t> Divide{0};

    std::atomic<std::int32_t> antennaIdx{0};    // NumAntenna - 1
    std::atomic<std::uint8_t> EnablePwrPeak{0};
    std::atomic<std::uint8_t> TempMode{0};      // 1: °F on the display
    std::atomic<std::uint8_t> FreqSensIn{0};
    std::atomic<std::int32_t> FreqPeriodTime{0};
    std::atomic<std::uint8_t> AttenuatorTune{0};
    std::atomic<float> SWRescAutoTune{0.0f};
    std::atomic<std::uint8_t> ViewTimeStr{0};
    std::atomic<std::uint8_t> ViewTemp{0};
    std::atomic<float> MaxTemperature{0.0f};    // °C
    std::atomic<float> MaxTemperature2{0.0f};   // °C
    std::atomic<std::int32_t> AutoTuneMaxCicli{0};
    std::atomic<std::uint8_t> PowerUnits{0};
    std::atomic<std::int32_t> SaveScreenIdx{0};
    std::atomic<std::uint8_t> AutoTuneMode{0};
    std::atomic<std::int32_t> MaxTempAllowed{0};
    std::atomic<std::int32_t> MaxTempAllowed2{0};
    std::atomic<std::int32_t> PSpar1{0};
    std::atomic<std::int32_t> PSpar2{0};
    std::atomic<std::int32_t> PSpar3{0};
    std::atomic<std::int32_t> PSpar4{0};
    std::atomic<std::int32_t> Isteresi1{0};
    std::atomic<std::int32_t> Isteresi2{0};
    std::atomic<double> OffsetPlot{0.0};
    std::atomic<std::int32_t> RefLevelPlot{0};
    std::atomic<std::int32_t> RefPosPlot{0};
    std::atomic<std::int32_t> PointDivPlot{0};
    std::atomic<std::uint8_t> TUNEenabled{0};
    std::atomic<std::uint8_t> TUNEpttout{0};
    std::atomic<std::int32_t> NumBanco{0};
    std::atomic<std::int32_t> GMpar1{0};
    std::atomic<std::int32_t> GMpar2{0};
    std::atomic<std::int32_t> MAXbank{0};
    std::atomic<std::uint8_t> EnableDebug{0};
    std::atomic<std::uint8_t> EnableLOGTemp{0};
    std::atomic<std::int32_t> AudioBuffers{0};
    std::atomic<std::int32_t> CPUTempVentola{0};
    std::atomic<std::int32_t> CPUPercVentola{0};
    std::atomic<std::uint8_t> FANmode{0};
    std::atomic<std::int32_t> ViewType{0};
    std::atomic<std::int32_t> ViewTX{0};
    std::atomic<std::uint8_t> waterfallFlags{0};  // 0x11 WTenable, 0x22 WTposition, 0x80 rebuild
    std::atomic<std::uint8_t> WTscroll{0};
    std::atomic<double> WTminVal{0.0};
    std::atomic<double> WTmaxVal{0.0};
    std::atomic<std::uint8_t> LocalRemote{0};   // 1: remote mode

    // USB IDs of the maker's devices (installation constants): the vendor,
    // the transceiver, and the two receiver models the I/Q reader refuses.
    std::atomic<std::uint16_t> hxrVendorId{0};
    std::atomic<std::uint16_t> hxrQuvProductId{0};
    std::atomic<std::uint16_t> hxrT1ProductId{0};
    std::atomic<std::uint16_t> hxrT2ProductId{0};
};

// Process-wide globals set from setup keys.
extern std::atomic<int> fattoremedia;         // Peak_media
extern std::atomic<double> PeakDecrement;     // Peak_ValDec / 10
extern std::atomic<int> PeakDecrementTime;    // Peak_TimeDec
extern std::atomic<int> TimerPeakSec;         // Peak_Time
extern std::atomic<double> TIME_LONG_PRESS;   // BTN_longpress_Time / 10, seconds

}  // namespace hfamp
