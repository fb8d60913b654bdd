#include "web/display_tiles.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/works.h"
#include "ui/framebuffer.h"

namespace hfamp {

namespace {

// Changed columns of a band closer than this go into one tile: a tile's
// own bytes and its encoder's start cost more than a few unchanged pixels
// (bench/web_display_bench.cpp; tiles of fewer rows than a band cost more
// in tiles than they save in pixels).
constexpr int kJoinGap = 16;
constexpr std::size_t kTileHeader = 12;

[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

void AppendToString(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void NoFlush(png_structp) {}

// One row of display pixels as 8-bit RGB.
void ToRgb(const std::uint8_t* src, int width, unsigned bytesPerPixel, std::uint8_t* dst) {
    if (bytesPerPixel == 4) {
        for (int x = 0; x < width; ++x, src += 4, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        return;
    }
    for (int x = 0; x < width; ++x, src += 2, dst += 3) {
        const unsigned v = src[0] | (src[1] << 8);
        const unsigned r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
        dst[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
        dst[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
        dst[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
    }
}

int PngFilter(TileFilter f) {
    switch (f) {
        case TileFilter::None: return PNG_FILTER_NONE;
        case TileFilter::Sub: return PNG_FILTER_SUB;
        case TileFilter::Up: return PNG_FILTER_UP;
    }
    return PNG_FILTER_NONE;
}

int ZlibStrategy(TileStrategy s) {
    switch (s) {
        case TileStrategy::Default: return Z_DEFAULT_STRATEGY;
        case TileStrategy::Filtered: return Z_FILTERED;
        case TileStrategy::Rle: return Z_RLE;
        case TileStrategy::HuffmanOnly: return Z_HUFFMAN_ONLY;
    }
    return Z_DEFAULT_STRATEGY;
}

// libpng's and zlib's blocks, kept for the next tile: a tile's encoder
// takes some 300 KiB of state, and getting that from the system afresh
// (with its page faults) costs more than compressing a small tile. One per
// thread; blocks come back in the sizes they are asked in again.
class BlockPool {
public:
    ~BlockPool() {
        for (Block* b : free_) std::free(b);
    }
    void* take(std::size_t n) {
        for (std::size_t i = 0; i < free_.size(); ++i) {
            Block* b = free_[i];
            if (b->size >= n && b->size <= 2 * n + 64) {
                free_[i] = free_.back();
                free_.pop_back();
                kept_ -= b->size;
                return b + 1;
            }
        }
        auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + n));
        if (!b) return nullptr;
        b->size = n;
        return b + 1;
    }
    void give(void* p) {
        if (!p) return;
        Block* b = static_cast<Block*>(p) - 1;
        if (kept_ + b->size > kKeepBytes || free_.size() >= kKeepBlocks) {
            std::free(b);
            return;
        }
        // Reserved up front: a full list frees instead of growing.
        if (free_.capacity() < kKeepBlocks) free_.reserve(kKeepBlocks);
        free_.push_back(b);
        kept_ += b->size;
    }

private:
    struct alignas(std::max_align_t) Block {
        std::size_t size;
    };
    static constexpr std::size_t kKeepBytes = 2u << 20;
    static constexpr std::size_t kKeepBlocks = 64;
    std::vector<Block*> free_;
    std::size_t kept_ = 0;
};

BlockPool& ThreadPool() {
    thread_local BlockPool pool;
    return pool;
}

png_voidp PoolMalloc(png_structp png, png_alloc_size_t n) {
    return static_cast<BlockPool*>(png_get_mem_ptr(png))->take(n);
}
void PoolFree(png_structp png, png_voidp p) { static_cast<BlockPool*>(png_get_mem_ptr(png))->give(p); }

// Only plain data lives in this frame across setjmp.
bool EncodePng(std::string* out, const std::uint8_t* pixels, int width, int height, unsigned lineBytes,
               unsigned bytesPerPixel, int level, int filter, int strategy, std::uint8_t* row) {
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn, &ThreadPool(),
                                                PoolMalloc, PoolFree);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, AppendToString, NoFlush);
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        ToRgb(pixels + static_cast<std::size_t>(y) * lineBytes, width, bytesPerPixel, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void PutU16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

void PutU32(std::string& s, std::size_t at, std::uint32_t v) {
    PutU16(s, at, v >> 16);
    PutU16(s, at + 2, v & 0xFFFF);
}

// Marks the columns where row `a` differs from row `b` (equal rows are
// found by memcmp before this): the stretch between the first and the
// last differing word, pixel by pixel.
template <typename Pixel>
void MarkColumns(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* changed) {
    constexpr int kPerWord = static_cast<int>(sizeof(std::uint64_t) / sizeof(Pixel));
    auto word = [](const std::uint8_t* p, int x) {
        std::uint64_t w;
        std::memcpy(&w, p + static_cast<std::size_t>(x) * sizeof(Pixel), sizeof w);
        return w;
    };
    const int words = width / kPerWord;
    int first = 0;
    while (first < words && word(a, first * kPerWord) == word(b, first * kPerWord)) ++first;
    int last = words;
    while (last > first && word(a, (last - 1) * kPerWord) == word(b, (last - 1) * kPerWord)) --last;
    const int x0 = first * kPerWord;
    const int x1 = last == words ? width : last * kPerWord;
    for (int x = x0; x < x1; ++x) {
        Pixel pa, pb;
        std::memcpy(&pa, a + static_cast<std::size_t>(x) * sizeof(Pixel), sizeof(Pixel));
        std::memcpy(&pb, b + static_cast<std::size_t>(x) * sizeof(Pixel), sizeof(Pixel));
        changed[x] |= pa != pb ? 1 : 0;
    }
}

}  // namespace

struct DisplayTiles::Impl {
    struct Frame {
        std::uint64_t number = 0;
        std::string body;  // its tiles, in the order they apply
    };

    Works* works = nullptr;
    std::mutex lock;

    // The display the picture below was taken from.
    FrameBuffer* fb = nullptr;
    int width = 0, height = 0;
    unsigned bytesPerPixel = 0, lineBytes = 0;
    bool valid = false;
    bool lost = false;  // a tile could not be encoded: send everything again

    std::vector<std::uint8_t> shown;          // the picture at the latest frame
    std::vector<std::uint64_t> generations;   // per band, as last copied
    std::vector<std::uint64_t> seen;          // scratch: the display's now
    std::vector<std::uint8_t> band;           // scratch: one band's rows
    std::vector<std::uint8_t> rowChanged;     // scratch, per row of a band
    std::vector<std::uint8_t> columnChanged;  // scratch, per column

    std::deque<Frame> frames;
    std::uint64_t latest = 0;
    bool captured = false;
    std::int64_t lastCaptureMs = 0;

    std::uint64_t wholeNumber = 0;  // the frame `whole` shows; 0 none
    std::string whole;

    // Starts over on another display (or the first): the next capture
    // copies everything and its frame is the whole picture.
    bool adopt(FrameBuffer* display) {
        if (!display || (display->bytesPerPixel != 2 && display->bytesPerPixel != 4) || display->width <= 0 ||
            display->height <= 0 || display->width > 0xFFFF || display->height > 0xFFFF ||
            display->lineBytes != static_cast<unsigned>(display->width) * display->bytesPerPixel ||
            static_cast<std::size_t>(display->lineBytes) * static_cast<std::size_t>(display->height) > display->memSize)
            return false;
        if (valid && display == fb && display->width == width && display->height == height &&
            display->bytesPerPixel == bytesPerPixel)
            return true;
        fb = display;
        width = display->width;
        height = display->height;
        bytesPerPixel = display->bytesPerPixel;
        lineBytes = display->lineBytes;
        valid = false;
        const std::size_t bands = static_cast<std::size_t>(fbBandCount(display));
        shown.assign(static_cast<std::size_t>(lineBytes) * static_cast<std::size_t>(height), 0);
        generations.assign(bands, 0);
        seen.assign(bands, 0);
        band.assign(static_cast<std::size_t>(lineBytes) * kFbBandRows, 0);
        rowChanged.assign(kFbBandRows, 0);
        columnChanged.assign(static_cast<std::size_t>(width), 0);
        frames.clear();
        wholeNumber = 0;
        whole.clear();
        return true;
    }

    void addFrame(std::string&& body) {
        frames.push_back({++latest, std::move(body)});
        while (frames.size() > kFramesKept) frames.pop_front();
    }

    void capture() {
        FrameBuffer* display = works ? works->fb : nullptr;
        if (!adopt(display)) {
            valid = false;  // gone: a display that comes back starts over
            return;
        }
        const int bands = static_cast<int>(seen.size());
        // Generations first: rows copied after them are at least as new.
        fbBandGenerations(fb, seen.data(), bands);
        if (!valid) {
            if (!fbCopyRows(fb, 0, height, shown.data())) return;
            std::string body;
            if (!appendTile(body, 0, 0, shown.data(), width, height, lineBytes, bytesPerPixel)) return;
            generations = seen;
            valid = true;
            whole = body;
            addFrame(std::move(body));
            wholeNumber = latest;
            return;
        }
        std::string body;
        for (int b = 0; b < bands; ++b) {
            const std::size_t bi = static_cast<std::size_t>(b);
            if (seen[bi] == generations[bi]) continue;
            const int y0 = b * kFbBandRows;
            const int y1 = std::min(height, y0 + kFbBandRows);
            if (!fbCopyRows(fb, y0, y1, band.data())) continue;
            generations[bi] = seen[bi];
            compareBand(y0, y1, body);
        }
        if (!body.empty()) addFrame(std::move(body));
        if (lost) {
            lost = false;
            valid = false;
        }
    }

    // The band's rows [y0, y1) in `band` against the picture shown: each
    // run of changed columns becomes a tile of the rows it changed in.
    void compareBand(int y0, int y1, std::string& body) {
        const std::size_t lb = lineBytes;
        const unsigned bpp = bytesPerPixel;
        std::uint8_t* old = shown.data() + static_cast<std::size_t>(y0) * lb;
        const int rows = y1 - y0;
        bool any = false;
        std::fill(columnChanged.begin(), columnChanged.end(), 0);
        for (int r = 0; r < rows; ++r) {
            const std::size_t o = static_cast<std::size_t>(r) * lb;
            const bool differs = std::memcmp(band.data() + o, old + o, lb) != 0;
            rowChanged[static_cast<std::size_t>(r)] = differs ? 1 : 0;
            if (!differs) continue;
            any = true;
            if (bpp == 4)
                MarkColumns<std::uint32_t>(band.data() + o, old + o, width, columnChanged.data());
            else
                MarkColumns<std::uint16_t>(band.data() + o, old + o, width, columnChanged.data());
        }
        if (!any) return;
        for (int x = 0; x < width;) {
            if (!columnChanged[static_cast<std::size_t>(x)]) {
                ++x;
                continue;
            }
            // A run of changed columns, joined across short gaps.
            int end = x + 1;
            for (int gap = 0, c = end; c < width && gap < kJoinGap; ++c) {
                if (columnChanged[static_cast<std::size_t>(c)]) {
                    end = c + 1;
                    gap = 0;
                } else {
                    ++gap;
                }
            }
            // Its rows: the first and last that differ within the run.
            const std::size_t off = static_cast<std::size_t>(x) * bpp;
            const std::size_t n = static_cast<std::size_t>(end - x) * bpp;
            int top = -1, bottom = -1;
            for (int r = 0; r < rows; ++r) {
                if (!rowChanged[static_cast<std::size_t>(r)]) continue;
                const std::size_t o = static_cast<std::size_t>(r) * lb + off;
                if (std::memcmp(band.data() + o, old + o, n) == 0) continue;
                if (top < 0) top = r;
                bottom = r;
            }
            if (top >= 0 && !appendTile(body, x, y0 + top, band.data() + static_cast<std::size_t>(top) * lb + off,
                                        end - x, bottom - top + 1, lineBytes, bpp))
                lost = true;
            x = end;
        }
        std::memcpy(old, band.data(), static_cast<std::size_t>(rows) * lb);
    }

    // Encoded once per frame, for pages that are new or too far behind.
    const std::string& wholePicture() {
        if (wholeNumber != latest) {
            whole.clear();
            if (appendTile(whole, 0, 0, shown.data(), width, height, lineBytes, bytesPerPixel)) wholeNumber = latest;
        }
        return whole;
    }
};

DisplayTiles::DisplayTiles(Works* works) : impl_(std::make_unique<Impl>()) { impl_->works = works; }

DisplayTiles::~DisplayTiles() = default;

bool DisplayTiles::after(std::uint64_t after, std::int64_t nowMs, std::string& body, std::uint64_t& frame) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.lock);
    body.clear();
    // A clock that went back also captures.
    if (!d.captured || nowMs - d.lastCaptureMs >= kMinCaptureMs || nowMs < d.lastCaptureMs) {
        d.captured = true;
        d.lastCaptureMs = nowMs;
        d.capture();
    }
    frame = d.latest;
    if (!d.valid || d.latest == 0 || after == d.latest) return false;
    const bool tooOld = d.frames.empty() || after + 1 < d.frames.front().number;
    if (after == 0 || after > d.latest || tooOld) {
        body = d.wholePicture();
        if (d.wholeNumber != d.latest) {
            body.clear();
            return false;
        }
        return true;
    }
    for (const Impl::Frame& f : d.frames)
        if (f.number > after) body += f.body;
    return true;
}

bool DisplayTiles::appendTile(std::string& body, int x, int y, const std::uint8_t* pixels, int width, int height,
                              unsigned lineBytes, unsigned bytesPerPixel, const TileCoding& coding) {
    if (!pixels || (bytesPerPixel != 2 && bytesPerPixel != 4) || x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF ||
        width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF ||
        lineBytes < static_cast<unsigned>(width) * bytesPerPixel)
        return false;
    const std::size_t start = body.size();
    body.append(kTileHeader, '\0');
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    const int level = std::clamp(coding.level, 0, 9);
    if (!EncodePng(&body, pixels, width, height, lineBytes, bytesPerPixel, level, PngFilter(coding.filter),
                   ZlibStrategy(coding.strategy), row.data()) ||
        body.size() - start - kTileHeader > 0xFFFFFFFFu) {
        body.resize(start);
        return false;
    }
    PutU16(body, start, static_cast<unsigned>(x));
    PutU16(body, start + 2, static_cast<unsigned>(y));
    PutU16(body, start + 4, static_cast<unsigned>(width));
    PutU16(body, start + 6, static_cast<unsigned>(height));
    PutU32(body, start + 8, static_cast<std::uint32_t>(body.size() - start - kTileHeader));
    return true;
}

}  // namespace hfamp
