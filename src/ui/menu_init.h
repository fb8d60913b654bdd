// Start-up filling of the menu, the key captions and the alarm descriptors.
#pragma once

namespace hfamp {

struct Works;

// Called once by start-up, before the first LoadButtons.
void InitMenuNova(Works* works);

}  // namespace hfamp
