// A works record on a temporary settings folder, for the tables of the
// tuner subsystem: band filters, banks, tune memory, factory reset.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "amp/commands.h"
#include "amp/link.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {

class TunerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
    }
    // A bank whose interface is the transceiver starts its link thread: it
    // ends and is reaped before the record goes.
    void TearDown() override {
        setup.serialLinkOn.store('0');
        JoinIfStarted(&thrSer);
    }

    // The commands queued so far, in order; empties the ring.
    std::vector<std::int32_t> Queued() {
        std::vector<std::int32_t> out;
        for (std::int32_t c; (c = TakeCmdLinear(works.get())) != -1;) out.push_back(c);
        return out;
    }

    void Write(const std::string& file, const std::string& content) { sim.dir.write(file, content); }
    std::string Read(const std::string& file) { return sim.dir.read(file); }
    bool Exists(const std::string& file) { return sim.dir.exists(file); }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    LogCapture log;
};

}  // namespace hfamp::test
