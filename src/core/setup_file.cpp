/*
 * Reads, resets and writes the text settings file, steered by one constexpr table with an entry
 * for every key. A value lives in up to two places: the setup record, which holds what the file
 * shows, and the typed atomics used at run time. ApplyValue carries a key's text into either or
 * both; RefreshRecord copies the typed fields back, after which BuildSetupText can turn the record
 * into file text. The record's lock is held around these helpers, and the passphrase lock is taken
 * inside it, never the other way round.
 */
#include "core/setup_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <type_traits>

#include "amp/link.h"
#include "amp/telemetry.h"
#include "amp/thermal.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "tuner/factory_reset.h"
#include "tuner/frequency_follow.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {

// These globals start at the values their table defaults produce, so code that runs before the
// first setup read sees the same numbers: Peak_ValDec is "10" over a scale of 10, hence 1.0, and
// BTN_longpress_Time is "5" over 10, hence 0.5.
std::atomic<int> fattoremedia{2};
std::atomic<double> PeakDecrement{1.0};
std::atomic<int> PeakDecrementTime{1};
std::atomic<int> TimerPeakSec{3000};
std::atomic<double> TIME_LONG_PRESS{0.5};

namespace {

constexpr std::string_view kSetupFile = "setup.txt";
// Longest line taken from the file, key and separator included. "Passphrase: " takes 12 of the 99
// characters, which leaves at most 87 for its value. ParseFloat sizes its buffer from this too, so
// no value from the file is cut there.
constexpr std::size_t kLineChars = 99;
// The array's size without its terminator, so a passphrase cut to this length still ends in a NUL.
constexpr std::size_t kPassphraseChars = sizeof(SetupFields::Passphrase) - 1;
// Relaxed access makes a single load or store whole but orders nothing between fields; agreement
// among several record entries comes from the record lock.
constexpr auto kRelaxed = std::memory_order_relaxed;

// ---- References to the record's texts and to the typed fields ----------

struct TextRef {
    // Yields the text's address inside whichever record is passed, so one table entry serves the
    // shared record and a local one alike. Null marks a key without record text, as with TcpPort,
    // and has to be tested before the call.
    char* (*get)(SetupRecord&) = nullptr;
    std::size_t width = 0;  // bytes, terminator included
};

// Turns a pointer to a char array member into an accessor and a size at compile time. The width
// comes from the array's type, so resizing the member needs no change in the table.
template <auto M>
constexpr TextRef TextOf() {
    using Arr = std::remove_reference_t<decltype(std::declval<SetupRecord&>().*M)>;
    return TextRef{[](SetupRecord& r) -> char* { return r.*M; }, std::extent_v<Arr>};
}

// A typed field of works or a process-wide global, whatever its type.
struct NumRef {
    // Stores an integer. With `wrap` it converts as C does (char digits);
    // without, a value the field cannot hold is refused (returns false).
    bool (*setInt)(Works&, long long v, bool wrap) = nullptr;
    void (*setReal)(Works&, double v) = nullptr;
    double (*get)(Works&) = nullptr;
    bool isFloat = false;  // single precision: scale back in single precision
};

// Returns false with the field untouched when v does not fit and wrap is off. For example 70000
// into a 16-bit unsigned field is refused without wrap and becomes 4464 with it. A floating-point
// field takes any integer, rounded if need be.
template <typename T>
bool StoreInt(std::atomic<T>& a, long long v, bool wrap) {
    // The limits of a floating-point type do not fit a long long, so the range test must not be
    // compiled for one.
    if constexpr (std::is_integral_v<T>) {
        if (!wrap && (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                      v > static_cast<long long>(std::numeric_limits<T>::max())))
            return false;
    }
    a.store(static_cast<T>(v), kRelaxed);
    return true;
}

// Cuts toward zero when the field is an integer: 5.9 becomes 5. An integer field keeps its old
// value when v is out of range.
template <typename T>
void StoreReal(std::atomic<T>& a, double v) {
    if constexpr (std::is_integral_v<T>) {
        // Written as a negated pair so that NaN, for which both comparisons are false, is refused
        // too; converting NaN or an out-of-range double to an integer is undefined behaviour.
        if (!(v >= static_cast<double>(std::numeric_limits<T>::min()) &&
              v <= static_cast<double>(std::numeric_limits<T>::max())))
            return;
    }
    a.store(static_cast<T>(v), kRelaxed);
}

// Takes the member pointer as a template argument, which gives each field a distinct function that
// MakeNum can name. Works has to derive from SetupFields for the table's members to be reachable
// through it.
template <auto M>
auto& MemberRef(Works& w) {
    return w.*M;
}

// Same shape as MemberRef for a namespace-scope atomic; the Works argument is ignored so that both
// kinds fit one signature.
template <auto& G>
auto& GlobalRef(Works&) {
    return G;
}

// Builds a field's accessors from the function that returns it. T is deduced from the atomic, so
// the table never states a field's type, and a change of type in works carries over to the range
// checks and the rounding.
template <auto Ref>
constexpr NumRef MakeNum() {
    using A = std::remove_reference_t<decltype(Ref(std::declval<Works&>()))>;
    using T = typename A::value_type;
    NumRef n;
    // Ref is a template argument and not a capture, so these lambdas convert to the plain function
    // pointers NumRef stores, and the whole table can be a constant.
    n.setInt = [](Works& w, long long v, bool wrap) { return StoreInt(Ref(w), v, wrap); };
    n.setReal = [](Works& w, double v) { StoreReal(Ref(w), v); };
    n.get = [](Works& w) { return static_cast<double>(Ref(w).load(kRelaxed)); };
    n.isFloat = std::is_same_v<T, float>;
    return n;
}

#define HFAMP_FIELD(name) MakeNum<&MemberRef<&SetupFields::name>>()
#define HFAMP_GLOBAL(name) MakeNum<&GlobalRef<name>>()
#define HFAMP_TEXT(name) TextOf<&SetupRecord::name>()

// AudioCompress sets both directions' compression.
constexpr NumRef AudioCompressRef() {
    // Reading stays with audioCompressIn alone, so a save writes that value even if audioBitrate
    // has since been given another.
    NumRef n = HFAMP_FIELD(audioCompressIn);
    // The first store decides: a value audioCompressIn refuses leaves both fields as they were.
    // The second then converts without a check, so it can't fail halfway.
    n.setInt = [](Works& w, long long v, bool wrap) {
        if (!StoreInt(w.audioCompressIn, v, wrap)) return false;
        StoreInt(w.audioBitrate, v, true);
        return true;
    };
    return n;
}

// ---- The key table -----------------------------------------------------

enum class Kind : std::uint8_t {
    Passphrase,     // whole rest of the line into works->Passphrase
    Char,           // one record character
    Digit,          // record character; typed field := character - base
    Waterfall,      // record character; bits of waterfallFlags
    FftEnable,      // EnableFFT: record character, copied into FFTactive
    Fft1600,        // Enable1600: record character, FFTactive := '1'
    Text,           // record text
    Number,         // record text (if any) and a typed integer / scale
    ChunkTime,      // record float; frames per audio packet
    BufferingTime,  // record float; packets of playback pre-buffer
    WaterfallLevel, // record float mirrored by a typed double
    UsbId           // typed 16-bit USB ID, four hex digits
};

// Marks a key without a reset value of its own. Zero could not do this, since it is a value a key
// may well be reset to.
constexpr int kNoReset = std::numeric_limits<int>::min();

// One row of the table: how a key is spelled, converted, stored and reset. Which pointers are set
// depends on kind, and the code that switches on kind mostly follows them without a test, so a row
// should come from the builder functions below and not be filled in by hand.
struct KeySpec {
    std::string_view key;
    Kind kind = Kind::Char;
    std::string_view def;  // the value a new file holds
    SetupChar SetupRecord::*ch = nullptr;
    TextRef text{};
    std::atomic<float> SetupRecord::*real = nullptr;
    NumRef num{};
    // Scaled keys keep whole numbers in the file: MaxTemperature "700" with scale 10 is 70.0.
    int scale = 1;               // typed value = number / scale
    // With a scale of 10, "57" gives 5 and not 5.7, and the next save writes 50.
    bool wholeDivision = false;  // number div scale, in whole numbers
    // With base '1' the character '1' is typed value 0, which turns NumAntenna's 1 to 3 into an
    // index of 0 to 2.
    char base = '0';             // Digit: typed value = character - base
    char lo = '0', hi = '9';     // Digit: the characters its users can take
    bool twoWrittenZero = false;  // EnableDebug
    std::uint8_t waterfallMask = 0;
    bool fromTyped = false;      // written "%d" from the typed field, read from the whole value
    bool serverCopy = false;     // Server: also copied into works->serverText
    bool laidAtInit = false;     // InitGlobalVar lays its default
    bool deviceName = false;     // InitCompleteVar restores the record text
    int resetValue = kNoReset;   // InitCompleteVar's value where it differs from a new file

