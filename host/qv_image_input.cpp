/*
 * Turns PPM and PNG files into tightly packed 8-bit RGB pictures, scales or crops such pictures to
 * a requested size, and makes repeatable pseudo-random bytes. Each reader loads the whole file
 * into a string first, and the decoders then work on a view of that string without copying it.
 * Pixel counts are checked before the picture's buffer is allocated, and bad files end in an
 * exception that carries the path. The resizers index the pixels without bounds checks and rely on
 * the entry point for fitting to have checked both sizes. Nothing is shared between calls.
 */
#include "qv_image_input.h"

#include "qv_host_file.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

namespace QV::Host {
namespace {

// Far above any camera frame, low enough that width * height * 3 * 2 cannot overflow.
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

/// The whole image file, read without blocking on what the name is. Throws
/// `std::runtime_error` "cannot read <path>: <reason>".
std::string readImageFile(const std::string& path) {
    // The optional always holds a value here: missingIsNothing stays false, so a missing file
    // throws instead of giving nothing.
    return *readHostFile(path, kImageFileMaxBytes);
}

// The span only points into the string, so the string must outlive it; the readers keep theirs in
// a local until decoding is done.
std::span<const uint8_t> bytesOf(const std::string& content) {
    return {reinterpret_cast<const uint8_t*>(content.data()), content.size()};
}

/// Reads one header number of a PPM file, skipping blanks and "#" comments before it.
bool readPpmNumber(std::span<const uint8_t> bytes, size_t& position, uint64_t& value) {
    while (position < bytes.size()) {
        if (std::isspace(bytes[position]) != 0) {
            ++position;
        } else if (bytes[position] == '#') {
            // Stops on the newline without consuming it; the next turn of the outer loop skips it
            // as a blank.
            while (position < bytes.size() && bytes[position] != '\n') {
                ++position;
            }
        } else {
            break;
        }
    }
    const size_t start = position;
    value = 0;
    // Nine digits at most keep each number below 1,000,000,000, so the product of two of them
    // still fits 64 bits when the pixel count is checked.
    while (position < bytes.size() && std::isdigit(bytes[position]) != 0 && position - start < 9) {
        value = value * 10 + static_cast<uint64_t>(bytes[position] - '0');
        ++position;
    }
    // Fails when no digit was found, or when a tenth digit follows, so an overlong number is
    // refused and not split in two.
    return position > start && (position == bytes.size() || std::isdigit(bytes[position]) == 0);
}

void checkPixelCount(const std::string& path, uint64_t width, uint64_t height) {
    if (width == 0 || height == 0) {
        throw std::runtime_error(path + ": image has no pixels");
    }
    if (width * height > kMaxPixels) {
        throw std::runtime_error(path + ": image is too large");
    }
}

/// Rounds half away from zero; the interpolated values lie within 0 to 255.
uint8_t clampToByte(double value) {
    // Clamping comes before the 0.5 is added: 255.0 becomes 255.5 and truncates to 255, while
    // 127.5 becomes 128.
    return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0) + 0.5);
}

