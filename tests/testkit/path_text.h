#pragma once
// A host path as test text: UTF-8 with '/' between the names on every host (Windows lists
// "dir\\file" natively), for comparing trees and listings. Header-only.
#include <filesystem>
#include <string>

namespace orb::testkit {

inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orb::testkit
