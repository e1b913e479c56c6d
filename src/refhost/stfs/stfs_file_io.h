#pragma once
// The few operating-system file calls the package reader needs: positional reads from one
// descriptor shared by all readers of a package, and exclusive creation of output files.
// Kept in one place so a port only touches this file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"

namespace orb::refhost::stfs {

class ReadOnlyFile {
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
  ReadOnlyFile(int fd, uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string name_;
};

// A new file, refused when the name exists already (also as a symbolic link).
class NewFile {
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
  NewFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// Processors this process may run on (its affinity mask), at least 1.
unsigned UsableProcessors();

}  // namespace orb::refhost::stfs
