// The display for the web panel, as tiles of what changed. A capture looks
// only at the bands of rows the display's damage tracking says were copied
// since the last capture, compares them with the picture sent before and
// encodes each changed stretch as a PNG tile. Frames are numbered; a page
// that has frame N gets the tiles of the frames after it, or the whole
// picture when it is too far behind (or new).
//
// The body of GET /api/display?after=N, big-endian:
//   per tile: u16 x, u16 y, u16 width, u16 height, u32 length, PNG bytes
// with the header X-Frame: the number of the frame the tiles bring the
// page to. The first tile of a whole picture covers the screen.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hfamp {

struct Works;

// How a tile's PNG is compressed: zlib level and strategy, and the one PNG
// row filter used for every row.
enum class TileFilter : std::uint8_t { None, Sub, Up };
enum class TileStrategy : std::uint8_t { Default, Filtered, Rle, HuffmanOnly };
struct TileCoding {
    int level = 1;
    TileFilter filter = TileFilter::None;
    TileStrategy strategy = TileStrategy::Default;
};

class DisplayTiles {
public:
    // Frames kept for pages that are behind; older ones get the whole picture.
    static constexpr std::size_t kFramesKept = 16;
    // Captures at most this often, however many pages ask.
    static constexpr std::int64_t kMinCaptureMs = 90;

    explicit DisplayTiles(Works* works);
    ~DisplayTiles();
    DisplayTiles(const DisplayTiles&) = delete;
    DisplayTiles& operator=(const DisplayTiles&) = delete;

    // Captures if due, then fills `body` with the tiles that bring a page at
    // frame `after` (0: none yet) to the latest frame, whose number goes to
    // `frame`. False when the page already has the latest (or there is no
    // display yet): nothing to send.
    bool after(std::uint64_t after, std::int64_t nowMs, std::string& body, std::uint64_t& frame);

    // What the tiles are encoded with (chosen in bench/web_display_bench.cpp).
    static constexpr TileCoding kCoding{1, TileFilter::None, TileStrategy::Default};
    // Appends one tile (header and PNG) of width x height display pixels
    // (bytesPerPixel 2 or 4, rows lineBytes apart) at (x, y) to `body`.
    // False, leaving `body` as it was, when the format is not one of those
    // or libpng fails.
    static bool appendTile(std::string& body, int x, int y, const std::uint8_t* pixels, int width, int height,
                           unsigned lineBytes, unsigned bytesPerPixel, const TileCoding& coding = kCoding);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hfamp
