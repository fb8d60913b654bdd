// Draws the nine background pictures of the front panel into a folder:
//
//   draw_backgrounds [OUTPUT_DIR]      (default: the current directory)
//
// start, start120   start-up and screen-saver picture (60 W / 120 W unit)
// img1, img1b       forward meter 0-60 W (0-120 W) and a 0-60 W right meter
// img3, img3b       forward meter 0-60 W (0-120 W) and the SWR meter
// m5a               spectrum view: plot area left plain for the grid
// status            information page
// statusB           bank, filter and spectrum tables
//
// The meter scales are laid on the needle's own geometry: for a value v of
// n steps the needle angle is a = (0.24 - v * 0.48 / n) * 3.141692653 and
// the needle runs from the pivot to (cx - 200 sin a + 15 cos(a + 1.5708463265),
// cy - 200 cos a + 15 sin(a + 1.5708463265)); every tick is a piece of that
// line, so the needle covers the tick of the value it shows.
//
// Everything is drawn with the program's own drawing and text code into an
// in-memory display and written as 8-bit RGBA PNG.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ui/framebuffer.h"
#include "ui/png_snapshot.h"
#include "ui/text.h"

using namespace hfamp;

namespace {

constexpr int W = 800;
constexpr int H = 480;

struct Col {
    double r, g, b;
};

Col Mix(Col a, Col b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Col Scale(Col a, double k) { return {a.r * k, a.g * k, a.b * k}; }

// Palette: the panel is dark anodised metal, the meters a warm backlit face;
// the accent is the orange of the key captions.
constexpr Col kPanelTop{36, 39, 44};
constexpr Col kPanelBottom{16, 17, 20};
constexpr Col kStrip{9, 10, 12};
constexpr Col kHairline{72, 77, 84};
constexpr Col kAmber{250, 150, 0};
constexpr Col kFaceTop{247, 241, 223};
constexpr Col kFaceBottom{226, 217, 190};
constexpr Col kInk{26, 26, 28};
constexpr Col kRed{204, 38, 30};

// Fonts of the drawing (slots of this program's own table).
enum Font {
    kTitle = 0,    // PT Sans Bold 44
    kSub = 1,      // PT Sans 19
    kScale = 2,    // PT Sans 17: meter numbers
    kLegend = 3,   // PT Sans Bold 17: meter legends
    kHead = 4,     // PT Sans Bold 22: page titles
    kSmall = 5,    // PT Sans 14
    kLamp = 6,     // DejaVu Sans 20: the TX lamp (as the screen writes "TX")
    kSymbol = 7,   // DejaVu Sans 24: the infinity sign of the SWR scale
};

const char* kSansFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kPtSans = "/usr/share/fonts/truetype/paratype/PTS55F.ttf";
const char* kPtSansBold = "/usr/share/fonts/truetype/paratype/PTS75F.ttf";

bool LoadFonts() {
    struct F {
        const char* file;
        int size;
        int slot;
    };
    const F fonts[] = {
        {kPtSansBold, 44, kTitle}, {kPtSans, 19, kSub},      {kPtSans, 17, kScale},
        {kPtSansBold, 17, kLegend}, {kPtSansBold, 22, kHead}, {kPtSans, 14, kSmall},
        {kSansFile, 20, kLamp},     {kSansFile, 24, kSymbol},
    };
    bool ok = true;
    for (const auto& f : fonts) ok = TTFLoad(f.file, f.size, f.slot) == 0 && ok;
    return ok;
}

// Deterministic fine grain of brushed metal.
double Grain(int x, int y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    const double n = (h & 0xFFFF) / 65535.0 - 0.5;
    // Brushing: rows share a slow component.
    std::uint32_t r = static_cast<std::uint32_t>(y) * 2246822519u;
    r ^= r >> 15;
    const double row = (r & 0xFFFF) / 65535.0 - 0.5;
    return n * 2.2 + row * 1.6;
}

class Canvas {
public:
    explicit Canvas(FrameBuffer* fb) : fb_(fb), scratch_(fbCreateMemory(W, H, 4)) {}
    ~Canvas() { fbClose(scratch_); }

    Col get(int x, int y) const {
        const std::uint8_t* p = px(x, y);
        return {double(p[2]), double(p[1]), double(p[0])};
    }
    void put(int x, int y, Col c) {
        if (x < 0 || y < 0 || x >= W || y >= H) return;
        std::uint8_t* p = px(x, y);
        p[0] = Clamp(c.b);
        p[1] = Clamp(c.g);
        p[2] = Clamp(c.r);
        p[3] = 0;
    }
    void blend(int x, int y, Col c, double a) {
        if (x < 0 || y < 0 || x >= W || y >= H || a <= 0) return;
        put(x, y, Mix(get(x, y), c, std::min(a, 1.0)));
    }

    // Per-pixel colour over a rectangle: f(x, y, old) -> new.
    template <typename F>
    void shade(int x0, int y0, int x1, int y1, F f) {
        for (int y = std::max(0, y0); y < std::min(H, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(W, x1); ++x) put(x, y, f(x, y, get(x, y)));
    }

    // Anti-aliased fill of a shape given by an inside test on pixel
    // coordinates (pixel centres at +0.5), 4 x 4 samples a pixel.
    template <typename Inside>
    void fill(double bx0, double by0, double bx1, double by1, Inside inside, Col c, double alpha = 1.0) {
        const int x0 = std::max(0, int(std::floor(bx0)) - 1), x1 = std::min(W, int(std::ceil(bx1)) + 1);
        const int y0 = std::max(0, int(std::floor(by0)) - 1), y1 = std::min(H, int(std::ceil(by1)) + 1);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                int n = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) n += inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0) ? 1 : 0;
                if (n) blend(x, y, c, alpha * n / 16.0);
            }
    }