RgbImage resizeNearest(const RgbImage& image, uint32_t width, uint32_t height) {
    RgbImage result{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    std::vector<size_t> sourceOffsets(width);
    for (uint32_t x = 0; x < width; ++x) {
        // Rounds down, so the largest x still lands inside the source row. From 5 columns to 3,
        // the targets 0, 1 and 2 take columns 0, 1 and 3. The 64-bit product cannot wrap.
        sourceOffsets[x] = static_cast<size_t>(uint64_t{x} * image.width / width) * 3;
    }
    uint8_t* target = result.pixels.data();
    for (uint32_t y = 0; y < height; ++y) {
        const auto sourceY = static_cast<uint32_t>(uint64_t{y} * image.height / height);
        const uint8_t* row = &image.pixels[size_t{sourceY} * image.width * 3];
        for (uint32_t x = 0; x < width; ++x) {
            std::copy_n(row + sourceOffsets[x], 3, target);
            target += 3;
        }
    }
    return result;
}

// Blends four source pixels per target pixel whatever the scale, so a strong reduction passes over
// source pixels and does not average them.
RgbImage resizeBilinear(const RgbImage& image, uint32_t width, uint32_t height) {
    RgbImage result{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    const double scaleX = static_cast<double>(image.width) / width;
    const double scaleY = static_cast<double>(image.height) / height;
    // Pixel centres are aligned (the half-pixel convention), so a same-size resize copies. The
    // columns' sources and weights are the same on every row and are worked out once.
    std::vector<size_t> leftOffsets(width);
    std::vector<size_t> rightOffsets(width);
    std::vector<double> rightWeights(width);
    for (uint32_t x = 0; x < width; ++x) {
        // From 4 columns to 2, x = 0 gives 0.5 * 2 - 0.5 = 0.5, halfway between columns 0 and 1.
        // When enlarging, the outer targets fall outside the centres of the edge pixels (2 to 4
        // columns: -0.25 and 1.25) and are clamped to the edge.
        const double sourceX =
            std::clamp((x + 0.5) * scaleX - 0.5, 0.0, static_cast<double>(image.width - 1));
        const auto left = static_cast<uint32_t>(sourceX);
        leftOffsets[x] = size_t{left} * 3;
        // At the last column there is no right neighbour; the index stays on that column, where
        // the weight is 0 anyway, so the read stays inside the row.
        rightOffsets[x] = size_t{std::min(left + 1, image.width - 1)} * 3;
        rightWeights[x] = sourceX - left;
    }
    const size_t rowBytes = size_t{image.width} * 3;
    for (uint32_t y = 0; y < height; ++y) {
        const double sourceY =
            std::clamp((y + 0.5) * scaleY - 0.5, 0.0, static_cast<double>(image.height - 1));
        const auto top = static_cast<uint32_t>(sourceY);
        const uint8_t* upperRow = &image.pixels[top * rowBytes];
        const uint8_t* lowerRow = &image.pixels[std::min(top + 1, image.height - 1) * rowBytes];
        const double weightY = sourceY - top;
        uint8_t* target = &result.pixels[size_t{y} * width * 3];
        for (uint32_t x = 0; x < width; ++x) {
            const double weightX = rightWeights[x];
            for (size_t channel = 0; channel < 3; ++channel) {
                // Both rows are blended across first and then with each other, all in double, so
                // rounding happens once per sample.
                const double upper = upperRow[leftOffsets[x] + channel] * (1 - weightX) +
                                     upperRow[rightOffsets[x] + channel] * weightX;
                const double lower = lowerRow[leftOffsets[x] + channel] * (1 - weightX) +
                                     lowerRow[rightOffsets[x] + channel] * weightX;
                *target++ = clampToByte(upper * (1 - weightY) + lower * weightY);
            }
        }
    }
    return result;
}

RgbImage centerCrop(const RgbImage& image, uint32_t width, uint32_t height) {
    if (image.width < width || image.height < height) {
        // The larger ratio makes both sides cover the target. For 100 x 50 cropped to 80 x 80 the
        // ratios are 0.8 and 1.6, so the image grows to 160 x 80 and loses 40 columns on each
        // side.
        const double scale = std::max(static_cast<double>(width) / image.width,
                                      static_cast<double>(height) / image.height);
        // The 1e-9 keeps a product that lands a hair above a whole number from rounding up to an
        // extra column. The max keeps the cover at least as large as the target, so the recursion
        // goes one level deep.
        const auto coverWidth =
            std::max(width, static_cast<uint32_t>(std::ceil(image.width * scale - 1e-9)));
        const auto coverHeight =
            std::max(height, static_cast<uint32_t>(std::ceil(image.height * scale - 1e-9)));
        return centerCrop(resizeBilinear(image, coverWidth, coverHeight), width, height);
    }
    // An odd surplus leaves the extra column on the right: 5 columns cut to 2 skip one on the left
    // and two on the right.
    const uint32_t left = (image.width - width) / 2;
    const uint32_t top = (image.height - height) / 2;
    RgbImage result{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* source = &image.pixels[(size_t{top + y} * image.width + left) * 3];
        std::copy_n(source, size_t{width} * 3, &result.pixels[size_t{y} * width * 3]);
    }
    return result;
}

RgbImage decodePpm(const std::string& path, std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') {
        throw std::runtime_error(path + ": not a binary PPM (P6) file");
    }
    size_t position = 2;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t maxValue = 0;
    // The calls run in this order and share position, so each number is read from where the
    // previous one ended.
    if (!readPpmNumber(bytes, position, width) || !readPpmNumber(bytes, position, height) ||
        !readPpmNumber(bytes, position, maxValue) || position >= bytes.size() ||
        std::isspace(bytes[position]) == 0) {
        throw std::runtime_error(path + ": malformed PPM header");
    }
    // Exactly one byte is skipped, because a pixel byte may itself have the value of a blank.
    ++position;  // the single blank that ends the header
    if (maxValue == 0 || maxValue > 65535) {
        throw std::runtime_error(path + ": PPM maximum value must be 1 to 65535");
    }
    // Once this passes, neither side exceeds the pixel limit, so the narrowing to 32 bits below
    // loses nothing.
    checkPixelCount(path, width, height);
    const size_t sampleBytes = maxValue > 255 ? 2 : 1;
    const size_t samples = static_cast<size_t>(width * height * 3);
    // position is at most the file size here, so the subtraction cannot wrap. Bytes after the last
    // sample are ignored.
    if (bytes.size() - position < samples * sampleBytes) {
        throw std::runtime_error(path + ": PPM pixel data is truncated");
    }
    RgbImage image{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                   std::vector<uint8_t>(samples)};
    // Scaling rounds to nearest by adding half the maximum. With a maximum of 1023, sample 512
    // gives (130560 + 511) / 1023 = 128; with 255 the samples come out unchanged.
    for (size_t index = 0; index < samples; ++index) {
        uint64_t sample = bytes[position + index * sampleBytes];
        if (sampleBytes == 2) {
            // Two-byte samples are stored high byte first: bytes 1 and 2 make 258.
            sample = sample << 8 | bytes[position + index * 2 + 1];
        }
        // Samples above the maximum are out of range for the format; they saturate.
        image.pixels[index] =
            static_cast<uint8_t>((std::min(sample, maxValue) * 255 + maxValue / 2) / maxValue);
    }
    return image;
}

RgbImage decodePng(const std::string& path, std::span<const uint8_t> bytes) {
    png_image png;
    // libpng's simplified API expects a zeroed structure with its version set before reading
    // begins.
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
        const std::string reason = png.message;
        png_image_free(&png);
        throw std::runtime_error(path + ": cannot read PNG: " + reason);
    }
    // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format; libpng
    // then converts every colour type to three bytes per pixel.
    png.format = PNG_FORMAT_RGB;
    // libpng holds state from the successful begin onwards, so a refused size has to free it
    // before the exception goes on.
    try {
        checkPixelCount(path, png.width, png.height);
    } catch (...) {
        png_image_free(&png);
        throw;
    }
    RgbImage image{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
    // With no background given, libpng composites transparent pixels onto what the buffer holds,
    // so its zero fill is what makes them black. A row stride of 0 means packed rows, top to
    // bottom.
    if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
        const std::string reason = png.message;
        png_image_free(&png);
        throw std::runtime_error(path + ": cannot read PNG: " + reason);
    }
    return image;
}

}  // namespace

