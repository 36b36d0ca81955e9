// Wire bytes written as in the protocol tables: two hex digits per byte,
// separated by blanks ("08 01").
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvml_test {

// Converts both ways between raw bytes and lowercase hex text for test data. Text from to_hex
// reads back through from_hex to the same bytes, and empty input gives empty output.
inline std::string from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) throw std::invalid_argument("bad hex digit in test data");
    if (high < 0) {
      high = digit;
    } else {
      // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
      bytes.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in test data");
  return bytes;
}

inline std::string to_hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char b : bytes) {
    char buf[4];
    // The blank goes before the byte, so the text has none at its end.
    std::snprintf(buf, sizeof buf, hex.empty() ? "%02x" : " %02x", b);
    hex += buf;
  }
  return hex;
}

}  // namespace qvml_test
