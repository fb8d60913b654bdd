// Pictures of the display as PNG files: the simulator's snapshots and the
// backgrounds drawn by the asset program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hfamp {

struct FrameBuffer;
struct ScreenInfo;

// Writes `width` x `height` pixels of 4-byte (blue, green, red, x) or
// 2-byte RGB565 little-endian memory, rows `lineBytes` apart, as an 8-bit
// PNG: RGB, or RGBA with opaque alpha. The file appears whole or not at all
// (temporary file beside it, then rename). 0 on success; -1 with `error`.
int WritePixelsPng(const std::uint8_t* pixels, std::size_t size, int width, int height,
                   unsigned lineBytes, unsigned bytesPerPixel, bool withAlpha,
                   const std::string& path, std::string* error = nullptr);

// The same pixels as an RGB PNG in memory (`out`), for pictures sent
// rather than stored; compressionLevel 0..9 (zlib), -1 for libpng's own.
int EncodePixelsPng(const std::uint8_t* pixels, std::size_t size, int width, int height, unsigned lineBytes,
                    unsigned bytesPerPixel, int compressionLevel, std::string& out, std::string* error = nullptr);

// The display memory as the device describes it (bitsPerPixel 32 or 16,
// rows of xres pixels).
int WriteDisplayPng(const std::uint8_t* memory, std::size_t size, const ScreenInfo& info,
                    const std::string& path, std::string* error = nullptr);

// One of a record's buffers (takes the display lock).
enum class FbBuffer { Screen, Draw, Back };
int WriteFrameBufferPng(FrameBuffer* fb, FbBuffer which, bool withAlpha, const std::string& path,
                        std::string* error = nullptr);

}  // namespace hfamp
