/*
 * Loads the fixed-size header at the start of a content package, checks it and decodes it into a
 * PackageMetadata. ReadPackageHeader reads the bytes and has CheckPackageHeader judge them;
 * ParsePackageMetadata then picks fields from fixed offsets. The parser can also be given bytes
 * from elsewhere, so it repeats the length and magic checks, but not the range check on the
 * header-size field. Numbers are read big-endian except the two file table fields of the volume
 * descriptor. The functions share no state, and errors carry the name supplied by the caller or
 * built from the path.
 */
#include "refhost/stfs/stfs_metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/string_util.h"
#include "refhost/stfs/stfs_bytes.h"
#include "refhost/stfs/stfs_file_io.h"

namespace orb::refhost::stfs {
namespace {

using bytes::Le16;
using bytes::Le24;

// The smallest header-size value that still reaches the end of the metadata under either
// reading of the field (from the start of the file, or counting the bytes after 0x344).
constexpr uint32_t kMinHeaderSizeField = kHeaderSize - 0x344;

// UTF-16BE text of a slot, up to the first U+0000 or the end of the slot.
std::string Utf16BeText(std::span<const uint8_t> slot) {
  std::u16string text;
  // Stops before a lone trailing byte. A slot with no terminator is used in full, so 0x100 bytes
  // give up to 128 units.
  for (size_t i = 0; i + 1 < slot.size(); i += 2) {
    const char16_t unit = LoadBe<char16_t>(slot.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return string::ToUTF8(text);
}

template <size_t N>
std::array<uint8_t, N> Copy(const uint8_t* p) {
  // Left uninitialised because the copy fills all N bytes; the caller must make sure that p has
  // that many.
  std::array<uint8_t, N> out;
  std::copy_n(p, N, out.begin());
  return out;
}

}  // namespace

namespace detail {

Expected<void> CheckPackageHeader(std::span<const uint8_t> first_bytes, uint64_t file_size, std::string_view name) {
  // Both sizes are tested: the span guards the reads below, while file_size describes the file, of
  // which the span may be just the beginning.
  if (file_size < kHeaderSize || first_bytes.size() < kHeaderSize) {
    return MakeError(ErrorCode::kCorrupt, fmt::format("{}: {} bytes is shorter than a package header (0x{:X} bytes)",
                                                      name, file_size, kHeaderSize));
  }
  std::string_view magic(reinterpret_cast<const char*>(first_bytes.data()), 4);
  if (magic != "CON " && magic != "LIVE" && magic != "PIRS") {
    std::string shown;
    // Shown as hex because an unknown magic may not be printable; "LIVE" would read 4C495645.
    for (size_t i = 0; i < 4; ++i) shown += fmt::format("{:02X}", first_bytes[i]);
    return MakeError(ErrorCode::kCorrupt,
                     fmt::format("{}: not a content package (magic {} is not CON, LIVE or PIRS)", name, shown));
  }
  const uint32_t header_size = LoadBe<uint32_t>(first_bytes.data() + 0x340);
  // The lower bound works out to 0x971A - 0x344 = 0x93D6, and both bounds are themselves accepted.
  if (header_size < kMinHeaderSizeField || header_size > kMaxHeaderSizeField) {
    return MakeError(ErrorCode::kCorrupt, fmt::format("{}: header size 0x{:X} is out of range (0x{:X}..0x{:X})", name,
                                                      header_size, kMinHeaderSizeField, kMaxHeaderSizeField));
  }
  // The field may exceed kHeaderSize, so this is a separate test: a file of 0x971A bytes whose
  // field says 0xA000 passes the first check and fails here.
  if (file_size < header_size) {
    return MakeError(ErrorCode::kCorrupt,
                     fmt::format("{}: {} bytes is shorter than its header size 0x{:X}", name, file_size, header_size));
  }
  return {};
}

}  // namespace detail

Expected<std::vector<uint8_t>> ReadPackageHeader(const std::filesystem::path& path) {
  const std::string name = "package '" + path.string() + "'";
  auto file = ReadOnlyFile::Open(path);
  if (!file) return std::unexpected(file.error());
  // Limited to the file's size so that a short file reaches the check and gets its "shorter than a
  // package header" message instead of a read error.
  std::vector<uint8_t> header(std::min<uint64_t>(file->size(), kHeaderSize));
  if (auto read = file->ReadExact(0, header); !read) return std::unexpected(read.error());
  if (auto ok = detail::CheckPackageHeader(header, file->size(), name); !ok) return std::unexpected(ok.error());
  return header;
}

Expected<PackageMetadata> ParsePackageMetadata(std::span<const uint8_t> header, std::string_view name) {
  // This one test covers every fixed offset below: the furthest data, the title thumbnail or the
  // last version 2 description, ends at 0x971A at most.
  if (header.size() < kHeaderSize) {
    return MakeError(ErrorCode::kCorrupt, fmt::format("{}: header is truncated", name));
  }
  const uint8_t* h = header.data();
  PackageMetadata m;
  m.magic.assign(reinterpret_cast<const char*>(h), 4);
  if (m.magic == "CON ") {
    m.kind = PackageKind::kCon;
  } else if (m.magic == "LIVE") {
    m.kind = PackageKind::kLive;
  } else if (m.magic == "PIRS") {
    m.kind = PackageKind::kPirs;
  } else {
    return MakeError(ErrorCode::kCorrupt, fmt::format("{}: not a content package", name));
  }
  // Sixteen records of 0x10 bytes run from 0x22C up to 0x32C, where the content id starts.
  for (size_t i = 0; i < m.licences.size(); ++i) {
    const uint8_t* e = h + 0x22C + i * 0x10;
    m.licences[i] = {LoadBe<uint64_t>(e), LoadBe<uint32_t>(e + 8), LoadBe<uint32_t>(e + 12)};
  }
  m.content_id = Copy<20>(h + 0x32C);
  m.header_size = LoadBe<uint32_t>(h + 0x340);
  m.content_type = LoadBe<uint32_t>(h + 0x344);
  m.metadata_version = LoadBe<uint32_t>(h + 0x348);
  m.content_size = LoadBe<uint64_t>(h + 0x34C);
  m.media_id = LoadBe<uint32_t>(h + 0x354);
  m.version = LoadBe<uint32_t>(h + 0x358);
  m.base_version = LoadBe<uint32_t>(h + 0x35C);
  m.title_id = LoadBe<uint32_t>(h + 0x360);
  m.platform = h[0x364];
  m.executable_type = h[0x365];
  m.disc_number = h[0x366];
  m.discs_in_set = h[0x367];
  m.save_game_id = LoadBe<uint32_t>(h + 0x368);
  m.console_id = Copy<5>(h + 0x36C);
  m.profile_id = LoadBe<uint64_t>(h + 0x371);

  VolumeDescriptor& v = m.volume;
  v.descriptor_size = h[0x379];
  v.block_separation = h[0x37B];
  // Kept raw next to the little-endian value so that the byte order can still be reconsidered
  // later: 05 00 is 5 here but 1280 the other way round.
  v.file_table_block_count_bytes = Copy<2>(h + 0x37C);
  v.file_table_block_number_bytes = Copy<3>(h + 0x37E);
  v.file_table_block_count = Le16(h + 0x37C);
  v.file_table_block_number = Le24(h + 0x37E);
  v.top_hash = Copy<20>(h + 0x381);
  v.allocated_blocks = LoadBe<uint32_t>(h + 0x395);
  v.unallocated_blocks = LoadBe<uint32_t>(h + 0x399);

  m.data_file_count = LoadBe<uint32_t>(h + 0x39D);
  m.data_file_combined_size = LoadBe<uint64_t>(h + 0x3A1);
  m.descriptor_type = LoadBe<uint32_t>(h + 0x3A9);
  // For older versions the fields and language slots that depend on this keep their zero or empty
  // defaults.
  const bool v2 = m.metadata_version >= 2;
  if (v2) {
    m.series_id = Copy<16>(h + 0x3B1);
    m.season_id = Copy<16>(h + 0x3C1);
    m.season_number = LoadBe<uint16_t>(h + 0x3D1);
    m.episode_number = LoadBe<uint16_t>(h + 0x3D3);
  }
  m.device_id = Copy<20>(h + 0x3FD);
  // Nine slots of 0x100 bytes each: names fill 0x411 to 0xD11, and descriptions follow up to
  // 0x1611, where the publisher name begins.
  for (size_t i = 0; i < 9; ++i) {
    m.display_names[i] = Utf16BeText(header.subspan(0x411 + i * 0x100, 0x100));
    m.display_descriptions[i] = Utf16BeText(header.subspan(0xD11 + i * 0x100, 0x100));
  }
  // The extra languages occupy the tail of each image area, at 0x541A and 0x941A. In older
  // versions those bytes can be image data, so they must not be read as text.
  if (v2) {
    for (size_t i = 0; i < 3; ++i) {
      m.display_names[9 + i] = Utf16BeText(header.subspan(0x541A + i * 0x100, 0x100));
      m.display_descriptions[9 + i] = Utf16BeText(header.subspan(0x941A + i * 0x100, 0x100));
    }
  }
  m.publisher_name = Utf16BeText(header.subspan(0x1611, 0x80));
  m.title_name = Utf16BeText(header.subspan(0x1691, 0x80));
  m.transfer_flags = h[0x1711];
  // With version 2 the images must end where the extra text begins: 0x171A + 0x3D00 = 0x541A and
  // 0x571A + 0x3D00 = 0x941A. Otherwise the full 0x4000 is available, and the second image then
  // ends exactly at 0x971A.
  const size_t image_limit = v2 ? 0x3D00 : 0x4000;
  // An oversized length is cut to the area rather than refused, which keeps the copies inside the
  // header. A length of 0 gives an empty image.
  const size_t thumbnail_size = std::min<size_t>(LoadBe<uint32_t>(h + 0x1712), image_limit);
  const size_t title_thumbnail_size = std::min<size_t>(LoadBe<uint32_t>(h + 0x1716), image_limit);
  m.thumbnail.assign(h + 0x171A, h + 0x171A + thumbnail_size);
  m.title_thumbnail.assign(h + 0x571A, h + 0x571A + title_thumbnail_size);
  return m;
}

// The views refer to string literals, so they stay valid for the whole run. An unknown value gives
// an empty view, for which the caller has to supply its own text.
std::string_view ContentTypeName(uint32_t content_type) {
  switch (content_type) {
    case 0x00000001:
      return "saved game";
    case 0x00000002:
      return "marketplace content";
    case 0x00000003:
      return "publisher";
    case 0x00001000:
      return "console title";
    case 0x00002000:
      return "IPTV pause buffer";
    case 0x00004000:
      return "installed game";
    case 0x00005000:
      return "previous-generation title";
    case 0x00009000:
      return "avatar item";
    case 0x00010000:
      return "profile";
    case 0x00020000:
      return "gamer picture";
    case 0x00030000:
      return "theme";
    case 0x00040000:
      return "cache file";
    case 0x00050000:
      return "storage download";
    case 0x00060000:
      return "previous-generation saved game";
    case 0x00070000:
      return "previous-generation download";
    case 0x00080000:
      return "game demo";
    case 0x00090000:
      return "video";
    case 0x000A0000:
      return "game title";
    case 0x000B0000:
      return "installer";
    case 0x000C0000:
      return "game trailer";
    case 0x000D0000:
      return "arcade title";
    case 0x000E0000:
      return "managed-framework game";
    case 0x000F0000:
      return "licence store";
    case 0x00100000:
      return "movie";
    case 0x00200000:
      return "TV";
    case 0x00300000:
      return "music video";
    case 0x00400000:
      return "game video";
    case 0x00500000:
      return "podcast video";
    case 0x00600000:
      return "viral video";
    case 0x02000000:
      return "community game";
    default:
      return {};
  }
}

}  // namespace orb::refhost::stfs
