#include "remote/cat_channel.h"

#include <unistd.h>

#include "amp/alarms.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/works.h"

namespace hfamp {

void ExitCAT(Works* works) {
    ErrPrint("CAT: EXIT!!\n");
    const int fd = works->catFD.exchange(0);
    if (fd > 0) ::close(fd);
    works->remoteRestart.store(1);
    if (works->setup) works->setup->EnableCAT.store('0');
    AddErrore(works, ERR_REMOTE_CAT);
}

}  // namespace hfamp
