// hfamp: the unit's program. No arguments, no environment: the real devices.
#include "core/clock.h"
#include "core/startup.h"
#include "platform/hw/hw_platform.h"
#include "web/web_runner.h"

int main() {
    auto platform = hfamp::MakeHardwarePlatform();
    // The web panel follows web.txt and its menu item; off, nothing listens.
    hfamp::WebRunner web;
    hfamp::UnitHooks hooks;
    hooks.idle = [&](hfamp::Works* works) { web.follow(works, hfamp::NowMs()); };
    hooks.beforeExit = [&](hfamp::Works*) { web.stop(); };
    return hfamp::RunUnit(*platform, hooks);
}
