// Decoding of the controller board's answers.
#include "amp/telemetry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/thermal.h"
#include "core/log.h"
#include "core/works.h"
#include "ui/captions.h"

namespace hfamp {
namespace {

// The answer as received, NUL-terminated, with bounded access: a position
// past the received bytes reads as NUL, so a short answer cannot make the
// decoder read stale bytes.
struct Answer {
    // The extra byte holds the NUL when the answer is cut to kAnswerMax, which lets the log lines
    // print text with %s.
    char text[kAnswerMax + 1] = {};
    int len = 0;
    char at(int i) const { return i >= 0 && i < len ? text[i] : '\0'; }
    // Unsigned decimal number of `width` characters at `pos`: leading
    // digits only, 0 when none; -1 when the field is not all there.
    long long number(int pos, int width) const {
        // A field cut off by the end gives -1, while one that is present but does not start with a
        // digit gives 0. Callers tell the two apart only if they check for it: "0123" gives 123,
        // "12x4" stops at the x and gives 12.
        if (pos + width > len) return -1;
        long long v = 0;
        for (int i = pos; i < pos + width && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
        return v;
    }
    // Position of the ';' that ends the answer (len when missing).
    int end() const {
        // With len 0 memchr looks at nothing and the result is 0, so the length tests on end()
        // also reject an empty answer.
        const char* p = static_cast<const char*>(std::memchr(text, ';', static_cast<std::size_t>(len)));
        return p ? static_cast<int>(p - text) : len;
    }
};

// Byte from two hex digits, high nibble first, as the board's EEPROM pages carry them.
std::uint8_t HexByte(const Answer& a, int pos) {
    // Characters "31" give 3 * 16 + 1 = 49, which is '1'. That is why the model bytes are later
    // compared with character constants and not with small numbers.
    return static_cast<std::uint8_t>(charToInt(a.at(pos)) * 16 + charToInt(a.at(pos + 1)));
}

// Refusals, unknown codes and short answers end in GestRetrayCMD and do not pass CMD_ST on, so
// they skip the normal step to the next status request.
void Refused(Works* works, const Answer& a) {
    ErrPrint("---------------------------------------CMD Errato:%s\n", a.text);
    GestRetrayCMD(works);
    LinkSleepMs(20);
}

void Unrecognised(Works* works, const Answer& a) {
    ErrPrint("---------------------------------------cmd non riconosciuto:%s\n", a.text);
    GestRetrayCMD(works);
    LinkSleepMs(20);
}

// An answer of a known kind without the fields it must carry.
void TooShort(Works* works, const Answer& a) {
    ErrPrint("---------------------------------------cmd incompleto (%d):%s\n", a.len, a.text);
    GestRetrayCMD(works);
    LinkSleepMs(20);
}

// Common end of a handled answer other than "ST": hands CMD_ST to NextCmdPriority so that a status
// request follows, then pauses the link thread for 20 ms.
void Acknowledged(Works* works) {
    NextCmdPriority(works, CMD_ST);
    LinkSleepMs(20);
}

// Clears bits 0 and 1 of alarmState when bit 1 (reset done) is set.
void ConfirmProtectionReset(Works* works) {
    // A failed exchange reloads s and the test runs again, so bits changed meanwhile by another
    // thread are kept. With bit 1 set, 0x07 becomes 0x04; 0x01 alone, a reset not yet done, is
    // left as it is.
    std::uint8_t s = works->alarmState.load();
    while ((s & kAlarmStateResetDone) != 0 &&
           !works->alarmState.compare_exchange_weak(s, static_cast<std::uint8_t>(s & ~0x03))) {
    }
}

// Decodes one "ER" answer, with the page digit at position 5 and the data as hex pairs from
// position 6. Returns false before anything is stored when the page's data is incomplete; an
// unknown page with its digit present counts as handled and changes nothing.
bool DecodeEeprom(Works* works, const Answer& a) {
    const char page = a.at(5);
    // Six characters precede the data, and a byte takes two: 6 + 2 * 32 = 70 for the text pages, 6
    // + 2 * 8 = 22 for page 2, 6 + 2 * 11 = 28 for page 3. Change these together with the loops
    // below.
    const int needed = page == '0' || page == '1' ? 70 : page == '2' ? 22 : page == '3' ? 28 : 6;
    if (a.end() < needed) return false;
    switch (page) {
        case '0':
        case '1': {
            // Decoded before identityLock is taken, so readers wait only for the copy and the log
            // line. bytes[32] stays zero and is the terminator that the 33-byte memcpy carries
            // along.
            char bytes[33] = {};
            for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(HexByte(a, 6 + 2 * i));
            std::lock_guard<std::mutex> lock(works->identityLock);
            char* dst = page == '0' ? works->eePage0 : works->eePage1;
            std::memcpy(dst, bytes, 33);
            if (page == '0')
                ErrPrint("EE0:%s\n", dst);
            else
                ErrPrint("EE1:%s \n", dst);
            break;
        }
        case '2': {
            works->ampType.store(HexByte(a, 6));
            works->ampVariant.store(HexByte(a, 8));
            {
                // Type and variant are atomics and need no lock; the version text does, since
                // EePageText copies it from other threads.
                std::lock_guard<std::mutex> lock(works->identityLock);
                for (int i = 0; i < 6; ++i) works->eePage2[i] = static_cast<char>(HexByte(a, 10 + 2 * i));
                works->eePage2[6] = '\0';
                ErrPrint("EE2: %x %x %s\n", works->ampType.load(), works->ampVariant.load(), works->eePage2);
            }
            // Follows the variant just stored, so it has to come after that store. A variant other
            // than '1' gives the 60-step scale.
            number_ofStep_meter_FWD.store(works->ampVariant.load() == '1' ? 120 : 60);
            break;
        }
        case '3': {
            // Eleven characters are filled in and the twelfth byte stays zero, so strtod finds an
            // end.
            char value[12] = {};
            for (int i = 0; i < 11; ++i) value[i] = static_cast<char>(HexByte(a, 6 + 2 * i));
            char* endp = nullptr;
            const double m = std::strtod(value, &endp);
            // Text that is no number, or a value outside 0 to 2 (both excluded), leaves the
            // multiplier at its previous value, 1.0 from the start.
            if (endp != value && m > 0.0 && m < 2.0) works->freqMultiplier.store(m);
            ErrPrint("EE3: %01.09f (%s , %s)\n", works->freqMultiplier.load(), value, a.text);
            break;
        }
        default: break;
    }
    return true;
}

// The tests are not exclusive: the highest bit set among 0 to 4 names the cause, so 0x06 shows
// "FWD" and not "REFL". With none of them set the alarm line is left alone.
void SetAlarmCauseFromProtection(Works* works, std::uint8_t prot) {
    const char* cause = nullptr;
    if (prot & 0x01) cause = "I OUT";
    if (prot & 0x02) cause = "REFL";
    if (prot & 0x04) cause = "FWD";
    if (prot & 0x08) cause = "SENS PW";
    if (prot & 0x10) cause = "FILTER TX";
    if (cause) SetAlarmLine2(works, ERR_AMP_PROT, cause);
}

// The status answer's measurements and status bits.
void DecodeStatus(Works* works, const Answer& a) {
    // 1. End of a protection reset.
    if (works->errorRecoveryPhase.load() == 2) {
        // Runs ahead of the new status bits, so the finished recovery is closed before this answer
        // can add or delete alarms.
        GestErroreSerial(works);
        ErrPrint(">>> ERRORI: End Gest Errori!!\n");
        works->errorRecoveryPhase.store(0);
    }
    // 2. Status nibbles.
    const std::uint8_t s0 = static_cast<std::uint8_t>(charToInt(a.at(2)));
    const std::uint8_t s1 = static_cast<std::uint8_t>(charToInt(a.at(3)));
    // Here the low nibble comes first, the reverse of HexByte: characters "15" give 1 + 16 * 5 =
    // 0x51.
    const std::uint8_t s2 = static_cast<std::uint8_t>(charToInt(a.at(28)) + 16 * charToInt(a.at(29)));
    const std::uint8_t s3 = static_cast<std::uint8_t>(charToInt(a.at(30)));
    works->ampStatus0.store(s0);
    works->ampStatus1.store(s1);
    works->ampStatus2.store(s2);
    works->ampStatus3.store(s3);
    // 3. Bypass follow-up.
    if ((s1 & 0x08) && works->ampBypassed.load() == 0) {
        // Logged and stored on a change, not on each poll. ampBypassed starts at 1, so a board
        // that reports bypass from the beginning logs nothing.
        ErrPrint("--------------- AMPL ERRORE : bypass on %s\n", a.text);
        works->ampBypassed.store(1);
    } else if (!(s1 & 0x08) && works->ampBypassed.load() == 1) {
        ErrPrint("--------------- AMPL ERRORE : bypass off %s\n", a.text);
        works->ampBypassed.store(0);
    }
    // 4. Attenuator follow-up, once the last attenuator command was confirmed.
    if (works->autotuneState.load() == 0 && works->attenuatorActual.load() == works->attenuator.load()) {
        // The enclosing test keeps a status taken before a requested setting is confirmed from
        // overwriting that request. The 3 dB pad weighs 2 and the 2 dB pad 1, as in the "AT"
        // branch: s0 = 0x0C gives 3.
        const bool pad3 = (s0 & 0x08) != 0, pad2 = (s0 & 0x04) != 0;
        const std::uint8_t v = static_cast<std::uint8_t>((pad3 ? 2 : 0) | (pad2 ? 1 : 0));
        if (v != works->attenuator.load()) {
            works->attenuator.store(v);
            works->attenuatorActual.store(v);
            works->attenuatorShown.store(v);
            SetAttenuatorLabel(works);
            ErrPrint("STATE DA ERRORE : attenuatore 3dB=%s 2dB=%s\n", pad3 ? "on" : "off", pad2 ? "on" : "off");
        }
    }
    // 5. Microcontroller reset.
    const std::uint8_t mr = works->microResetFlags.load();
    // Raised once for each "MR0" answer: bit 0 arms it, and bit 1, set below, blocks repeats while
    // the board keeps reporting 0x80.
    if ((s2 & 0x80) && (mr & 0x01) && !(mr & 0x02)) {
        AddErrore(works, ERR_MICRO_RESET);
        works->microResetFlags.fetch_or(0x02);
        ErrPrint("Add Err RESET MICRO\n");
    }
    // 6. Protection.
    if ((s2 & 0x5F) == 0) {
        // The mask 0x5F leaves out 0x20 (input power) and 0x80 (microcontroller reset), which have
        // their own steps. A value of 0x20 therefore clears the protection alarm here and still
        // raises ERR_PWR_IN below.
        DeleteErrore(works, ERR_AMP_PROT);
        ConfirmProtectionReset(works);
    } else if (s2 & 0x40) {
        // Bit 6 takes precedence: 0x41 raises the band stand-by alarm and sets no protection
        // cause.
        AddErrore(works, ERR_BAND_STANDBY);
    } else {
        SetAlarmCauseFromProtection(works, s2);
        AddErrore(works, ERR_AMP_PROT);
    }
    // 7. Input power.
    if (s2 & 0x20) AddErrore(works, ERR_PWR_IN);
    // 8. High SWR.
    if (s1 & 0x02) {
        AddErrore(works, ERR_HI_SWR);
    } else {
        DeleteErrore(works, ERR_HI_SWR);
        // May repeat the confirmation made in step 6; once bit 1 of alarmState is gone, a further
        // call changes nothing.
        ConfirmProtectionReset(works);
    }
    if (!(s1 & 0x04)) ConfirmProtectionReset(works);
    // 9. Temperature log restart on the first transmission.
    CheckLogTempRestart(works);
    // 10-12. Powers.
    const auto adcIn = static_cast<std::uint16_t>(a.number(4, 4));
    const auto adcFwd = static_cast<std::uint16_t>(a.number(8, 4));
    const auto adcRefl = static_cast<std::uint16_t>(a.number(12, 4));
    works->adcPwrIn.store(adcIn);
    works->adcFwd.store(adcFwd);
    works->adcRefl.store(adcRefl);
    // The SearchK channels do not follow the field order: 2 is input, 0 forward, 1 reflected.
    // Forward power must be computed before reflected, whose correction is a share of it.
    const float pIn = CalcolaWatt(static_cast<float>(works->KostPWRIN.load()), adcIn, SearchK(works, 2));
    const float pFwd = CalcolaWatt(static_cast<float>(works->KostFORW.load()), adcFwd, SearchK(works, 0));
    float pRefl = CalcolaWatt(static_cast<float>(works->KostREFL.load()), adcRefl, SearchK(works, 1)) +
                  SearchK(works, 3) * pFwd;
    // A negative correction factor can outweigh a small reading: 1.5 W with a factor of -0.02 at
    // 100 W forward gives -0.5, stored as 0. The SWR below uses the clamped value.
    if (pRefl < 0) pRefl = 0;
    works->pwrIn.store(pIn);
    works->pwrFwd.store(pFwd);
    works->pwrRefl.store(pRefl);
    // 13. SWR.
    works->swr.store(SwrFromPowers(pFwd, pRefl));
    // 14. Current.
    works->adcCurrent.store(static_cast<float>(a.number(16, 4)));
    // 15. Temperatures, smoothed; an exact 0 means no value yet.
    auto smooth = [](std::atomic<float>& stored, float t) {
        // A new reading counts for one tenth: stored 40 and new 50 give (360 + 50) / 10 = 41. The
        // first reading is taken whole, otherwise the value would climb slowly from 0.
        const float old = stored.load();
        stored.store(old == 0.0f ? t : (old * 9 + t) / 10);
    };
    smooth(works->temp1, CalcolaTemp(static_cast<int>(a.number(20, 4))));
    smooth(works->temp2, CalcolaTemp(static_cast<int>(a.number(24, 4))));
    // 16. Peak forward power (older firmware may leave the field out).
    if (works->EnablePwrPeak.load() == 1 && a.end() >= 36) {
        // The field fills positions 32 to 35, hence the test for 36. The result is capped at 130 W
        // for variant '1' and at 70 W for other variants, including one not yet known.
        const auto n = static_cast<float>(a.number(32, 4));
        float peak = SearchK(works, 0) * n * n;
        const float limit = works->ampVariant.load() == '1' ? 130.0f : 70.0f;
        if (peak > limit) peak = limit;
        works->pwrPeakInst.store(peak);
    }
    // 17. Thermal logic.
    searchPercentVentola(works);
    // Works on the smoothed temperatures stored above, so a single outlying reading moves the
    // alarm logic by a tenth of its deviation.
    GestTemperatureFunction(works, ERR_TEMP1_HIGH, ERR_TEMP1_PROT, ERR_TEMP1_WARN, works->temp1.load(),
                            works->MaxTemperature.load());
    GestTemperatureFunction(works, ERR_TEMP2_HIGH, ERR_TEMP2_PROT, ERR_TEMP2_WARN, works->temp2.load(),
                            works->MaxTemperature2.load());
}

}  // namespace

// Copies the answer into a bounded Answer, sorts out refusals, then branches on the two-letter
// code. A handled answer ends in Acknowledged, "ST" in NextCmdAfterStatus, and a refused, unknown
// or short one in GestRetrayCMD, so one follow-up is chosen per answer.
void DecodeCatCmd(Works* works, const char* text, int received) {
    Answer a;
    // Drops the two CRC digits from the count, since text starts after them: 37 bytes received
    // leave 35. A count below 2 becomes 0, and a longer answer is cut at kAnswerMax.
    a.len = std::clamp(received - 2, 0, kAnswerMax);
    std::memcpy(a.text, text, static_cast<std::size_t>(a.len));
    a.text[a.len] = '\0';

    const char c2 = a.at(2);
    // The refusal mark sits in the third character whatever the code, so it must be tested before
    // the branches, which would otherwise take it for data.
    if (c2 == '?' || c2 == '!' || c2 == '&') {
        Refused(works, a);
        return;
    }
    // With fewer than two characters the code is empty, matches no branch and ends in
    // Unrecognised.
    const std::string_view code(a.text, a.len >= 2 ? 2 : 0);

    if (code == "ST") {
        // Until "CM" has been answered, a status is not decoded and retryCount is not cleared, but
        // the next command is still chosen.
        if (works->cmAcknowledged.load() == 1) {
            // Positions 0..31 and the ';' at least.
            if (a.end() < 32) {
                // Returns before retryCount is cleared and without NextCmdAfterStatus, so a
                // cut-off status does not count as a good exchange.
                TooShort(works, a);
                return;
            }
            DecodeStatus(works, a);
            works->retryCount.store(0);
        }
        NextCmdAfterStatus(works);
        return;
    }
    if (code == "VS") {
        // The lock ends with this branch, before the 20 ms pause in Acknowledged, so readers of
        // the identity texts are not held up by it.
        std::lock_guard<std::mutex> lock(works->identityLock);
        const int end = a.end();
        int n = 0;
        // Starts at position 3 and takes at most seven characters: "VS01.23;" gives "1.23". The
        // eighth byte of boardVersion is left for the terminator.
        for (int i = 3; i < end && n < 7; ++i) works->boardVersion[n++] = a.text[i];
        works->boardVersion[n] = '\0';
    } else if (code == "SA") {
        if (c2 >= '1' && c2 <= '3')
            works->antennaIdx.store(c2 - '1');
        else
            ErrPrint("---------------------------------------antenna fuori campo:%s\n", a.text);
    } else if (code == "FM") {
        // Eleven digits can exceed 32 bits, hence the wide type and the range test. A missing
        // field (-1), a zero and a value too large keep the last measured frequency.
        const long long f = a.number(3, 11);
        if (f > 0 && f <= 0xFFFFFFFFLL) works->measuredFrequency.store(static_cast<std::uint32_t>(f));
    } else if (code == "FA" || code == "MT" || code == "FS" || code == "MP" || code == "TS" || code == "TU" ||
               code == "SE") {
        // acknowledgement only
    } else if (code == "CP") {
        // Clears bit 0 in one atomic step and keeps the other mute bits.
        works->alarmsMuted.fetch_and(static_cast<std::uint8_t>(~0x01));
    } else if (code == "AT") {
        const char d1 = a.at(2), d2 = a.at(3);
        // Two digits, 3 dB pad first: "AT10;" stores 2. Other characters leave the confirmed
        // setting unchanged, and DecodeStatus keeps its attenuator follow-up off while that
        // differs from the requested one.
        if ((d1 == '0' || d1 == '1') && (d2 == '0' || d2 == '1'))
            works->attenuatorActual.store(static_cast<std::uint8_t>((d1 - '0') * 2 + (d2 - '0')));
        ErrPrint("ATTENUATORE SET: %x (%x)\n", works->attenuatorActual.load(), works->attenuator.load());
    } else if (code == "AB") {
        if (c2 == '1') works->ampBypassed.store(1);
        if (c2 == '0') works->ampBypassed.store(0);
        ErrPrint(">> ByPass Ampl: %s\n", a.text);
    } else if (code == "AN") {
        ErrPrint("read antenna %s\n", a.text);
        if (c2 >= '0' && c2 <= '9') {
            works->antennaIn.store(c2 - '0');
            // An input change the tune keys asked for is done; in one
            // exchange, so that keys letting go meanwhile leave no 0x20.
            std::uint8_t k = works->keyTuneFlags.load();
            while ((k & 0x10) && !works->keyTuneFlags.compare_exchange_weak(k, static_cast<std::uint8_t>(k | 0x20))) {
            }
        }
        ErrPrint("N Used Antenna: %i\n", works->antennaIn.load() + 1);
    } else if (code == "FN") {
        ErrPrint("Ventola: %s\n", a.text);
    } else if (code == "PS") {
        ErrPrint("Protezioni automatiche setted : %s\n", a.text);
    } else if (code == "SF") {
        ErrPrint("Pilotaggio Relè : %s\n", a.text);
    } else if (code == "MR") {
        ErrPrint("RESET MICRO: %s\n", a.text);
        if (c2 == '0') {
            // Sets bit 0 and clears bit 1 in one exchange, so DecodeStatus can raise the reset
            // alarm again: 0x03 becomes 0x01.
            std::uint8_t f = works->microResetFlags.load();
            while (!works->microResetFlags.compare_exchange_weak(f, static_cast<std::uint8_t>((f | 0x01) & ~0x02))) {
            }
        }
        ErrPrint("RESET MICRO ----------------------------------  %x\n", works->microResetFlags.load());
    } else if (code == "GM") {
        ErrPrint("Impostazioni Generic mode : %s\n", a.text);
    } else if (code == "GS") {
        std::lock_guard<std::mutex> lock(works->identityLock);
        int n = 0;
        // Takes up to ten characters from position 2. An early ';' or end is logged, but the
        // characters before it are kept and terminated; n is at most 10, within the 12 bytes.
        for (; n < 10; ++n) {
            const char c = a.at(2 + n);
            if (c == ';' || c == '\0') {
                ErrPrint("ERRORE!! Impostazioni Generali\n");
                break;
            }
            works->generalSettings[n] = c;
        }
        works->generalSettings[n] = '\0';
        ErrPrint("Impostazioni Generali : %s (%s)\n", works->generalSettings, a.text);
    } else if (code == "ER") {
        if (!DecodeEeprom(works, a)) {
            TooShort(works, a);
            return;
        }
    } else if (code == "CM") {
        ErrPrint("!!!!!!!!!!!!!!!!!!Impostazioni Moltiplicatore OK: %s\n", a.text);
        // Calls Acknowledged itself and returns, so the common one at the end does not run a
        // second time. From the flag below on, "ST" answers are decoded.
        Acknowledged(works);
        works->cmAcknowledged.store(1);
        return;
    } else {
        Unrecognised(works, a);
        return;
    }
    // Reached by the branches that did not return, including those that rejected a field value: a
    // bad value is dropped, not retried.
    Acknowledged(works);
}

// The returned string is built while the lock is still held, so the caller gets a complete copy
// and needs no lock to use it.
std::string BoardVersionText(Works* works) {
    std::lock_guard<std::mutex> lock(works->identityLock);
    return works->boardVersion;
}

// Page 3 holds the frequency multiplier and has no text here; like other page numbers it gives an
// empty string.
std::string EePageText(Works* works, int page) {
    std::lock_guard<std::mutex> lock(works->identityLock);
    switch (page) {
        case 0: return works->eePage0;
        case 1: return works->eePage1;
        case 2: return works->eePage2;
        default: return {};
    }
}

std::string GeneralSettingsText(Works* works) {
    std::lock_guard<std::mutex> lock(works->identityLock);
    return works->generalSettings;
}

// 0xFF is neither '0' nor '1', so until page 2 is decoded the comparisons with '1' here fall to
// the 60 W side.
void InitTelemetryVar(Works* works) {
    works->ampType.store(0xFF);
    works->ampVariant.store(0xFF);
}

}  // namespace hfamp