    // The modifiers change a copy and return it, so they can be chained in a constant expression,
    // as in .Laid().Range('0', '1').
    constexpr KeySpec Laid() const {
        KeySpec k = *this;
        k.laidAtInit = true;
        return k;
    }
    // v is the typed value, not the file's character: Reset(3) on AttenuatorTune stands for '3'
    // because its base is '0'.
    constexpr KeySpec Reset(int v) const {
        KeySpec k = *this;
        k.resetValue = v;
        return k;
    }
    constexpr KeySpec Device() const {
        KeySpec k = *this;
        k.deviceName = true;
        return k;
    }
    // Both ends are included. DefaultsInRange checks at compile time that the default and the
    // reset value lie between them.
    constexpr KeySpec Range(char first, char last) const {
        KeySpec k = *this;
        k.lo = first;
        k.hi = last;
        return k;
    }
};

constexpr KeySpec CharKey(std::string_view key, SetupChar SetupRecord::*ch, std::string_view def,
                          Kind kind = Kind::Char) {
    KeySpec k;
    k.key = key;
    k.kind = kind;
    k.def = def;
    k.ch = ch;
    return k;
}

// Unless Range narrows it, such a key takes '0' to '9'. A base of '1' therefore needs a Range
// starting at '1', or the character '0' would give -1.
constexpr KeySpec DigitKey(std::string_view key, SetupChar SetupRecord::*ch, NumRef num,
                           std::string_view def, char base = '0') {
    KeySpec k = CharKey(key, ch, def, Kind::Digit);
    k.num = num;
    k.base = base;
    return k;
}

// The default "0" clears the mask's bits. WTenable has 0x11 and WTposition 0x22, so neither
// touches the other's bits in the shared waterfallFlags.
constexpr KeySpec WaterfallKey(std::string_view key, SetupChar SetupRecord::*ch, std::uint8_t mask) {
    KeySpec k = CharKey(key, ch, "0", Kind::Waterfall);
    k.waterfallMask = mask;
    return k;
}

constexpr KeySpec TextKey(std::string_view key, TextRef text, std::string_view def) {
    KeySpec k;
    k.key = key;
    k.kind = Kind::Text;
    k.def = def;
    k.text = text;
    return k;
}

// Text and number are kept side by side: reading fills both from the same characters, and a save
// rewrites the text from the number, so a change made to the typed field at run time reaches the
// file.
constexpr KeySpec NumberKey(std::string_view key, TextRef text, NumRef num, std::string_view def,
                            int scale = 1) {
    KeySpec k = TextKey(key, text, def);
    k.kind = Kind::Number;
    k.num = num;
    k.scale = scale;
    return k;
}

// The text may be an empty TextRef here, as for TcpPort, because neither the parsed number nor the
// written line of such a key depends on the record's text.
constexpr KeySpec TypedNumberKey(std::string_view key, TextRef text, NumRef num, std::string_view def) {
    KeySpec k = NumberKey(key, text, num, def);
    k.fromTyped = true;
    return k;
}

// num is needed only for WaterfallLevel, whose typed double follows the record float; the two
// audio times set frame and packet counts instead and leave it empty.
constexpr KeySpec FloatKey(std::string_view key, Kind kind, std::atomic<float> SetupRecord::*real,
                           std::string_view def, NumRef num = {}) {
    KeySpec k;
    k.key = key;
    k.kind = kind;
    k.def = def;
    k.real = real;
    k.num = num;
    return k;
}

constexpr KeySpec ServerKey() {
    KeySpec k = TextKey("Server", HFAMP_TEXT(Server), "127.0.0.1");
    k.serverCopy = true;
    return k;
}

constexpr KeySpec WholeDivisionKey(std::string_view key, TextRef text, NumRef num, std::string_view def,
                                   int scale) {
    KeySpec k = NumberKey(key, text, num, def, scale);
    k.wholeDivision = true;
    return k;
}

// A 2 is accepted from the file yet written back as '0' by RefreshRecord, so it lasts until the
// first save and is gone at the next read.
constexpr KeySpec DebugKey() {
    KeySpec k = DigitKey("EnableDebug", &SetupRecord::EnableDebug, HFAMP_FIELD(EnableDebug), "0").Range('0', '2');
    k.twoWrittenZero = true;
    return k;
}

// An installation's USB ID: only the file sets it, so the resets keep it
// (like the passphrase); 0 matches no device.
constexpr KeySpec UsbIdKey(std::string_view key, NumRef num) {
    KeySpec k;
    k.key = key;
    k.kind = Kind::UsbId;
    k.def = "0000";
    k.num = num;
    return k;
}

// Has neither a default nor the Laid mark, so the passes that lay defaults leave the passphrase in
// force.
constexpr KeySpec PassphraseKey() {
    KeySpec k;
    k.key = "Passphrase";
    k.kind = Kind::Passphrase;
    return k;
}

using R = SetupRecord;

// In the order of the file. A digit key's range is what its users take:
// an antenna 1..3 ("SA%d;" and the antenna tables), an attenuator step 0..3
// ("AT.." and AttVectStr), the fan table 0..2 ("FN1"/"FN2"), the indices of
// SaveScreen (0..5) and SWRTimeoutCICLI (0..4), the views 0..5, EnableDebug
// 0..2, and 0/1 for the switches; the others (ViewTimeStr, ViewTemp, the
// hysteresis in °C, the sensor digit of "FS%01d", AutoTuneMode's bits) any
// digit.
constexpr std::array<KeySpec, kSetupKeyCount> kKeys = {{
    PassphraseKey(),
    CharKey("EnableKeyb", &R::EnableKeyb, "1"),
    CharKey("EnableSpi", &R::EnableSpi, "0"),
    CharKey("EnableTouch", &R::EnableTouch, "0"),
    CharKey("DelayedTouch", &R::DelayedTouch, "0"),
    CharKey("EnableGPIO", &R::EnableGPIO, "1"),
    CharKey("EnableRead", &R::EnableRead, "0"),
    CharKey("EnableWrite", &R::EnableWrite, "0"),
    CharKey("EnableCAT", &R::EnableCAT, "0"),
    CharKey("EnableLinear", &R::EnableLinear, "1"),
    CharKey("EnableTime", &R::EnableTime, "1"),
    CharKey("WebSocket", &R::WebSocket, "1"),
    TextKey("Pitch", HFAMP_TEXT(Pitch), "2500"),
    TextKey("Quality", HFAMP_TEXT(Quality), "100"),
    TextKey("AudioIn", HFAMP_TEXT(AudioIn), "plughw:1,0").Laid().Device(),
    TextKey("InChannels", HFAMP_TEXT(InChannels), "2"),
    TypedNumberKey("AudioCompress", HFAMP_TEXT(AudioCompress), AudioCompressRef(), "30000").Laid(),
    TextKey("AudioOut", HFAMP_TEXT(AudioOut), "plughw:1,0").Laid().Device(),
    ServerKey(),
    TypedNumberKey("TcpPort", TextRef{}, HFAMP_FIELD(TcpPort), "6666").Laid(),
    TextKey("CatPort", HFAMP_TEXT(CatPort), "/dev/KEVOCAT").Device(),
    TextKey("SerPort", HFAMP_TEXT(SerPort), "/dev/KEVOSER").Device(),
    TextKey("LinPort", HFAMP_TEXT(LinPort), "/dev/ttyAMA0").Device(),
    DigitKey("NumAntenna", &R::NumAntenna, HFAMP_FIELD(antennaIdx), "1", '1').Laid().Range('1', '3'),
    DigitKey("EnablePwrPeak", &R::EnablePwrPeak, HFAMP_FIELD(EnablePwrPeak), "0").Laid().Range('0', '1'),
    DigitKey("TempMode", &R::TempMode, HFAMP_FIELD(TempMode), "0").Range('0', '1'),
    DigitKey("FreqSensIn", &R::FreqSensIn, HFAMP_FIELD(FreqSensIn), "0").Reset(1),
    NumberKey("FreqPeriodTime", HFAMP_TEXT(FreqPeriodTime), HFAMP_FIELD(FreqPeriodTime), "10").Laid(),
    DigitKey("AttenuatorTune", &R::AttenuatorTune, HFAMP_FIELD(AttenuatorTune), "0").Reset(3).Range('0', '3'),
    NumberKey("SWRescAutoTune", HFAMP_TEXT(SWRescAutoTune), HFAMP_FIELD(SWRescAutoTune), "0", 100),
    DigitKey("ViewTimeStr", &R::ViewTimeStr, HFAMP_FIELD(ViewTimeStr), "0").Laid(),
    DigitKey("ViewTemp", &R::ViewTemp, HFAMP_FIELD(ViewTemp), "0").Laid(),
    NumberKey("MaxTemperature", HFAMP_TEXT(MaxTemperature), HFAMP_FIELD(MaxTemperature), "700", 10).Laid(),
    NumberKey("MaxTemperature2", HFAMP_TEXT(MaxTemperature2), HFAMP_FIELD(MaxTemperature2), "800", 10)
        .Laid(),
    DigitKey("AutoTuneMaxCicli", &R::AutoTuneMaxCicli, HFAMP_FIELD(AutoTuneMaxCicli), "0").Range('0', '4'),
    DigitKey("PowerUnits", &R::PowerUnits, HFAMP_FIELD(PowerUnits), "0").Range('0', '1'),
    DigitKey("SaveScreenIdx", &R::SaveScreenIdx, HFAMP_FIELD(SaveScreenIdx), "0").Reset(4).Range('0', '5'),
    DigitKey("AutoTuneMode", &R::AutoTuneMode, HFAMP_FIELD(AutoTuneMode), "0").Reset(1),
    CharKey("EnableFFT", &R::EnableFFT, "0", Kind::FftEnable),
    TypedNumberKey("Divide", HFAMP_TEXT(Divide), HFAMP_FIELD(Divide), "4").Laid(),
    NumberKey("MaxTempAllowed", HFAMP_TEXT(MaxTempAllowed), HFAMP_FIELD(MaxTempAllowed), "75").Laid(),
    NumberKey("MaxTempAllowed2", HFAMP_TEXT(MaxTempAllowed2), HFAMP_FIELD(MaxTempAllowed2), "85").Laid(),
    NumberKey("PSpar1", HFAMP_TEXT(PSpar1), HFAMP_FIELD(PSpar1), "1").Laid(),
    NumberKey("PSpar2", HFAMP_TEXT(PSpar2), HFAMP_FIELD(PSpar2), "1000").Laid(),
    DigitKey("Isteresi1", &R::Isteresi1, HFAMP_FIELD(Isteresi1), "3").Laid(),
    DigitKey("Isteresi2", &R::Isteresi2, HFAMP_FIELD(Isteresi2), "1").Laid(),
    NumberKey("PSpar3", HFAMP_TEXT(PSpar3), HFAMP_FIELD(PSpar3), "0").Reset(80),
    NumberKey("PSpar4", HFAMP_TEXT(PSpar4), HFAMP_FIELD(PSpar4), "0").Reset(50),
    WholeDivisionKey("OffsetPlot", HFAMP_TEXT(OffsetPlot), HFAMP_FIELD(OffsetPlot), "0", 10),
    NumberKey("RefLevelPlot", HFAMP_TEXT(RefLevelPlot), HFAMP_FIELD(RefLevelPlot), "0").Laid(),
    NumberKey("RefPosPlot", HFAMP_TEXT(RefPosPlot), HFAMP_FIELD(RefPosPlot), "10").Laid(),
    NumberKey("PointDivPlot", HFAMP_TEXT(PointDivPlot), HFAMP_FIELD(PointDivPlot), "10").Laid(),
    TextKey("CatSerialPort", HFAMP_TEXT(CatSerialPort), "/dev/KEVO817").Device(),
    NumberKey("TUNEenabled", HFAMP_TEXT(TUNEenabled), HFAMP_FIELD(TUNEenabled), "0"),
    NumberKey("TUNEpttout", HFAMP_TEXT(TUNEpttout), HFAMP_FIELD(TUNEpttout), "1").Laid(),
    NumberKey("NumBanco", HFAMP_TEXT(NumBanco), HFAMP_FIELD(NumBanco), "0").Laid(),
    NumberKey("GMpar1", HFAMP_TEXT(GMpar1), HFAMP_FIELD(GMpar1), "2").Laid(),
    NumberKey("GMpar2", HFAMP_TEXT(GMpar2), HFAMP_FIELD(GMpar2), "100").Laid(),
    NumberKey("Peak_media", HFAMP_TEXT(Peak_media), HFAMP_GLOBAL(fattoremedia), "2").Laid(),
    NumberKey("Peak_ValDec", HFAMP_TEXT(Peak_ValDec), HFAMP_GLOBAL(PeakDecrement), "10", 10).Laid(),
    NumberKey("Peak_TimeDec", HFAMP_TEXT(Peak_TimeDec), HFAMP_GLOBAL(PeakDecrementTime), "1").Laid(),
    NumberKey("Peak_Time", HFAMP_TEXT(Peak_Time), HFAMP_GLOBAL(TimerPeakSec), "3000").Laid(),
    NumberKey("MAXbank", HFAMP_TEXT(MAXbank), HFAMP_FIELD(MAXbank), "3").Laid(),
    NumberKey("BTN_longpress_Time", HFAMP_TEXT(BTN_longpress_Time), HFAMP_GLOBAL(TIME_LONG_PRESS), "5", 10)
        .Laid(),
    DebugKey().Laid(),
    CharKey("Enable1600", &R::Enable1600, "1", Kind::Fft1600),
    DigitKey("EnableLOGTemp", &R::EnableLOGTemp, HFAMP_FIELD(EnableLOGTemp), "0").Range('0', '1'),
    NumberKey("AudioBuffers", HFAMP_TEXT(AudioBuffers), HFAMP_FIELD(AudioBuffers), "20").Laid(),
    CharKey("AutoTuneTipo", &R::AutoTuneTipo, "0").Laid(),
    NumberKey("CPUTempVentola", HFAMP_TEXT(CPUTempVentola), HFAMP_FIELD(CPUTempVentola), "80").Laid(),
    NumberKey("CPUPercVentola", HFAMP_TEXT(CPUPercVentola), HFAMP_FIELD(CPUPercVentola), "70").Laid(),
    FloatKey("ChunkTime", Kind::ChunkTime, &R::ChunkTime, "10.000000"),
    FloatKey("BufferingTime", Kind::BufferingTime, &R::BufferingTime, "100.000000"),
    DigitKey("FANmode", &R::FANmode, HFAMP_FIELD(FANmode), "0").Laid().Range('0', '2'),
    DigitKey("ViewType", &R::ViewType, HFAMP_FIELD(ViewType), "1").Laid().Range('0', '5'),
    DigitKey("ViewTX", &R::ViewTX, HFAMP_FIELD(ViewTX), "0").Laid().Range('0', '5'),
    WaterfallKey("WTenable", &R::WTenable, 0x11).Laid(),
    WaterfallKey("WTposition", &R::WTposition, 0x22).Laid(),
    DigitKey("WTscroll", &R::WTscroll, HFAMP_FIELD(WTscroll), "0").Laid().Range('0', '1'),
    FloatKey("WTminVal", Kind::WaterfallLevel, &R::WTminVal, "-140.000000", HFAMP_FIELD(WTminVal)).Laid(),
    FloatKey("WTmaxVal", Kind::WaterfallLevel, &R::WTmaxVal, "-40.000000", HFAMP_FIELD(WTmaxVal)).Laid(),
    DigitKey("LocalRemote", &R::LocalRemote, HFAMP_FIELD(LocalRemote), "0").Laid().Range('0', '1'),
    UsbIdKey("HxrUsbVendor", HFAMP_FIELD(hxrVendorId)),
    UsbIdKey("HxrUsbQuv", HFAMP_FIELD(hxrQuvProductId)),
    UsbIdKey("HxrUsbT1", HFAMP_FIELD(hxrT1ProductId)),
    UsbIdKey("HxrUsbT2", HFAMP_FIELD(hxrT2ProductId)),
}};

#undef HFAMP_FIELD
#undef HFAMP_GLOBAL
#undef HFAMP_TEXT

// Order of the syslog echo after reading (FANmode appears twice).
constexpr std::array<std::string_view, 86> kEchoOrder = {
    "EnableKeyb",       "EnableSpi",      "EnableTouch",     "DelayedTouch",   "EnableGPIO",
    "EnableRead",       "EnableWrite",    "EnableCAT",       "EnableLinear",   "EnableTime",
    "WebSocket",        "Pitch",          "Quality",         "AudioIn",        "InChannels",
    "AudioCompress",    "AudioOut",       "Server",          "TcpPort",        "CatPort",
    "SerPort",          "LinPort",        "NumAntenna",      "FANmode",        "EnablePwrPeak",
    "TempMode",         "FreqSensIn",     "FreqPeriodTime",  "AttenuatorTune", "SWRescAutoTune",
    "ViewTimeStr",      "ViewTemp",       "MaxTemperature",  "MaxTemperature2", "AutoTuneMaxCicli",
    "PowerUnits",       "SaveScreenIdx",  "AutoTuneMode",    "EnableFFT",      "Divide",
    "MaxTempAllowed",   "MaxTempAllowed2", "PSpar1",         "PSpar2",         "Isteresi1",
    "Isteresi2",        "PSpar3",         "PSpar4",          "OffsetPlot",     "RefLevelPlot",
    "RefPosPlot",       "PointDivPlot",   "CatSerialPort",   "TUNEenabled",    "TUNEpttout",
    "NumBanco",         "GMpar1",         "GMpar2",          "Peak_media",     "Peak_ValDec",
    "Peak_TimeDec",     "Peak_Time",      "MAXbank",         "BTN_longpress_Time", "EnableDebug",
    "Enable1600",       "EnableLOGTemp",  "AudioBuffers",    "AutoTuneTipo",   "CPUTempVentola",
    "CPUPercVentola",   "ChunkTime",      "BufferingTime",   "FANmode",        "ViewType",
    "ViewTX",           "WTenable",       "WTposition",      "WTscroll",       "WTminVal",
    "WTmaxVal",         "LocalRemote",    "HxrUsbVendor",    "HxrUsbQuv",      "HxrUsbT1",
    "HxrUsbT2",
};

// Goes over the digit keys. The lower bound must not be below the base, so that no accepted
// character gives a negative typed value. AttenuatorTune resets to 3, and '0' + 3 is '3', the top
// of its range; a 4 there would stop the build.
constexpr bool DefaultsInRange() {
    for (const KeySpec& k : kKeys) {
        if (k.kind != Kind::Digit) continue;
        if (k.def.size() != 1 || k.def[0] < k.lo || k.def[0] > k.hi || k.lo < k.base) return false;
        if (k.resetValue != kNoReset && (k.base + k.resetValue < k.lo || k.base + k.resetValue > k.hi))
            return false;
    }
    return true;
}
static_assert(DefaultsInRange(), "every digit key's default and reset value is within its range");

// Returns a pointer into the constant table, or null for an unknown name.
constexpr const KeySpec* FindKey(std::string_view key) {
    for (const KeySpec& k : kKeys)
        if (k.key == key) return &k;
    return nullptr;
}

// Compares both ways: a name in the echo that no key has, and a key that the echo leaves out. If
// one array has fewer entries than its declared size, this fails as well, because its last slot
// has an empty name that the other array lacks.
constexpr bool EchoCoversEveryKey() {
    for (const std::string_view name : kEchoOrder)
        if (!FindKey(name)) return false;
    for (const KeySpec& k : kKeys) {
        if (k.kind == Kind::Passphrase) continue;
        bool found = false;
        for (const std::string_view name : kEchoOrder) found = found || name == k.key;
        if (!found) return false;
    }
    return true;
}
static_assert(EchoCoversEveryKey(), "the echo names every key but the passphrase");

// ---- Conversions -------------------------------------------------------

void CopyText(char* dst, std::size_t width, std::string_view v) {
    // Keeps at most width - 1 bytes and ends with a NUL: "12345" into a width of 4 becomes "123".
    // The width must be at least 1, since width - 1 on zero would wrap to a huge count.
    const std::size_t n = v.size() < width - 1 ? v.size() : width - 1;
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
}

// A record text, bounded by its width whatever another writer left in it.
std::string_view TextView(const KeySpec& k, SetupRecord& rec) {
    // strnlen stops at the array's width, so a text without a terminator gives a view of the whole
    // array and not a read past it.
    const char* p = k.text.get(rec);
    return std::string_view(p, ::strnlen(p, k.text.width));
}

// The part of v that CopyText would keep for this width, so StoreNumber parses exactly the
// characters the record holds. Width 0, a key without text, gives an empty view.
std::string_view Truncated(std::string_view v, std::size_t width) {
    return v.substr(0, width == 0 ? 0 : width - 1);
}

// A decimal integer as atoi reads it (leading blanks, a sign, digits).
// False when no digit follows or the number does not fit 64 bits.
bool ParseDecimal(std::string_view v, long long& out) {
    // Text after the digits is ignored, so "700 x" reads as 700. out is written only on success.
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
    bool negative = false;
    // The index moves on only when a sign is there; the digit test that follows then refuses a
    // lone "-" as well as "- 5".
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    if (i >= v.size() || v[i] < '0' || v[i] > '9') return false;
    unsigned long long n = 0;
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned>(v[i] - '0');
        if (n > kLimit) return false;
    }
    out = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
    return true;
}

