#include "ui/framebuffer.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/works.h"
#include "platform/platform.h"
#include "ui/text.h"

namespace hfamp {

namespace {

// Fills the three buffer pointers of a record whose sizes are set.
bool AllocateBuffers(FrameBuffer* fb, bool withScreen) {
    const std::size_t n = fb->memSize ? fb->memSize : 1;
    fb->drawStorage.reset(new (std::nothrow) std::uint8_t[n]());
    fb->backStorage.reset(new (std::nothrow) std::uint8_t[n]());
    if (withScreen) fb->screenStorage.reset(new (std::nothrow) std::uint8_t[n]());
    if (!fb->drawStorage || !fb->backStorage || (withScreen && !fb->screenStorage)) return false;
    fb->drawBuffer = fb->drawStorage.get();
    fb->backBuffer = fb->backStorage.get();
    if (withScreen) fb->screen = fb->screenStorage.get();
    return true;
}

}  // namespace

FrameBuffer* fbInit(Platform& platform) {
    // Hides the text console's cursor behind the display.
    platform.runCommand("/bin/echo -e -n '\\033[?25l' >/dev/tty0");

    FrameBuffer* fb = new (std::nothrow) FrameBuffer;
    if (!fb) {
        LogError("Unable to allocate framebuffer structure");
        return nullptr;
    }
    FramebufferPort& port = platform.framebuffer();
    if (!port.open()) {
        LogError("Unable to read framebuffer device: /dev/fb0\n");
        delete fb;
        return nullptr;
    }
    ScreenInfo info;
    if (!port.readScreenInfo(info)) {
        LogError("Unable to read screen info.\n");
        LogError("Do you have read+write privilages to /dev/fb0?\n");
        port.close();
        delete fb;
        return nullptr;
    }
    info.xoffset = 0;
    info.yoffset = 0;
    if (!port.writeScreenInfo(info)) {
        LogError("Unable to change screen data\n");
        LogError("Do you have write privilages to /dev/fb0?\n");
        LogError("Does your video card support double buffering?\n");
        port.close();
        delete fb;
        return nullptr;
    }
    switch (info.bitsPerPixel) {
        case 4:
        case 8: fb->bytesPerPixel = 1; break;
        case 5:
        case 15:
        case 16: fb->bytesPerPixel = 2; break;
        case 24: fb->bytesPerPixel = 3; break;
        case 32: fb->bytesPerPixel = 4; break;
        default:
            LogError("Unknown pixel format");
            port.close();
            delete fb;
            return nullptr;
    }
    LogInfo("Pixel size =%d", static_cast<int>(fb->bytesPerPixel));

    fb->width = static_cast<std::uint16_t>(info.xres);
    fb->height = static_cast<std::uint16_t>(info.yres);
    fb->lineBytes = static_cast<unsigned>(fb->width) * fb->bytesPerPixel;
    const std::uint64_t bytes = static_cast<std::uint64_t>(fb->width) * static_cast<std::uint64_t>(fb->height) *
                                static_cast<std::uint64_t>(info.bitsPerPixel) / 8;
    std::uint8_t* screen = bytes <= 0xFFFFFFFFull ? port.map(static_cast<std::size_t>(bytes)) : nullptr;
    if (!screen) {
        LogError("Unable to map shared memory\n");
        LogError("Make sure, that you have compiled shared memory support into your kernel.\n");
        port.close();
        delete fb;
        return nullptr;
    }
    fb->memSize = static_cast<unsigned>(bytes);
    fb->screen = screen;
    if (!AllocateBuffers(fb, false)) {
        LogError("Unable to allocate framebuffer structure");
        port.close();
        delete fb;
        return nullptr;
    }
    fb->port = &port;
    LogInfo("Screen Size x: %d, y: %d, Pixel Size %d Line size: %d, Mem size: %d\n", fb->width, fb->height,
            static_cast<int>(fb->bytesPerPixel), static_cast<int>(fb->lineBytes), static_cast<int>(fb->memSize));
    return fb;
}

FrameBuffer* fbCreateMemory(int width, int height, unsigned bytesPerPixel) {
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return nullptr;
    if (bytesPerPixel != 2 && bytesPerPixel != 4) return nullptr;
    FrameBuffer* fb = new (std::nothrow) FrameBuffer;
    if (!fb) return nullptr;
    fb->width = width;
    fb->height = height;
    fb->bytesPerPixel = bytesPerPixel;
    fb->lineBytes = static_cast<unsigned>(width) * bytesPerPixel;
    fb->memSize = fb->lineBytes * static_cast<unsigned>(height);
    if (!AllocateBuffers(fb, true)) {
        delete fb;
        return nullptr;
    }
    return fb;
}

void fbClose(FrameBuffer* fb) {
    if (!fb) return;
    {
        DisplayLock lock(fb->lock);
        if (fb->port) fb->port->close();
        fb->port = nullptr;
    }
    delete fb;
}

namespace {

// Point i (0 .. major) of a Bresenham walk: the minor-axis steps taken
// before it and the error term at it, in closed form so that a walk can
// start anywhere. major >= minor, major > 0, both below 2^32: the product
// fits 64 bits and the rest stays small.
struct WalkPoint {
    std::int64_t minorSteps;
    std::int64_t error;
};

WalkPoint WalkAt(std::uint64_t major, std::uint64_t minor, std::uint64_t i) {
    const std::uint64_t p = minor * i;
    const std::uint64_t q = p / major;
    const std::uint64_t r = p % major;
    const bool stepped = 2 * r >= major;
    const std::int64_t m = static_cast<std::int64_t>(major);
    return {static_cast<std::int64_t>(q) + (stepped ? 1 : 0),
            static_cast<std::int64_t>(2 * r + 2 * minor) - m - (stepped ? 2 * m : 0)};
}

// The indices [first, last] of the walk whose major coordinate c0 + s * i
// and minor coordinate m0 + sm * minorSteps(i) both lie in [0, majorSize)
// and [0, minorSize). False when no point of the line is on the buffer.
bool VisibleRange(std::int64_t c0, int s, std::int64_t majorLo, std::int64_t majorHi, std::int64_t m0, int sm,
                  std::int64_t minorLo, std::int64_t minorHi, std::uint64_t major, std::uint64_t minor,
                  std::uint64_t& first, std::uint64_t& last) {
    auto range = [](std::int64_t start, int step, std::int64_t from, std::int64_t to, std::int64_t count,
                    std::int64_t& lo, std::int64_t& hi) {
        // start + step * k in [from, to) for k in [0, count].
        lo = step > 0 ? from - start : start - (to - 1);
        hi = step > 0 ? to - 1 - start : start - from;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, count);
        return lo <= hi;
    };
    std::int64_t iLo, iHi, kLo, kHi;
    if (!range(c0, s, majorLo, majorHi, static_cast<std::int64_t>(major), iLo, iHi)) return false;
    if (!range(m0, sm, minorLo, minorHi, static_cast<std::int64_t>(minor), kLo, kHi)) return false;
    // minorSteps grows with i by 0 or 1: the indices with minorSteps in
    // [kLo, kHi] form one interval. minorSteps(i) = floor((2 minor i +
    // major) / (2 major)), so its first index is a quotient; bisection
    // for walks too long for that product.
    auto firstWith = [&](std::int64_t k) {  // smallest i with minorSteps(i) >= k
        if (k <= 0) return std::int64_t{0};
        if (static_cast<std::uint64_t>(k) > minor) return static_cast<std::int64_t>(major + 1);
        if (major < (1ull << 30)) {
            const std::uint64_t num = 2 * major * static_cast<std::uint64_t>(k) - major;
            return static_cast<std::int64_t>((num + 2 * minor - 1) / (2 * minor));
        }
        std::uint64_t a = 0, b = major + 1;
        while (a < b) {
            const std::uint64_t mid = a + (b - a) / 2;
            if (WalkAt(major, minor, mid).minorSteps >= k) b = mid;
            else a = mid + 1;
        }
        return static_cast<std::int64_t>(a);
    };
    iLo = std::max(iLo, firstWith(kLo));
    iHi = std::min(iHi, firstWith(kHi + 1) - 1);
    if (iLo > iHi) return false;
    first = static_cast<std::uint64_t>(iLo);
    last = static_cast<std::uint64_t>(iHi);
    return true;
}

// The two pixel encodings of the line primitives.
struct PixelBytes {
    std::uint8_t b[4];
    unsigned n;  // 0: this depth is not drawn
};

inline PixelBytes Encode(unsigned bytesPerPixel, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (bytesPerPixel == 4) return {{blue, green, red, 0}, 4};
    if (bytesPerPixel == 2) {
        return {{static_cast<std::uint8_t>(((green >> 2) << 5) | (blue >> 3)),
                 static_cast<std::uint8_t>((red & 0xF8) | ((green >> 5) & 7)), 0, 0},
                2};
    }
    return {{0, 0, 0, 0}, 0};
}

inline void PutPixel(std::uint8_t* p, const PixelBytes& px) {
    if (px.n == 4) {
        std::memcpy(p, px.b, 4);
    } else {
        p[0] = px.b[0];
        p[1] = px.b[1];
    }
}

// The byte range [start, end) a horizontal line covers: rows are linear in
// the buffer, so a line past the right edge continues on the next row, as
// it always has; offsets outside the buffer are dropped.
void LineBytes(const FrameBuffer* fb, int x0, int y, int x1, unsigned n, std::int64_t& start, std::int64_t& end) {
    const std::int64_t row = static_cast<std::int64_t>(y) * fb->lineBytes;
    start = row + static_cast<std::int64_t>(x0) * n;
    end = row + static_cast<std::int64_t>(x1) * n;
    if (start < 0) start += ((-start + n - 1) / n) * n;
    const std::int64_t limit = fb->memSize;
    if (end > limit) end = limit;
}

void HLineNow(FrameBuffer* fb, int x0, int y, int x1, const PixelBytes& px) {
    std::int64_t start = 0, end = 0;
    LineBytes(fb, x0, y, x1, px.n, start, end);
    std::uint8_t* p = fb->drawBuffer;
    const std::int64_t lb = fb->lineBytes;
    if (const FbRect* c = fbClip(fb)) {
        for (std::int64_t o = start; o + px.n <= end;) {
            const std::int64_t yy = o / lb;
            const std::int64_t rowEnd = std::min(end, (yy + 1) * lb);
            if (yy >= c->y0 && yy < c->y1) {
                const std::int64_t xs = std::max<std::int64_t>((o - yy * lb) / px.n, c->x0);
                const std::int64_t xe = std::min<std::int64_t>((rowEnd - yy * lb) / px.n, c->x1);
                for (std::int64_t x = xs; x < xe; ++x) PutPixel(p + yy * lb + x * px.n, px);
            }
            o = rowEnd;
        }
        return;
    }
    if (px.n == 4) {
        for (std::int64_t o = start; o + 4 <= end; o += 4) std::memcpy(p + o, px.b, 4);
    } else {
        for (std::int64_t o = start; o + 2 <= end; o += 2) {
            p[o] = px.b[0];
            p[o + 1] = px.b[1];
        }
    }
}

FbRect HLineBox(const FrameBuffer* fb, int x0, int y, int x1, unsigned n) {
    std::int64_t start = 0, end = 0;
    LineBytes(fb, x0, y, x1, n, start, end);
    if (end - start < static_cast<std::int64_t>(n)) return {};
    const std::int64_t lb = fb->lineBytes;
    const std::int64_t last = start + ((end - start) / n - 1) * n;
    const std::int64_t ys = start / lb;
    const std::int64_t ye = last / lb;
    if (ys == ye)
        return {static_cast<int>((start - ys * lb) / n), static_cast<int>(ys), static_cast<int>((last - ys * lb) / n) + 1,
                static_cast<int>(ys) + 1};
    return {0, static_cast<int>(ys), fb->width, static_cast<int>(ye) + 1};
}

FbRect Intersect(const FbRect& a, const FbRect& b) {
    FbRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    return r.empty() ? FbRect{} : r;
}
bool Overlaps(const FbRect& a, const FbRect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}
FbRect Union(const FbRect& a, const FbRect& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
std::int64_t Area(const FbRect& r) { return static_cast<std::int64_t>(r.x1 - r.x0) * (r.y1 - r.y0); }

FbRect Whole(const FrameBuffer* fb) { return {0, 0, fb->width, fb->height}; }

// Every pixel the call may touch (a superset is enough).
FbRect OpBox(FrameBuffer* fb, const DrawOp& op, const std::uint8_t* bytes) {
    const FbRect whole = Whole(fb);
    const unsigned n = Encode(fb->bytesPerPixel, op.r, op.g, op.b).n;
    switch (op.kind) {
        case kOpHLine: return HLineBox(fb, op.a0, op.a1, op.a2, n);
        case kOpLine:
            return Intersect({std::min(op.a0, op.a2), std::min(op.a1, op.a3), std::max(op.a0, op.a2) + 1,
                              std::max(op.a1, op.a3) + 1},
                             whole);
        case kOpFill:
            if (op.a0 >= 0 && op.a2 <= fb->width && op.a1 >= 0 && op.a3 < fb->height)
                return Intersect({op.a0, op.a1, op.a2, op.a3 + 1}, whole);
            return whole;  // rows that run on into the next
        case kOpVect:
            if (op.a0 >= 0 && op.a2 <= fb->width) return Intersect({op.a0, op.a1, op.a2, op.a3}, whole);
            return whole;
        case kOpText: {
            FbRect box;
            TextBounds(fb, op.extra, op.a0, op.a1, reinterpret_cast<const char*>(bytes), &box);
            return Intersect(box, whole);
        }
        default: return {};
    }
}

void Execute(FrameBuffer* target, const DrawOp& op, const std::uint8_t* bytes) {
    switch (op.kind) {
        case kOpHLine: DrawHorizontalLine(op.a0, op.a1, op.a2, op.r, op.g, op.b, target); break;
        case kOpLine: DrawLine(op.a0, op.a1, op.a2, op.a3, op.r, op.g, op.b, target); break;
        case kOpFill: FillRows(target, op.a0, op.a1, op.a2, op.a3, op.r, op.g, op.b); break;
        case kOpVect: DrawVect(op.a0, op.a1, op.a2, op.a3, target, bytes, op.extra); break;
        case kOpText: putString(op.extra, op.a0, op.a1, reinterpret_cast<const char*>(bytes), op.r, op.g, op.b, target);
            break;
        default: break;
    }
}

bool SameOp(const DrawOpList& la, const DrawOp& a, const DrawOpList& lb, const DrawOp& b) {
    return a.kind == b.kind && a.r == b.r && a.g == b.g && a.b == b.b && a.a0 == b.a0 && a.a1 == b.a1 &&
           a.a2 == b.a2 && a.a3 == b.a3 && a.extra == b.extra && a.size == b.size &&
           (a.size == 0 || std::memcmp(la.bytes.data() + a.data, lb.bytes.data() + b.data, a.size) == 0);
}

void EnsureBox(FrameBuffer* fb, DrawOpList& list, DrawOp& op) {
    if (op.boxKnown) return;
    op.box = OpBox(fb, op, list.bytes.data() + op.data);
    op.boxKnown = true;
}

// A line from (x0, y0) to (x1, y1) as a Bresenham walk: along its longer
// (major) axis one pixel a point, along the shorter when the error says so.
struct LineWalk {
    LineWalk(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        const std::int64_t dx = x1 - x0;
        const std::int64_t dy = y1 - y0;
        const int sx = dx >= 1 ? 1 : -1;
        const int sy = dy >= 1 ? 1 : -1;
        const std::uint64_t adx = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
        const std::uint64_t ady = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
        steep = adx < ady;
        major = steep ? ady : adx;
        minor = steep ? adx : ady;
        c0 = steep ? y0 : x0;
        m0 = steep ? x0 : y0;
        sc = steep ? sy : sx;
        sm = steep ? sx : sy;
    }
    // The indices of the walk's points inside `area`; false when none is.
    bool visible(const FbRect& area, std::uint64_t& first, std::uint64_t& last) const {
        return VisibleRange(c0, sc, steep ? area.y0 : area.x0, steep ? area.y1 : area.x1, m0, sm,
                            steep ? area.x0 : area.y0, steep ? area.x1 : area.y1, major, minor, first, last);
    }
    bool steep;
    std::uint64_t major, minor;
    std::int64_t c0, m0;  // start on the major and the minor axis
    int sc, sm;           // their steps
};

// Draws all the list's calls, unclipped.
void Replay(FrameBuffer* fb, DrawOpList& list) {
    DamageState& d = fb->damage;
    d.replaying = true;
    d.clipped = false;
    // A whole frame needs no boxes; they are found when a later frame asks.
    for (DrawOp& op : list.ops) Execute(fb, op, list.bytes.data() + op.data);
    d.replaying = false;
}

void CopyRect(const FrameBuffer* fb, std::uint8_t* dst, const std::uint8_t* src, const FbRect& r) {
    const std::size_t bpp = fb->bytesPerPixel;
    const std::size_t n = static_cast<std::size_t>(r.x1 - r.x0) * bpp;
    for (int y = r.y0; y < r.y1; ++y) {
        const std::size_t o = static_cast<std::size_t>(y) * fb->lineBytes + static_cast<std::size_t>(r.x0) * bpp;
        if (o >= fb->memSize) break;
        std::memcpy(dst + o, src + o, std::min<std::size_t>(n, fb->memSize - o));
    }
}

// Damage is kept per band of rows: every rectangle lies in one band, and
// those of a band are apart, so no pixel is redrawn twice and a long
// slanted line (a needle) costs only the strips it crosses.
constexpr int kBand = kFbBandRows;
// Rectangles of a band closer than this are redrawn as one.
constexpr int kMergeGap = 8;
// More changed pieces than this: the whole frame is cheaper.
constexpr std::size_t kMaxPieces = 4096;

int BandOf(int y) { return y / kBand; }

// The box cut at the band edges.
void AddBoxPieces(const FbRect& box, std::vector<FbRect>& out) {
    for (int y = box.y0; y < box.y1;) {
        const int end = std::min(box.y1, (BandOf(y) + 1) * kBand);
        out.push_back({box.x0, y, box.x1, end});
        y = end;
    }
}

// The pixels of a line, one rectangle per band it crosses: the walk of
// DrawLine clipped to the band, its first and last points.
void AddLinePieces(const FrameBuffer* fb, const DrawOp& op, std::vector<FbRect>& out) {
    const FbRect& box = op.box;
    if (box.y1 - box.y0 <= kBand || (op.a0 == op.a2 && op.a1 == op.a3)) {
        AddBoxPieces(box, out);
        return;
    }
    const LineWalk w(op.a0, op.a1, op.a2, op.a3);
    auto point = [&](std::uint64_t i, std::int64_t& x, std::int64_t& y) {
        const std::int64_t c = w.c0 + w.sc * static_cast<std::int64_t>(i);
        const std::int64_t m = w.m0 + w.sm * WalkAt(w.major, w.minor, i).minorSteps;
        x = w.steep ? m : c;
        y = w.steep ? c : m;
    };
    for (int y = box.y0; y < box.y1;) {
        const int end = std::min(box.y1, (BandOf(y) + 1) * kBand);
        const FbRect area{0, y, fb->width, end};
        std::uint64_t first = 0, last = 0;
        if (w.visible(area, first, last)) {
            std::int64_t xa, ya, xb, yb;
            point(first, xa, ya);
            point(last, xb, yb);
            out.push_back({static_cast<int>(std::min(xa, xb)), static_cast<int>(std::min(ya, yb)),
                           static_cast<int>(std::max(xa, xb)) + 1, static_cast<int>(std::max(ya, yb)) + 1});
        }
        y = end;
    }
}

// Sorts the pieces by band and column and joins those of a band that
// overlap or lie close; bandStart[b] is the first rectangle of band b.
// False when the damage is so large that the whole frame is cheaper.
bool MergeRects(const FrameBuffer* fb, std::vector<FbRect>& rects, std::vector<std::uint32_t>& bandStart) {
    if (rects.empty()) return true;  // nothing changed: the display is right
    if (rects.size() > kMaxPieces) return false;
    std::sort(rects.begin(), rects.end(), [](const FbRect& a, const FbRect& b) {
        const int ba = BandOf(a.y0), bb = BandOf(b.y0);
        return ba != bb ? ba < bb : a.x0 < b.x0;
    });
    std::size_t n = 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (n > 0 && BandOf(rects[n - 1].y0) == BandOf(rects[i].y0) && rects[i].x0 <= rects[n - 1].x1 + kMergeGap)
            rects[n - 1] = Union(rects[n - 1], rects[i]);
        else
            rects[n++] = rects[i];
    }
    rects.resize(n);
    std::int64_t area = 0;
    for (const FbRect& r : rects) area += Area(r);
    if (area * 2 >= Area(Whole(fb))) return false;
    const int bands = BandOf(fb->height - 1) + 1;
    bandStart.assign(static_cast<std::size_t>(bands) + 1, 0);
    for (const FbRect& r : rects) ++bandStart[static_cast<std::size_t>(BandOf(r.y0)) + 1];
    for (int b = 0; b < bands; ++b) bandStart[static_cast<std::size_t>(b) + 1] += bandStart[static_cast<std::size_t>(b)];
    return true;
}

// Draws the list's calls into the rectangles of MergeRects, each call
// clipped to every rectangle it touches.
void ReplayRects(FrameBuffer* fb, DrawOpList& list, const std::vector<FbRect>& rects,
                 const std::vector<std::uint32_t>& bandStart) {
    if (rects.empty()) return;
    FbRect bounds = rects.front();
    for (const FbRect& r : rects) bounds = Union(bounds, r);
    DamageState& d = fb->damage;
    d.replaying = true;
    d.clipped = true;
    const std::size_t lastBand = bandStart.size() - 2;
    for (DrawOp& op : list.ops) {
        EnsureBox(fb, list, op);
        if (op.box.empty() || !Overlaps(op.box, bounds)) continue;
        const std::size_t b0 = static_cast<std::size_t>(BandOf(std::max(op.box.y0, 0)));
        const std::size_t b1 = std::min(static_cast<std::size_t>(BandOf(op.box.y1 - 1)), lastBand);
        for (std::uint32_t i = bandStart[b0]; i < bandStart[b1 + 1]; ++i) {
            if (!Overlaps(op.box, rects[i])) continue;
            d.clip = rects[i];
            Execute(fb, op, list.bytes.data() + op.data);
        }
    }
    d.replaying = false;
    d.clipped = false;
}

// The rectangles whose calls differ between what the display shows and
// this frame. The calls of both lists are matched from the front and from
// the back; a pixel outside every rectangle is touched by the same calls
// in the same order in both, so it is already right.
bool Diff(FrameBuffer* fb, DrawOpList& shown, DrawOpList& cur, std::vector<FbRect>& rects,
          std::vector<std::uint32_t>& bandStart) {
    rects.clear();
    std::vector<DrawOp>& a = shown.ops;
    std::vector<DrawOp>& b = cur.ops;
    const std::size_t na = a.size(), nb = b.size();
    auto keep = [&](DrawOp& from, DrawOp& to) {
        to.box = from.box;
        to.boxKnown = from.boxKnown;
    };
    auto damage = [&](DrawOpList& list, DrawOp& op) {
        EnsureBox(fb, list, op);
        if (op.box.empty()) return;
        if (op.kind == kOpLine)
            AddLinePieces(fb, op, rects);
        else
            AddBoxPieces(op.box, rects);
    };
    std::size_t p = 0;
    while (p < na && p < nb && SameOp(shown, a[p], cur, b[p])) {
        keep(a[p], b[p]);
        ++p;
    }
    std::size_t s = 0;
    while (s < na - p && s < nb - p && SameOp(shown, a[na - 1 - s], cur, b[nb - 1 - s])) {
        keep(a[na - 1 - s], b[nb - 1 - s]);
        ++s;
    }
    const std::size_t ma = na - p - s, mb = nb - p - s;
    if (ma == mb) {
        for (std::size_t i = p; i < p + ma; ++i) {
            if (SameOp(shown, a[i], cur, b[i])) {
                keep(a[i], b[i]);
            } else {
                damage(shown, a[i]);
                damage(cur, b[i]);
            }
        }
    } else {
        for (std::size_t i = p; i < p + ma; ++i) damage(shown, a[i]);
        for (std::size_t i = p; i < p + mb; ++i) damage(cur, b[i]);
    }
    return MergeRects(fb, rects, bandStart);
}

}  // namespace

