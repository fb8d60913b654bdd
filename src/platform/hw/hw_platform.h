// The unit's platform: the Raspberry Pi's real devices and commands.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace hfamp {

std::unique_ptr<Platform> MakeHardwarePlatform();

}  // namespace hfamp
