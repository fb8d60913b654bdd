// Helpers of the display tests: PNG files made with libpng, a log that
// keeps each line's level (level_log.h), and a platform whose display has
// any format.
#pragma once

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "level_log.h"
#include "platform/sim/sim_platform.h"
#include "stub_platform.h"

namespace hfamp::test {

// Writes a PNG of the given type; pixel (x, y) channel c is fill(x, y, c).
template <typename Fill>
bool WriteTestPng(const std::string& path, int width, int height, int bitDepth, int colorType, Fill fill) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, and setjmp then returns nonzero. The
    // file and both libpng structs are set up before it, so this branch can free the structs,
    // close the file and return false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and plain grey images keep one channel. Only RGB, RGBA and grey with alpha raise the
    // count.
    int channels = 1;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Index 0 is black, 1 red, 2 green and 3 blue, so a palette image's fill should return 0
        // to 3.
        static png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        png_set_PLTE(png, info, palette, 4);
    } else if (colorType == PNG_COLOR_TYPE_RGB) {
        channels = 3;
    } else if (colorType == PNG_COLOR_TYPE_RGBA) {
        channels = 4;
    } else if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        channels = 2;
    }
    png_write_info(png, info);
    const int bytesPerSample = bitDepth == 16 ? 2 : 1;
    // Depths below 8 get a whole byte per sample here, more than their packed rows need. Ten RGBA
    // pixels at 8 bits take 10 * 4 * 1 + 8 = 48 bytes.
    std::vector<png_byte> row(static_cast<size_t>(width) * channels * bytesPerSample + 8);
    for (int y = 0; y < height; ++y) {
        // The packed branch below ORs bits into the row, so the previous row's bits must be
        // cleared first.
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const unsigned v = fill(x, y, c);
                if (bitDepth == 16) {
                    // Both bytes of a 16-bit sample get the same value, so 0xAB is stored as
                    // 0xABAB and byte order does not matter.
                    row[(x * channels + c) * 2] = static_cast<png_byte>(v);
                    row[(x * channels + c) * 2 + 1] = static_cast<png_byte>(v);
                } else if (bitDepth == 8) {
                    row[x * channels + c] = static_cast<png_byte>(v);
                } else {  // palette indices of `bitDepth` bits
                    // PNG puts the leftmost pixel in the highest bits. At 2 bits, pixel 5 goes
                    // into byte 1 shifted left by 8 - 2 * (1 + 1) = 4. The mask keeps a large
                    // value out of its neighbours.
                    const int perByte = 8 / bitDepth;
                    row[x / perByte] |= static_cast<png_byte>((v & ((1u << bitDepth) - 1))
                                                              << (8 - bitDepth * (1 + x % perByte)));
                }
            }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

// A PNG read back as 8-bit RGBA (or RGB) rows.
struct DecodedPng {
    bool ok = false;
    int width = 0, height = 0, colorType = -1, bitDepth = 0, channels = 0;
    std::vector<std::uint8_t> pixels;  // rows packed, `channels` bytes a pixel
    // The caller must keep x and y inside the picture. At 800 pixels a row and 4 channels, (2, 1)
    // starts at byte (800 + 2) * 4 = 3208.
    const std::uint8_t* at(int x, int y) const {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * channels;
    }
};

inline DecodedPng ReadTestPng(const std::string& path) {
    DecodedPng d;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        d.ok = false;
        return d;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    d.width = static_cast<int>(png_get_image_width(png, info));
    d.height = static_cast<int>(png_get_image_height(png, info));
    d.colorType = png_get_color_type(png, info);
    d.bitDepth = png_get_bit_depth(png, info);
    d.channels = png_get_channels(png, info);
    // No libpng conversion is requested, so samples arrive as stored. The size allows one byte per
    // sample, which fits 8-bit files.
    d.pixels.resize(static_cast<size_t>(d.width) * d.height * d.channels);
    std::vector<png_bytep> rows(d.height);
    // The row pointers aim into pixels, so it must have its final size before this loop.
    for (int y = 0; y < d.height; ++y) rows[y] = d.pixels.data() + static_cast<size_t>(y) * d.width * d.channels;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    // Set last, so a true ok means the whole picture was read.
    d.ok = true;
    return d;
}

// A platform whose display has the size and depth a test asks for, and
// that keeps the commands run on it.
class DisplayTestPlatform final : public StubPlatform {
public:
    DisplayTestPlatform(int width, int height, int bitsPerPixel, std::string assetDir = "/nonexistent")
        : StubPlatform(width, height, bitsPerPixel), assetDir_(std::move(assetDir)) {}
    int runCommand(const std::string& command) override {
        // The command is only recorded, and 0 is returned to the caller.
        commands.push_back(command);
        return 0;
    }
    bool runCommandOutput(const std::string& command, std::string& output) override {
        commands.push_back(command);
        // The caller sees a command that succeeded and printed nothing.
        output.clear();
        return true;
    }
    std::string backgroundPath(std::string_view baseName) const override {
        return assetDir_ + "/" + std::string(baseName) + ".png";
    }

    SimFramebuffer& sim() { return fb_; }
    // Commands from both run methods, in call order.
    std::vector<std::string> commands;

private:
    std::string assetDir_;
};

}  // namespace hfamp::test
