// The CAT thread's answer splitter on arbitrary transceiver bytes: every
// answer ends with its only ';', none is longer than the buffer, each is
// the input's bytes just before one of its ';', and how the bytes are cut
// into reads changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote/cat_channel.h"

namespace {

using Answers = std::vector<std::string>;

void Collect(void* ctx, const std::uint8_t* answer, int len) {
    static_cast<Answers*>(ctx)->emplace_back(reinterpret_cast<const char*>(answer), static_cast<std::size_t>(len));
}

Answers Split(const std::uint8_t* data, std::size_t size, std::size_t chunk, int* pending) {
    Answers out;
    hfamp::CatAnswerSplitter splitter;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        splitter.feed(data + at, n, Collect, &out);
    }
    *pending = splitter.pending();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is cut into reads.
    const std::size_t chunk = 1 + data[0] % 64;
    const std::uint8_t* bytes = data + 1;
    const std::size_t n = size - 1;

    int pendingWhole = 0, pendingCut = 0;
    const Answers whole = Split(bytes, n, n == 0 ? 1 : n, &pendingWhole);
    const Answers cut = Split(bytes, n, chunk, &pendingCut);
    if (whole != cut || pendingWhole != pendingCut) std::abort();
    if (pendingWhole < 0 || pendingWhole >= hfamp::kCatRemoteAnswerSize) std::abort();

    // Each answer is the input just before one of its ';', in order.
    std::size_t semicolons = 0;
    std::size_t answer = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != ';') continue;
        ++semicolons;
        if (answer < whole.size()) {
            const std::string& a = whole[answer];
            if (a.size() <= i + 1 && std::memcmp(a.data(), bytes + i + 1 - a.size(), a.size()) == 0) ++answer;
        }
    }
    if (answer != whole.size() || whole.size() > semicolons) std::abort();
    for (const std::string& a : whole) {
        if (a.empty() || a.size() > static_cast<std::size_t>(hfamp::kCatRemoteAnswerSize)) std::abort();
        if (a.back() != ';' || a.find(';') != a.size() - 1) std::abort();
    }
    // Without a run of kCatRemoteAnswerSize bytes free of ';' nothing is lost.
    std::size_t run = 0, longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        run = bytes[i] == ';' ? 0 : run + 1;
        if (run > longest) longest = run;
    }
    if (longest < static_cast<std::size_t>(hfamp::kCatRemoteAnswerSize) && whole.size() != semicolons) std::abort();
    return 0;
}
