// Opening a package: the header, its hash and metadata, the volume descriptor and the
// reading of the file-table fields; package time stamps.
#include "refhost/stfs/stfs_package_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "refhost/stfs/stfs_bytes.h"

namespace orb::refhost::stfs {

namespace {

// Date bits are year 15-9, month 8-5 and day 4-0; time bits are hour 15-11, minute 10-5 and
// two-second units 4-0. Masks already cap the day at 31, so only its lower bound is tested.
bool ValidTime(uint16_t date, uint16_t time) {
  const unsigned month = (date >> 5) & 0xF, day = date & 0x1F;
  const unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, half_seconds = time & 0x1F;
  return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && half_seconds < 30;
}

}  // namespace

// For example, 0x3C215A30 splits into date 0x3C21 and time 0x5A30. The date gives year 1980 + 30,
// month 1 and day 1, the time 11:17 and 16 * 2 = 32 seconds, so 2010-01-01 11:17:32.
std::optional<PackageTime> DecodePackageTime(uint32_t raw, bool time_first) {
  uint16_t date = static_cast<uint16_t>(raw >> 16), time = static_cast<uint16_t>(raw);
  if (time_first) std::swap(date, time);
  if (raw == 0 || !ValidTime(date, time)) return std::nullopt;
  PackageTime t;
  t.year = static_cast<uint16_t>(1980 + (date >> 9));
  t.month = static_cast<uint8_t>((date >> 5) & 0xF);
  t.day = static_cast<uint8_t>(date & 0x1F);
  t.hour = static_cast<uint8_t>(time >> 11);
  t.minute = static_cast<uint8_t>((time >> 5) & 0x3F);
  t.second = static_cast<uint8_t>((time & 0x1F) * 2);
  return t;
}

namespace detail {

using bytes::Be24;
using bytes::Sha1Matches;

// The steps depend on each other: ReadHeader fills the metadata and data_start_,
// ChooseFileTableFields reads the volume descriptor from it, and the file table is read once its
// place and the layout are settled. The first failure ends the opening.
Expected<std::shared_ptr<PackageState>> PackageState::Open(const fs::path& path) {
  auto file = ReadOnlyFile::Open(path);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<PackageState> state(new PackageState(path, std::move(*file)));
  if (auto ok = state->ReadHeader(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ChooseFileTableFields(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ChooseLayout(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ReadFileTable(); !ok) return std::unexpected(ok.error());
  // Emptied only after the last step has run; callers then get the state as const.
  state->visit_stamp_ = {};
  state->table_flags_ = {};
  state->header_ = {};
  return state;
}

Expected<void> PackageState::ReadHeader() {
  // The header hash covers [0x344, first table address); read that much when present.
  const uint64_t wanted = std::min<uint64_t>(file_.size(), kMaxHeaderSizeField + 0x344 + kBlockSize);
  // The limit leaves room for the larger reading of the header size, the field plus 0x344 rounded
  // up to a block. A shorter file is read whole, and the candidate loop copes with what is absent.
  header_.resize(wanted);
  if (auto read = file_.ReadExact(0, header_); !read) return std::unexpected(read.error());
  if (auto ok = detail::CheckPackageHeader(header_, file_.size(), name_); !ok) return std::unexpected(ok.error());
  auto metadata = ParsePackageMetadata(header_, name_);
  if (!metadata) return std::unexpected(metadata.error());
  metadata_ = std::move(*metadata);

  // The header size counts from the start of the file; one public account counts the bytes
  // after the field instead. The header hash tells the two apart when they round differently.
  const uint64_t size_field = metadata_.header_size;
  // Both readings round up to a whole block. A field of 0x971A gives 0xA000 either way, so one
  // candidate is enough; 0x9D00 gives 0xA000 directly and 0xB000 when 0x344 is added, and the hash
  // must decide.
  const uint64_t direct = (size_field + kBlockSize - 1) & ~uint64_t{kBlockSize - 1};
  const uint64_t after_field = (size_field + 0x344 + kBlockSize - 1) & ~uint64_t{kBlockSize - 1};
  std::vector<uint64_t> candidates{direct};
  if (after_field != direct) candidates.push_back(after_field);
  bool any_in_file = false;
  for (uint64_t candidate : candidates) {
    // A candidate beyond the bytes read cannot be hashed without running past header_.
    if (candidate > header_.size()) continue;
    any_in_file = true;
    std::span<const uint8_t> covered(header_.data() + 0x344, candidate - 0x344);
    if (Sha1Matches(covered, metadata_.content_id.data())) {
      data_start_ = candidate;
      readings_.first_table_address = static_cast<uint32_t>(candidate);
      readings_.header_size_counts_after_field = candidate != direct;
      break;
    }
  }
  // A zero data_start_ means no candidate matched. any_in_file then tells a file that is too short
  // from one whose header bytes do not fit the hash.
  if (data_start_ == 0) {
    if (!any_in_file) {
      return std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("the file ends inside the header (before 0x{:X})", direct)));
    }
    return std::unexpected(Fail(ErrorCode::kCorrupt, "the header hash at 0x32C does not match the header"));
  }

  const VolumeDescriptor& v = metadata_.volume;
  // The type is tested before the size and the block counts, so an SVOD package is reported as
  // unsupported and not as corrupt.
  if (metadata_.descriptor_type == 1) {
    return std::unexpected(Fail(ErrorCode::kNotSupported, "an SVOD volume (data in separate files), not STFS"));
  }
  if (metadata_.descriptor_type != 0) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("unknown volume descriptor type {}", metadata_.descriptor_type)));
  }
  if (v.descriptor_size != 0x24) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("volume descriptor size 0x{:X} is not 0x24", v.descriptor_size)));
  }
  // Summed in 64 bits, as two large 32-bit counts could wrap around to a small total and pass the
  // limit of 0xAA * 0xAA * 0xAA = 4913000 blocks.
  const uint64_t total = uint64_t{v.allocated_blocks} + v.unallocated_blocks;
  if (total > kMaxBlocks) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("{} blocks exceed the largest package ({})", total, kMaxBlocks)));
  }
  return {};
}

