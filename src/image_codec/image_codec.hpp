// Thin image codec over libvips: decode, Lanczos resize, RGB conversion and encode. The header
// keeps vips out of its includers; an Image holds a vips image by value.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_zavodizod::image_codec {

// Encoding refused because the pixel mode cannot be stored in the format (alpha into JPEG).
class ImageModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Image {
  std::any handle;  // vips::VImage
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bands = 0;
  // "PNG", "JPEG", "WEBP", "GIF", "TIFF"; none when the loader is not one of these.
  std::optional<std::string> format;
};

// Throws the codec's error (a std::exception) for data it cannot decode.
Image decode(std::string_view data);
// Format name for an extension with its leading ".", or none.
std::optional<std::string> format_for_extension(std::string_view extension);
Image resize_lanczos(const Image& image, std::int64_t width, std::int64_t height);
// Three-band sRGB image without alpha.
Image convert_rgb(const Image& image);
// Default options of the format; ImageModeError when the image's bands cannot go into it.
std::string encode(const Image& image, std::string_view format);
// A synthetic gradient image (bands 1 to 4), for tests and benchmarks.
Image make_test_image(std::int64_t width, std::int64_t height, std::int64_t bands = 3);

}  // namespace qorv_zavodizod::image_codec