    // The same with a colour per pixel.
    template <typename Inside, typename ColourAt>
    void fillShaded(double bx0, double by0, double bx1, double by1, Inside inside, ColourAt colourAt) {
        const int x0 = std::max(0, int(std::floor(bx0)) - 1), x1 = std::min(W, int(std::ceil(bx1)) + 1);
        const int y0 = std::max(0, int(std::floor(by0)) - 1), y1 = std::min(H, int(std::ceil(by1)) + 1);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                int n = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) n += inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0) ? 1 : 0;
                if (n) blend(x, y, colourAt(x + 0.5, y + 0.5), n / 16.0);
            }
    }

    // Text from the text renderer: drawn white on black into a scratch
    // display, whose pixels are then the coverage for a true alpha blend.
    void text(int slot, double x, double y, const char* s, Col c, double alpha = 1.0, double tracking = 0) {
        const int ix = int(std::lround(x)), iy = int(std::lround(y));
        std::memset(scratch_->drawBuffer, 0, scratch_->memSize);
        if (tracking == 0) {
            putString(slot, ix, iy, s, 255, 255, 255, scratch_);
        } else {
            double pen = ix;
            ForEachChar(s, [&](const std::string& ch) {
                putString(slot, int(std::lround(pen)), iy, ch.c_str(), 255, 255, 255, scratch_);
                pen += getStringSpace(slot, ch.c_str()) + tracking;
            });
        }
        for (int yy = 0; yy < H; ++yy)
            for (int xx = 0; xx < W; ++xx) {
                const std::uint8_t a = scratch_->drawBuffer[yy * scratch_->lineBytes + xx * 4 + 2];
                if (a) blend(xx, yy, c, alpha * a / 255.0);
            }
    }
    static double width(int slot, const char* s, double tracking = 0) {
        if (tracking == 0) return getStringSpace(slot, s);
        double w = 0;
        int n = 0;
        ForEachChar(s, [&](const std::string& ch) {
            w += getStringSpace(slot, ch.c_str());
            ++n;
        });
        return w + tracking * std::max(0, n - 1);
    }
    void textCentred(int slot, double cx, double y, const char* s, Col c, double alpha = 1.0, double tracking = 0) {
        text(slot, cx - width(slot, s, tracking) / 2, y, s, c, alpha, tracking);
    }
    // Letters cut into the metal: a dark stroke with a light lower lip.
    void engraved(int slot, double x, double y, const char* s, Col c, double tracking = 0) {
        text(slot, x, y + 1, s, {255, 255, 255}, 0.10, tracking);
        text(slot, x, y, s, c, 1.0, tracking);
    }

