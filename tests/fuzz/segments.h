// How both fuzz targets read their input: pieces of text separated by zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The segments of data, split at its zero bytes; reading stops once there are more than most.
inline std::vector<std::string> Segments(const uint8_t* data, size_t size, size_t most) {
  std::vector<std::string> segments(1);
  for (size_t i = 0; i < size && segments.size() <= most; i++) {
    if (data[i] == 0) {
      segments.emplace_back();
    } else {
      segments.back().push_back(static_cast<char>(data[i]));
    }
  }
  return segments;
}