namespace {

// Marks bands [b0, b1] copied; sized once, on the first realize.
void BumpBands(FrameBuffer* fb, int b0, int b1) {
    std::vector<std::uint64_t>& g = fb->damage.bandGenerations;
    const std::size_t bands = static_cast<std::size_t>(fbBandCount(fb));
    if (g.size() != bands) g.assign(bands, 0);
    b0 = std::max(b0, 0);
    b1 = std::min(b1, static_cast<int>(bands) - 1);
    for (int b = b0; b <= b1; ++b) ++g[static_cast<std::size_t>(b)];
}

void BumpAllBands(FrameBuffer* fb) { BumpBands(fb, 0, fbBandCount(fb) - 1); }

}  // namespace

bool fbRecord(FrameBuffer* fb, const DrawOp& op, const void* data, std::size_t size) {
    DamageState& d = fb->damage;
    if (d.replaying) return false;
    if (d.reference) Execute(d.reference, op, static_cast<const std::uint8_t*>(data));
    if (!d.tracking) return false;
    if (d.shownIsCurrent) {
        // Drawing on after fbRealize without fbSetBack: the frame goes on
        // from what is shown.
        d.current = d.shown;
        d.shownIsCurrent = false;
    }
    DrawOp o = op;
    o.data = static_cast<std::uint32_t>(d.current.bytes.size());
    o.size = static_cast<std::uint32_t>(size);
    o.boxKnown = false;
    if (size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        d.current.bytes.insert(d.current.bytes.end(), p, p + size);
    }
    d.current.ops.push_back(o);
    return true;
}

