// The setup file /opt/set/setup.txt: defaults, reading, writing.
//
// One line per setting, "Key: value", 86 keys in a fixed order. Values go
// into the setup record (works->setup) and into the typed fields of works
// (SetupFields). The typed fields are the truth while running; writeSetup
// copies them back into the record and rewrites the whole file.
//
// Locks: works->setup->lock is taken before works->passphraseLock; none of
// these functions may be called with either held.
#pragma once

#include <cstddef>

namespace hfamp {

struct Works;

inline constexpr int kSetupKeyCount = 86;

// Lays the defaults, reads the file (creating it from the defaults when it
// does not exist), checks the temperature limits and echoes the settings to
// the system log. Returns 0 when the file was read, 1 when it did not exist
// (and was made from the defaults), -1 when it is there but could not be
// read: writeSetup then leaves it alone until initSetup lays the defaults
// again (the factory reset does).
int readSetup(Works* works);

// Refreshes the record from the typed fields and rewrites the file (mode
// 0600: it holds the remote passphrase). One write at a time. Saves
// nothing (logged) once the shutdown has begun (works->shuttingDown) or
// while the file read at start was unreadable. Returns 0.
int writeSetup(Works* works);

// InitGlobalVar, then the default contents of the setup record.
void initSetup(Works* works);

// Run-time defaults of works.
void InitGlobalVar(Works* works);

// First step of the complete reset: every setup-backed field and the
// device names back to their defaults, with the reset values of the few
// keys whose reset differs from a new file.
void InitCompleteVar(Works* works);

// Raises each alarm set point to at least 20 °C and limits it to its
// maximum allowed temperature.
void VerifyTemperature(Works* works);

// Writes a new remote passphrase into out: "A" and six characters drawn
// uniformly from A-Z, a-z, 0-9 with the kernel's random source. `size`
// must be at least 8. Returns false (out left empty) when no random bytes
// could be had.
bool GeneratePassphrase(char* out, std::size_t size);

// An empty passphrase must never let a client in: when Passphrase is
// empty, generates one and saves the setup file. Returns 1 when it
// generated one, 0 when there was one already, -1 when generation failed.
// Start-up calls it only when readSetup did not return -1: a file that
// could not be read is not replaced by the defaults and a new passphrase.
int EnsurePassphrase(Works* works);

}  // namespace hfamp
