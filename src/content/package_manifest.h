#pragma once
// What a console package is: the facts read from its header, and the package manifest that an
// installed package leaves beside its header file (file name + ".package.toml").
//
// Manifest keys: "title_id", "content_type", "license_mask" (integers), "content_id" (40
// upper-case hex digits), "source" (the package file of an in-place install, UTF-8),
// "description", "publisher" (UTF-8) and "display_names" (a table keyed by the language number
// in decimal). Reading is lenient: a key that is missing or of another kind gives 0 or empty.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/content_manager.h"

namespace orb::xam {

inline constexpr std::string_view kManifestSuffix = ".package.toml";
// The thumbnail image inside a content item's directory.
inline constexpr std::string_view kThumbnailFileName = "__thumbnail.png";
inline constexpr size_t kPackageThumbnailMax = 0x3D00;

// The facts of a package header (kernel::kPackageHeaderSize bytes; fewer is kCorrupt). No source.
Expected<PackageInfo> ParsePackageHeader(std::span<const uint8_t> header);
// The volume descriptor type of a header (0: an STFS package).
uint32_t PackageVolumeType(std::span<const uint8_t> header);

// The manifest text of an installed package; `source` only for in-place installs.
std::string WriteManifestText(const PackageInfo& info, const std::optional<std::filesystem::path>& source);
// A manifest's facts; a TOML parse failure is the parser's description of it (kCorrupt).
Expected<PackageInfo> ParseManifestText(std::string_view text, std::string_view source_name);

// The content id as 40 upper-case hexadecimal digits.
std::string ContentIdText(const std::array<uint8_t, 20>& content_id);

}  // namespace orb::xam
