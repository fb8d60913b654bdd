// hfamp: the unit's program. No arguments, no environment: the real devices.
#include "core/startup.h"
#include "platform/hw/hw_platform.h"

int main() {
    auto platform = hfamp::MakeHardwarePlatform();
    return hfamp::RunUnit(*platform);
}
