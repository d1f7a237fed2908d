// Reading PPM and PNG images and fitting them to a model's input size.

#include "qv_image_input.h"

#include "planted_file.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QV::Host::fitImage;
using QV::Host::ImageFit;
using QV::Host::randomBytes;
using QV::Host::readImage;
using QV::Host::readPng;
using QV::Host::readPpm;
using QV::Host::RgbImage;

// Checks that image files are read into RGB bytes and that images are fitted to a requested size.
// The file tests write small PPM or PNG files into the directory HOME names, read them back with
// readPpm, readPng or readImage, and compare either the exact bytes or the text of the exception.
// The fitting tests build small images in memory, pass them to fitImage and look at single values
// through sample(). The last test covers the random byte generator. HOME must be set, as the
// helpers build their paths from it.
std::string tempPath(const std::string& name) {
    return (std::filesystem::path(std::getenv("HOME")) / name).string();
}

// Writes `content` to `name` in HOME and returns the file's path.
std::string writeHomeFile(const std::string& name, const std::string& content) {
    const std::string path = tempPath(name);
    QVTest::writeFile(path, content);
    return path;
}

// `pixels` must hold every sample the size and format call for, because libpng gets a bare
// pointer: 2 x 1 RGBA takes 8 bytes. A failed write is recorded as a test failure, and the path is
// still returned.
std::string writePng(const std::string& name, uint32_t width, uint32_t height, uint32_t format,
                     const std::vector<uint8_t>& pixels) {
    const std::string path = tempPath(name);
    png_image png;
    // libpng also reads fields that are not set below, such as `flags`, so they have to start at
    // zero.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = width;
    png.height = height;
    png.format = format;
    // The first 0 asks for no conversion to 8 bits. The second lets libpng derive the row length
    // from width and format, so rows carry no padding. The null pointer is the colour map, which
    // these formats do not use.
    EXPECT_NE(png_image_write_to_file(&png, path.c_str(), 0, pixels.data(), 0, nullptr), 0)
        << png.message;
    return path;
}

/// Image whose every sample says where it is: value = 10 * row + column (+ 100 * channel).
RgbImage gradient(uint32_t width, uint32_t height) {
    RgbImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 3)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t channel = 0; channel < 3; ++channel) {
                // The cast would wrap above 255. The largest gradient used here is 5 x 4, whose
                // last sample is 10 * 3 + 4 + 200 = 234, so the values stay distinct from wrapped
                // ones.
                image.pixels[(y * width + x) * 3 + channel] =
                    static_cast<uint8_t>(10 * y + x + 100 * channel);
            }
        }
    }
    return image;
}

// Rows follow each other with the three channels side by side: in an image 5 wide, x = 1, y = 2,
// channel 1 is index (2 * 5 + 1) * 3 + 1 = 34. The position must lie inside the image.
uint8_t sample(const RgbImage& image, uint32_t x, uint32_t y, uint32_t channel) {
    return image.pixels[(size_t{y} * image.width + x) * 3 + channel];
}

TEST(ImageInputTest, PpmWithCommentsReadsExactly) {
    // Bytes 9, 10 and 11 would be whitespace in the header; as samples they must come back
    // unchanged.
    const std::string pixels = {'\x01', '\x02', '\x03', '\x04', '\x05', '\x06',
                                '\x07', '\x08', '\x09', '\x0a', '\x0b', '\xff'};
    const std::string path =
        writeHomeFile("small.ppm", "P6\n# made by hand\n2 # width\n2\n255\n" + pixels);
    const RgbImage image = readPpm(path);
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.pixels, std::vector<uint8_t>(pixels.begin(), pixels.end()));
    EXPECT_EQ(readImage(path).pixels, image.pixels);
}

TEST(ImageInputTest, SixteenBitPpmIsScaledToEightBits) {
    // Samples 0, 0, 500, 1000, 0, 1000 of maximum 1000 (two bytes each, big-endian).
    const std::string header = "P6 1 2 1000\n";
    // Spelled as a list of characters because a string literal would be cut off at its first zero
    // byte.
    const std::string data = {'\x00', '\x00', '\x00', '\x00', '\x01', '\xf4',
                              '\x03', '\xe8', '\x00', '\x00', '\x03', '\xe8'};
    const RgbImage image = readPpm(writeHomeFile("deep.ppm", header + data));
    // 500 * 255 / 1000 is 127.5, which rounds up to 128; the maximum, 1000, becomes 255.
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 0, 128, 255, 0, 255}));
}

