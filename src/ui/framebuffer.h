// The display: three pixel buffers, the drawing primitives and PNG
// backgrounds.
//
// A frame is always built as fbSetBack (background -> draw buffer), drawing
// into the draw buffer, fbRealize (draw buffer -> display memory). Every
// operation on the buffers takes the record's display lock; the lock is
// recursive so that a caller may hold it across a sequence (a background
// change and its fbSetBack, or a whole frame). A null record draws nothing:
// the program runs without a display when fbInit fails.
//
// With damage tracking on (the unit's display) a primitive only remembers
// its call; fbRealize compares the frame's calls with those on the display,
// redraws from the background just the rectangles whose calls changed and
// copies only those. The draw buffer is brought up to date at fbRealize
// (or fbSync), so the picture is always the one the full redraw gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hfamp {

class Platform;
class FramebufferPort;
struct Works;
struct FrameBuffer;

// Damage is tracked in bands of this many rows.
constexpr int kFbBandRows = 32;

// Pixels [x0, x1) x [y0, y1).
struct FbRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

enum DrawOpKind : std::uint8_t { kOpHLine = 1, kOpLine, kOpFill, kOpVect, kOpText };

// One remembered drawing call.
struct DrawOp {
    std::uint8_t kind = 0;
    std::uint8_t r = 0, g = 0, b = 0;
    int a0 = 0, a1 = 0, a2 = 0, a3 = 0;  // coordinates, as passed
    int extra = 0;                       // font slot or topDown
    std::uint32_t data = 0;              // text or pixels in the list's bytes
    std::uint32_t size = 0;
    FbRect box{};                        // every pixel the call may touch
    bool boxKnown = false;
};

inline DrawOp MakeDrawOp(DrawOpKind kind, std::uint8_t r, std::uint8_t g, std::uint8_t b, int a0, int a1,
                         int a2 = 0, int a3 = 0, int extra = 0) {
    DrawOp op;
    op.kind = kind;
    op.r = r;
    op.g = g;
    op.b = b;
    op.a0 = a0;
    op.a1 = a1;
    op.a2 = a2;
    op.a3 = a3;
    op.extra = extra;
    return op;
}

struct DrawOpList {
    std::vector<DrawOp> ops;
    std::vector<std::uint8_t> bytes;
    void clear() {
        ops.clear();
        bytes.clear();
    }
};

struct DamageState {
    bool tracking = false;
    bool all = true;             // the next fbRealize redraws and copies everything
    bool replaying = false;      // primitives draw instead of remembering
    bool clipped = false;        // ... and only inside clip
    bool shownIsCurrent = false; // no fbSetBack since the last fbRealize
    FbRect clip{};
    DrawOpList current;          // this frame's calls
    DrawOpList shown;            // the calls the display shows
    std::vector<FbRect> rects;   // scratch: this frame's rectangles, by band
    std::vector<std::uint32_t> bandStart;
    std::vector<FbRect> lastRects;  // copied by the last fbRealize
    bool lastAll = false;
    std::uint64_t fontGeneration = 0;
    FrameBuffer* reference = nullptr;  // drawn at once alongside (tests)
    // Per band of kFbBandRows rows: bumped by every fbRealize that copied
    // anything into it, so that a reader of the display copies only bands
    // that may have changed since it last looked.
    std::vector<std::uint64_t> bandGenerations;
};

struct FrameBuffer {
    int width = 0;                   // visible pixels per row
    int height = 0;                  // visible rows
    unsigned memSize = 0;            // bytes of one full frame
    unsigned lineBytes = 0;          // width * bytesPerPixel
    unsigned bytesPerPixel = 0;      // 1, 2, 3 or 4
    std::uint8_t* screen = nullptr;      // display memory (mapped)
    std::uint8_t* drawBuffer = nullptr;  // every primitive writes here
    std::uint8_t* backBuffer = nullptr;  // the current background

    // The display lock: every buffer operation and every text call.
    std::recursive_mutex lock;

    // Owned storage behind the pointers above.
    std::unique_ptr<std::uint8_t[]> drawStorage;
    std::unique_ptr<std::uint8_t[]> backStorage;
    std::unique_ptr<std::uint8_t[]> screenStorage;  // memory-only records
    FramebufferPort* port = nullptr;                // open device, if any

