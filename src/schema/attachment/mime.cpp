/*
 * Finds the type of a file from its bytes and the usual extension of a MIME type. guess_signature
 * compares fixed byte patterns, libmagic_mime_type asks libmagic through one shared handle under a
 * mutex, and preferred_extension looks into a built-in table and then one read from the system.
 * These three do not call each other, so the caller decides which to use and in what order. Both
 * extension tables are built on first use and not changed afterwards, so reading them takes no
 * lock.
 */
#include "schema/attachment/mime.hpp"

#include <magic.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::schema::attachment::detail {
namespace {

bool starts_with_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  // The length test must come first, because substr throws when the offset lies beyond the end, as
  // offset 257 does for a short file.
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

using namespace std::string_view_literals;

// ISO base media files: the brand after "ftyp" at offset 4.
std::optional<Signature> guess_ftyp(std::string_view bytes) {
  // Twelve bytes are the size field, "ftyp" and the brand, four each. With fewer, the brand would
  // be cut short and wrongly fall through to the mp4 default.
  if (!starts_with_at(bytes, 4, "ftyp") || bytes.size() < 12) return std::nullopt;
  const std::string_view brand = bytes.substr(8, 4);
  if (brand == "avif" || brand == "avis") return Signature{"avif", "image/avif"};
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return Signature{"heic", "image/heic"};
  // Brands are exactly four bytes, so the trailing spaces are part of the comparison.
  if (brand == "M4A " || brand == "M4B ") return Signature{"m4a", "audio/mp4"};
  if (brand == "qt  ") return Signature{"mov", "video/quicktime"};
  if (brand == "3gp4" || brand == "3gp5" || brand == "3g2a") return Signature{"3gp", "video/3gpp"};
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP") return Signature{"m4v", "video/x-m4v"};
  // Brands not listed above, such as "isom", count as plain MP4.
  return Signature{"mp4", "video/mp4"};
}

}  // namespace

// Tests run from the most specific to the weakest and the first match wins. The returned views
// point to string literals, so they stay valid after the input bytes are gone.
std::optional<Signature> guess_signature(std::string_view b) {
  struct Magic {
    std::size_t offset;
    std::string_view bytes;
    Signature type;
  };
  // The sv suffix keeps zero bytes inside the patterns; as a C string, "MM\0*" would end after two
  // bytes. Some literals are split in two because a hex escape swallows the hex digits that
  // follow, such as the "E" of "ELF". The tar mark sits at offset 257, so it needs at least 262
  // bytes of input.
  static constexpr Magic kTable[] = {
      {0, "\x89PNG\r\n\x1a\n"sv, {"png", "image/png"}},
      {0, "\xFF\xD8\xFF"sv, {"jpg", "image/jpeg"}},
      {0, "GIF87a"sv, {"gif", "image/gif"}},
      {0, "GIF89a"sv, {"gif", "image/gif"}},
      {0, "II*\0"sv, {"tif", "image/tiff"}},
      {0, "MM\0*"sv, {"tif", "image/tiff"}},
      {0, "8BPS"sv, {"psd", "image/vnd.adobe.photoshop"}},
      {0, "\0\0\1\0"sv, {"ico", "image/x-icon"}},
      {0, "%PDF"sv, {"pdf", "application/pdf"}},
      {0, "{\\rtf"sv, {"rtf", "application/rtf"}},
      {0, "%!"sv, {"ps", "application/postscript"}},
      {0, "PK\x03\x04"sv, {"zip", "application/zip"}},
      {0, "\x1F\x8B\x08"sv, {"gz", "application/gzip"}},
      {0, "BZh"sv, {"bz2", "application/x-bzip2"}},
      {0, "7z\xBC\xAF\x27\x1C"sv, {"7z", "application/x-7z-compressed"}},
      {0, "Rar!\x1A\x07"sv, {"rar", "application/vnd.rar"}},
      {0, "\xFD" "7zXZ\0"sv, {"xz", "application/x-xz"}},
      {257, "ustar"sv, {"tar", "application/x-tar"}},
      {0, "SQLite format 3\0"sv, {"sqlite", "application/x-sqlite3"}},
      {0, "\x7F" "ELF"sv, {"elf", "application/x-executable"}},
      {0, "\0asm"sv, {"wasm", "application/wasm"}},
      {0, "ID3"sv, {"mp3", "audio/mpeg"}},
      {0, "\xFF\xFB"sv, {"mp3", "audio/mpeg"}},
      {0, "\xFF\xF3"sv, {"mp3", "audio/mpeg"}},
      {0, "\xFF\xF2"sv, {"mp3", "audio/mpeg"}},
      {0, "OggS"sv, {"ogg", "audio/ogg"}},
      {0, "fLaC"sv, {"flac", "audio/x-flac"}},
      {0, "#!AMR"sv, {"amr", "audio/amr"}},
      {0, "MThd"sv, {"mid", "audio/midi"}},
      {0, "FLV\x01"sv, {"flv", "video/x-flv"}},
      {0, "wOFF"sv, {"woff", "application/font-woff"}},
      {0, "wOF2"sv, {"woff2", "application/font-woff"}},
  };
  // RIFF is shared by several formats; bytes 4 to 7 hold a length and bytes 8 to 11 name the form.
  // An unknown form falls through to the later tests.
  if (starts_with_at(b, 0, "RIFF") && b.size() >= 12) {
    const std::string_view form = b.substr(8, 4);
    if (form == "WEBP") return Signature{"webp", "image/webp"};
    if (form == "WAVE") return Signature{"wav", "audio/x-wav"};
    if (form == "AVI ") return Signature{"avi", "video/x-msvideo"};
  }
  // WebM and Matroska start with the same four bytes, so the word "webm" within the first 64 bytes
  // decides. Without it the answer is mkv.
  if (starts_with_at(b, 0, "\x1A\x45\xDF\xA3"sv)) {
    const std::string_view head = b.substr(0, std::min<std::size_t>(b.size(), 64));
    if (head.find("webm") != std::string_view::npos) return Signature{"webm", "video/webm"};
    return Signature{"mkv", "video/x-matroska"};
  }
  // This has to run before the table: an "ftyp" box of 256 bytes starts with the size 00 00 01 00,
  // which is also the ico pattern.
  if (auto ftyp = guess_ftyp(b)) return ftyp;
  for (const auto& m : kTable)
    if (starts_with_at(b, m.offset, m.bytes)) return m.type;
  // Two letters are a weak mark, so this comes last and asks for 14 bytes, the size of a BMP file
  // header.
  if (starts_with_at(b, 0, "BM") && b.size() >= 14) return Signature{"bmp", "image/bmp"};
  return std::nullopt;
}

