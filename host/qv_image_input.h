#pragma once
/// Input frames for the reference host: PPM and PNG images read into 8-bit RGB, fitted to a
/// model's input height and width, or random bytes when no image is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QV::Host {

/// An 8-bit RGB picture, rows top to bottom, three bytes per pixel.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  ///< width * height * 3 bytes
};

/// How an image is brought to the model's input size.
enum class ImageFit {
    Bilinear,    ///< stretch to the size, interpolating between the four nearest pixels
    Nearest,     ///< stretch to the size, taking the nearest pixel
    CenterCrop,  ///< cut the central region of the size; an image smaller than the size in
                 ///< either direction is first scaled up (bilinear, keeping its aspect) to cover
};

/// Reads a binary PPM ("P6") file; a maximum value above 255 (two bytes per sample) is scaled to
/// 8 bits. Throws `std::runtime_error` with the path and what is wrong.
RgbImage readPpm(const std::string& path);

/// Reads a PNG file of any colour type and depth with libpng, as 8-bit RGB (alpha composited
/// onto black). Throws `std::runtime_error` with the path and libpng's reason.
RgbImage readPng(const std::string& path);

/// Reads a PNG or PPM file, told apart by its first bytes. Each reader takes a regular file of
/// at most `kImageFileMaxBytes` (qv_host_file.h) and refuses anything else unopened with
/// "cannot read <path>: <reason>", so a FIFO does not block it. Throws `std::runtime_error`.
RgbImage readImage(const std::string& path);

/// Brings `image` to `width` x `height` with `fit`. Throws `std::invalid_argument` for an empty
/// image or a zero size.
RgbImage fitImage(const RgbImage& image, uint32_t width, uint32_t height, ImageFit fit);

/// `count` pseudo-random bytes, the same for the same `seed`.
std::vector<uint8_t> randomBytes(size_t count, uint64_t seed);

}  // namespace QV::Host
