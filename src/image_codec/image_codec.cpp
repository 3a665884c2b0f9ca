/*
 * Decodes, resizes, converts and encodes images through libvips. An Image carries its vips::VImage
 * inside a std::any: wrap puts it there and vimage takes it out, so the width, height and bands
 * fields are a copy taken when wrap ran. Public operations that yield an Image end in copy_memory,
 * which runs the lazy vips pipeline at once, so an error surfaces in the call that caused it. The
 * source format name travels through resizing and conversion, while encode is told its target
 * format separately.
 */
#include "image_codec/image_codec.hpp"

#include <map>

#include <vips/vips8>

namespace qorv_zavodizod::image_codec {
namespace {

// The static initialiser runs VIPS_INIT once, even with concurrent first callers. Its outcome is
// kept, so after a failed start each later call throws too.
void ensure_init() {
  static const bool started = VIPS_INIT("qorv_zavodizod") == 0;
  if (!started) throw vips::VError("cannot start the image codec");
}

Image wrap(vips::VImage image, std::optional<std::string> format) {
  Image out;
  out.width = image.width();
  out.height = image.height();
  out.bands = image.bands();
  out.format = std::move(format);
  // Moved last, because the size and band reads above need the image still in place.
  out.handle = std::move(image);
  return out;
}

// Throws std::bad_any_cast for a default-constructed Image, whose handle is empty. The reference
// lasts as long as the Image does.
const vips::VImage& vimage(const Image& image) { return std::any_cast<const vips::VImage&>(image.handle); }

std::optional<std::string> format_of_loader(std::string_view loader) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"pngload", "PNG"}, {"jpegload", "JPEG"}, {"webpload", "WEBP"}, {"gifload", "GIF"}, {"tiffload", "TIFF"}};
  // Cuts a suffix off the loader name, so "jpegload_buffer" becomes "jpegload". Without an
  // underscore find gives npos and the whole name stays.
  const auto base = loader.substr(0, loader.find('_'));
  if (auto it = table.find(base); it != table.end()) return it->second;
  return std::nullopt;
}

}  // namespace

Image decode(std::string_view data) {
  ensure_init();
  // libvips reads the caller's bytes without copying them, so data must stay alive until
  // copy_memory has produced pixels of its own.
  vips::VImage image = vips::VImage::new_from_buffer(data.data(), data.size(), "",
                                                     vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
  std::optional<std::string> format;
  // get_string throws for a missing field, hence the type test first.
  if (image.get_typeof("vips-loader") != 0) format = format_of_loader(image.get_string("vips-loader"));
  // Force the decode now so that bad data fails here.
  image = image.copy_memory();
  return wrap(std::move(image), std::move(format));
}

std::optional<std::string> format_for_extension(std::string_view extension) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".png", "PNG"},   {".jpg", "JPEG"}, {".jpeg", "JPEG"}, {".jpe", "JPEG"}, {".webp", "WEBP"},
      {".gif", "GIF"},   {".tif", "TIFF"}, {".tiff", "TIFF"}};
  // The match is exact: ".jpg" is found, while ".JPG" and "jpg" give none.
  if (auto it = table.find(extension); it != table.end()) return it->second;
  return std::nullopt;
}

Image resize_lanczos(const Image& image, std::int64_t width, std::int64_t height) {
  ensure_init();
  const vips::VImage& in = vimage(image);
  // The two scales are independent, so the aspect ratio may change: 400x300 to 200x150 gives 0.5
  // and 0.5, to 200x75 gives 0.5 and 0.25.
  const double hscale = static_cast<double>(width) / static_cast<double>(image.width);
  const double vscale = static_cast<double>(height) / static_cast<double>(image.height);
  vips::VImage out =
      in.resize(hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
  // The scale round trip can miss by a pixel: pad or crop to the exact size.
  if (out.width() != width || out.height() != height)
    out = out.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, static_cast<int>(width), static_cast<int>(height),
                      vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return wrap(out.copy_memory(), image.format);
}

Image convert_rgb(const Image& image) {
  ensure_init();
  vips::VImage out = vimage(image).colourspace(VIPS_INTERPRETATION_sRGB);
  // Alpha follows the colour bands, so keeping bands 0 to 2 drops it without blending.
  if (out.bands() > 3) out = out.extract_band(0, vips::VImage::option()->set("n", 3));
  return wrap(out.copy_memory(), image.format);
}

std::string encode(const Image& image, std::string_view format) {
  ensure_init();
  const bool has_alpha = image.bands == 2 || image.bands == 4;
  if (format == "JPEG" && has_alpha)
    throw ImageModeError("cannot write mode with alpha channel as JPEG");
  static const std::map<std::string, std::string, std::less<>> suffix = {
      {"PNG", ".png"}, {"JPEG", ".jpg"}, {"WEBP", ".webp"}, {"GIF", ".gif"}, {"TIFF", ".tif"}};
  const auto it = suffix.find(format);
  if (it == suffix.end()) throw std::invalid_argument("unknown image format " + std::string(format));
  void* buffer = nullptr;
  size_t size = 0;
  // The buffer comes from GLib's allocator and belongs to this function, so it is copied out and
  // released with g_free.
  vimage(image).write_to_buffer(it->second.c_str(), &buffer, &size);
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

Image make_test_image(std::int64_t width, std::int64_t height, std::int64_t bands) {
  ensure_init();
  vips::VImage xy = vips::VImage::xyz(static_cast<int>(width), static_cast<int>(height));
  vips::VImage x = xy.extract_band(0), y = xy.extract_band(1);
  vips::VImage noise = vips::VImage::gaussnoise(static_cast<int>(width), static_cast<int>(height));
  // The last plane serves as alpha and runs from 55 to 254: x = 199 gives 254 and x = 200 starts
  // again at 55.
  std::vector<vips::VImage> planes = {(x * 7 + y * 3 + noise * 8) % 256, (y * 5 + noise * 6) % 256,
                                      (x * 2 + y * 9) % 256, x % 200 + 55};
  vips::VImage out = planes[0];
  if (bands == 2) out = out.bandjoin(planes[3]);
  if (bands >= 3) out = out.bandjoin(planes[1]).bandjoin(planes[2]);
  if (bands == 4) out = out.bandjoin(planes[3]);
  out = out.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set(
      "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  return wrap(out.copy_memory(), std::nullopt);
}

}  // namespace qorv_zavodizod::image_codec
