// The update scripts' output reader on arbitrary bytes: the result is 0
// only for a line that begins with "ALLOK", never 0 for an error line, and
// the message stays a terminated text of the lines before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/update.h"

namespace {

// True when some line of `text` up to and including its first "ALLOK" line
// begins with "ALLOK" (the reader's buffer keeps 127 characters of a line).
bool HasAllOkLine(std::string_view text) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.substr(0, 5) == "ALLOK") return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    char message[128];
    std::memset(message, 'x', sizeof message);
    message[0] = '0';
    message[1] = '\0';
    const int result = hfamp::ParseGetpackOutput(text, message, sizeof message);
    if (std::memchr(message, '\0', sizeof message) == nullptr) std::abort();
    if (result == 0 && !HasAllOkLine(text)) std::abort();
    if (result != 0 && HasAllOkLine(text)) std::abort();
    // A message comes from a line before an error line.
    if (std::strcmp(message, "0") != 0 && text.find("KEVOE") == std::string_view::npos) std::abort();
    return 0;
}
