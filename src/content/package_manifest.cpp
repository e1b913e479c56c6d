/*
 * Turns the fixed binary layout of a package header into a PackageInfo and carries those facts
 * through TOML text and back. ParsePackageHeader fills the structure at install time,
 * WriteManifestText turns it into the manifest, and ParseManifestText rebuilds it when packages
 * are listed. The thumbnail is the exception: it is taken from the header but left out of the
 * manifest text. The functions share no state beyond the offsets and key names below, and writer
 * and reader have to agree on those keys.
 */
#include "content/package_manifest.h"

#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/string_util.h"
#include "module/toml_values.h"
#include "host/package_services.h"

namespace orb::xam {
namespace {

// Byte offsets into the header, whose numbers are big-endian. ParsePackageHeader checks the total
// size once and then reads freely, so every field has to end within kernel::kPackageHeaderSize.
constexpr size_t kLicenseEntries = 0x22C;
constexpr size_t kLicenseEntryCount = 16;
constexpr size_t kLicenseEntrySize = 16;
constexpr size_t kContentIdOffset = 0x32C;
constexpr size_t kContentTypeOffset = 0x344;
constexpr size_t kMetadataVersionOffset = 0x348;
constexpr size_t kTitleIdOffset = 0x360;
constexpr size_t kVolumeTypeOffset = 0x3A9;
constexpr size_t kDisplayNames = 0x411;
// This is also where the largest thumbnail ends: 0x171A + 0x3D00 = 0x541A.
constexpr size_t kLaterDisplayNames = 0x541A;
// One name of 128 two-byte units fills a stride exactly, and nine of them from 0x411 end at 0xD11,
// where the description begins.
constexpr size_t kDisplayNameStride = 0x100;
constexpr size_t kNameUnits = 128;
constexpr size_t kDescriptionOffset = 0xD11;
constexpr size_t kPublisherOffset = 0x1611;
constexpr size_t kPublisherUnits = 64;
constexpr size_t kThumbnailSizeOffset = 0x1712;
constexpr size_t kThumbnailOffset = 0x171A;

constexpr std::string_view kTitleIdKey = "title_id";
constexpr std::string_view kContentTypeKey = "content_type";
constexpr std::string_view kLicenseMaskKey = "license_mask";
constexpr std::string_view kContentIdKey = "content_id";
constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kDescriptionKey = "description";
constexpr std::string_view kPublisherKey = "publisher";
constexpr std::string_view kDisplayNamesKey = "display_names";

// UTF-16 big-endian text of a fixed field, up to its NUL or its full width.
std::u16string HeaderText(std::span<const uint8_t> header, size_t offset, size_t units) {
  // Does no bounds check of its own; the caller must have made sure that offset + 2 * units lies
  // within the header.
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = LoadBe<char16_t>(header.data() + offset + 2 * i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::u16string ReadText(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  const auto* text = node->as_string();
  return text != nullptr ? string::ToUTF16(text->get()) : std::u16string();
}

// A display-name key: its leading decimal digits, kept as 8 bits; none without a digit or past
// 32 bits.
std::optional<uint8_t> LanguageOfKey(std::string_view key) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value, 10);
  if (error != std::errc() || end == key.data()) return std::nullopt;
  // Larger numbers wrap: "257" becomes language 1, just as "1" does.
  return static_cast<uint8_t>(value);
}

}  // namespace

uint32_t PackageVolumeType(std::span<const uint8_t> header) {
  // A short header gives 0, the same answer as an STFS package, so this is no test of validity.
  // InstallPackage parses the header first, which rejects short ones.
  if (header.size() < kVolumeTypeOffset + 4) return 0;
  return LoadBe<uint32_t>(header.data() + kVolumeTypeOffset);
}

Expected<PackageInfo> ParsePackageHeader(std::span<const uint8_t> header) {
  if (header.size() < kernel::kPackageHeaderSize) {
    return MakeError(ErrorCode::kCorrupt, fmt::format("the package header has {} bytes, {} expected", header.size(),
                                                      kernel::kPackageHeaderSize));
  }
  const uint8_t* h = header.data();
  PackageInfo info;
  info.title_id = LoadBe<uint32_t>(h + kTitleIdOffset);
  info.content_type = LoadBe<uint32_t>(h + kContentTypeOffset);
  for (size_t i = 0; i < kLicenseEntryCount; ++i) {
    const uint8_t* entry = h + kLicenseEntries + i * kLicenseEntrySize;
    // An entry counts only when its last word is not zero, and the masks of those entries are
    // combined: masks 1 and 4 give 5.
    if (LoadBe<uint32_t>(entry + 12) != 0) info.license_mask |= LoadBe<uint32_t>(entry + 8);
  }
  std::copy_n(h + kContentIdOffset, info.content_id.size(), info.content_id.begin());
  const bool later_languages = LoadBe<uint32_t>(h + kMetadataVersionOffset) >= 2;
  for (size_t n = 1; n <= 12; ++n) {
    // Below metadata version 2 the area for languages 10 to 12 is not read as names.
    if (n >= 10 && !later_languages) break;
    // Languages count from 1 and lie in two blocks: 3 is at 0x411 + 0x200 = 0x611, and 11 is at
    // 0x541A + 0x100 = 0x551A.
    const size_t offset =
        n <= 9 ? kDisplayNames + kDisplayNameStride * (n - 1) : kLaterDisplayNames + kDisplayNameStride * (n - 10);
    std::u16string name = HeaderText(header, offset, kNameUnits);
    // Empty names are left out, so a language found in the map has text. InstallPackage falls back
    // to the file name when language 1 is absent.
    if (!name.empty()) info.display_names.emplace(static_cast<uint8_t>(n), std::move(name));
  }
  info.description = HeaderText(header, kDescriptionOffset, kNameUnits);
  info.publisher = HeaderText(header, kPublisherOffset, kPublisherUnits);
  // The size comes from the package itself, so it is capped before the copy: a stated 0x5000 gives
  // 0x3D00 bytes, which keeps the copy out of the later names.
  const size_t thumbnail = std::min<size_t>(LoadBe<uint32_t>(h + kThumbnailSizeOffset), kPackageThumbnailMax);
  info.thumbnail.assign(h + kThumbnailOffset, h + kThumbnailOffset + thumbnail);
  return info;
}

std::string ContentIdText(const std::array<uint8_t, 20>& content_id) {
  std::string text;
  for (uint8_t byte : content_id) text += fmt::format("{:02X}", byte);
  return text;
}

std::string WriteManifestText(const PackageInfo& info, const std::optional<std::filesystem::path>& source) {
  toml::table root;
  root.insert(kTitleIdKey, static_cast<int64_t>(info.title_id));
  root.insert(kContentTypeKey, static_cast<int64_t>(info.content_type));
  root.insert(kLicenseMaskKey, static_cast<int64_t>(info.license_mask));
  root.insert(kContentIdKey, ContentIdText(info.content_id));
  if (source) root.insert(kSourceKey, string::PathToUTF8(*source));
  root.insert(kDescriptionKey, string::ToUTF8(info.description));
  root.insert(kPublisherKey, string::ToUTF8(info.publisher));
  toml::table names;
  for (const auto& [language, name] : info.display_names) {
    // The language is a uint8_t, which fmt prints as a number and not as a character, so 12 gives
    // the key "12" that LanguageOfKey can read.
    names.insert(fmt::format("{}", language), string::ToUTF8(name));
  }
  root.insert(kDisplayNamesKey, std::move(names));
  std::ostringstream out;
  out << root << '\n';
  return out.str();
}

Expected<PackageInfo> ParseManifestText(std::string_view text, std::string_view source_name) {
  auto parsed = ParseTomlText(text, source_name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  // ReadTomlInteger needs a flag to report into, but here it is not looked at, so odd values do
  // not reject the manifest.
  bool complete = true;  // what a manifest says beyond its facts is not kept
  PackageInfo info;
  info.title_id = ReadTomlInteger(root.get(kTitleIdKey), complete);
  info.content_type = ReadTomlInteger(root.get(kContentTypeKey), complete);
  info.license_mask = ReadTomlInteger(root.get(kLicenseMaskKey), complete);
  if (const toml::node* node = root.get(kContentIdKey); node != nullptr && node->is_string()) {
    const std::string& digits = node->as_string()->get();
    // With any length other than 40 digits the whole id stays zero.
    if (digits.size() == 2 * info.content_id.size()) {
      for (size_t i = 0; i < info.content_id.size(); ++i) {
        const int high = HexDigit(digits[2 * i]);
        const int low = HexDigit(digits[2 * i + 1]);
        // A bad digit spoils only its own byte: "G4" leaves it 0, and "4G" gives 0x04.
        if (high < 0) continue;
        info.content_id[i] = static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
      }
    }
  }
  if (const toml::node* node = root.get(kSourceKey); node != nullptr && node->is_string()) {
    info.source = string::to_path(node->as_string()->get());
  }
  info.description = ReadText(root, kDescriptionKey);
  info.publisher = ReadText(root, kPublisherKey);
  if (const toml::node* node = root.get(kDisplayNamesKey); node != nullptr && node->is_table()) {
    for (const auto& [key, value] : *node->as_table()) {
      const std::optional<uint8_t> language = LanguageOfKey(key.str());
      if (!language || !value.is_string()) continue;
      // When two keys give the same language the first one met is kept. toml++ walks a table in
      // key order, so "1" wins over "1x".
      info.display_names.try_emplace(*language, string::ToUTF16(value.as_string()->get()));
    }
  }
  return info;
}

}  // namespace orb::xam
