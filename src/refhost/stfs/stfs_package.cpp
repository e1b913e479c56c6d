// The package reader's public face: Package, PackageFile and OpenPackage over the open
// package's state.
#include "refhost/stfs/stfs_package.h"

#include <fmt/format.h>

#include <new>

#include "refhost/stfs/stfs_package_state.h"

namespace orb::refhost::stfs {

namespace fs = std::filesystem;
using detail::kNoNode;

// --- PackageFile / Package ------------------------------------------------------------

Expected<size_t> PackageFile::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  // The offset and length checks lie with the shared state; this handle adds just the node index
  // it was opened with.
  return state_->ReadAt(node_, offset, out);
}

Package::Package(std::shared_ptr<const detail::PackageState> state) : state_(std::move(state)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

const fs::path& Package::path() const { return state_->path(); }
const PackageMetadata& Package::metadata() const { return state_->metadata(); }
const PackageReadings& Package::readings() const { return state_->readings(); }
std::span<const PackageEntry> Package::entries() const { return state_->entries(); }
uint64_t Package::file_count() const { return state_->file_count(); }
uint64_t Package::total_file_size() const { return state_->total_file_size(); }

// Find answers kNoNode for the root, which has no element in entries(). A stand-alone entry is
// built for it: a directory with an empty path, size 0 and kNoNode as its index.
Expected<PackageEntry> Package::Stat(std::string_view path) const {
  auto node = state_->Find(path);
  if (!node) return std::unexpected(node.error());
  if (*node == kNoNode) {
    PackageEntry root;
    root.is_directory = true;
    root.index = kNoNode;
    return root;
  }
  return state_->entry(*node);
}

Expected<std::vector<PackageEntry>> Package::List(std::string_view directory) const {
  auto node = state_->Find(directory);
  if (!node) return std::unexpected(node.error());
  // The kNoNode test must come first, since entry() would otherwise index entries_ with
  // UINT32_MAX. The root passes as a directory.
  if (*node != kNoNode && !state_->entry(*node).is_directory) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("'{}' is not a directory", directory));
  }
  return state_->Children(*node);
}

Expected<PackageFile> Package::OpenFile(std::string_view path) const {
  auto node = state_->Find(path);
  if (!node) return std::unexpected(node.error());
  if (*node == kNoNode || state_->entry(*node).is_directory) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("'{}' is a directory", path));
  }
  // The file takes its own reference to the state, so it stays usable after this Package is moved
  // from or destroyed.
  return PackageFile(state_, *node, state_->entry(*node).size);
}

// Builds on OpenFile, so a directory or an unknown path fails there before anything is allocated.
Expected<std::vector<uint8_t>> Package::ReadFile(std::string_view path) const {
  auto file = OpenFile(path);
  if (!file) return std::unexpected(file.error());
  std::vector<uint8_t> bytes;
  try {
    // The size is the one the file table states and may exceed the memory at hand. A failed
    // allocation becomes an error result instead of an exception.
    bytes.resize(file->size());
  } catch (const std::bad_alloc&) {
    return MakeError(ErrorCode::kOutOfMemory, fmt::format("'{}' is too large to read at once", path));
  }
  auto got = file->ReadAt(0, bytes);
  if (!got) return std::unexpected(got.error());
  return bytes;
}

Expected<void> Package::ExtractTo(const fs::path& directory, const ExtractObserver& observer) const {
  return state_->ExtractTo(directory, observer);
}

// The Package is built only after every opening step has succeeded, so the accessors can use
// state_ without a check.
Expected<Package> OpenPackage(const fs::path& path) {
  auto state = detail::PackageState::Open(path);
  if (!state) return std::unexpected(state.error());
  return Package(std::move(*state));
}


}  // namespace orb::refhost::stfs