Expected<void> PackageState::ChooseFileTableFields() {
  // The two file-table fields are read little-endian; a package whose values only make
  // sense big-endian (inside the allocated blocks) shows the other reading.
  const VolumeDescriptor& v = metadata_.volume;
  const uint64_t total = uint64_t{v.allocated_blocks} + v.unallocated_blocks;
  // The count is held against the allocated blocks, the start against allocated plus unallocated.
  auto sane = [&](uint32_t count, uint32_t start) {
    return count >= 1 && count <= v.allocated_blocks && start < total;
  };
  const uint32_t be_count = LoadBe<uint16_t>(v.file_table_block_count_bytes.data());
  const uint32_t be_start = Be24(v.file_table_block_number_bytes.data());
  // Both fields switch byte order together, and little-endian wins when both readings fit. With
  // 100 allocated blocks and start 0, count bytes 00 01 read as 256 little-endian, which is
  // refused, and as 1 big-endian, which is taken.
  if (sane(v.file_table_block_count, v.file_table_block_number)) {
    file_table_count_ = v.file_table_block_count;
    file_table_start_ = v.file_table_block_number;
  } else if (sane(be_count, be_start)) {
    file_table_count_ = be_count;
    file_table_start_ = be_start;
    readings_.file_table_fields_big_endian = true;
  } else {
    return std::unexpected(Fail(ErrorCode::kCorrupt,
                                fmt::format("file table ({} blocks from block {}) lies outside the {} allocated blocks",
                                            v.file_table_block_count, v.file_table_block_number, v.allocated_blocks)));
  }
  return {};
}

}  // namespace detail
}  // namespace orb::refhost::stfs
