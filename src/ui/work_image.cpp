/*
 * Puts a named background image on display: the name goes into works, getPng loads it and
 * fbSetBack copies it, in that order. SetWorkImg derives the name from ViewType and ampVariant,
 * while ShowFullPage takes it from its caller. Both hold the display lock across the three steps
 * when a framebuffer exists.
 */
#include "ui/work_image.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/works.h"
#include "ui/captions.h"
#include "ui/framebuffer.h"

namespace hfamp {

void ShowFullPage(Works* works, const char* background) {
    std::unique_lock<std::recursive_mutex> lock;
    if (works->fb) lock = std::unique_lock<std::recursive_mutex>(works->fb->lock);
    SetBackgroundName(works, background);
    getPng(works, 1);
    fbSetBack(works->fb);
}

// Callers may already hold this lock, which works because the mutex is recursive. An overlong name
// is cut but stays NUL-terminated.
void SetBackgroundName(Works* works, const char* name) {
    std::unique_lock<std::recursive_mutex> lock;
    if (works->fb) lock = std::unique_lock<std::recursive_mutex>(works->fb->lock);
    std::snprintf(works->backgroundName, sizeof works->backgroundName, "%s", name);
}

void SetWorkImg(Works* works) {
    if (!works) return;
    const int view = works->ViewType.load();
    if (works->screenId.load() == SCR_MAIN) {
        char text[kCaptionSize * 2];
        std::snprintf(text, sizeof text, "    %d", view);
        SetCaption(works, SCR_MAIN, 6, 2, text);
    }
    const bool high = works->ampVariant.load() == '1';
    {
        // Name, load and copy as one step, so no other thread's background
        // slips in between.
        std::unique_lock<std::recursive_mutex> lock;
        if (works->fb) lock = std::unique_lock<std::recursive_mutex>(works->fb->lock);
        switch (view) {
            case 1:
            case 3: SetBackgroundName(works, high ? "img1b" : "img1"); break;
            case 2: SetBackgroundName(works, high ? "img3b" : "img3"); break;
            case 4:
            case 5:
                // Full and half span; the next spectrum cycle rebuilds the grid.
                SetBackgroundName(works, "m5a");
                // Span and divisions halve together, so the scale stays: 160000 / 16 and 80000 / 8
                // both give 10000 Hz per division.
                works->divX.store(view == 4 ? 16 : 8);
                works->spanHz.store(view == 4 ? 160000 : 80000);
                works->xRangeEnd.store(view == 4 ? 854 : 427);
                works->waterfallFlags.fetch_or(0x80);
                break;
            // Other views keep the previous name, which is loaded again below.
            default: break;
        }
        getPng(works, 1);
        fbSetBack(works->fb);
    }
    if (works->ModeWorkIdx.load() != 1 && works->setup) works->setup->serialLinkOn.store('0');
}

}  // namespace hfamp