    DamageState damage;  // under lock
};

using DisplayLock = std::lock_guard<std::recursive_mutex>;

// Opens the display through the platform; nullptr (with the failure texts
// logged) when it cannot. The device stays open until fbClose.
FrameBuffer* fbInit(Platform& platform);
// A display kept in memory only (screen included): drawing programs,
// benchmarks and tests. bytesPerPixel 2 or 4. nullptr on bad sizes.
FrameBuffer* fbCreateMemory(int width, int height, unsigned bytesPerPixel);
// Closes the device (if any) and frees the record. Null is allowed.
void fbClose(FrameBuffer* fb);

void fbSetBack(FrameBuffer* fb);
void fbRealize(FrameBuffer* fb);

// Damage tracking (off on a new record). Turning it on, and fbDamageAll,
// make the next fbRealize redraw and copy the whole frame: call
// fbDamageAll after writing the background buffer directly.
void fbSetTracking(FrameBuffer* fb, bool on);
void fbDamageAll(FrameBuffer* fb);
// fbDamageAll and fbRealize.
void fbRealizeAll(FrameBuffer* fb);
// Brings the draw buffer up to date without touching the display.
void fbSync(FrameBuffer* fb);
// The rectangles the last fbRealize copied; `all` when it was the whole
// frame. Returns how many were written to out (at most max).
int fbLastDamage(FrameBuffer* fb, FbRect* out, int max, bool* all);
// The display's bands of kFbBandRows rows (the last may be shorter).
int fbBandCount(const FrameBuffer* fb);
// Each band's realize generation (0 before its first copy) into out, at
// most max of them.
void fbBandGenerations(FrameBuffer* fb, std::uint64_t* out, int max);
// Copies display memory rows [y0, y1) (lineBytes each) to out under the
// display lock. False, copying nothing, on a null record or rows outside it.
bool fbCopyRows(FrameBuffer* fb, int y0, int y1, std::uint8_t* out);
// A second, untracked record that every call is also drawn into at once,
// its draw buffer set from this background at fbSetBack: the full redraw
// that tests compare the display with. nullptr ends it.
void fbSetReference(FrameBuffer* fb, FrameBuffer* reference);

// Remembers the call when tracking (and not replaying): true when the
// caller must not draw. Used by the primitives and putString.
bool fbRecord(FrameBuffer* fb, const DrawOp& op, const void* data, std::size_t size);
// The clip of a replay, nullptr for none.
inline const FbRect* fbClip(const FrameBuffer* fb) {
    return fb->damage.replaying && fb->damage.clipped ? &fb->damage.clip : nullptr;
}

void DrawHorizontalLine(int x0, int y, int x1, std::uint8_t red, std::uint8_t green,
                        std::uint8_t blue, FrameBuffer* fb);
void DrawLine(int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue, FrameBuffer* fb);
void DrawRect(Works* works, int x0, int y0, int x1, int y1, std::uint8_t red,
              std::uint8_t green, std::uint8_t blue);
// The same outline on a given record (DrawRect takes works->fb).
// Fills [x0, x1) x [y0, y1] row by row, each row as DrawHorizontalLine.
void FillRows(FrameBuffer* fb, int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue);
void DrawRectOn(FrameBuffer* fb, int x0, int y0, int x1, int y1, std::uint8_t red,
                std::uint8_t green, std::uint8_t blue);
// Copies packed blue-green-red pixels into [x0, x1) x [y0, y1) of the draw
// buffer; source holds (x1 - x0) * (y1 - y0) * 3 bytes.
void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, const std::uint8_t* source,
              int topDown);

// Loads backgroundName + ".png" (found through works->platform) into the
// background buffer. 0 on success, -1 after logging why not. The second
// argument is accepted for the callers that pass it and has no effect.
int getPng(Works* works, int reload = 1);
// The loader itself: the file at `path`, messages naming `fileName`.
int getPngFile(FrameBuffer* fb, const char* path, const char* fileName);

}  // namespace hfamp
