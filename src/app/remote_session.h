// One session of the remote client: connect, upgrade, send the passphrase
// and the commands, print what the amplifier sends until a limit is reached
// or the connection ends.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "remote_audio.h"
#include "remote_client.h"

namespace hfamp::client {

enum ExitCode { kExitOk = 0, kExitConnection = 1, kExitUsage = 2 };

struct SessionOptions {
    std::string host;                 // name or address
    std::string port = "6666";
    std::string passphrase;           // wiped once sent
    std::vector<Command> sends;       // sent in order after the passphrase
    long count = 0;                   // stop after this many status records (0: no limit)
    double forSeconds = 0;            // stop after this long (0: no limit)
    bool interactive = false;         // commands from standard input, one a line
    std::vector<std::string> hidden;  // frame types not printed ("SP", "SO", ...)
    std::unique_ptr<WavWriter> audioOut;      // the received audio goes here
    std::unique_ptr<AudioSource> audioIn;     // sent as the client's audio
    bool audioLoop = false;                   // start audioIn again at its end
    int connectTimeoutMs = 10000;
    int handshakeTimeoutMs = 15000;   // the amplifier itself gives up after 12 s
};

// Runs the session; frames go to `out` one line each, diagnostics to `err`.
// Returns an ExitCode.
int RunSession(SessionOptions& options, std::FILE* out, std::FILE* err);

// The passphrase: the first line of a file (one trailing LF, then one CR,
// removed), or one line typed on the terminal `fd` with echo off, the prompt
// written to `promptFd`. False with the reason when there is none.
bool ReadPassphraseFile(const std::string& path, std::string* passphrase, std::string* error);
bool ReadPassphraseFromTerminal(int fd, int promptFd, std::string* passphrase, std::string* error);

// Asks a running session to end (from a signal handler): it returns kExitOk.
void RequestStop();

}  // namespace hfamp::client