void fbSetBack(FrameBuffer* fb) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    DamageState& d = fb->damage;
    if (FrameBuffer* ref = d.reference) {
        DisplayLock refLock(ref->lock);
        std::memcpy(ref->drawBuffer, fb->backBuffer, std::min(fb->memSize, ref->memSize));
    }
    if (!d.tracking) {
        std::memcpy(fb->drawBuffer, fb->backBuffer, fb->memSize);
        return;
    }
    d.current.clear();
    d.shownIsCurrent = false;
}

void fbRealize(FrameBuffer* fb) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    DamageState& d = fb->damage;
    if (!d.tracking) {
        std::memcpy(fb->screen, fb->drawBuffer, fb->memSize);
        BumpAllBands(fb);
        return;
    }
    const std::uint64_t generation = TextFontGeneration();
    if (generation != d.fontGeneration) {
        d.fontGeneration = generation;
        d.all = true;
    }
    DrawOpList& cur = d.shownIsCurrent ? d.shown : d.current;
    d.lastRects.clear();
    d.lastAll = false;
    if (!d.all && !d.shownIsCurrent && !Diff(fb, d.shown, d.current, d.rects, d.bandStart)) d.all = true;
    if (d.all) {
        std::memcpy(fb->drawBuffer, fb->backBuffer, fb->memSize);
        Replay(fb, cur);
        std::memcpy(fb->screen, fb->drawBuffer, fb->memSize);
        d.all = false;
        d.lastAll = true;
        BumpAllBands(fb);
    } else if (!d.shownIsCurrent) {
        for (const FbRect& r : d.rects) CopyRect(fb, fb->drawBuffer, fb->backBuffer, r);
        ReplayRects(fb, cur, d.rects, d.bandStart);
        for (const FbRect& r : d.rects) CopyRect(fb, fb->screen, fb->drawBuffer, r);
        d.lastRects.assign(d.rects.begin(), d.rects.end());
        // Each rectangle lies in one band.
        for (const FbRect& r : d.rects) BumpBands(fb, BandOf(r.y0), BandOf(r.y0));
    }
    if (!d.shownIsCurrent) {
        std::swap(d.shown, d.current);
        d.shownIsCurrent = true;
    }
}

