/*
 * Stores the menu count and runs the caption and alarm fillers; without works it does nothing.
 */
#include "ui/menu_init.h"

#include "amp/alarms.h"
#include "core/works.h"
#include "ui/captions.h"
#include "ui/setup_menu.h"

namespace hfamp {

void InitMenuNova(Works* works) {
    if (!works) return;
    works->menuCount.store(kMenuItems);
    InitCaptions(works);
    InitAlarmDescriptors(works);
}

}  // namespace hfamp
