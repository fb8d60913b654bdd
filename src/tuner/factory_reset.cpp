#include "tuner/factory_reset.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/setup_file.h"
#include "core/works.h"
#include "tuner/banks.h"
#include "tuner/tune_memory.h"

namespace hfamp {

namespace {

// A new remote passphrase, saved (what the menu's passphrase item does).
void NewPassphrase(Works* works) {
    bool made;
    {
        std::lock_guard<std::mutex> lock(works->passphraseLock);
        made = GeneratePassphrase(works->Passphrase, sizeof works->Passphrase);
    }
    if (!made) {
        LogError("can't generate a remote passphrase: %s", std::strerror(errno));
        return;
    }
    writeSetup(works);
}

}  // namespace


std::string ConfFileName(int bank, int kind) {
    if (bank < 0 || bank >= kBanks || kind < 0 || kind > 3) return {};
    if (kind == 3) return BankFileName(bank);
    return TuneFileName(bank, kind);
}

void DeleteFileConf(Works* works, int bank, int kind) {
    const std::string file = ConfFileName(bank, kind);
    if (file.empty()) return;
    // The remount failures are logged by the helper; a missing file is fine.
    if (RemoveSettingsFile(*works->platform, file) == WriteResult::WriteFailed)
        LogError("can't delete file bank %d", bank);
}

void InitVar_Default(Works* works) {
    for (int bank = 0; bank < kBanks; ++bank)
        for (int kind = 0; kind <= 3; ++kind) DeleteFileConf(works, bank, kind);
    InitGlobalVar(works);
    initSetup(works);
    writeSetup(works);
    readSetup(works);
    NewPassphrase(works);
    VerifyTemperature(works);
    for (int code : {ERR_TEMP1_PROT, ERR_TEMP1_HIGH, ERR_TEMP2_PROT, ERR_TEMP2_HIGH, ERR_TEMP1_WARN, ERR_TEMP2_WARN})
        DeleteErrore(works, code);
    InitMicroCmd(works);
    LoadAllBankTable(works, works->NumBanco.load());
    works->bandRowIdx.store(-1);
    works->factoryResetArmed.store(0);
}

void InitTunerDefaults(Works* works) {
    // Only bookkeeping: the fields that mirror what the board was last sent
    // (tuner word, attenuator, filter relays) keep their values, so the
    // next follow compares against the truth.
    works->bandRowIdx.store(-1);
    works->bankTableRow.store(0);
    works->bankTableColumn.store(-1);
    works->factoryResetArmed.store(0);
}

}  // namespace hfamp