void fbSetTracking(FrameBuffer* fb, bool on) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    DamageState& d = fb->damage;
    if (d.tracking && !on) fbSync(fb);
    d.tracking = on;
    d.all = true;
    d.current.clear();
    d.shown.clear();
    d.shownIsCurrent = false;
}

void fbDamageAll(FrameBuffer* fb) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    fb->damage.all = true;
}

void fbRealizeAll(FrameBuffer* fb) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    fbDamageAll(fb);
    fbRealize(fb);
}

void fbSync(FrameBuffer* fb) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    DamageState& d = fb->damage;
    if (!d.tracking) return;
    // A pixel redrawn here from the background holds what the display
    // would show after the next fbRealize, so that one stays right.
    std::memcpy(fb->drawBuffer, fb->backBuffer, fb->memSize);
    Replay(fb, d.shownIsCurrent ? d.shown : d.current);
}

int fbLastDamage(FrameBuffer* fb, FbRect* out, int max, bool* all) {
    if (!fb) return 0;
    DisplayLock lock(fb->lock);
    const DamageState& d = fb->damage;
    if (all) *all = d.lastAll;
    int n = 0;
    for (const FbRect& r : d.lastRects) {
        if (n >= max || !out) break;
        out[n++] = r;
    }
    return n;
}

