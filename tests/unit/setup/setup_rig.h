// A settings folder with a record and a works on the simulated platform.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/log.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {

// Gives a test a simulated platform wired into a fresh works and record, with helpers that write,
// read and inspect files in the simulation's folder by name. The platform also serves the log for
// as long as the rig lives. The simulation is declared first, so it is destroyed after the works
// that holds a raw pointer into it.
struct Rig {
    SimFixture sim;
    std::unique_ptr<SetupRecord> record = std::make_unique<SetupRecord>();
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Works* w = works.get();

    Rig() {
        w->platform = sim.platform.get();
        w->setup = record.get();
        SetLogPlatform(sim.platform.get());
    }
    ~Rig() { SetLogPlatform(nullptr); }

    void put(std::string_view name, std::string_view content) const { sim.dir.write(name, content); }
    std::string get(std::string_view name) const { return sim.dir.read(name); }
    bool has(std::string_view name) const { return sim.dir.exists(name); }
    unsigned mode(std::string_view name) const {
        struct stat st {};
        if (::stat(sim.dir.file(name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
};

// A trailing newline adds no empty last entry, but an empty line in the middle is kept as an empty
// string.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The line of `text` that starts with "Key: ", or "<none>".
inline std::string LineOf(const std::string& text, std::string_view key) {
    const std::string prefix = std::string(key) + ": ";
    for (const std::string& l : SplitLines(text))
        if (l.rfind(prefix, 0) == 0) return l;
    return "<none>";
}

}  // namespace hfamp::test
