// The display: three pixel buffers, the drawing primitives and PNG
// backgrounds.
//
// A frame is always built as fbSetBack (background -> draw buffer), drawing
// into the draw buffer, fbRealize (draw buffer -> display memory). Every
// operation on the buffers takes the record's display lock; the lock is
// recursive so that a caller may hold it across a sequence (a background
// change and its fbSetBack, or a whole frame). A null record draws nothing:
// the program runs without a display when fbInit fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hfamp {

class Platform;
class FramebufferPort;
struct Works;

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

void DrawHorizontalLine(int x0, int y, int x1, std::uint8_t red, std::uint8_t green,
                        std::uint8_t blue, FrameBuffer* fb);
void DrawLine(int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue, FrameBuffer* fb);
void DrawRect(Works* works, int x0, int y0, int x1, int y1, std::uint8_t red,
              std::uint8_t green, std::uint8_t blue);
// The same outline on a given record (DrawRect takes works->fb).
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
