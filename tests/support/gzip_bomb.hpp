// Compressed replies that cost far more decoded than sent.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qorv_test {

// `text` in the gzip coding (zlib's default level).
inline std::string gzipped(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// About 100 KB that decode to 100 MiB of {"pad":[0,0,...]} (52 million zeros), compressed as it
// is written.
inline const std::string& hundred_mebibyte_bomb() {
  static const std::string bomb = [] {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out;
    std::string piece;
    for (int i = 0; i < 1 << 19; ++i) piece += ",0";
    const auto feed = [&](std::string_view text, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
      z.avail_in = static_cast<uInt>(text.size());
      do {
        char buffer[65536];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
      } while (z.avail_out == 0);
    };
    feed(R"({"pad":[0)", Z_NO_FLUSH);
    for (int i = 0; i < 100; ++i) feed(piece, Z_NO_FLUSH);  // 100 MiB
    feed("]}", Z_FINISH);
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

}  // namespace qorv_test
