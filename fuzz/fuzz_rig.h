// The settings folder the file fuzzers write their input into: one for the
// whole run, memory-backed where /dev/shm exists (every write is fsynced),
// with a simulated platform that logs nowhere and an empty record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"

namespace hfamp::fuzz {

struct FuzzRig {
    FuzzRig() {
        char shm[] = "/dev/shm/hfamp-fuzz-XXXXXX";
        char tmp[] = "/tmp/hfamp-fuzz-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (!made) made = ::mkdtemp(tmp);
        if (!made) std::abort();
        dir = made;
        SimPlatformOptions options;
        options.settingsDir = dir;
        options.assetDir = dir;
        options.logToStderr = false;
        platform = std::make_unique<SimPlatform>(options);
        SetLogPlatform(platform.get());
        works = std::make_unique<Works>();
        works->platform = platform.get();
        works->setup = &setup;
    }
    ~FuzzRig() {
        SetLogPlatform(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path(const char* file) const { return dir + "/" + file; }

    void write(const char* file, std::string_view bytes) const {
        std::FILE* f = std::fopen(path(file).c_str(), "wb");
        if (!f) std::abort();
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    std::string read(const char* file) const {
        std::string out;
        std::FILE* f = std::fopen(path(file).c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }

    std::string dir;
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    std::unique_ptr<Works> works;
};

// A new record for each input, built in the same memory every time: the
// record is over 256 KB, and a fresh allocation of that size is mapped and
// faulted in anew, which cost more than most inputs do.
class FreshWorks {
public:
    FreshWorks() : works_(new (Storage()) Works()) {}
    ~FreshWorks() { works_->~Works(); }
    FreshWorks(const FreshWorks&) = delete;
    FreshWorks& operator=(const FreshWorks&) = delete;
    Works* get() const { return works_; }
    Works* operator->() const { return works_; }

private:
    static void* Storage() {
        alignas(Works) static unsigned char storage[sizeof(Works)];
        return storage;
    }
    Works* works_;
};

inline FuzzRig& Rig() {
    static FuzzRig rig;
    return rig;
}

}  // namespace hfamp::fuzz
