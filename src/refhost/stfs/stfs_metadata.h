#pragma once
// Header and metadata of STFS content packages ("CON ", "LIVE", "PIRS"): the first
// 0x971A bytes of the file, before the block area.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orb::refhost::stfs {

inline constexpr size_t kHeaderSize = 0x971A;             // both metadata versions end here
inline constexpr uint32_t kMaxHeaderSizeField = 0x10000;  // sanity bound on the field at 0x340
inline constexpr size_t kLanguageCount = 12;

enum class PackageKind : uint8_t { kCon, kLive, kPirs };

struct LicenceEntry {
  uint64_t id = 0;
  uint32_t bits = 0;
  uint32_t flags = 0;
};

// The STFS volume descriptor at 0x379, as stored (before any byte-order decision; see
// PackageReadings for the reading the package ended up with).
struct VolumeDescriptor {
  uint8_t descriptor_size = 0;
  uint8_t block_separation = 0;
  std::array<uint8_t, 2> file_table_block_count_bytes{};
  std::array<uint8_t, 3> file_table_block_number_bytes{};
  uint16_t file_table_block_count = 0;   // little-endian reading of the bytes
  uint32_t file_table_block_number = 0;  // little-endian reading of the bytes
  std::array<uint8_t, 20> top_hash{};
  uint32_t allocated_blocks = 0;
  uint32_t unallocated_blocks = 0;
};

struct PackageMetadata {
  std::string magic;  // "CON ", "LIVE" or "PIRS"
  PackageKind kind = PackageKind::kLive;
  std::array<LicenceEntry, 16> licences{};
  std::array<uint8_t, 20> content_id{};  // the header hash
  uint32_t header_size = 0;
  uint32_t content_type = 0;
  uint32_t metadata_version = 0;
  uint64_t content_size = 0;
  uint32_t media_id = 0;
  uint32_t version = 0;
  uint32_t base_version = 0;
  uint32_t title_id = 0;
  uint8_t platform = 0;
  uint8_t executable_type = 0;
  uint8_t disc_number = 0;
  uint8_t discs_in_set = 0;
  uint32_t save_game_id = 0;
  std::array<uint8_t, 5> console_id{};
  uint64_t profile_id = 0;
  VolumeDescriptor volume;
  uint32_t data_file_count = 0;
  uint64_t data_file_combined_size = 0;
  uint32_t descriptor_type = 0;  // 0 STFS, 1 SVOD
  // Metadata version 2 only.
  std::array<uint8_t, 16> series_id{};
  std::array<uint8_t, 16> season_id{};
  uint16_t season_number = 0;
  uint16_t episode_number = 0;
  std::array<uint8_t, 20> device_id{};
  // UTF-8; index = console language - 1. Languages 10-12 exist in version 2 only.
  std::array<std::string, kLanguageCount> display_names;
  std::array<std::string, kLanguageCount> display_descriptions;
  std::string publisher_name;
  std::string title_name;
  uint8_t transfer_flags = 0;
  std::vector<uint8_t> thumbnail;
  std::vector<uint8_t> title_thumbnail;
};

// The first kHeaderSize bytes of a package. Refuses (kCorrupt, naming the file) a file whose
// magic is unknown, that is shorter than the header, or whose header-size field is out of range.
Expected<std::vector<uint8_t>> ReadPackageHeader(const std::filesystem::path& path);

// Parses the header bytes (at least kHeaderSize). `name` is used in error messages.
Expected<PackageMetadata> ParsePackageMetadata(std::span<const uint8_t> header, std::string_view name);

namespace detail {
// The checks ReadPackageHeader applies, on the first bytes of a file of `file_size` bytes.
Expected<void> CheckPackageHeader(std::span<const uint8_t> first_bytes, uint64_t file_size, std::string_view name);
}  // namespace detail

// "saved game", "marketplace content", ...; empty when the value is not known.
std::string_view ContentTypeName(uint32_t content_type);

}  // namespace orb::refhost::stfs
