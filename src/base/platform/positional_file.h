#pragma once
// The few operating-system file calls the package reader and its extraction need: positional
// reads from one handle shared by all readers of a package, and exclusive creation of output
// files written by several threads at once.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/api.h"
#include "base/error.h"

namespace orb::platform {

class ORBBASE_API ReadOnlyFile {
 public:
  static Expected<ReadOnlyFile> Open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  uint64_t size() const { return size_; }
  // Reads exactly out.size() bytes at `offset`; callers check the range against size().
  // Safe to call from several threads at once.
  Expected<void> ReadExact(uint64_t offset, std::span<uint8_t> out) const;

 private:
  // A descriptor on POSIX hosts, a HANDLE on Windows; -1 when closed on both.
  ReadOnlyFile(intptr_t fd, uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  intptr_t fd_ = -1;
  uint64_t size_ = 0;
  std::string name_;
};

// A new file, refused when the name exists already (also as a symbolic link).
class ORBBASE_API NewFile {
 public:
  static Expected<NewFile> Create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  Expected<void> Write(std::span<const uint8_t> bytes);
  // Writes at `offset` without moving the file position; several threads may write
  // different ranges at once.
  Expected<void> WriteAt(std::span<const uint8_t> bytes, uint64_t offset) const;
  Expected<void> Close();

 private:
  NewFile(intptr_t fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  intptr_t fd_ = -1;
  std::string name_;
};

// Processors this process may run on (its affinity mask), at least 1.
ORBBASE_API unsigned UsableProcessors();

}  // namespace orb::platform