std::string libmagic_mime_type(std::string_view bytes) {
  static std::mutex mutex;
  static magic_t cookie = nullptr;
  // Held until the function returns, because the text from magic_buffer belongs to the shared
  // handle and the next call may overwrite it. The returned string is built before the lock is
  // released.
  std::lock_guard lock(mutex);
  if (cookie == nullptr) {
    magic_t made = magic_open(MAGIC_MIME_TYPE);
    if (made == nullptr) throw qorv_core::RuntimeError("libmagic could not be initialised.");
    if (magic_load(made, nullptr) != 0) {
      // The message belongs to the handle, so it has to be copied before magic_close frees it.
      std::string error = magic_error(made) ? magic_error(made) : "unknown error";
      magic_close(made);
      throw qorv_core::RuntimeError("libmagic could not load its database: " + error);
    }
    // Stored only after the database has loaded. A failed start leaves cookie null, and the next
    // call tries again from the beginning.
    cookie = made;
  }
  const char* result = magic_buffer(cookie, bytes.data(), bytes.size());
  if (result == nullptr) {
    const char* error = magic_error(cookie);
    throw qorv_core::RuntimeError(std::string("libmagic failed: ") + (error ? error : "unknown error"));
  }
  return result;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using ExtensionTable = std::unordered_map<std::string, std::string>;

// Preferred extensions of common types; they win over the system table, whose first listed
// extension is not always the usual one (image/jpeg lists "jpeg" first).
const ExtensionTable& builtin_table() {
  // Keys must be in lower case, since preferred_extension lowercases its argument before the
  // lookup; values carry their leading dot.
  static const ExtensionTable table = {
      {"application/json", ".json"},  {"application/octet-stream", ".bin"}, {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},    {"application/gzip", ".gz"},          {"application/xml", ".xml"},
      {"application/javascript", ".js"}, {"application/msword", ".doc"},    {"application/rtf", ".rtf"},
      {"application/postscript", ".ps"}, {"application/x-tar", ".tar"},     {"application/wasm", ".wasm"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.ms-excel", ".xls"}, {"application/vnd.ms-powerpoint", ".ppt"},
      {"audio/mpeg", ".mp3"},         {"audio/mp4", ".m4a"},                {"audio/ogg", ".ogg"},
      {"audio/x-wav", ".wav"},        {"audio/wav", ".wav"},                {"audio/flac", ".flac"},
      {"audio/x-flac", ".flac"},      {"audio/aac", ".aac"},                {"audio/webm", ".weba"},
      {"image/jpeg", ".jpg"},         {"image/png", ".png"},                {"image/gif", ".gif"},
      {"image/webp", ".webp"},        {"image/bmp", ".bmp"},                {"image/tiff", ".tiff"},
      {"image/svg+xml", ".svg"},      {"image/x-icon", ".ico"},             {"image/avif", ".avif"},
      {"image/heic", ".heic"},        {"text/plain", ".txt"},               {"text/html", ".html"},
      {"text/css", ".css"},           {"text/csv", ".csv"},                 {"text/markdown", ".md"},
      {"text/xml", ".xml"},           {"text/javascript", ".js"},           {"video/mp4", ".mp4"},
      {"video/mpeg", ".mpeg"},        {"video/quicktime", ".mov"},          {"video/webm", ".webm"},
      {"video/x-msvideo", ".avi"},    {"video/x-matroska", ".mkv"},         {"video/3gpp", ".3gp"},
  };
  return table;
}

// MIME type -> first extension listed in the system table (/etc/mime.types).
const ExtensionTable& system_table() {
  // Built once, by the first caller. If the file cannot be opened, the loop does not run and the
  // table stays empty, which is not treated as an error.
  static const ExtensionTable table = [] {
    ExtensionTable out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type;
      std::string ext;
      // A type with no extension after it is skipped. From "image/jpeg jpeg jpg" only ".jpeg" is
      // kept, and emplace ignores later lines for a type already present.
      if (fields >> type >> ext) out.emplace(lower(type), "." + ext);
    }
    return out;
  }();
  return table;
}

}  // namespace

// "IMAGE/JPEG" is lowercased and found in the built-in table as ".jpg". Parameters are not cut
// off, so "text/html; charset=utf-8" finds no built-in entry; pass the bare type.
std::optional<std::string> preferred_extension(std::string_view mime_type) {
  const std::string key = lower(mime_type);
  if (auto it = builtin_table().find(key); it != builtin_table().end()) return it->second;
  if (auto it = system_table().find(key); it != system_table().end()) return it->second;
  return std::nullopt;
}

}  // namespace qorv_zavodizod::schema::attachment::detail