int fbBandCount(const FrameBuffer* fb) {
    if (!fb || fb->height <= 0) return 0;
    return (fb->height + kBand - 1) / kBand;
}

void fbBandGenerations(FrameBuffer* fb, std::uint64_t* out, int max) {
    if (!fb || !out) return;
    DisplayLock lock(fb->lock);
    const std::vector<std::uint64_t>& g = fb->damage.bandGenerations;
    const int n = std::min(max, fbBandCount(fb));
    for (int b = 0; b < n; ++b) out[b] = static_cast<std::size_t>(b) < g.size() ? g[static_cast<std::size_t>(b)] : 0;
}

bool fbCopyRows(FrameBuffer* fb, int y0, int y1, std::uint8_t* out) {
    if (!fb || !out || y0 < 0 || y1 <= y0 || y1 > fb->height) return false;
    const std::size_t start = static_cast<std::size_t>(y0) * fb->lineBytes;
    const std::size_t n = static_cast<std::size_t>(y1 - y0) * fb->lineBytes;
    if (start + n > fb->memSize) return false;
    DisplayLock lock(fb->lock);
    if (!fb->screen) return false;
    std::memcpy(out, fb->screen + start, n);
    return true;
}

void fbSetReference(FrameBuffer* fb, FrameBuffer* reference) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    fb->damage.reference = reference;
}