// A float as "%f" reads it. False when nothing parses, and when it is not
// finite (inf, nan, or beyond the float range): such a value is refused,
// logged when `report`, and never stored or written back.
bool ParseFloat(const KeySpec& k, std::string_view v, bool report, float& out) {
    char buf[kLineChars + 1];
    // strtof needs a terminated string, which a view into a line does not promise.
    CopyText(buf, sizeof buf, v);
    char* end = nullptr;
    const float f = std::strtof(buf, &end);
    // No progress means no number at all, such as an empty value: refused without a log line,
    // while "10abc" is taken as 10.
    if (end == buf) return false;
    if (!std::isfinite(f)) {
        if (report)
            LogError("setup.txt: %.*s: -%s- is not a finite number, the value stays",
                     static_cast<int>(k.key.size()), k.key.data(), buf);
        return false;
    }
    out = f;
    return true;
}

// Exactly four hex digits, either case.
bool ParseUsbId(std::string_view v, std::uint16_t& out) {
    // Refuses "af" and "0x00af" alike. Four digits can't exceed 0xffff either, so the cast at the
    // end loses nothing: "00aF" runs through 0, 0 and 10 to 175.
    if (v.size() != 4) return false;
    unsigned n = 0;
    for (const char c : v) {
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        n = n * 16 + d;
    }
    out = static_cast<std::uint16_t>(n);
    return true;
}