// The title becomes both the gtest name and the file name, so it must be unique and made of
// letters and digits.
struct BadFileCase {
    const char* title;
    std::string content;
    std::string message;  // after "<path>: "
};

// gtest finds this through the argument's namespace and prints the title in place of the struct's
// raw bytes.
void PrintTo(const BadFileCase& testCase, std::ostream* out) {
    *out << testCase.title;
}

class BadPpmTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadPpmTest, IsRefusedWithItsReason) {
    const std::string path =
        writeHomeFile(std::string(GetParam().title) + ".ppm", GetParam().content);
    try {
        readPpm(path);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), path + ": " + GetParam().message);
    }
}

// Several cases sit right at a limit: 65536 is one above the largest maximum, and "Truncated" has
// 5 of the 6 bytes that 2 x 1 pixels need. "ZeroWidth" and "Huge" carry no pixel data, so their
// messages show that the size is judged before missing data is reported.
INSTANTIATE_TEST_SUITE_P(
    Files, BadPpmTest,
    ::testing::Values(
        BadFileCase{"Ascii", "P3\n1 1\n255\n1 2 3\n", "not a binary PPM (P6) file"},
        BadFileCase{"Empty", "", "not a binary PPM (P6) file"},
        BadFileCase{"NoMaximum", "P6\n1 1\n", "malformed PPM header"},
        BadFileCase{"LetterInSize", "P6\n1x 1\n255\nabc", "malformed PPM header"},
        BadFileCase{"NoBlankAfterHeader", "P6\n1 1\n255", "malformed PPM header"},
        BadFileCase{"MaximumZero", "P6\n1 1\n0\nabc", "PPM maximum value must be 1 to 65535"},
        BadFileCase{"MaximumTooLarge", "P6\n1 1\n65536\nabcdef",
                    "PPM maximum value must be 1 to 65535"},
        BadFileCase{"ZeroWidth", "P6\n0 1\n255\n", "image has no pixels"},
        BadFileCase{"Huge", "P6\n100000 100000\n255\n", "image is too large"},
        BadFileCase{"Truncated", "P6\n2 1\n255\nabcde", "PPM pixel data is truncated"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.title); });

TEST(ImageInputTest, MissingAndUnknownFilesAreRefused) {
    const std::string missing = tempPath("missing.ppm");
    // A FIFO would make an opening reader wait for a writer; it is refused unopened.
    const std::string fifo = tempPath("fifo.ppm");
    ASSERT_TRUE(QVTest::plantFile(fifo, QVTest::Planted::Fifo));
    const std::string folder = tempPath("folder.png");
    ASSERT_TRUE(QVTest::plantFile(folder, QVTest::Planted::Folder));
    const std::pair<std::string, std::string> refusals[] = {
        {missing, "cannot read " + missing + ": No such file or directory"},
        {fifo, "cannot read " + fifo + ": not a regular file"},
        {folder, "cannot read " + folder + ": not a regular file"}};
    for (const auto& [path, message] : refusals) {
        // The list only compiles while the three readers share one signature. Each path goes
        // through all of them, and the wording must not depend on the reader.
        for (auto* reader : {&readPpm, &readPng, &readImage}) {
            try {
                reader(path);
                // Unlike FAIL, this does not leave the test, so the remaining paths and readers
                // are still tried.
                ADD_FAILURE() << "no error for " << path;
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), message);
            }
        }
    }
    const std::string text = writeHomeFile("notes.txt", "hello world");
    try {
        readImage(text);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), text + ": not a PNG or PPM (P6) image");
    }
}

TEST(ImageInputTest, PngOfAnyColourTypeReadsAsRgb) {
    const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const std::string rgbPath = writePng("rgb.png", 2, 2, PNG_FORMAT_RGB, rgb);
    const RgbImage image = readImage(rgbPath);
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.pixels, rgb);

    // One gray sample must fill all three channels.
    const std::string grayPath = writePng("gray.png", 3, 1, PNG_FORMAT_GRAY, {0, 128, 255});
    EXPECT_EQ(readPng(grayPath).pixels,
              (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));

    // An opaque alpha channel is dropped, a transparent pixel composites onto black.
    const std::string alphaPath =
        writePng("alpha.png", 2, 1, PNG_FORMAT_RGBA, {200, 100, 50, 255, 90, 90, 90, 0});
    EXPECT_EQ(readPng(alphaPath).pixels, (std::vector<uint8_t>{200, 100, 50, 0, 0, 0}));
}

