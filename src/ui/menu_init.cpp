#include "ui/menu_init.h"

#include "amp/alarms.h"
#include "core/works.h"
#include "ui/captions.h"

namespace hfamp {

void InitMenuNova(Works* works) {
    if (!works) return;
    InitCaptions(works);
    InitAlarmDescriptors(works);
}

}  // namespace hfamp