RgbImage readPpm(const std::string& path) {
    const std::string content = readImageFile(path);
    return decodePpm(path, bytesOf(content));
}

RgbImage readPng(const std::string& path) {
    const std::string content = readImageFile(path);
    return decodePng(path, bytesOf(content));
}

// The choice rests on the content alone, so a file's extension does not matter.
RgbImage readImage(const std::string& path) {
    const std::string content = readImageFile(path);
    const std::span<const uint8_t> bytes = bytesOf(content);
    static constexpr std::array<unsigned char, 8> kPngMagic = {0x89, 'P',  'N',  'G',
                                                               '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic.data(), 8) == 0) {
        return decodePng(path, bytes);
    }
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') {
        return decodePpm(path, bytes);
    }
    throw std::runtime_error(path + ": not a PNG or PPM (P6) image");
}

RgbImage fitImage(const RgbImage& image, uint32_t width, uint32_t height, ImageFit fit) {
    // The resizers subtract 1 from the sides and index by width and height, so a zero side or a
    // buffer of another length must be stopped here.
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != size_t{image.width} * image.height * 3) {
        throw std::invalid_argument("image has no pixels");
    }
    if (width == 0 || height == 0) {
        throw std::invalid_argument("target size has no pixels");
    }
    switch (fit) {
        case ImageFit::Nearest:
            return resizeNearest(image, width, height);
        case ImageFit::CenterCrop:
            return centerCrop(image, width, height);
        // Leaves the switch for the bilinear return below, which also serves a value outside the
        // enumeration.
        case ImageFit::Bilinear:
            break;
    }
    return resizeBilinear(image, width, height);
}

std::vector<uint8_t> randomBytes(size_t count, uint64_t seed) {
    // splitmix64: fast, and the same stream on every platform (std:: distributions are not).
    std::vector<uint8_t> bytes(count);
    uint64_t state = seed;
    for (size_t index = 0; index < count; index += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t value = state;
        value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
        value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
        value ^= value >> 31;
        // The last group may be cut short: for a count of 10, the second value supplies only two
        // bytes.
        for (size_t byte = 0; byte < 8 && index + byte < count; ++byte) {
            // Shifting takes the low byte first whatever the machine's byte order, which keeps the
            // stream the same everywhere.
            bytes[index + byte] = static_cast<uint8_t>(value >> (8 * byte));
        }
    }
    return bytes;
}

}  // namespace QV::Host
