/*
 * Builds two JSON answers for the web panel: the live status from the shared record, and the
 * stored tunes of one bank and antenna as parallel arrays. Status values are loaded one by one
 * without a common lock, so one answer can mix values from slightly different moments, whereas a
 * tune table in use is copied whole under its lock. Antennas count from 1 in the answers and from
 * 0 in the record. Both answers are serialised through Dumped, so odd bytes in a text cannot make
 * them fail.
 */
#include "web/web_status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "amp/alarms.h"
#include "amp/telemetry.h"
#include "core/log.h"
#include "core/works.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"
#include "ui/main_screen.h"

namespace hfamp {
namespace {

using nlohmann::json;

// Indexed by alarm code, so the order must follow the codes: 0 is ERR_TEMP1_PROT, 4 is ERR_COMM,
// 27 is ERR_TUNE_LOW_PWR. If kAlarmCodes grows without a name added here, the new element is a
// null pointer.
constexpr std::array<const char*, kAlarmCodes> kAlarmNames{
    "ERR_TEMP1_PROT",     "ERR_HI_SWR",         "ERR_TEMP1_HIGH",  "ERR_PWR_IN",
    "ERR_COMM",           "ERR_REMOTE_USB",     "ERR_AUDIO_NOT_FOUND", "ERR_QUV_MODE",
    "ERR_QUV_EXTIO",      "ERR_AUDIO_READ",     "ERR_AUDIO_WRITE", "ERR_WEBSOCKET",
    "ERR_TUNE_TIMEOUT",   "ERR_TUNE_SWR",       "ERR_TUNE_QUV_ABORT", "ERR_AMP_PROT",
    "ERR_MICRO_RESET",    "ERR_CMD_NOT_AVAILABLE", "ERR_TUNE_MAX_SWR", "ERR_BAND_STANDBY",
    "ERR_REMOTE_CAT",     "ERR_TEMP2_PROT",     "ERR_TEMP2_HIGH",  "ERR_TEMP1_WARN",
    "ERR_TEMP2_WARN",     "ERR_SERIAL_OPEN",    "ERR_SOCKET_CLOSE", "ERR_TUNE_LOW_PWR",
};

// These strings are part of the JSON answer, so renaming one changes what its readers receive.
const char* ScreenName(std::int32_t id) {
    switch (id) {
        case SCR_MAIN: return "main";
        case SCR_MENU_LIST: return "menu_list";
        case SCR_MENU_EDIT: return "menu_edit";
        case SCR_TUNE: return "tune";
        case SCR_MANUAL_TUNE: return "manual_tune";
        case SCR_BANK_VIEW: return "bank_view";
        case SCR_BANK_EDIT: return "bank_edit";
        case SCR_SAVE_TUNE: return "save_tune";
        case SCR_UTIL: return "util";
        case SCR_BANK_COPY: return "bank_copy";
        case SCR_BANK_RESET: return "bank_reset";
        case SCR_FILTER_LIST: return "filter_list";
        case SCR_FILTER_EDIT: return "filter_edit";
        case SCR_INFO: return "info";
        case SCR_SPECTRUM_LIST: return "spectrum_list";
        case SCR_SPECTRUM_EDIT: return "spectrum_edit";
        default: return "unknown";
    }
}

// The autotune's step in words, from its state number.
const char* TuneStateName(Works* works) {
    // The step number counts only while an autotune runs. It is then loaded once, so all the tests
    // below judge the same value.
    if (works->autotuneState.load() == 0) return "idle";
    const std::int32_t s = works->tuneState.load();
    if (s == 201 || s == 202 || s == 401 || s == 402) return "waiting for drive";
    // The ranges are not contiguous by meaning: 457 belongs to the fine tune although 450 to 456
    // are refining. A number no test names, such as 212, reads as "running".
    if (s == 200 || (s >= 203 && s <= 209) || s == 457) return "fine tune";
    if (s == 210) return "settling";
    if (s == 211) return "storing";
    if (s == 400 || (s >= 403 && s <= 408)) return "coarse search";
    if (s == 409 || s == 410) return "sorting";
    if (s >= 450 && s <= 456) return "refining";
    return "running";
}

// Any mode other than CL and LC reads as "ByP", as it does for the stored tunes in WebTunesJson.
const char* NetworkName(std::uint32_t word) {
    const int mode = DecodeModoFromTuneval(word);
    return mode == TUNE_MODE_CL ? "CL" : mode == TUNE_MODE_LC ? "LC" : "ByP";
}

// A float as the screens would print it; not a number goes out as null.
json Number(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

std::string Trimmed(const char* s, std::size_t size) {
    // strnlen stops at the field size, so a text that fills its field without a terminator is not
    // read past the end.
    std::string_view v(s, strnlen(s, size));
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return std::string(v);
}

// Texts from the record go out as UTF-8; a byte that is not (a device
// name, an old file) must not make the whole answer fail.
std::string Dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json Alarms(Works* works) {
    json list = json::array();
    const int n = works->alarmCount.load();
    // The count is a snapshot, capped at kAlarmSlots; alarms added during the loop wait for the
    // next answer.
    for (int i = 0; i < n && i < kAlarmSlots; ++i) {
        AlarmTile tile;
        if (!GetAlarmTile(works, i, &tile)) break;  // the list shrank meanwhile
        const std::string l1 = Trimmed(tile.line1, sizeof tile.line1);
        const std::string l2 = Trimmed(tile.line2, sizeof tile.line2);
        std::string text = l1;
        // The space goes in only between two non-empty lines, so a tile with one line gets no
        // stray blank.
        if (!l1.empty() && !l2.empty()) text += ' ';
        text += l2;
        // Guards the index into kAlarmNames; a code outside it still goes out under "number".
        const bool known = tile.code >= 0 && tile.code < kAlarmCodes;
        list.push_back({{"code", known ? kAlarmNames[static_cast<std::size_t>(tile.code)] : "ERR_UNKNOWN"},
                        {"number", tile.code},
                        {"text", text},
                        {"lines", {l1, l2}},
                        {"error", (tile.flags & kAlarmError) != 0}});
    }
    return list;
}

}  // namespace

WebMeters ReadWebMeters(Works* works) {
    WebMeters m;
    m.forwardW = works->pwrFwd.load();
    m.reflectedW = works->pwrRefl.load();
    m.inputW = works->pwrIn.load();
    m.swr = works->swr.load();
    m.heatsinkC = works->temp2.load();
    m.boardC = works->temp1.load();
    m.cpuC = works->cpuTemp.load();
    // Converts a reading to amperes in floating point: 2048 gives 2048 / 4096 * 14.05 = 7.025 A.
    m.currentA = works->adcCurrent.load() / 4096.0f * 14.05f;
    // On a variant other than '1', 24 V clears supplyShown and goes out as null in the status,
    // while 19.5 V is shown. Variant '1' shows both.
    m.supplyV = CalvTensVadcAmp(works, works->tinyAdcAmp.load());
    // The standard variant's reading above 20 V is not a supply voltage.
    m.supplyShown = works->ampVariant.load() == '1' || m.supplyV <= 20.0f;
    return m;
}

std::string WebStatusJson(Works* works) {
    // Without a record the answer is still a valid, empty JSON object.
    if (!works) return "{}";
    const WebMeters m = ReadWebMeters(works);

    char band[32];
    FormatBandBox(works, band, sizeof band);
    std::string_view bandName(band);
    // bandName is a view into the local buffer, so it is copied into a string for the JSON.
    if (bandName.starts_with("Band:")) bandName.remove_prefix(5);

    const bool standby = works->ampBypassed.load() == 1;
    // Unsigned, so the single test att < 4 covers both ends before either table is indexed.
    const unsigned att = works->attenuator.load();
    // Parallel to AttVectStr: att 2 gives an attenuatorDb of 3. Standby overrides the setting,
    // with "StdBy" as the text and null as the number.
    static constexpr int kAttDb[4] = {0, 2, 3, 5};

    // A null result is replaced by "" below, because a JSON string can't be built from a null
    // pointer.
    const char* message = MessageLineText(works);
    const std::uint32_t word = works->tuneValue.load();

    // Nested lists of name and value pairs become objects. The division by 1000 turns a
    // txFrequency of 14200000 into 14200 kHz.
    json j = {
        {"screen", ScreenName(works->screenId.load())},
        {"transmitting", (works->ampStatus1.load() & 0x01) != 0},
        {"forwardW", Number(m.forwardW)},
        {"reflectedW", Number(m.reflectedW)},
        {"inputW", Number(m.inputW)},
        {"swr", Number(m.swr)},
        {"heatsinkC", Number(m.heatsinkC)},
        {"boardC", Number(m.boardC)},
        {"cpuC", Number(m.cpuC)},
        {"currentA", Number(m.currentA)},
        {"supplyV", m.supplyShown ? Number(m.supplyV) : json(nullptr)},
        {"band", std::string(bandName)},
        {"frequencyKHz", static_cast<double>(works->txFrequency.load()) / 1000.0},
        {"antenna", works->antennaIdx.load() + 1},
        {"bank", works->NumBanco.load()},
        {"standby", standby},
        {"attenuator", standby ? "StdBy" : att < 4 ? std::string(AttVectStr[att]) + "dB" : "?"},
        {"attenuatorDb", !standby && att < 4 ? json(kAttDb[att]) : json(nullptr)},
        {"tuner",
         {{"bypassed", works->atuBypassed.load() != 0},
          {"network", NetworkName(word)},
          {"l", works->tuneL.load()},
          {"c", works->tuneC.load()}}},
        {"tune",
         {{"state", TuneStateName(works)},
          {"text", GetTuneLabel(works)},
          {"message", message ? message : ""}}},
        {"mode", works->LocalRemote.load() == 1 ? "remote" : "local"},
        {"alarms", Alarms(works)},
    };
    return Dumped(j);
}

void WebTunesInUse(Works* works, int& bank, int& antenna) {
    // Without a record this yields bank 0 and antenna 1, the lowest numbers WebTunesJson takes.
    bank = works ? works->NumBanco.load() : 0;
    antenna = works ? works->antennaIdx.load() + 1 : 1;
}

bool WebTunesJson(Works* works, int bank, int antenna, std::string& json, std::string& error) {
    // Cleared first, so every failure leaves an empty answer with the reason in error.
    json.clear();
    if (!works || !works->platform) {
        error = "no tune memory";
        return false;
    }
    // Even a MAXbank of 0 leaves one bank, and a value above kBanks is cut to it. With 3 banks, 0
    // to 2 are accepted.
    const int banks = std::clamp(static_cast<int>(works->MAXbank.load()), 1, kBanks);
    if (bank < 0 || bank >= banks) {
        error = Format("bank: 0 to %d", banks - 1);
        return false;
    }
    if (antenna < 1 || antenna > kTuneTables) {
        error = Format("antenna: 1 to %d", kTuneTables);
        return false;
    }
    const int antennaIdx = antenna - 1;
    const std::size_t t = static_cast<std::size_t>(antennaIdx);
    auto table = std::make_unique<TuneTableArray>();
    bool inUse, unread = false;
    {
        // The table in use is copied whole under its own short lock.
        std::lock_guard<std::mutex> lock(works->tuneTableLock);
        // The bank test and the copy share one lock, so the table can't be swapped between them by
        // code that takes the same lock.
        inUse = works->tuneTableBank[t] == bank;
        if (inUse) {
            *table = works->tuneTable[t];
            unread = works->tuneUnread[t];
        }
    }
    // A bank not in use is read from its file after the lock is released, so file access does not
    // hold up users of the live tables.
    if (!inUse) unread = !ReadTuneTableFile(works, bank, antennaIdx, *table);
    if (unread) {
        error = "can't read " + TuneFileName(bank, antennaIdx);
        return false;
    }
    // The type is spelled out because the parameter json hides the short name here.
    nlohmann::json kHz = nlohmann::json::array(), swr = nlohmann::json::array(), l = nlohmann::json::array(),
                   c = nlohmann::json::array(), network = nlohmann::json::array();
    for (int i = 0; i < kTuneEntries; ++i) {
        const TuneEntry& e = (*table)[static_cast<std::size_t>(i)];
        // Empty entries are skipped in all five arrays alike, so one position means the same tune
        // in each, but it is not the table index.
        if (e.stored == 0) continue;
        // An entry holds no frequency of its own; it follows from the index i.
        kHz.push_back(static_cast<double>(AtuFreqfromIdx(i)) / 1000.0);
        swr.push_back(nullptr);  // the memory keeps no SWR with a tune
        l.push_back(e.l);
        c.push_back(e.c);
        network.push_back(e.mode == TUNE_MODE_CL ? "CL" : e.mode == TUNE_MODE_LC ? "LC" : "ByP");
    }
    const nlohmann::json out = {{"bank", bank},          {"antenna", antenna},         {"kHz", std::move(kHz)},
                                {"swr", std::move(swr)}, {"l", std::move(l)},          {"c", std::move(c)},
                                {"network", std::move(network)}, {"lUnit", "steps"}, {"cUnit", "steps"}};
    json = Dumped(out);
    return true;
}

}  // namespace hfamp