void DrawHorizontalLine(int x0, int y, int x1, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                        FrameBuffer* fb) {
    if (!fb || x1 <= x0) return;
    DisplayLock lock(fb->lock);
    const PixelBytes px = Encode(fb->bytesPerPixel, red, green, blue);
    if (px.n == 0) return;
    if (fbRecord(fb, MakeDrawOp(kOpHLine, red, green, blue, x0, y, x1), nullptr, 0)) return;
    HLineNow(fb, x0, y, x1, px);
}

void FillRows(FrameBuffer* fb, int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue) {
    if (!fb || x1 <= x0 || y1 < y0) return;
    DisplayLock lock(fb->lock);
    const PixelBytes px = Encode(fb->bytesPerPixel, red, green, blue);
    if (px.n == 0) return;
    if (fbRecord(fb, MakeDrawOp(kOpFill, red, green, blue, x0, y0, x1, y1), nullptr, 0)) return;
    HLineNow(fb, x0, y0, x1, px);
    const bool inside = x0 >= 0 && x1 <= fb->width && y0 >= 0 && y1 < fb->height;
    if (!inside || fbClip(fb)) {
        for (int y = y0 + 1; y <= y1; ++y) HLineNow(fb, x0, y, x1, px);
        return;
    }
    // The other rows are copies of the first.
    const std::uint8_t* first = fb->drawBuffer + static_cast<std::size_t>(y0) * fb->lineBytes + x0 * px.n;
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * px.n;
    for (int y = y0 + 1; y <= y1; ++y)
        std::memcpy(fb->drawBuffer + static_cast<std::size_t>(y) * fb->lineBytes + x0 * px.n, first, bytes);
}