private:
    template <typename F>
    static void ForEachChar(const char* s, F f) {
        const std::size_t n = std::strlen(s);
        std::size_t pos = 0, start = 0;
        int valid = 0;
        std::uint32_t cp = 0;
        while (utf8_get_next_char(s, n, pos, valid, cp) != -1) {
            f(std::string(s + start, pos - start));
            start = pos;
        }
    }
    static std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
    std::uint8_t* px(int x, int y) const { return fb_->drawBuffer + y * fb_->lineBytes + x * 4; }

    FrameBuffer* fb_;
    FrameBuffer* scratch_;
};

// ------------------------------------------------------------------ shapes

bool InRoundRect(double x, double y, double x0, double y0, double x1, double y1, double r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

struct Pt {
    double x, y;
};

double SegDist(Pt p, Pt a, Pt b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

bool InPolygon(double x, double y, const std::vector<Pt>& poly) {
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const Pt& a = poly[i];
        const Pt& b = poly[j];
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

void Line(Canvas& c, Pt a, Pt b, double width, Col col, double alpha = 1.0) {
    const double h = width / 2;
    c.fill(std::min(a.x, b.x) - h, std::min(a.y, b.y) - h, std::max(a.x, b.x) + h, std::max(a.y, b.y) + h,
           [&](double x, double y) { return SegDist({x, y}, a, b) <= h; }, col, alpha);
}

void Polyline(Canvas& c, const std::vector<Pt>& pts, double width, Col col, double alpha = 1.0) {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (auto p : pts) x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    const double h = width / 2;
    c.fill(x0 - h, y0 - h, x1 + h, y1 + h,
           [&](double x, double y) {
               for (std::size_t i = 1; i < pts.size(); ++i)
                   if (SegDist({x, y}, pts[i - 1], pts[i]) <= h) return true;
               return false;
           },
           col, alpha);
}

void Polygon(Canvas& c, const std::vector<Pt>& poly, Col col, double alpha = 1.0) {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (auto p : poly) x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    c.fill(x0, y0, x1, y1, [&](double x, double y) { return InPolygon(x, y, poly); }, col, alpha);
}

void Disc(Canvas& c, Pt o, double r, Col col, double alpha = 1.0) {
    c.fill(o.x - r, o.y - r, o.x + r, o.y + r,
           [&](double x, double y) { return (x - o.x) * (x - o.x) + (y - o.y) * (y - o.y) <= r * r; }, col, alpha);
}

void RoundRect(Canvas& c, double x0, double y0, double x1, double y1, double r, Col col, double alpha = 1.0) {
    c.fill(x0, y0, x1, y1, [&](double x, double y) { return InRoundRect(x, y, x0, y0, x1, y1, r); }, col, alpha);
}

// An outline of `w` pixels just inside the rounded rectangle.
void RoundFrame(Canvas& c, double x0, double y0, double x1, double y1, double r, double w, Col col,
                double alpha = 1.0) {
    c.fill(x0, y0, x1, y1,
           [&](double x, double y) {
               return InRoundRect(x, y, x0, y0, x1, y1, r) &&
                      !InRoundRect(x, y, x0 + w, y0 + w, x1 - w, y1 - w, std::max(0.0, r - w));
           },
           col, alpha);
}

// ------------------------------------------------------------------ panel

// The dark front plate with its top status strip and the key-bar well.
void Panel(Canvas& c) {
    c.shade(0, 0, W, H, [](int x, int y, Col) {
        const double t = double(y) / (H - 1);
        Col base = Mix(kPanelTop, kPanelBottom, t);
        // A soft light from above the centre.
        const double dx = (x - W / 2.0) / W;
        base = Scale(base, 1.0 + 0.10 * std::exp(-dx * dx * 6) * (1 - t));
        const double g = Grain(x, y);
        return Col{base.r + g, base.g + g, base.b + g};
    });
    // Status strip: unit name on the left, network and clock on the right.
    c.shade(0, 0, W, 26, [](int x, int y, Col) {
        const double g = Grain(x, y) * 0.5;
        return Col{kStrip.r + g, kStrip.g + g, kStrip.b + g + 1};
    });
    c.shade(0, 26, W, 27, [](int, int, Col) { return kHairline; });
    c.shade(0, 27, W, 28, [](int, int, Col o) { return Scale(o, 0.7); });
    // Key-bar well: the gaps between the keys read as dark separators.
    c.shade(0, 418, W, H, [](int x, int y, Col) {
        const double g = Grain(x, y) * 0.4;
        return Col{11 + g, 12 + g, 14 + g};
    });
    c.shade(0, 417, W, 418, [](int, int, Col) { return Col{58, 62, 68}; });
}

// Lower part of the working screens: a dark read-out strip behind the
// status boxes (rows 278 ... 332) and the message line.
void StatusWell(Canvas& c) {
    RoundRect(c, 0, 275, 800, 336, 0, {7, 8, 10});
    c.shade(0, 336, W, 337, [](int, int, Col) { return Col{52, 56, 62}; });
    c.shade(0, 274, W, 275, [](int, int, Col o) { return Scale(o, 0.6); });
}

// ------------------------------------------------------------------ meters

constexpr double kPiMeter = 3.141692653;  // the needle's own constant
constexpr double kQuarter = 1.5708463265;
constexpr int kCy = 260;

double NeedleAngle(double v, double n) { return (0.24 - v * 0.48 / n) * kPiMeter; }

Pt NeedleTip(double cx, double a) {
    return {cx - 200 * std::sin(a) + 15 * std::cos(a + kQuarter), kCy - 200 * std::cos(a) + 15 * std::sin(a + kQuarter)};
}

// The point at fraction f of the needle showing v.
Pt OnNeedle(double cx, double v, double n, double f) {
    const Pt t = NeedleTip(cx, NeedleAngle(v, n));
    return {cx + f * (t.x - cx), kCy + f * (t.y - kCy)};
}

// Scale geometry along the needle (fractions of its length).
// The needle's tip reaches the outer end of the long ticks.
constexpr double kArc = 0.935;      // the scale line
constexpr double kMinor = 0.962;
constexpr double kMedium = 0.978;
constexpr double kMajor = 1.0;
constexpr double kNumbers = 1.085;  // centre of the numbers
constexpr double kZoneIn = 0.885;   // coloured zone under the line
constexpr double kZoneOut = 0.925;

enum class Tick { Minor, Medium, Major };

struct Mark {
    double v;  // meter position (0 ... n)
    Tick tick;
    const char* label;  // nullptr: none
    int font = kScale;
};

void Band(Canvas& c, double cx, double n, double v0, double v1, double f0, double f1, Col col, double alpha) {
    std::vector<Pt> poly;
    const int steps = 80;
    for (int i = 0; i <= steps; ++i) poly.push_back(OnNeedle(cx, v0 + (v1 - v0) * i / steps, n, f1));
    for (int i = steps; i >= 0; --i) poly.push_back(OnNeedle(cx, v0 + (v1 - v0) * i / steps, n, f0));
    Polygon(c, poly, col, alpha);
}

void DrawScale(Canvas& c, double cx, double n, const std::vector<Mark>& marks) {
    std::vector<Pt> arc;
    for (int i = 0; i <= 160; ++i) arc.push_back(OnNeedle(cx, n * i / 160.0, n, kArc));
    Polyline(c, arc, 1.7, kInk);
    for (const auto& m : marks) {
        const double f = m.tick == Tick::Major ? kMajor : m.tick == Tick::Medium ? kMedium : kMinor;
        const double w = m.tick == Tick::Major ? 2.2 : m.tick == Tick::Medium ? 1.6 : 1.1;
        Line(c, OnNeedle(cx, m.v, n, kArc - 0.004), OnNeedle(cx, m.v, n, f), w, kInk);
        if (m.label) {
            const Pt p = OnNeedle(cx, m.v, n, kNumbers);
            c.textCentred(m.font, p.x, p.y + 6, m.label, kInk);
        }
    }
}

std::vector<Mark> PowerMarks(int fullScale) {
    // 0-60 W: numbers every 10 W, ticks every 5 W and 1 W;
    // 0-120 W: numbers every 20 W, ticks every 10 W and 2 W.
    const int major = fullScale / 6, medium = major / 2, minor = fullScale / 60;
    static std::vector<std::string> labels;
    labels.clear();
    for (int v = 0; v <= fullScale; v += major) labels.push_back(std::to_string(v));
    std::vector<Mark> marks;
    for (int v = 0; v <= fullScale; v += minor) {
        if (v % major == 0)
            marks.push_back({double(v), Tick::Major, labels[v / major].c_str()});
        else if (v % medium == 0)
            marks.push_back({double(v), Tick::Medium, nullptr});
        else
            marks.push_back({double(v), Tick::Minor, nullptr});
    }
    return marks;
}

// Meter position of an SWR value: the conversion table of the SWR meter.
double SwrPosition(double s) {
    static const double kTable[12][2] = {{1.0, 0},  {1.5, 11}, {2.0, 20}, {3.0, 30}, {4.0, 36},  {5.0, 40},
                                          {6.0, 43}, {7.0, 45}, {8.0, 47}, {9.0, 48}, {10.0, 50}, {100.0, 60}};
    for (int i = 0; i + 1 < 12; ++i)
        if (s >= kTable[i][0] && s < kTable[i + 1][0])
            return kTable[i][1] + (kTable[i + 1][1] - kTable[i][1]) * (s - kTable[i][0]) / (kTable[i + 1][0] - kTable[i][0]);
    return s >= 100 ? 60 : 0;
}

std::vector<Mark> SwrMarks() {
    std::vector<Mark> m = {
        {SwrPosition(1.0), Tick::Major, "1"},   {SwrPosition(1.5), Tick::Major, "1.5"},
        {SwrPosition(2.0), Tick::Major, "2"},   {SwrPosition(3.0), Tick::Major, "3"},
        {SwrPosition(5.0), Tick::Major, "5"},   {SwrPosition(10.0), Tick::Major, "10"},
        {60, Tick::Major, "\xE2\x88\x9E", kSymbol},  // the end of the scale: no valid ratio
        {SwrPosition(2.5), Tick::Medium, nullptr}, {SwrPosition(4.0), Tick::Medium, nullptr},
        {SwrPosition(20.0), Tick::Medium, nullptr},
    };
    for (double s : {1.1, 1.2, 1.3, 1.4, 1.6, 1.7, 1.8, 1.9, 6.0, 7.0, 8.0, 9.0, 50.0})
        m.push_back({SwrPosition(s), Tick::Minor, nullptr});
    return m;
}

enum class RightMeter { Watts, Swr };

void MeterWindow(Canvas& c) {
    // Bezel, then the backlit face.
    RoundRect(c, 4, 30, 796, 274, 12, {4, 4, 5});
    RoundFrame(c, 4, 30, 796, 274, 12, 1.0, {82, 86, 92}, 0.8);
    const double fx0 = 8, fy0 = 34, fx1 = 792, fy1 = 270;
    // Face: vertical warmth, a glow behind each scale, shade under the bezel.
    c.fillShaded(fx0, fy0, fx1, fy1, [&](double x, double y) { return InRoundRect(x, y, fx0, fy0, fx1, fy1, 9); },
                 [&](double xs, double ys) {
                     const double t = (ys - fy0) / (fy1 - fy0);
                     Col face = Mix(kFaceTop, kFaceBottom, t);
                     for (double cx : {210.0, 590.0}) {
                         const double dx = (xs - cx) / 230, dy = (ys - 150) / 150;
                         face = Mix(face, {255, 250, 236}, 0.35 * std::exp(-(dx * dx + dy * dy) * 2.2));
                     }
                     const double edge = std::min({ys - fy0, fy1 - ys, xs - fx0, fx1 - xs});
                     const double top = ys - fy0 < 14 ? 0.10 * (1 - (ys - fy0) / 14) : 0;
                     return Scale(face, 1.0 - 0.28 * std::exp(-edge / 4.0) - top);
                 });
}

void PivotCover(Canvas& c, double cx) {
    Disc(c, {cx, double(kCy)}, 25, {0, 0, 0}, 0.18);
    Disc(c, {cx, double(kCy)}, 22, {38, 38, 40});
    Disc(c, {cx, double(kCy) - 1.5}, 19, {62, 62, 65});
    Disc(c, {cx, double(kCy)}, 4, {20, 20, 22});
    // The window's lower edge covers the bottom of the disc.
    c.shade(int(cx) - 30, 270, int(cx) + 30, 274, [](int, int, Col) { return Col{4, 4, 5}; });
}

void TxLamp(Canvas& c) {
    // The "TX" box (375-429 x 175-209) lights inside this recess.
    RoundRect(c, 370, 170, 434, 214, 6, {0, 0, 0}, 0.35);
    RoundRect(c, 372, 172, 432, 212, 5, {44, 20, 18});
    RoundFrame(c, 372, 172, 432, 212, 5, 1.0, {20, 8, 8});
    c.text(kLamp, 390, 200, "TX", {92, 52, 46});
}

void FrequencyPlate(Canvas& c) {
    // Read-out window of the operating frequency (black caption from x 339,
    // baseline near 52): a pale display set into the face.
    RoundRect(c, 325, 32, 479, 62, 5, {70, 66, 54}, 0.55);
    c.fillShaded(327, 34, 477, 60, [](double x, double y) { return InRoundRect(x, y, 327, 34, 477, 60, 4); },
                 [](double, double y) {
                     const double t = (y - 34) / 26;
                     const Col lcd = Mix(Col{196, 204, 186}, Col{214, 220, 204}, t);
                     return Scale(lcd, y < 37 ? 0.88 : 1.0);
                 });
}

void MeterScreen(Canvas& c, int forwardFullScale, RightMeter right) {
    Panel(c);
    MeterWindow(c);
    FrequencyPlate(c);
    // Forward power, centre (210, 260).
    DrawScale(c, 210, forwardFullScale, PowerMarks(forwardFullScale));
    c.textCentred(kLegend, 210, 130, "W", kInk);
    // Right meter, centre (590, 260), 60 steps.
    if (right == RightMeter::Watts) {
        DrawScale(c, 590, 60, PowerMarks(60));
        c.textCentred(kLegend, 590, 130, "W", kInk);
    } else {
        Band(c, 590, 60, SwrPosition(3.0), 60, kZoneIn, kZoneOut, kRed, 0.9);
        Band(c, 590, 60, SwrPosition(2.0), SwrPosition(3.0), kZoneIn, kZoneOut, {230, 150, 20}, 0.75);
        DrawScale(c, 590, 60, SwrMarks());
    }
    PivotCover(c, 210);
    PivotCover(c, 590);
    TxLamp(c);
    StatusWell(c);
}

// ------------------------------------------------------------------ pages

// A dark page with a title band; the key bar below.
void Page(Canvas& c) {
    Panel(c);
    // Title band (page titles are drawn at baseline 50).
    c.shade(0, 28, W, 64, [](int, int y, Col o) {
        const double t = (y - 28) / 36.0;
        return Mix(o, Col{46, 50, 56}, 0.55 * (1 - t));
    });
    c.shade(0, 64, W, 65, [](int, int, Col) { return Col{66, 70, 76}; });
    c.shade(0, 65, W, 66, [](int, int, Col o) { return Scale(o, 0.6); });
    // A small amber mark at the left of the band.
    RoundRect(c, 14, 38, 19, 56, 2, kAmber, 0.9);
}

void Table(Canvas& c, double x0, double y0, double x1, double y1) {
    RoundRect(c, x0, y0, x1, y1, 7, {8, 9, 11}, 0.75);
    RoundFrame(c, x0, y0, x1, y1, 7, 1.0, {70, 74, 80}, 0.9);
}

void StatusBPage(Canvas& c) {
    Page(c);
    // Tables: bank (header 100, rows to 350), filters (to 284, result at
    // 380), spectrum (header 130, rows to 392).
    Table(c, 30, 76, 770, 402);
    c.shade(40, 107, 760, 108, [](int, int, Col o) { return Mix(o, Col{90, 95, 102}, 0.6); });
}

void StatusPage(Canvas& c) {
    Page(c);
    c.engraved(kHead, 30, 54, "UNIT INFORMATION", {170, 176, 184}, 1.0);
    // Twelve rows at baselines 110 + 22 k: labels at x 5, values at x 180.
    for (int k = 0; k < 12; ++k) {
        const int top = 110 + 22 * k - 17;
        const Col band = k % 2 == 0 ? Col{31, 34, 39} : Col{22, 24, 28};
        c.shade(0, top, W, top + 22, [&](int x, int y, Col) {
            const double g = Grain(x, y) * 0.4;
            return Col{band.r + g, band.g + g, band.b + g};
        });
    }
    c.shade(0, 92, W, 93, [](int, int, Col) { return Col{62, 66, 72}; });
    c.shade(0, 357, W, 358, [](int, int, Col) { return Col{62, 66, 72}; });
    c.shade(172, 93, 173, 357, [](int, int, Col o) { return Mix(o, Col{84, 89, 96}, 0.8); });
}

void SpectrumScreen(Canvas& c) {
    Panel(c);
    // Plot window; the grid (x 70 ... 758, y 60 ... 245) and its labels are
    // drawn over a plain dark field.
    RoundRect(c, 4, 30, 796, 274, 12, {3, 3, 4});
    RoundFrame(c, 4, 30, 796, 274, 12, 1.0, {82, 86, 92}, 0.8);
    RoundRect(c, 8, 34, 792, 270, 9, {6, 9, 14});
    c.shade(8, 34, 792, 44, [](int, int y, Col o) { return Scale(o, 0.65 + 0.035 * (y - 34)); });
    StatusWell(c);
}

// The emblem: a resonant circle with the carrier running through it.
void Emblem(Canvas& c, Pt o, double r) {
    // A faint halo around the ring.
    c.shade(int(o.x - r - 30), int(o.y - r - 30), int(o.x + r + 30), int(o.y + r + 30), [&](int x, int y, Col old) {
        const double d = std::hypot(x + 0.5 - o.x, y + 0.5 - o.y) - r;
        return Mix(old, kAmber, 0.10 * std::exp(-d * d / 120.0));
    });
    c.fill(o.x - r - 3, o.y - r - 3, o.x + r + 3, o.y + r + 3,
           [&](double x, double y) {
               const double d = std::hypot(x - o.x, y - o.y);
               return d <= r && d >= r - 5;
           },
           kAmber);
    std::vector<Pt> wave;
    for (int i = 0; i <= 240; ++i) {
        const double t = -1.0 + 2.0 * i / 240;
        const double env = std::exp(-t * t * 2.5);
        wave.push_back({o.x + t * (r + 60), o.y - std::sin(t * 3.14159265 * 2.5) * r * 0.55 * env});
    }
    // Fade the carrier towards its ends.
    for (std::size_t i = 1; i < wave.size(); ++i) {
        const double t = std::fabs(-1.0 + 2.0 * i / 240);
        Line(c, wave[i - 1], wave[i], 3.0, {236, 238, 242}, std::clamp(1.3 - t * 1.1, 0.0, 1.0));
    }
}

void StartScreen(Canvas& c, const char* power) {
    c.shade(0, 0, W, H, [](int x, int y, Col) {
        const double dx = (x - 400.0) / 520, dy = (y - 190.0) / 360;
        const double k = std::exp(-(dx * dx + dy * dy) * 2.4);
        const Col base = Mix(Col{7, 8, 10}, Col{40, 44, 52}, k);
        const double g = Grain(x, y) * 0.7;
        return Col{base.r + g, base.g + g, base.b + g};
    });
    c.shade(0, 0, W, 26, [](int x, int y, Col) {
        const double g = Grain(x, y) * 0.4;
        return Col{kStrip.r + g, kStrip.g + g, kStrip.b + g};
    });
    Emblem(c, {400, 128}, 52);
    c.textCentred(kTitle, 400, 248, "HF LINEAR AMPLIFIER", {232, 235, 240}, 1.0, 4.0);
    // Amber rule fading to both sides.
    c.shade(150, 266, 650, 268, [](int x, int, Col o) {
        const double t = std::fabs(x - 400.0) / 250;
        return Mix(o, kAmber, std::clamp(1.0 - t * t, 0.0, 1.0));
    });
    // "60 W" in the accent colour, then the tuner line.
    const std::string rest = "   \xC2\xB7   AUTOMATIC ANTENNA TUNER";
    const double wPower = Canvas::width(kSub, power, 2.0), wRest = Canvas::width(kSub, rest.c_str(), 2.0);
    const double x0 = 400 - (wPower + 2.0 + wRest) / 2;
    c.text(kSub, x0, 298, power, kAmber, 1.0, 2.0);
    c.text(kSub, x0 + wPower + 2.0, 298, rest.c_str(), {158, 164, 172}, 1.0, 2.0);
    // Space for "Loading ...10" (x 300, baseline 400) stays plain.
}

bool Save(FrameBuffer* fb, const std::string& dir, const char* name) {
    std::string error;
    const std::string path = dir + "/" + name + ".png";
    if (WriteFrameBufferPng(fb, FbBuffer::Draw, true, path, &error) != 0) {
        std::fprintf(stderr, "draw_backgrounds: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    if (!LoadFonts()) {
        std::fprintf(stderr, "draw_backgrounds: fonts missing (fonts-dejavu-core, fonts-paratype)\n");
        return 1;
    }
    FrameBuffer* fb = fbCreateMemory(W, H, 4);
    if (!fb) return 1;
    bool ok = true;
    {
        Canvas c(fb);
        struct Picture {
            const char* name;
            void (*draw)(Canvas&);
        };
        const Picture pictures[] = {
            {"start", [](Canvas& c) { StartScreen(c, "60 W"); }},
            {"start120", [](Canvas& c) { StartScreen(c, "120 W"); }},
            {"img1", [](Canvas& c) { MeterScreen(c, 60, RightMeter::Watts); }},
            {"img1b", [](Canvas& c) { MeterScreen(c, 120, RightMeter::Watts); }},
            {"img3", [](Canvas& c) { MeterScreen(c, 60, RightMeter::Swr); }},
            {"img3b", [](Canvas& c) { MeterScreen(c, 120, RightMeter::Swr); }},
            {"m5a", [](Canvas& c) { SpectrumScreen(c); }},
            {"status", [](Canvas& c) { StatusPage(c); }},
            {"statusB", [](Canvas& c) { StatusBPage(c); }},
        };
        for (const auto& p : pictures) {
            std::memset(fb->drawBuffer, 0, fb->memSize);
            p.draw(c);
            ok = Save(fb, dir, p.name) && ok;
        }
    }
    fbClose(fb);
    TTFUnloadAll();
    return ok ? 0 : 1;
}
