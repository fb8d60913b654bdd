// The background of the current view.
#pragma once

namespace hfamp {

struct Works;

// Loads the view's background (by ViewType and the amplifier variant),
// copies it into the draw buffer and refreshes the VIEW caption; stops the
// transceiver link unless it is the frequency source.
void SetWorkImg(Works* works);

// Sets backgroundName (under the display lock when there is a display).
void SetBackgroundName(Works* works, const char* name);

// Loads a whole-page background (an overlay such as the bank or information
// page) into the draw buffer, in one step under the display lock.
void ShowFullPage(Works* works, const char* background);

}  // namespace hfamp