TEST(ImageInputTest, DamagedPngIsRefusedWithLibpngsReason) {
    // The eight signature bytes are correct and the rest is not, so the file passes as a PNG and
    // the error has to come from decoding it.
    const std::string path = writeHomeFile("broken.png", "\x89PNG\r\n\x1a\nthis is not a png");
    try {
        readImage(path);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string expected = path + ": cannot read PNG: ";
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
        // The reason itself is libpng's wording, so the test asks only that some text follows the
        // prefix.
        EXPECT_GT(std::string(error.what()).size(), expected.size());
    }
}

TEST(ImageInputTest, NearestResizeRepeatsPixels) {
    // The factors differ, 2 across and 3 down, so swapped axes would show.
    const RgbImage source = gradient(2, 2);
    const RgbImage result = fitImage(source, 4, 6, ImageFit::Nearest);
    ASSERT_EQ(result.width, 4u);
    ASSERT_EQ(result.height, 6u);
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(sample(result, x, y, 1), sample(source, x / 2, y / 3, 1)) << x << "," << y;
        }
    }
}

TEST(ImageInputTest, BilinearResizeInterpolatesBetweenPixelCentres) {
    const RgbImage source = gradient(4, 1);  // channel 0: 0 1 2 3
    EXPECT_EQ(fitImage(source, 4, 1, ImageFit::Bilinear).pixels, source.pixels);
    const RgbImage half = fitImage(source, 2, 1, ImageFit::Bilinear);
    // Output centres fall between source pixels 0|1 and 2|3: 0.5 and 2.5 round to 1 and 3
    // (halves round away from zero).
    EXPECT_EQ(sample(half, 0, 0, 0), 1);
    EXPECT_EQ(sample(half, 1, 0, 0), 3);
    // Channel 2 holds 200 to 203; halfway between the last two is 202.5, which rounds to 203.
    EXPECT_EQ(sample(half, 1, 0, 2), 203);
    // With one source pixel, output centres fall outside the source centre on both sides, and
    // there is nothing to blend with but that pixel.
    const RgbImage bright = fitImage(RgbImage{1, 1, {255, 255, 255}}, 3, 3, ImageFit::Bilinear);
    EXPECT_EQ(bright.pixels, std::vector<uint8_t>(27, 255));
}

TEST(ImageInputTest, CenterCropCutsTheMiddle) {
    const RgbImage source = gradient(5, 4);
    // The margins are (5 - 3) / 2 = 1 and (4 - 2) / 2 = 1, hence the + 1 below. A source that is
    // large enough is cut without scaling.
    const RgbImage crop = fitImage(source, 3, 2, ImageFit::CenterCrop);
    ASSERT_EQ(crop.width, 3u);
    ASSERT_EQ(crop.height, 2u);
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(sample(crop, x, y, 0), sample(source, x + 1, y + 1, 0));
        }
    }
}

TEST(ImageInputTest, CenterCropScalesASmallImageUpToCover) {
    const RgbImage small{2, 1, {10, 10, 10, 10, 10, 10}};
    // Covering 4 x 4 from a height of 1 takes a factor of 4. The single colour shows that no
    // border is left unfilled: 4 * 4 * 3 = 48 samples.
    const RgbImage crop = fitImage(small, 4, 4, ImageFit::CenterCrop);
    ASSERT_EQ(crop.width, 4u);
    ASSERT_EQ(crop.height, 4u);
    EXPECT_EQ(crop.pixels, std::vector<uint8_t>(48, 10));
}

TEST(ImageInputTest, EmptyImageOrSizeIsRefused) {
    EXPECT_THROW(fitImage(RgbImage{}, 2, 2, ImageFit::Bilinear), std::invalid_argument);
    EXPECT_THROW(fitImage(gradient(2, 2), 0, 2, ImageFit::Nearest), std::invalid_argument);
}

TEST(ImageInputTest, RandomBytesDependOnlyOnTheSeed) {
    const auto first = randomBytes(1001, 7);
    EXPECT_EQ(first, randomBytes(1001, 7));
    EXPECT_NE(first, randomBytes(1001, 8));
    // Not degenerate: many distinct byte values.
    std::vector<bool> seen(256);
    for (const uint8_t byte : first) {
        seen[byte] = true;
    }
    // 1001 evenly spread bytes would hit about 251 of the 256 values, so 200 leaves ample room.
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 200);
}

}  // namespace