// A finite value truncated to int32, or false.
bool TruncToInt(double v, std::int32_t& out) {
    if (!std::isfinite(v)) return false;
    // Cutting before the range test lets 2147483647.9 through as 2147483647. Both int32 limits are
    // exact in a double, and a value past them would make the cast undefined.
    const double t = std::trunc(v);
    if (t < std::numeric_limits<std::int32_t>::min() || t > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(t);
    return true;
}

// The typed value times its scale, as a whole number for the file. The
// value was read as a whole number divided by the scale, so a product
// within rounding of a whole number is that number (70.1 °C is "701",
// not "700"); real fractions are truncated.
long long ScaledWhole(const KeySpec& k, Works& w) {
    // The way back from StoreNumber: 70.0 with scale 10 gives 700, while a 70.15 set at run time
    // gives 701.5 and is cut to 701.
    const double v = k.num.get(w);
    if (k.scale == 1) return static_cast<long long>(std::trunc(std::isfinite(v) ? v : 0.0));
    // A float's product is rounded to single precision, the precision the quotient was stored in;
    // in double, the error of the stored 70.1 would show as about 700.99998.
    double product = k.num.isFloat ? static_cast<double>(static_cast<float>(v) * static_cast<float>(k.scale))
                                   : v * k.scale;
    if (!std::isfinite(product)) return 0;
    const double nearest = std::nearbyint(product);
    // The allowance is 0.001 up to a product of 1000 and a millionth of the product beyond, since
    // the rounding error of a float grows with its size.
    const double tolerance = std::fmax(1e-3, std::fabs(product) * 1e-6);
    double whole = std::fabs(product - nearest) <= tolerance ? nearest : std::trunc(product);
    // The limit to int32 keeps the value intact when a caller narrows it to int for "%d".
    whole = std::fmin(std::fmax(whole, static_cast<double>(std::numeric_limits<std::int32_t>::min())),
                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<long long>(whole);
}

void StoreNumber(const KeySpec& k, Works& w, std::string_view value) {
    // A fromTyped key is parsed from the whole value, because its record text may be absent or too
    // short for the number. The others use what the record keeps, so text and number agree.
    const std::string_view source = k.fromTyped ? value : Truncated(value, k.text.width);
    long long n = 0;
    if (!ParseDecimal(source, n)) return;  // unparsable: the field keeps its value
    if (k.scale == 1) {
        // A number too large for the field's type leaves the field as it was, although ApplyValue
        // has already replaced the record text; the next RefreshRecord brings the text back in
        // line.
        k.num.setInt(w, n, false);
    } else if (k.wholeDivision) {
        k.num.setReal(w, static_cast<double>(n / k.scale));
    } else {
        k.num.setReal(w, static_cast<double>(n) / k.scale);
    }
}

// Puts one key's value into the record and/or the typed fields. Both
// together is a value read from the file: refusals are logged then.
void ApplyValue(Works& w, SetupRecord& rec, const KeySpec& k, std::string_view value, bool toRecord,
                bool toTyped) {
    // The record alone is used to lay defaults into it, the typed side alone for run-time defaults
    // and resets, and both for a line of the file. The caller holds the record's lock when the
    // record is the shared one.
    const bool fromFile = toRecord && toTyped;
    // An empty value gives NUL: a Char key stores it, and a Digit key refuses it, since NUL lies
    // below every range.
    const char c = value.empty() ? '\0' : value[0];
    // With base '1' the character '3' gives 2. Only the Digit case uses this, after its range
    // test.
    const int digit = static_cast<unsigned char>(c) - static_cast<unsigned char>(k.base);
    switch (k.kind) {
        case Kind::Passphrase:
            // Nothing to do for the record alone, so the defaults pass of initSetup, whose value
            // is empty here, does not erase the passphrase.
            if (toTyped) {
                std::lock_guard<std::mutex> lock(w.passphraseLock);
                CopyText(w.Passphrase, sizeof w.Passphrase, value.substr(0, kPassphraseChars));
            }
            break;
        case Kind::Char:
            if (toRecord) (rec.*k.ch).store(c, kRelaxed);
            break;
        case Kind::FftEnable:
            if (toRecord) (rec.*k.ch).store(c, kRelaxed);
            // Reached only for a line of the file. initSetup passes the record alone, so FFTactive
            // keeps the '1' it has just been given even though EnableFFT's default is '0'.
            if (toTyped) rec.FFTactive.store(c, kRelaxed);
            break;
        case Kind::Fft1600:
            if (toRecord) (rec.*k.ch).store(c, kRelaxed);
            if (toTyped) rec.FFTactive.store('1', kRelaxed);
            break;
        case Kind::Digit:
            // Used as an index or sent to the board: out of range, the
            // previous value stays.
            if (c < k.lo || c > k.hi) {
                // Built-in defaults are proven in range at compile time, so a refusal concerns a
                // value from the file.
                if (fromFile) {
                    const char kept = (rec.*k.ch).load(kRelaxed);
                    LogError("setup.txt: %.*s: -%.*s- is out of range %c..%c, %c stays",
                             static_cast<int>(k.key.size()), k.key.data(), static_cast<int>(value.size()),
                             value.data(), k.lo, k.hi, kept != '\0' ? kept : ' ');
                }
                break;
            }
            if (toRecord) (rec.*k.ch).store(c, kRelaxed);
            // wrap can be on because the character has been checked already, and every integer
            // type holds 0 to 9.
            if (toTyped) k.num.setInt(w, digit, true);
            break;
        case Kind::Waterfall:
            if (toRecord) (rec.*k.ch).store(c, kRelaxed);
            if (toTyped) {
                // Any character but '0' switches the bits on, an empty value included. The atomic
                // and/or changes only this key's bits, so the other key's survive even if another
                // thread sets them meanwhile.
                if (c == '0')
                    w.waterfallFlags.fetch_and(static_cast<std::uint8_t>(~k.waterfallMask), kRelaxed);
                else
                    w.waterfallFlags.fetch_or(k.waterfallMask, kRelaxed);
            }
            break;
        case Kind::Text:
            if (toRecord) CopyText(k.text.get(rec), k.text.width, value);
            if (toTyped && k.serverCopy) CopyText(w.serverText, sizeof w.serverText, value);
            break;
        case Kind::Number:
            // get is null for TcpPort, whose value goes into the typed field alone.
            if (toRecord && k.text.get) CopyText(k.text.get(rec), k.text.width, value);
            if (toTyped) StoreNumber(k, w, value);
            break;
        case Kind::ChunkTime: {
            float f = 0;
            if (!ParseFloat(k, value, fromFile, f)) break;
            if (toRecord) rec.ChunkTime.store(f, kRelaxed);
            std::int32_t frames = 0;
            // 10 gives 10 * 240 / 5 = 480 frames, for playback and capture alike. A product
            // outside int32 leaves both counts as they were.
            if (toTyped && TruncToInt(f * 240.0f / 5.0f, frames)) {
                w.playFrames.store(frames, kRelaxed);
                w.captureFrames.store(frames, kRelaxed);
            }
            break;
        }
        case Kind::BufferingTime: {
            float f = 0;
            if (!ParseFloat(k, value, fromFile, f)) break;
            if (toRecord) rec.BufferingTime.store(f, kRelaxed);
            // Divided by the ChunkTime in effect; a zero ChunkTime leaves it.
            std::int32_t packets = 0;
            // The order of keys counts: ChunkTime stands before BufferingTime in the table, and so
            // in a written file, which means its new value is in the record by now. 100 over 10
            // gives 10 packets.
            if (toTyped && TruncToInt(f / rec.ChunkTime.load(kRelaxed), packets))
                w.bufferingPackets.store(packets, kRelaxed);
            break;
        }
        case Kind::WaterfallLevel: {
            float f = 0;
            if (!ParseFloat(k, value, fromFile, f)) break;
            if (toRecord) (rec.*k.real).store(f, kRelaxed);
            if (toTyped) k.num.setReal(w, f);
            break;
        }
        case Kind::UsbId: {
            // The ID has no record part, so the defaults pass of initSetup does nothing here and
            // "0000" is not laid over an ID in use.
            if (!toTyped) break;
            std::uint16_t id = 0;
            if (!ParseUsbId(value, id)) {
                if (fromFile)
                    LogError("setup.txt: %.*s: -%.*s- is not four hex digits, %04x stays",
                             static_cast<int>(k.key.size()), k.key.data(), static_cast<int>(value.size()),
                             value.data(), static_cast<unsigned>(k.num.get(w)));
                break;
            }
            k.num.setInt(w, id, false);
            break;
        }
    }
}

// Picks the keys whose defaults the resets lay into the typed side. UsbId and Passphrase have
// typed values but answer false, and that is what carries them through InitGlobalVar and
// InitCompleteVar. A new kind falls under default until it is listed here.
bool HasTypedPart(const KeySpec& k) {
    switch (k.kind) {
        case Kind::Digit:
        case Kind::Waterfall:
        case Kind::Number:
        case Kind::ChunkTime:
        case Kind::BufferingTime:
        case Kind::WaterfallLevel:
            return true;
        case Kind::Text:
            return k.serverCopy;
        default:
            return false;
    }
}

// Copies the typed fields back into the record (record lock held).
void RefreshRecord(Works& w, SetupRecord& rec) {
    // Must run before BuildSetupText, which takes digits, waterfall characters and the numbers
    // without fromTyped from the record. Plain characters, texts and the two audio times need no
    // refresh, since the record itself is their source.
    for (const KeySpec& k : kKeys) {
        switch (k.kind) {
            case Kind::Digit: {
                // The reverse of ApplyValue: an antennaIdx of 2 with base '1' becomes '3'.
                const long long v = static_cast<long long>(k.num.get(w));
                const char c = (k.twoWrittenZero && v == 2) ? '0' : static_cast<char>(k.base + v);
                (rec.*k.ch).store(c, kRelaxed);
                break;
            }
            case Kind::Waterfall: {
                // Only the low bit of the pair decides: 0x22 gives 0x02, and the high bit is not
                // looked at.
                const std::uint8_t bit = k.waterfallMask & 0x0F;
                (rec.*k.ch).store((w.waterfallFlags.load(kRelaxed) & bit) ? '1' : '0', kRelaxed);
                break;
            }
            case Kind::Number:
                if (k.text.get) {
                    const std::string s = Format("%lld", ScaledWhole(k, w));
                    CopyText(k.text.get(rec), k.text.width, s);
                }
                break;
            case Kind::WaterfallLevel:
                (rec.*k.real).store(static_cast<float>(k.num.get(w)), kRelaxed);
                break;
            default:
                break;
        }
    }
}

// The whole file from the record (record lock held).
std::string BuildSetupText(Works& w, SetupRecord& rec) {
    // Each line has the form "key: value" that MatchKey takes back, and table order puts ChunkTime
    // ahead of BufferingTime, as reading needs.
    std::string out;
    out.reserve(2048);
    for (const KeySpec& k : kKeys) {
        out += k.key;
        out += ": ";
        switch (k.kind) {
            case Kind::Passphrase: {
                // Nested inside the record's lock. A caller that already holds the passphrase lock
                // would deadlock, as std::mutex can't be locked twice by one thread.
                std::lock_guard<std::mutex> lock(w.passphraseLock);
                out += w.Passphrase;
                break;
            }
            case Kind::Char:
            case Kind::Digit:
            case Kind::Waterfall:
            case Kind::FftEnable:
            case Kind::Fft1600: {
                // An empty value was read as NUL; it is written empty again.
                const char c = (rec.*k.ch).load(kRelaxed);
                if (c != '\0') out += c;
                break;
            }
            case Kind::Text:
                out += TextView(k, rec);
                break;
            case Kind::Number:
                if (k.fromTyped)
                    out += Format("%d", static_cast<int>(ScaledWhole(k, w)));
                else
                    out += TextView(k, rec);
                break;
            case Kind::ChunkTime:
                out += Format("%f", static_cast<double>(rec.ChunkTime.load(kRelaxed)));
                break;
            case Kind::BufferingTime:
                out += Format("%f", static_cast<double>(rec.BufferingTime.load(kRelaxed)));
                break;
            case Kind::WaterfallLevel:
                out += Format("%f", static_cast<double>((rec.*k.real).load(kRelaxed)));
                break;
            case Kind::UsbId:
                // Padded to four digits, since ParseUsbId refuses fewer.
                out += Format("%04x", static_cast<unsigned>(k.num.get(w)));
                break;
        }
        out += '\n';
    }
    return out;
}

// The settings as read, one syslog line per key; never the passphrase.
void EchoSetup(Works& w, SetupRecord& rec) {
    for (const std::string_view name : kEchoOrder) {
        // The static_assert on the echo order guarantees a match, so the pointer is not tested.
        const KeySpec& k = *FindKey(name);
        const int len = static_cast<int>(k.key.size());
        const char* key = k.key.data();
        switch (k.kind) {
            case Kind::Passphrase:
                break;
            case Kind::Char:
            case Kind::Digit:
            case Kind::Waterfall:
            case Kind::FftEnable:
            case Kind::Fft1600:
                LogInfo("%.*s: -%c-", len, key, (rec.*k.ch).load(kRelaxed));
                break;
            case Kind::Text: {
                const std::string_view text = TextView(k, rec);
                LogInfo("%.*s: -%.*s-", len, key, static_cast<int>(text.size()), text.data());
                break;
            }
            case Kind::Number:
                // This key logs both the record's text and the typed field, which makes a refused
                // value visible: "abc" beside the number that stayed.
                if (k.key == "Divide") {
                    const std::string_view text = TextView(k, rec);
                    LogInfo("Divide: -%.*s- -%d-", static_cast<int>(text.size()), text.data(),
                            w.Divide.load(kRelaxed));
                } else {
                    // The whole number as the file would hold it, so 70.0 shows as 700. It comes
                    // from the typed field and can differ from the line read, for instance after
                    // VerifyTemperature.
                    LogInfo("%.*s: -%d-", len, key, static_cast<int>(ScaledWhole(k, w)));
                }
                break;
            case Kind::ChunkTime:
                LogInfo("%.*s: -%f-", len, key, static_cast<double>(rec.ChunkTime.load(kRelaxed)));
                break;
            case Kind::BufferingTime:
                LogInfo("%.*s: -%f-", len, key, static_cast<double>(rec.BufferingTime.load(kRelaxed)));
                break;
            case Kind::WaterfallLevel:
                LogInfo("%.*s: -%f-", len, key, k.num.get(w));
                break;
            case Kind::UsbId:
                LogInfo("%.*s: -%04x-", len, key, static_cast<unsigned>(k.num.get(w)));
                break;
        }
    }
}

// The key must start the line and be followed by a colon and one blank. The colon test keeps
// "MaxTemperature" from matching "MaxTemperature2: 800". An empty value still matches, but
// "Pitch:" without the blank does not. value points into line and lives only as long as it does.
bool MatchKey(std::string_view line, const KeySpec& k, std::string_view& value) {
    if (line.size() < k.key.size() + 2 || !line.starts_with(k.key) || line[k.key.size()] != ':' ||
        line[k.key.size() + 1] != ' ')
        return false;
    value = line.substr(k.key.size() + 2);
    return true;
}

// Setup-backed run-time defaults (part of InitGlobalVar).
void LaySetupRunDefaults(Works& w) {
    SetupRecord* rec = w.setup;
    SetupRecord none;  // record parts are skipped when there is no record
    std::unique_lock<std::mutex> lock;
    if (rec) lock = std::unique_lock<std::mutex>(rec->lock);
    for (const KeySpec& k : kKeys) {
        if (!k.laidAtInit) continue;
        // A key with a typed side gets only that side here; its record part follows from initSetup
        // or the next RefreshRecord. Passing both would make ApplyValue treat the default as a
        // value from the file.
        if (HasTypedPart(k)) {
            ApplyValue(w, rec ? *rec : none, k, k.def, false, true);
        } else if (rec) {
            ApplyValue(w, *rec, k, k.def, true, false);  // AudioIn, AudioOut, AutoTuneTipo
        }
    }
    // The audio packets of the default ChunkTime (10 ms) and BufferingTime
    // (100 ms): a file that does not set them (or no file) still has audio.
    w.captureFrames.store(480, kRelaxed);
    w.playFrames.store(480, kRelaxed);
    w.bufferingPackets.store(10, kRelaxed);
}

// Fills the whole buffer or returns false with errno from getrandom, which EnsurePassphrase logs.
// One call may deliver fewer bytes than asked or be interrupted by a signal, hence the loop. With
// flags 0 it waits until the kernel's generator is seeded.
bool RandomBytes(unsigned char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(buf + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Lays the run-time defaults; the setup-backed part leaves the passphrase, the USB IDs and keys
// without the Laid mark alone. It takes the record's lock itself, so a caller must not hold it,
// and that lock is free again before the other groups' functions run.
void InitGlobalVar(Works* works) {
    if (!works) return;

    // Run control (start-up). A factory reset during the shutdown must not
    // bring the run back.
    if (!works->shuttingDown.load()) works->running.store(1, kRelaxed);
    works->ModeWorkIdx.store(-1, kRelaxed);

    // Setup-backed fields and the record's audio devices (setup file).
    LaySetupRunDefaults(*works);

    // The other groups' run-time defaults, one call per owner.
    InitLinkVar(works);
    InitTelemetryVar(works);
    InitThermalVar(works);
    InitTunerDefaults(works);
    InitFollowDefaults(works);
}

// Brings the record to the state of a new file. InitGlobalVar has to finish before the lock is
// taken here, because it locks the same mutex. Without a record only the run-time defaults are
// laid.
void initSetup(Works* works) {
    InitGlobalVar(works);
    if (!works || !works->setup) return;
    // Lifts the ban on saving; readSetup sets it again if the file still can't be read.
    works->setupUnreadable.store(false);
    SetupRecord& rec = *works->setup;
    std::lock_guard<std::mutex> lock(rec.lock);
    // The run characters without a key of their own start set.
    rec.serialLinkOn.store('1', kRelaxed);
    rec.catSerialOn.store('1', kRelaxed);
    rec.FFTactive.store('1', kRelaxed);
    // The record alone: InitGlobalVar has laid the typed fields, and keys without the Laid mark
    // keep their typed value until the file gives one.
    for (const KeySpec& k : kKeys) ApplyValue(*works, rec, k, k.def, true, false);
}

// Unlike InitGlobalVar this covers every key HasTypedPart names, marked Laid or not, and then puts
// the differing reset values on top. It saves nothing itself; the next writeSetup carries the
// result into the file through RefreshRecord.
void InitCompleteVar(Works* works) {
    if (!works) return;
    Works& w = *works;
    SetupRecord none;
    SetupRecord* rec = w.setup;
    std::unique_lock<std::mutex> lock;
    if (rec) lock = std::unique_lock<std::mutex>(rec->lock);
    for (const KeySpec& k : kKeys) {
        if (HasTypedPart(k)) ApplyValue(w, rec ? *rec : none, k, k.def, false, true);
        // Comes after the default because it replaces it: PSpar3 gets 0 first and then 80. The
        // number goes to setInt as it is, without base or scale.
        if (k.resetValue != kNoReset) k.num.setInt(w, k.resetValue, false);
        // Device names live in the record, so their defaults are put there directly.
        if (k.deviceName && rec) ApplyValue(w, *rec, k, k.def, true, false);
    }
    w.bufferingPackets.store(100, kRelaxed);
}

// Bounds each limit to 20 up to its allowed maximum: with MaxTempAllowed at 75, 90 becomes 75 and
// 5 becomes 20. The upper test comes last and so wins if the maximum itself is below 20.
void VerifyTemperature(Works* works) {
    if (!works) return;
    auto clamp = [](std::atomic<float>& limit, std::int32_t allowed) {
        float t = limit.load(kRelaxed);
        if (t < 20.0f) t = 20.0f;
        if (t > static_cast<float>(allowed)) t = static_cast<float>(allowed);
        limit.store(t, kRelaxed);
    };
    clamp(works->MaxTemperature, works->MaxTempAllowed.load(kRelaxed));
    clamp(works->MaxTemperature2, works->MaxTempAllowed2.load(kRelaxed));
}

// Returns 0 after a read, 1 when the file was missing and writeSetup was called to create it, and
// -1 when works, platform or record is absent or the file is unreadable. Defaults go in first, so
// a key that the file lacks, or whose value is refused, still has one.
int readSetup(Works* works) {
    initSetup(works);
    if (!works || !works->platform || !works->setup) return -1;
    Works& w = *works;
    SetupRecord& rec = *w.setup;
    ReadResult result = ReadResult::Missing;
    {
        // Covers the whole read, since the callback writes into the record. It must end with this
        // block, because writeSetup and the echo lock the same mutex again.
        std::lock_guard<std::mutex> lock(rec.lock);
        result = ReadSettingsFile(*w.platform, kSetupFile, kLineChars, [&](std::string_view line) {
            std::string_view value;
            // A line that no key matches is skipped, and is gone after the next save, which writes
            // table keys only. When a key appears twice, the later valid line wins.
            for (const KeySpec& k : kKeys) {
                if (MatchKey(line, k, value)) {
                    ApplyValue(w, rec, k, value, true, true);
                    break;
                }
            }
            return true;
        });
    }
    if (result == ReadResult::Missing) {
        ErrPrint("Init Setup! ");
        // Writes the defaults just laid. They already satisfy VerifyTemperature: 700 / 10 is 70,
        // below 75, and 800 / 10 is 80, below 85.
        writeSetup(works);
        LogError("can't open /opt/set/setup.txt");
        return 1;
    }
    if (result == ReadResult::Unreadable) {
        // There but not readable now (or not to its end): left for the next
        // start, whatever the run does meanwhile.
        w.setupUnreadable.store(true);
        LogError("can't open /opt/set/setup.txt");
        return -1;
    }
    // Waits until the whole file is read: MaxTempAllowed comes after MaxTemperature in it, so a
    // check line by line would use the old maximum.
    VerifyTemperature(works);
    std::lock_guard<std::mutex> lock(rec.lock);
    EchoSetup(w, rec);
    return 0;
}

// Saves in three steps: typed fields into the record, record into text, text into the file. The
// result is 0 on every path; a refused or failed save shows in the log.
int writeSetup(Works* works) {
    if (!works || !works->platform || !works->setup) return 0;
    // One writer at a time from the copy to the rename, so an older copy
    // never lands after a newer one.
    static std::mutex writeOrder;
    // Taken before the record's lock and kept through the file write. The record's lock is
    // released first, so its other users do not wait for the disk.
    std::lock_guard<std::mutex> order(writeOrder);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(works->setup->lock);
        // The shutdown clears the run characters under this lock once the
        // flag is set: a save from a thread still running would store them.
        if (works->shuttingDown.load()) {
            LogError("setup.txt not saved: the program is shutting down");
            return 0;
        }
        if (works->setupUnreadable.load()) {
            LogError("setup.txt not saved: it could not be read at start, and would be lost");
            return 0;
        }
        // Both steps run under one hold of the lock, so nobody else who takes it can change the
        // record between them.
        RefreshRecord(*works, *works->setup);
        text = BuildSetupText(*works, *works->setup);
    }
    // Mode 0600 lets only the owner read the file, because the text includes the passphrase.
    WriteSettingsFile(*works->platform, kSetupFile, text, 0600);
    std::fill(text.begin(), text.end(), '\0');  // the copy held the passphrase
    return 0;
}

// Writes seven letters and digits with a terminator, so out needs at least 8 bytes. On failure out
// holds an empty string, unless it is null or size is 0, when nothing is written.
bool GeneratePassphrase(char* out, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kSymbols = sizeof kAlphabet - 1;               // 62
    constexpr unsigned kAccept = 256 / kSymbols * kSymbols;           // 248: no modulo bias
    constexpr std::size_t kLength = 7;
    if (!out || size == 0) return false;
    out[0] = '\0';
    if (size < kLength + 1) return false;
    // Built in a local buffer and copied when complete, so a failure midway leaves no partial
    // passphrase in out.
    char fresh[kLength + 1] = {'A'};
    std::size_t filled = 1;
    unsigned char bytes[16];
    while (filled < kLength) {
        if (!RandomBytes(bytes, sizeof bytes)) {
            explicit_bzero(fresh, sizeof fresh);
            return false;
        }
        // A byte of 61 gives '9' and 62 gives 'A' again. Bytes from 248 up are dropped, and the
        // outer loop fetches another 16 if too few are left.
        for (std::size_t i = 0; i < sizeof bytes && filled < kLength; ++i)
            if (bytes[i] < kAccept) fresh[filled++] = kAlphabet[bytes[i] % kSymbols];
    }
    explicit_bzero(bytes, sizeof bytes);
    fresh[kLength] = '\0';
    std::memcpy(out, fresh, sizeof fresh);
    explicit_bzero(fresh, sizeof fresh);
    return true;
}

// Returns 0 when a passphrase exists, 1 when one was generated and -1 on failure. Call it after
// readSetup: before that, a stored passphrase is not known yet, and the save would replace the
// file's settings with those in memory.
int EnsurePassphrase(Works* works) {
    if (!works) return -1;
    {
        // Test and generation share one hold of the lock, so two callers can't both generate. The
        // block ends before writeSetup, whose BuildSetupText takes the same lock.
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        if (works->Passphrase[0] != '\0') return 0;
        if (!GeneratePassphrase(works->Passphrase, sizeof works->Passphrase)) {
            LogError("can't generate a remote passphrase: %s", std::strerror(errno));
            return -1;
        }
    }
    LogInfo("New remote passphrase generated");
    writeSetup(works);
    return 1;
}

}  // namespace hfamp
