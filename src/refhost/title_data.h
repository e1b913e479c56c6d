#pragma once
// The title's data resource: an XDBF database holding the title's achievements (XACH), its
// string tables per language (XSTR), its default language (XSTC), its title header (XTHD) and
// its images. Everything in it is big-endian.
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "host/package_services.h"

namespace orb::refhost {

inline constexpr uint16_t kXdbfNamespaceMetadata = 1;
inline constexpr uint16_t kXdbfNamespaceImage = 2;
inline constexpr uint16_t kXdbfNamespaceStrings = 3;
inline constexpr uint32_t kSectionAchievements = 0x58414348;     // "XACH"
inline constexpr uint32_t kSectionDefaultLanguage = 0x58535443;  // "XSTC"
inline constexpr uint32_t kSectionTitleHeader = 0x58544844;      // "XTHD"
inline constexpr uint32_t kSectionStrings = 0x58535452;          // "XSTR"

// Reads the whole database and checks it: every used entry inside the bytes, every section it
// reads whole, every string id an achievement names present in a string table. Anything else
// is kCorrupt with what was wrong; the bytes are not kept.
Expected<std::unique_ptr<kernel::ITitleData>> ParseTitleData(std::span<const uint8_t> bytes);

}  // namespace orb::refhost
