// hfamp-remote: the remote client, for people and tests. Connects to the
// amplifier's WebSocket server, authenticates, sends commands and prints
// what the amplifier sends, one line a frame.
//
// The passphrase comes from a file or the terminal, never from the command
// line, where other users of the machine could read it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "remote_session.h"

namespace {

using namespace hfamp::client;

// Turns the command line into one SessionOptions and hands it to RunSession, whose result becomes
// the exit status. The arguments are read in full first, then the audio source and the WAV file
// are opened, then the signal handlers are installed, and the passphrase is read last. A mistake
// found on the way ends the program through Usage, before RunSession is entered. The parse helpers
// write their outputs only on success, so defaults in SessionOptions survive whatever was not
// given.
constexpr const char* kUsage =
    "usage: hfamp-remote [OPTIONS] HOST[:PORT]\n"
    "\n"
    "Connects to the amplifier's remote server (port 6666 unless given), sends the\n"
    "passphrase and the commands, and prints every frame it receives as one line.\n"
    "After 5 s with nothing sent it sends a heartbeat of its own, so that the\n"
    "amplifier keeps the session (it lets a silent client go after 12 s); the\n"
    "answers to those are not printed.\n"
    "\n"
    "  --passphrase-file FILE  the passphrase is the first line of FILE; without it the\n"
    "                          passphrase is asked on the terminal (echo off)\n"
    "  --send COMMAND          send COMMAND after the passphrase (may repeat, sent in order)\n"
    "  --interactive           read further commands from standard input, one a line\n"
    "                          (\"quit\" or end of input ends the session)\n"
    "  --count N               stop after N status records\n"
    "  --for SECONDS           stop after SECONDS\n"
    "  --quiet-spectrum        do not print spectrum frames (SP)\n"
    "  --quiet-audio           do not print audio frames (SO)\n"
    "  --hide TYPE             do not print frames of TYPE (ST, PA, CA, HB, CF ...; may repeat)\n"
    "  --audio-out FILE        write the received audio (SO) to FILE as a WAV file\n"
    "                          (48000 Hz, stereo, 16-bit; whole however the client ends)\n"
    "  --audio-in FILE|tone:HZ[@DBFS]\n"
    "                          send a sound file (48000 Hz, mono or stereo) or a tone (peak\n"
    "                          level in dBFS, default -20) as the client's audio, in real time\n"
    "  --audio-loop            start the --audio-in file again at its end\n"
    "  --help                  this text\n"
    "\n"
    "Commands:\n"
    "  ST KEYWORD              control keyword, e.g. ST KEVOBANK, ST KEVOAN2, ST KEVOTU0\n"
    "  HB                      heartbeat; the answer shows the round trip\n"
    "  CF BITRATE CODING SERVER_US CLIENT_US PREBUFFER [LEAD]\n"
    "                          audio configuration (CODING 1 = Opus, 0 = raw PCM)\n"
    "  CA TEXT                 CAT text for the transceiver, e.g. CA FA00014070000;\n"
    "  CW EVENT                one CW event character (T, R, +)\n"
    "  SC HEX, PA HEX          raw bytes for the transceiver's serial link\n"
    "\n"
    "Audio: the packets follow the last CF (its CODING for ours, BITRATE 0 = the\n"
    "amplifier sends raw PCM); without one, ours follow the amplifier's own, or\n"
    "the unit's defaults (10 ms Opus at 30000 bit/s). With --audio-out or --audio-in\n"
    "one line a second counts the packets both ways, decode errors and the levels\n"
    "in place of the SO lines.\n"
    "\n"
    "Exit status: 0 done, 1 connection, handshake or protocol failure, 2 usage.\n";

// Returns the exit status so that a caller can report and leave in one statement. The text goes to
// stderr, as stdout is for the frames.
int Usage(const std::string& why) {
    std::fprintf(stderr, "hfamp-remote: %s\n(hfamp-remote --help lists the options)\n", why.c_str());
    return kExitUsage;
}

// Runs in signal context, so RequestStop must stay limited to what is allowed there (no
// allocation, no stdio, no locks).
void OnSignal(int) { RequestStop(); }

// Both name one existing file.
bool SameFile(const std::string& a, const std::string& b) {
    // Device and inode are compared instead of the names, so a symbolic link, a hard link or
    // another spelling of the path still matches. A file that does not exist yet fails stat and
    // gives false.
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Takes whole numbers above 0 that fill the entire text: "12" passes, while "12x", "", "+5", " 5"
// and "0" fail. A number too large for long fails through ec.
bool ParseLong(std::string_view s, long* out) {
    long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const std::string& s, double* out) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure here.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // Written as !(v > 0) so that "nan" fails too, since every comparison with it is false; "inf"
    // is caught by the upper limit.
    if (errno != 0 || end == s.c_str() || *end != '\0' || !(v > 0) || v > 1e9) return false;
    *out = v;
    return true;
}

// HOST, HOST:PORT, [V6]:PORT or a bare IPv6 address.
bool SplitHostPort(const std::string& arg, std::string* host, std::string* port) {
    std::string h = arg, p;
    bool havePort = false;
    if (!arg.empty() && arg[0] == '[') {
        // For "[::1]:7000" close is 4, so h becomes "::1", rest ":7000" and p "7000".
        const std::size_t close = arg.find(']');
        if (close == std::string::npos) return false;
        h = arg.substr(1, close - 1);
        const std::string rest = arg.substr(close + 1);
        if (!rest.empty()) {
            // Only a port may follow the bracket: "[::1]7000" is refused.
            if (rest[0] != ':') return false;
            p = rest.substr(1);
            havePort = true;
        }
    } else if (std::count(arg.begin(), arg.end(), ':') == 1) {
        // Exactly one colon separates host and port. A bare "::1" has more than one, skips this
        // branch and stays whole as the host.
        const std::size_t colon = arg.find(':');
        h = arg.substr(0, colon);
        p = arg.substr(colon + 1);
        havePort = true;
    }
    // Catches ":7000" and "[]:7000", where nothing is left for the host.
    if (h.empty()) return false;
    if (havePort) {
        long n = 0;
        // An empty port, as in "host:", fails in ParseLong, so the accepted range is 1 to 65535.
        // With no port given, *port is left alone and the default stays.
        if (!ParseLong(p, &n) || n > 65535) return false;
        *port = p;
    }
    *host = h;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a program reading through a pipe see each line at once instead of in
    // blocks. It has to be set before anything is written to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SessionOptions o;
    std::string passFile, target, audioOut, audioIn;
    bool havePassFile = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        bool haveValue = false;
        if (arg.rfind("--", 0) == 0) {
            // Splits at the first '=', so "--send=CA A=B" keeps "CA A=B" as its value. Arguments
            // without the leading "--" are not split.
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                haveValue = true;
            }
        }
        // Yields the value after '=' or else consumes the next argument, even one that begins with
        // '-'. "--audio-out=" counts as having a value, an empty one, which is why some callers
        // test for that.
        auto take = [&]() -> bool {
            if (haveValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--passphrase" || arg == "--password" || arg == "-p") {
            // The message is fixed text and does not echo the value, so a passphrase typed here is
            // not printed again.
            return Usage("the passphrase is not taken from the command line: use --passphrase-file FILE, "
                         "or type it when asked");
        } else if (arg == "--passphrase-file") {
            if (!take()) return Usage("--passphrase-file needs a file");
            passFile = value;
            havePassFile = true;
        } else if (arg == "--send") {
            if (!take()) return Usage("--send needs a command");
            std::string error;
            // Parsed now, so a malformed command is reported before any connection is made.
            const auto c = ParseCommand(value, &error);
            if (!c) return Usage("--send \"" + value + "\": " + error);
            o.sends.push_back(*c);
        } else if (arg == "--interactive") {
            o.interactive = true;
        } else if (arg == "--count") {
            if (!take() || !ParseLong(value, &o.count)) return Usage("--count needs a whole number above 0");
        } else if (arg == "--for") {
            if (!take() || !ParseSeconds(value, &o.forSeconds)) return Usage("--for needs a number of seconds above 0");
        } else if (arg == "--quiet-spectrum") {
            o.hidden.push_back("SP");
        } else if (arg == "--quiet-audio") {
            o.hidden.push_back("SO");
        } else if (arg == "--hide") {
            if (!take() || value.size() != 2) return Usage("--hide needs a two-letter frame type");
            o.hidden.push_back(value);
        } else if (arg == "--audio-out") {
            if (!take() || value.empty()) return Usage("--audio-out needs a file");
            audioOut = value;
        } else if (arg == "--audio-in") {
            if (!take() || value.empty()) return Usage("--audio-in needs a sound file or tone:HZ[@DBFS]");
            audioIn = value;
        } else if (arg == "--audio-loop") {
            o.audioLoop = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" fails the length test above and is taken as the host instead.
            return Usage("unknown option " + arg);
        } else if (target.empty()) {
            target = arg;
        } else {
            return Usage("one HOST[:PORT] only");
        }
    }
    if (target.empty()) return Usage("no HOST[:PORT] given");
    if (!SplitHostPort(target, &o.host, &o.port)) return Usage("cannot read \"" + target + "\" as HOST[:PORT]");
    // Checked after the loop because the two options may come in either order.
    if (o.audioLoop && audioIn.empty()) return Usage("--audio-loop goes with --audio-in");
    {
        // Before the passphrase is asked: a bad file is known at once.
        std::string error;
        if (!audioIn.empty() && !(o.audioIn = OpenAudioSource(audioIn, &error))) return Usage(error);
        // Has to come before WavWriter::Create, which would destroy the source that has just been
        // opened.
        if (!audioIn.empty() && !audioOut.empty() && SameFile(audioIn, audioOut))
            return Usage("--audio-out " + audioOut + " is the --audio-in file: it would be overwritten");
        if (!audioOut.empty() && !(o.audioOut = WavWriter::Create(audioOut, &error))) return Usage(error);
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll and read return at once
    // Installed before the passphrase is asked, so Ctrl-C at the prompt interrupts the read
    // instead of killing the process on the spot.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection or pipe closed at the other end then fails with EPIPE, instead of
    // ending the process by signal.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (havePassFile) {
        if (!ReadPassphraseFile(passFile, &o.passphrase, &error)) return Usage(error);
    } else if (::isatty(0)) {
        if (!ReadPassphraseFromTerminal(0, 2, &o.passphrase, &error)) return Usage(error);
    } else {
        // Standard input that is no terminal is not searched for a passphrase; with --interactive
        // it carries commands.
        return Usage("no passphrase: give --passphrase-file FILE, or run on a terminal to type it");
    }
    return RunSession(o, stdout, stderr);
}
