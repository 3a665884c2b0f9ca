// The data of each event-stream frame of a recorded body, read independently of the library's parser:
// LF or CRLF lines, blank-line separated, "data:" lines joined with newlines.
#pragma once

#include <string>
#include <vector>

namespace qorv_test {

inline std::vector<std::string> sse_frame_data(const std::string& body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) text += body[i];
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    std::string frame = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 2;
    std::string data;
    bool any = false;
    std::size_t pos = 0;
    while (pos <= frame.size()) {
      std::size_t nl = frame.find('\n', pos);
      std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? frame.size() + 1 : nl + 1;
      if (line.rfind("data:", 0) != 0) continue;
      std::string value = line.substr(5);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      data += (any ? "\n" : "") + value;
      any = true;
    }
    if (any) out.push_back(data);
  }
  return out;
}

}  // namespace qorv_test