void DrawLine(int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
              FrameBuffer* fb) {
    if (!fb) return;
    if (x0 == x1 && y0 == y1) return;
    DisplayLock lock(fb->lock);
    const PixelBytes px = Encode(fb->bytesPerPixel, red, green, blue);
    if (px.n == 0) return;
    {
        if (fbRecord(fb, MakeDrawOp(kOpLine, red, green, blue, x0, y0, x1, y1), nullptr, 0)) return;
    }
    std::uint8_t* const buf = fb->drawBuffer;
    const std::int64_t lineBytes = fb->lineBytes;
    const std::int64_t last = static_cast<std::int64_t>(fb->memSize) - px.n;  // last whole pixel
    const unsigned n = px.n;
    // Clipping keeps every point on the visible rectangle; the offset is
    // still checked, for depths whose frame is shorter than width x height
    // whole pixels.
    auto plot = [&](std::int64_t o) {
        if (o < 0 || o > last) return;
        buf[o] = px.b[0];
        buf[o + 1] = px.b[1];
        if (n == 4) {
            buf[o + 2] = px.b[2];
            buf[o + 3] = 0;
        }
    };
    // The walk is clipped to the visible rectangle before it starts: only
    // points on the buffer are visited, whatever the end points, and a line
    // past the right edge does not reappear on the next row.
    const LineWalk w(x0, y0, x1, y1);
    const bool steep = w.steep;
    const std::uint64_t major = w.major, minor = w.minor;
    const int sc = w.sc, sm = w.sm;
    std::uint64_t first = 0, end = 0;
    FbRect area = Whole(fb);
    if (const FbRect* clip = fbClip(fb)) area = Intersect(area, *clip);
    if (area.empty()) return;
    if (!w.visible(area, first, end)) return;
    // The walk itself moves a byte offset: one pixel along the major axis
    // each point, one along the minor axis when the error term says so (at
    // most once per point, as the minor axis is the shorter).
    const WalkPoint start = WalkAt(major, minor, first);
    const std::int64_t c = w.c0 + sc * static_cast<std::int64_t>(first);
    const std::int64_t m = w.m0 + sm * start.minorSteps;
    std::int64_t o = steep ? c * lineBytes + m * n : m * lineBytes + c * n;
    const std::int64_t majorStep = steep ? sc * lineBytes : sc * static_cast<std::int64_t>(n);
    const std::int64_t minorStep = steep ? sm * static_cast<std::int64_t>(n) : sm * lineBytes;
    std::int64_t e = start.error;
    const std::int64_t twoMajor = 2 * static_cast<std::int64_t>(major);
    const std::int64_t twoMinor = 2 * static_cast<std::int64_t>(minor);
    for (std::uint64_t i = first; i <= end; ++i) {
        plot(o);
        if (e >= 0) {
            o += minorStep;
            e -= twoMajor;
        }
        o += majorStep;
        e += twoMinor;
    }
}

void DrawRectOn(FrameBuffer* fb, int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
                std::uint8_t blue) {
    if (!fb) return;
    DisplayLock lock(fb->lock);
    DrawLine(x0, y0, x0, y1, red, green, blue, fb);
    DrawLine(x1, y0, x1, y1, red, green, blue, fb);
    DrawHorizontalLine(x0, y0, x1, red, green, blue, fb);
    DrawHorizontalLine(x0, y1, x1, red, green, blue, fb);
}

void DrawRect(Works* works, int x0, int y0, int x1, int y1, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue) {
    if (!works) return;
    DrawRectOn(works->fb, x0, y0, x1, y1, red, green, blue);
}

void DrawVect(int x0, int y0, int x1, int y1, FrameBuffer* fb, const std::uint8_t* source, int topDown) {
    if (!fb || !source) return;
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    DisplayLock lock(fb->lock);
    if (fb->bytesPerPixel != 4) return;  // block copies need 4-byte pixels
    const int w = x1 - x0;
    if (w <= 0 || y1 <= y0) return;
    {
        const DrawOp op = MakeDrawOp(kOpVect, 0, 0, 0, x0, y0, x1, y1, topDown);
        if (fbRecord(fb, op, source, static_cast<std::size_t>(w) * static_cast<std::size_t>(y1 - y0) * 3)) return;
    }
    const FbRect* clip = fbClip(fb);
    // Without rows running on into the next, the clip is a column range.
    const bool flat = x0 >= 0 && x1 <= fb->width;
    const std::int64_t limit = fb->memSize;
    std::uint8_t* const buf = fb->drawBuffer;
    const std::uint8_t* s = source;
    for (int k = 0; k < y1 - y0; ++k, s += static_cast<std::size_t>(w) * 3) {
        const int y = topDown ? y0 + k : y1 - 1 - k;
        const std::int64_t rowStart = static_cast<std::int64_t>(y) * fb->lineBytes + static_cast<std::int64_t>(x0) * 4;
        // Only the part of the row inside the buffer is written.
        int jFirst = 0;
        int jEnd = w;
        if (rowStart < 0) jFirst = static_cast<int>(std::min<std::int64_t>(w, (-rowStart + 3) / 4));
        if (rowStart + static_cast<std::int64_t>(w) * 4 > limit)
            jEnd = static_cast<int>(std::max<std::int64_t>(0, (limit - rowStart) / 4));
        if (clip && flat) {
            if (y < clip->y0 || y >= clip->y1) continue;
            jFirst = std::max(jFirst, clip->x0 - x0);
            jEnd = std::min(jEnd, clip->x1 - x0);
        }
        for (int j = jFirst; j < jEnd; ++j) {
            if (clip && !flat) {
                const std::int64_t pixel = (rowStart + static_cast<std::int64_t>(j) * 4) / 4;
                const std::int64_t px = pixel % fb->width;
                const std::int64_t py = pixel / fb->width;
                if (px < clip->x0 || px >= clip->x1 || py < clip->y0 || py >= clip->y1) continue;
            }
            std::uint8_t* d = buf + rowStart + static_cast<std::int64_t>(j) * 4;
            const std::uint8_t* p = s + static_cast<std::size_t>(j) * 3;
            d[0] = p[0];
            d[1] = p[1];
            d[2] = p[2];
            d[3] = 0;
        }
    }
}

