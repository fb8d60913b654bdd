// The web panel's part of the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace hfamp {

struct WebState {
    // web.txt, as last read or saved (the menu item switches it).
    std::atomic<std::uint8_t> webPanelOn{0};
    std::atomic<std::int32_t> webPort{8443};
    // The setup menu's "Web Panel" item while it is edited: webPanelOn
    // follows it only when ENTER saves it.
    std::atomic<std::uint8_t> webPanelChoice{0};
    // Soft keys held from a browser, bit k-1 for key k: the front panel
    // reads them as pressed beside its own pins.
    std::atomic<std::uint8_t> webKeysDown{0};
    // What the information page shows of the panel while it serves.
    std::mutex webInfoLock;
    char webFingerprint[100] = {};  // "AB:CD:..." SHA-256 of the certificate; "" none yet
    char webAddress[64] = {};       // "https://10.1.2.3:8443/"; "" while not serving
};

}  // namespace hfamp
