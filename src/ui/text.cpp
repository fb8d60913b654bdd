#include "ui/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "platform/platform.h"
#include "ui/framebuffer.h"

namespace hfamp {

const FontTableEntry kFontTable[12] = {
    {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
    {1, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 22},
    {2, "/opt/fonts/PTS55F_W.ttf", 22},
    {0, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24},
    {4, "/opt/fonts/PTS75F_W.ttf", 24},
    {5, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 8},
    {6, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14},
    {7, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf", 24},
    {8, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20},
    {9, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 30},
    {10, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 18},
    {11, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 21},
};

namespace {

// One rendered glyph as FreeType left it in the glyph slot.
struct Glyph {
    bool ok = false;  // false: the character cannot be loaded and is skipped
    int rows = 0;
    int pitch = 0;
    FT_Pos height = 0;    // metrics, 26.6
    FT_Pos bearingY = 0;
    FT_Pos advanceX = 0;  // advance vector, 26.6
    FT_Pos advanceY = 0;
    std::vector<std::uint8_t> bitmap;  // rows * pitch coverage bytes
    // Per bitmap row, the columns [first, last) that hold any coverage:
    // the blend leaves every other pixel as it is, so drawing skips them.
    std::vector<std::uint16_t> spanFirst;
    std::vector<std::uint16_t> spanLast;
};

// Glyphs keyed by code point and the pen's sub-pixel phase (the transform's
// translation can shift the outline by a fraction of a pixel). Code points
// below 256 at phase 0 (the usual case) sit in a flat table.
struct GlyphCache {
    std::array<Glyph, 256> low;
    std::array<bool, 256> lowHave{};
    std::unordered_map<std::uint64_t, Glyph> other;
    Glyph scratch;  // uncached rendering
    void clear() {
        lowHave.fill(false);
        for (auto& g : low) g = Glyph{};
        other.clear();
    }
};
constexpr std::size_t kMaxOtherGlyphs = 4096;

// The font tables (start-up fills them; the lock guards them and the caches
// afterwards, since a FreeType face serves one thread at a time).
std::mutex g_fontLock;
FT_Library library = nullptr;
std::vector<FT_Library> g_libraries;  // every handle created, for unloading

// One read-only mapping per font file, shared by every face of it: six
// sizes of one file mapped six times kept each one's touched pages
// resident six times over.
struct FontFile {
    void* base = nullptr;
    std::size_t size = 0;
};
std::map<std::string, FontFile> g_fontFiles;

const FontFile* MapFontFile(const std::string& path) {
    auto it = g_fontFiles.find(path);
    if (it != g_fontFiles.end()) return &it->second;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* base = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return nullptr;
    return &(g_fontFiles[path] = FontFile{base, static_cast<std::size_t>(st.st_size)});
}

void UnmapFontFiles() {
    for (auto& [path, file] : g_fontFiles) ::munmap(file.base, file.size);
    g_fontFiles.clear();
}
std::array<FT_Face, kFontSlots> face{};
std::array<FT_GlyphSlot, kFontSlots> slot{};
std::array<int, kFontSlots> fontSize{};
std::array<GlyphCache, kFontSlots> g_cache;

std::atomic<bool> g_cacheEnabled{true};
std::atomic<std::uint64_t> g_fontGeneration{1};
std::atomic<std::uint64_t> g_ftCalls{0};

void EmptySlot(int s) {
    g_fontGeneration.fetch_add(1, std::memory_order_relaxed);
    if (face[s]) FT_Done_Face(face[s]);
    face[s] = nullptr;
    slot[s] = nullptr;
    fontSize[s] = 0;
    g_cache[s].clear();
}

// Sets the transform to the identity with the pen as translation and loads
// the character rendered, as FreeType would for every character.
void Render(int s, std::uint32_t codePoint, FT_Pos penX, FT_Pos penY, Glyph& g) {
    FT_Matrix matrix{0x10000, 0, 0, 0x10000};
    FT_Vector pen{penX, penY};
    FT_Set_Transform(face[s], &matrix, &pen);
    const FT_Error err = FT_Load_Char(face[s], codePoint, FT_LOAD_RENDER);
    g_ftCalls.fetch_add(2, std::memory_order_relaxed);
    g = Glyph{};
    if (err) return;
    const FT_GlyphSlot gs = slot[s];
    g.ok = true;
    g.height = gs->metrics.height;
    g.bearingY = gs->metrics.horiBearingY;
    g.advanceX = gs->advance.x;
    g.advanceY = gs->advance.y;
    const int rows = static_cast<int>(gs->bitmap.rows);
    const int pitch = gs->bitmap.pitch < 0 ? -gs->bitmap.pitch : gs->bitmap.pitch;
    if (rows > 0 && pitch > 0 && gs->bitmap.buffer) {
        g.rows = rows;
        g.pitch = pitch;
        g.bitmap.assign(gs->bitmap.buffer, gs->bitmap.buffer + static_cast<std::size_t>(rows) * pitch);
        g.spanFirst.assign(static_cast<std::size_t>(rows), 0);
        g.spanLast.assign(static_cast<std::size_t>(rows), 0);
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* row = g.bitmap.data() + static_cast<std::size_t>(r) * pitch;
            int first = 0, last = pitch;
            while (first < pitch && row[first] == 0) ++first;
            while (last > first && row[last - 1] == 0) --last;
            g.spanFirst[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(first);
            g.spanLast[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(last);
        }
    }
}

// The glyph of a code point at a pen position; caller holds g_fontLock.
const Glyph& GetGlyph(int s, std::uint32_t codePoint, FT_Pos penX, FT_Pos penY) {
    GlyphCache& c = g_cache[s];
    if (!g_cacheEnabled.load(std::memory_order_relaxed)) {
        Render(s, codePoint, penX, penY, c.scratch);
        return c.scratch;
    }
    const unsigned phaseX = static_cast<unsigned>(penX & 63);
    const unsigned phaseY = static_cast<unsigned>(penY & 63);
    if (codePoint < 256 && phaseX == 0 && phaseY == 0) {
        if (!c.lowHave[codePoint]) {
            Render(s, codePoint, penX, penY, c.low[codePoint]);
            c.lowHave[codePoint] = true;
        }
        return c.low[codePoint];
    }
    const std::uint64_t key = static_cast<std::uint64_t>(codePoint) | (static_cast<std::uint64_t>(phaseX) << 32) |
                              (static_cast<std::uint64_t>(phaseY) << 40);
    auto it = c.other.find(key);
    if (it != c.other.end()) return it->second;
    if (c.other.size() >= kMaxOtherGlyphs) c.other.clear();  // bounded memory for odd texts
    Glyph& g = c.other[key];
    Render(s, codePoint, penX, penY, g);
    return g;
}

bool SlotUsable(int s) { return s >= 0 && s < kFontSlots && face[s] != nullptr; }

}  // namespace

int TTFLoad(const char* fileName, int pixelSize, int fontSlot, const Platform* platform) {
    if (!fileName) return -1;
    std::lock_guard<std::mutex> lock(g_fontLock);
    if (fontSlot < 0 || fontSlot >= kFontSlots) {
        LogError("Font slot %d out of range", fontSlot);
        return -1;
    }
    LogInfo("Iinitializing FreeType");
    if (FT_Init_FreeType(&library) != 0) {
        LogError("Error initializing FreeType");
        library = nullptr;
        EmptySlot(fontSlot);
        return -1;
    }
    g_libraries.push_back(library);
    const std::string path = platform ? platform->fontPath(fileName) : std::string(fileName);
    LogInfo("Loading face: filename=%s", path.c_str());
    EmptySlot(fontSlot);
    FT_Face newFace = nullptr;
    const FontFile* file = MapFontFile(path);
    FT_Error err = file ? FT_New_Memory_Face(library, static_cast<const FT_Byte*>(file->base),
                                             static_cast<FT_Long>(file->size), 0, &newFace)
                        : FT_Err_Cannot_Open_Resource;
    // A file that is no font fails differently from memory: FreeType's own
    // open gives the error the messages below tell apart.
    if (err != 0) err = FT_New_Face(library, path.c_str(), 0, &newFace);
    if (err == FT_Err_Unknown_File_Format) {
        LogError("FreeType: file format not supported");
        return -1;
    }
    if (err != 0) {
        LogError("FreeType: file error");
        return -1;
    }
    LogInfo("Face loaded");
    face[fontSlot] = newFace;
    g_fontGeneration.fetch_add(1, std::memory_order_relaxed);
    if (FT_Set_Pixel_Sizes(newFace, 0, static_cast<FT_UInt>(pixelSize < 0 ? 0 : pixelSize)) != 0)
        LogError("Error Setting Pixel Size");
    LogInfo("Pixel size sat");
    slot[fontSlot] = newFace->glyph;
    fontSize[fontSlot] = pixelSize;
    return 0;
}

void TTFLoadTable(const Platform* platform) {
    for (const auto& e : kFontTable) TTFLoad(e.fileName, e.pixelSize, e.slot, platform);
}

void TTFUnloadAll() {
    std::lock_guard<std::mutex> lock(g_fontLock);
    for (int s = 0; s < kFontSlots; ++s) EmptySlot(s);
    for (FT_Library l : g_libraries) FT_Done_FreeType(l);
    g_libraries.clear();
    library = nullptr;
    UnmapFontFiles();
}

int utf8_get_next_char(const char* text, std::size_t length, std::size_t& position, int& valid,
                       std::uint32_t& codePoint) {
    codePoint = 0;
    valid = 1;
    if (!text || position >= length) return -1;
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    const std::size_t p = position;
    const unsigned c = t[p];
    auto byteIn = [&](std::size_t k, unsigned lo, unsigned hi) {
        return p + k < length && t[p + k] >= lo && t[p + k] <= hi;
    };
    auto invalid = [&](std::size_t advance) {
        valid = 0;
        position = p + advance;
        return 1;
    };
    if (c < 0x80) {
        codePoint = c;
        position = p + 1;
        return 1;
    }
    if (c < 0xC2) return invalid(1);
    if (c <= 0xDF) {
        if (!byteIn(1, 0x80, 0xBF)) return invalid(1);
        codePoint = ((c & 0x1F) << 6) | (t[p + 1] & 0x3F);
        position = p + 2;
        return 1;
    }
    if (c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        if (!byteIn(1, lo, hi)) return invalid(1);
        if (!byteIn(2, 0x80, 0xBF)) return invalid(2);
        codePoint = ((c & 0x0F) << 12) | ((t[p + 1] & 0x3Fu) << 6) | (t[p + 2] & 0x3F);
        position = p + 3;
        return 1;
    }
    if (c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        if (!byteIn(1, lo, hi)) return invalid(1);
        if (!byteIn(2, 0x80, 0xBF)) return invalid(2);
        if (!byteIn(3, 0x80, 0xBF)) return invalid(3);
        codePoint = ((c & 0x07) << 18) | ((t[p + 1] & 0x3Fu) << 12) | ((t[p + 2] & 0x3Fu) << 6) | (t[p + 3] & 0x3F);
        position = p + 4;
        return 1;
    }
    return invalid(1);
}

std::size_t Utf8PrefixBytes(const char* text, std::size_t length, std::size_t maxBytes) {
    if (!text) return 0;
    if (length <= maxBytes) return length;
    std::size_t end = 0;
    std::size_t pos = 0;
    int valid = 0;
    std::uint32_t cp = 0;
    while (utf8_get_next_char(text, length, pos, valid, cp) != -1 && pos <= maxBytes) end = pos;
    return end;
}

namespace {

// Walks the pixels putString draws: visit(baseX, y, rowOff, src, lo, hi)
// per glyph row, with bitmap columns [lo, hi) inside the buffer. Caller
// holds the font lock. putString keeps its own copy of the walk.
template <typename Visit>
void WalkText(FrameBuffer* fb, int fontSlot, int x, int y, const char* text, Visit visit) {
    const std::size_t length = std::strlen(text);
    const std::int64_t lineBytes = fb->lineBytes;
    const std::int64_t memSize = fb->memSize;
    FT_Pos penX = static_cast<FT_Pos>(x) * 64;
    FT_Pos penY = static_cast<FT_Pos>(y) * 64;
    std::size_t pos = 0;
    int valid = 0;
    std::uint32_t cp = 0;
    while (utf8_get_next_char(text, length, pos, valid, cp) != -1) {
        const Glyph& g = GetGlyph(fontSlot, cp, penX, penY);
        if (!g.ok) continue;
        const std::int64_t baseX = penX / 64;
        const std::int64_t baseY = (penY + g.height - g.bearingY) / 64;
        for (int i = 0; i < g.rows; ++i) {
            const std::size_t srcRow = static_cast<std::size_t>(g.rows - 1 - i);
            const std::uint8_t* src = g.bitmap.data() + srcRow * g.pitch;
            const std::int64_t rowOff = (baseY - i) * lineBytes + baseX * 4;
            // Bytes j whose pixel lies inside the buffer: offset >= 0 and
            // offset + 3 < memSize.
            // Text is also clipped to the row it is on: a line that runs
            // past the right edge must not reappear at the left of the next.
            const std::int64_t lo = std::max<std::int64_t>(
                {rowOff < 0 ? (-rowOff + 3) / 4 : 0, -baseX, static_cast<std::int64_t>(g.spanFirst[srcRow])});
            const std::int64_t limit = memSize - 3 - rowOff;
            const std::int64_t hi =
                limit <= 0 ? 0
                           : std::min<std::int64_t>({static_cast<std::int64_t>(g.spanLast[srcRow]), (limit + 3) / 4,
                                                     fb->width - baseX});
            if (lo < hi) visit(baseX, baseY - i, rowOff, src, lo, hi);
        }
        penX += g.advanceX;
        penY += g.advanceY;
    }
}

}  // namespace

void TextBounds(FrameBuffer* fb, int fontSlot, int x, int y, const char* text, FbRect* box) {
    if (!box) return;
    *box = FbRect{};
    if (!fb || !text || fb->bytesPerPixel != 4) return;
    std::lock_guard<std::mutex> fonts(g_fontLock);
    if (!SlotUsable(fontSlot)) return;
    FbRect b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    WalkText(fb, fontSlot, x, y, text,
             [&](std::int64_t baseX, std::int64_t row, std::int64_t, const std::uint8_t*, std::int64_t lo,
                 std::int64_t hi) {
                 b.x0 = std::min(b.x0, static_cast<int>(baseX + lo));
                 b.x1 = std::max(b.x1, static_cast<int>(baseX + hi));
                 b.y0 = std::min(b.y0, static_cast<int>(row));
                 b.y1 = std::max(b.y1, static_cast<int>(row) + 1);
             });
    if (!b.empty()) *box = b;
}

std::uint64_t TextFontGeneration() { return g_fontGeneration.load(std::memory_order_relaxed); }

int putString(int fontSlot, int x, int y, const char* text, std::uint8_t red, std::uint8_t green,
              std::uint8_t blue, FrameBuffer* fb) {
    if (!fb || !text) return 0;
    DisplayLock display(fb->lock);
    {
        const DrawOp op = MakeDrawOp(kOpText, red, green, blue, x, y, 0, 0, fontSlot);
        if (fbRecord(fb, op, text, std::strlen(text) + 1)) return 0;
    }
    if (fb->bytesPerPixel != 4) return 0;  // text needs 4-byte pixels
    std::lock_guard<std::mutex> fonts(g_fontLock);
    if (!SlotUsable(fontSlot)) return 0;
    const FbRect* clip = fbClip(fb);
    const std::size_t length = std::strlen(text);
    std::uint8_t* const buf = fb->drawBuffer;
    const std::int64_t lineBytes = fb->lineBytes;
    const std::int64_t memSize = fb->memSize;
    FT_Pos penX = static_cast<FT_Pos>(x) * 64;
    FT_Pos penY = static_cast<FT_Pos>(y) * 64;
    std::size_t pos = 0;
    int valid = 0;
    std::uint32_t cp = 0;
    const std::uint64_t colour = BlendColour(red, green, blue);
    // The same walk as WalkText, kept inline: this loop is most of a frame.
    while (utf8_get_next_char(text, length, pos, valid, cp) != -1) {
        const Glyph& g = GetGlyph(fontSlot, cp, penX, penY);
        if (!g.ok) continue;
        const std::int64_t baseX = penX / 64;
        const std::int64_t baseY = (penY + g.height - g.bearingY) / 64;
        // A glyph wholly beside the clip is only stepped over.
        const bool beside = clip && (baseX + g.pitch <= clip->x0 || baseX >= clip->x1 || baseY < clip->y0 ||
                                     baseY - g.rows >= clip->y1);
        for (int i = beside ? g.rows : 0; i < g.rows; ++i) {
            if (clip && (baseY - i < clip->y0 || baseY - i >= clip->y1)) continue;
            const std::size_t srcRow = static_cast<std::size_t>(g.rows - 1 - i);
            const std::uint8_t* src = g.bitmap.data() + srcRow * g.pitch;
            const std::int64_t rowOff = (baseY - i) * lineBytes + baseX * 4;
            std::int64_t lo = std::max<std::int64_t>(
                {rowOff < 0 ? (-rowOff + 3) / 4 : 0, -baseX, static_cast<std::int64_t>(g.spanFirst[srcRow])});
            const std::int64_t limit = memSize - 3 - rowOff;
            std::int64_t hi =
                limit <= 0 ? 0
                           : std::min<std::int64_t>({static_cast<std::int64_t>(g.spanLast[srcRow]), (limit + 3) / 4,
                                                     fb->width - baseX});
            if (clip) {
                lo = std::max<std::int64_t>(lo, clip->x0 - baseX);
                hi = std::min<std::int64_t>(hi, clip->x1 - baseX);
            }
            // Pixels without coverage keep their colour; their fourth byte
            // is 0 already, as every writer of the draw buffer leaves it.
            for (std::int64_t j = lo; j < hi; ++j) {
                const std::uint8_t a = src[j];
                if (a == 0) continue;
                std::uint8_t* d = buf + rowOff + j * 4;
                if (a == 255) {
                    d[0] = blue;
                    d[1] = green;
                    d[2] = red;
                } else {
                    BlendPixel(d, colour, a);
                }
                d[3] = 0;
            }
        }
        penX += g.advanceX;
        penY += g.advanceY;
    }
    return 0;
}

int getStringSpace(int fontSlot, const char* text) {
    if (!text) return 0;
    std::lock_guard<std::mutex> fonts(g_fontLock);
    if (!SlotUsable(fontSlot)) return 0;
    const std::size_t length = std::strlen(text);
    FT_Pos penX = 0;
    FT_Pos penY = 0;
    std::size_t pos = 0;
    int valid = 0;
    std::uint32_t cp = 0;
    while (utf8_get_next_char(text, length, pos, valid, cp) != -1) {
        const Glyph& g = GetGlyph(fontSlot, cp, penX, penY);
        if (!g.ok) continue;
        penX += g.advanceX;
        penY += g.advanceY;
    }
    return static_cast<int>(penX / 64);
}

void TextSetCacheEnabled(bool enabled) { g_cacheEnabled.store(enabled, std::memory_order_relaxed); }

std::uint64_t TextFreeTypeCalls() { return g_ftCalls.load(std::memory_order_relaxed); }

}  // namespace hfamp