namespace {

// Decoder state that must survive a longjmp out of libpng.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_bytep* rows = nullptr;
    png_uint_32 rowCount = 0;
};

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

void FreeRows(PngRead& r) {
    if (r.rows) {
        for (png_uint_32 i = 0; i < r.rowCount; ++i) std::free(r.rows[i]);
        std::free(r.rows);
    }
    r.rows = nullptr;
    r.rowCount = 0;
}

// Reads the header: 0 when it fits the display, else -1 after the message.
// Only plain data lives in this frame across setjmp.
int ReadHeader(PngRead& r, FILE* f, FrameBuffer* fb, const char* name, png_uint_32& width,
               png_uint_32& height) {
    if (setjmp(png_jmpbuf(r.png))) {
        LogError("%s error during init_io", name);
        return -1;
    }
    png_init_io(r.png, f);
    png_set_sig_bytes(r.png, 8);
    png_read_info(r.png, r.info);
    width = png_get_image_width(r.png, r.info);
    height = png_get_image_height(r.png, r.info);
    const int bitDepth = png_get_bit_depth(r.png, r.info);
    const int colorType = png_get_color_type(r.png, r.info);
    if (width > static_cast<png_uint_32>(fb->width)) {
        LogError("%s image has %d cols not %d", name, static_cast<int>(width), fb->width);
        return -1;
    }
    if (height > static_cast<png_uint_32>(fb->height)) {
        LogError("%s image has %d rows not %d", name, static_cast<int>(height), fb->height);
        return -1;
    }
    if (bitDepth != 8 || colorType != PNG_COLOR_TYPE_RGBA || fb->bytesPerPixel != 4) {
        LogError("%s image has %d pixels not %d or color_type is %d not %d", name, bitDepth,
                 static_cast<int>(fb->bytesPerPixel), colorType, PNG_COLOR_TYPE_RGBA);
        return -1;
    }
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    return 0;
}

int ReadRows(PngRead& r, const char* name, png_uint_32 height) {
    const png_size_t rowBytes = png_get_rowbytes(r.png, r.info);
    r.rows = static_cast<png_bytep*>(std::calloc(height ? height : 1, sizeof(png_bytep)));
    if (!r.rows) {
        LogError("%s unable to alloc row_pointers for image", name);
        return -1;
    }
    for (png_uint_32 i = 0; i < height; ++i) {
        r.rows[i] = static_cast<png_bytep>(std::malloc(rowBytes ? rowBytes : 1));
        if (!r.rows[i]) {
            LogError("%s unable to alloc row_pointers[%d] for image", name, static_cast<int>(i));
            return -1;
        }
        r.rowCount = i + 1;
    }
    if (setjmp(png_jmpbuf(r.png))) {
        LogError("%s error during reading image", name);
        return -1;
    }
    png_read_image(r.png, r.rows);
    return 0;
}

int DecodePng(FrameBuffer* fb, FILE* f, const char* name) {
    png_byte sig[8] = {};
    if (std::fread(sig, 1, 8, f) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        LogError("%s image is not a PNG file", name);
        return -1;
    }
    PngRead r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
    if (!r.png) {
        LogError("%s PNG_create_read_struct failed", name);
        return -1;
    }
    r.info = png_create_info_struct(r.png);
    if (!r.info) {
        LogError("%s PNG_create_info_struct failed", name);
        png_destroy_read_struct(&r.png, nullptr, nullptr);
        return -1;
    }
    // Ancillary chunks of a bad file cannot make the decoder hold much memory.
    png_set_chunk_malloc_max(r.png, 1u << 22);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int rc = ReadHeader(r, f, fb, name, width, height);
    if (rc == 0) rc = ReadRows(r, name, height);
    if (rc == 0) {
        for (png_uint_32 i = 0; i < height; ++i) {
            const png_bytep src = r.rows[i];
            std::uint8_t* dst = fb->backBuffer + static_cast<std::size_t>(i) * fb->lineBytes;
            for (png_uint_32 j = 0; j < width; ++j) {
                dst[j * 4 + 0] = src[j * 4 + 2];
                dst[j * 4 + 1] = src[j * 4 + 1];
                dst[j * 4 + 2] = src[j * 4 + 0];
                dst[j * 4 + 3] = 0;
            }
        }
    }
    FreeRows(r);
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return rc;
}

}  // namespace

int getPngFile(FrameBuffer* fb, const char* path, const char* fileName) {
    if (!fb || !path || !fileName) return -1;
    DisplayLock lock(fb->lock);
    fb->damage.all = true;  // a new background: every pixel may change
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        LogError("%s image could not be opened", fileName);
        return -1;
    }
    const int rc = DecodePng(fb, f, fileName);
    std::fclose(f);
    return rc;
}

int getPng(Works* works, int /*reload*/) {
    if (!works || !works->fb) return -1;
    FrameBuffer* fb = works->fb;
    DisplayLock lock(fb->lock);  // backgroundName is read under the display lock
    char base[sizeof works->backgroundName + 1] = {};
    std::memcpy(base, works->backgroundName, sizeof works->backgroundName);
    char fileName[sizeof base + 8];
    std::snprintf(fileName, sizeof fileName, "%s.png", base);
    const std::string path = works->platform ? works->platform->backgroundPath(base) : std::string(fileName);
    return getPngFile(fb, path.c_str(), fileName);
}

}  // namespace hfamp
