/*
 * Turns display memory into PNG files or PNG bytes through libpng. WritePixelsPng and
 * EncodePixelsPng first let CheckFormat make sure that the buffer covers the picture, then run the
 * shared Encode, which converts one row at a time. WriteDisplayPng and WriteFrameBufferPng work
 * out the format or the buffer and pass on to WritePixelsPng. Failures come back as -1, with a
 * text when the caller gave an error string.
 */
#include "ui/png_snapshot.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "ui/framebuffer.h"

namespace hfamp {

namespace {

// libpng needs an error handler that does not return, so this jumps back to the setjmp in Encode,
// which frees the structures and answers -1.
[[noreturn]] void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

// One output row from display memory.
void ConvertRow(const std::uint8_t* src, int width, unsigned bytesPerPixel, bool withAlpha, std::uint8_t* dst) {
    const int n = withAlpha ? 4 : 3;
    for (int x = 0; x < width; ++x, dst += n) {
        if (bytesPerPixel == 4) {
            const std::uint8_t* p = src + static_cast<std::size_t>(x) * 4;
            dst[0] = p[2];
            dst[1] = p[1];
            dst[2] = p[0];
        } else {
            // The low byte comes first in memory. Copying the top bits into the freed low bits
            // stretches each part to the full range: red 31 gives 248 + 7 = 255, and red 16 gives
            // 128 + 4 = 132.
            const unsigned v = src[static_cast<std::size_t>(x) * 2] | (src[static_cast<std::size_t>(x) * 2 + 1] << 8);
            const unsigned r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
            dst[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
            dst[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
            dst[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
        }
        if (withAlpha) dst[3] = 255;
    }
}

void AppendToString(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void NoFlush(png_structp) {}

// Only plain data lives in this frame across setjmp. Writes to `f`, or
// appends to `out` when `f` is null.
int Encode(FILE* f, std::string* out, int compressionLevel, const std::uint8_t* pixels, int width, int height,
           unsigned lineBytes, unsigned bytesPerPixel, bool withAlpha, std::uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
    if (!png) return -1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return -1;
    }
    // Errors in the libpng calls below land here with a nonzero result. The row buffer belongs to
    // the caller, so the jump leaves only png and info to free.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    if (f)
        png_init_io(png, f);
    else
        png_set_write_fn(png, out, AppendToString, NoFlush);
    if (compressionLevel >= 0) png_set_compression_level(png, compressionLevel);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 withAlpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        ConvertRow(pixels + static_cast<std::size_t>(y) * lineBytes, width, bytesPerPixel, withAlpha, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

int Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return -1;
}

int CheckFormat(const std::uint8_t* pixels, std::size_t size, int width, int height, unsigned lineBytes,
                unsigned bytesPerPixel, std::string* error) {
    if (!pixels || width <= 0 || height <= 0 || (bytesPerPixel != 4 && bytesPerPixel != 2))
        return Fail(error, "unsupported display format");
    // The last row needs only its pixels, not the full stride: 800 x 480 at 4 bytes with rows 3264
    // apart needs 3264 * 479 + 3200 = 1566656 bytes. The test above has already refused a height
    // of 0, which would make height - 1 negative.
    if (lineBytes < static_cast<std::size_t>(width) * bytesPerPixel ||
        static_cast<std::size_t>(lineBytes) * (height - 1) + static_cast<std::size_t>(width) * bytesPerPixel > size)
        return Fail(error, "display memory smaller than its format");
    return 0;
}

}  // namespace

int WritePixelsPng(const std::uint8_t* pixels, std::size_t size, int width, int height, unsigned lineBytes,
                   unsigned bytesPerPixel, bool withAlpha, const std::string& path, std::string* error) {
    if (CheckFormat(pixels, size, width, height, lineBytes, bytesPerPixel, error) != 0) return -1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    // The temporary name keeps the directory of path, so that the rename can replace the target in
    // one step. mkstemp writes the final name into tmp, which the later unlink calls use.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return Fail(error, "cannot create " + tmp + ": " + std::strerror(errno));
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        // Saved because close and unlink may overwrite errno.
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(error, "cannot open " + tmp + ": " + std::strerror(e));
    }
    int rc = Encode(f, nullptr, -1, pixels, width, height, lineBytes, bytesPerPixel, withAlpha, row.data());
    // fflush hands the stdio buffer to the kernel and fsync then asks for it on disk, both before
    // the rename gives the data its final name.
    if (rc == 0 && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) rc = -1;
    // Runs after a failure too, since it also closes the descriptor; a late write error still
    // stops the rename.
    if (std::fclose(f) != 0) rc = -1;
    // A readable mode like an ordinary file (mkstemp makes it private).
    if (rc == 0) {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::chmod(tmp.c_str(), 0666 & ~mask) != 0) rc = -1;
    }
    if (rc == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return Fail(error, "cannot rename to " + path + ": " + std::strerror(e));
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
        return Fail(error, "cannot write " + path);
    }
    return 0;
}

int EncodePixelsPng(const std::uint8_t* pixels, std::size_t size, int width, int height, unsigned lineBytes,
                    unsigned bytesPerPixel, int compressionLevel, std::string& out, std::string* error) {
    out.clear();
    if (CheckFormat(pixels, size, width, height, lineBytes, bytesPerPixel, error) != 0) return -1;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    if (Encode(nullptr, &out, compressionLevel, pixels, width, height, lineBytes, bytesPerPixel, false, row.data()) !=
        0) {
        // A failed run may already have appended part of a picture.
        out.clear();
        return Fail(error, "cannot encode the picture");
    }
    return 0;
}

int WriteDisplayPng(const std::uint8_t* memory, std::size_t size, const ScreenInfo& info, const std::string& path,
                    std::string* error) {
    const unsigned bpp = info.bitsPerPixel == 32 ? 4 : info.bitsPerPixel == 16 ? 2 : 0;
    if (bpp == 0) return Fail(error, "unsupported display format");
    return WritePixelsPng(memory, size, info.xres, info.yres, static_cast<unsigned>(info.xres) * bpp, bpp, false,
                          path, error);
}

int WriteFrameBufferPng(FrameBuffer* fb, FbBuffer which, bool withAlpha, const std::string& path,
                        std::string* error) {
    if (!fb) return Fail(error, "no display");
    // Held until the file is written, so code that takes the same lock cannot change the buffer
    // halfway through the picture.
    DisplayLock lock(fb->lock);
    if (which == FbBuffer::Draw) fbSync(fb);  // a tracked frame is drawn at fbRealize
    const std::uint8_t* p = which == FbBuffer::Screen ? fb->screen
                            : which == FbBuffer::Draw ? fb->drawBuffer
                                                      : fb->backBuffer;
    return WritePixelsPng(p, fb->memSize, fb->width, fb->height, fb->lineBytes, fb->bytesPerPixel, withAlpha, path,
                          error);
}

}  // namespace hfamp
