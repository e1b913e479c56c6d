// The file objects of the virtual file system: data files on the host disk or on a read-only
// device, and directories of either, with their positions and listings.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/scope_guard.h"
#include "refhost/vfs_internal.h"

namespace orb::refhost::vfs {

namespace {

// Presents open files and directories of the virtual file system through one interface,
// kernel::HostFile. A data call passes through DataFile, which checks access, settles the offset
// and keeps the position, then reaches the backing through the Raw calls that each subclass
// supplies. The backings are an open host file, a shadow that replaces a file when it is
// committed, and a file on a read-only device. Directories refuse data calls and instead walk a
// listing taken from a DirectorySource. Where two locks are needed, DataFile's own mutex is taken
// first and the backing's lock inside the Raw call, so code under a backing's lock must not call
// back into the position methods.
constexpr size_t kMaxTransfer = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// An event of 0 means that the caller asked for no signal. Both the signaler pointer and the
// callable behind it may be empty, and then the event is dropped quietly.
void SignalEvent(const FileContext& context, uint32_t event) {
  if (event != 0 && context.signaler && *context.signaler) (*context.signaler)(event);
}

// A file with data: the position, access checks and the kernel-style calls, over raw
// transfers of its backing.
class DataFile : public kernel::HostFile {
 public:
  explicit DataFile(FileContext context) : context_(std::move(context)) {}

  uint32_t GetAccess() override { return context_.access; }
  bool IsDirectory() override { return false; }

  // Neither uses nor moves the position, so it runs without mutex_ and can overlap a Read on the
  // same object.
  Expected<size_t> ReadAt(std::span<uint8_t> buffer, uint64_t offset) override {
    if (!AllowsRead(context_.access)) return Denied("read");
    return RawRead(buffer, offset);
  }

  Expected<size_t> WriteAt(std::span<const uint8_t> buffer, uint64_t offset) override {
    if (!AllowsWrite(context_.access)) return Denied("write");
    if (AppendOnly()) {
      // The size query and the write have to be one step: two appends through this object could
      // otherwise pick the same end and overwrite each other. The caller's offset is ignored on
      // this path.
      std::lock_guard lock(mutex_);
      auto size = RawSize();
      if (!size) return std::unexpected(std::move(size.error()));
      return RawWrite(buffer, *size);
    }
    return RawWrite(buffer, offset);
  }

  Expected<uint32_t> Read(std::span<uint8_t> buffer, int64_t offset, uint32_t event, bool end_is_success) override {
    // Declared before the lock, so it is destroyed after it: the event fires once mutex_ is
    // released, and it fires on every return below, errors included. A waiter that wakes up can
    // therefore call straight back into this file.
    ScopeGuard signal([this, event] { SignalEvent(context_, event); });
    if (!AllowsRead(context_.access)) return Denied("read");
    if (offset < 0 && offset != kernel::kCurrentPosition) return BadOffset(offset);
    std::lock_guard lock(mutex_);
    const uint64_t at = offset == kernel::kCurrentPosition ? position_ : static_cast<uint64_t>(offset);
    // An empty read succeeds ahead of the end-of-file test and leaves the position alone, even
    // when an explicit offset was given.
    if (buffer.empty()) return 0u;
    // The count is returned as 32 bits, so a longer buffer is cut to kMaxTransfer and the caller
    // sees a short count instead of a wrapped one.
    auto n = RawRead(buffer.first(std::min(buffer.size(), kMaxTransfer)), at);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes for a non-empty buffer means the end of the file. The caller chooses whether that
    // is an error or a successful count of 0.
    if (*n == 0 && !end_is_success) {
      return Fail(kStatusEndOfFile, fmt::format("'{}': read at {} is at the end of the file", context_.path, at));
    }
    // An explicit offset moves the position too: 100 bytes read at offset 4096 leave it at 4196,
    // wherever it was before. A failed read leaves it unchanged.
    position_ = at + *n;
    return static_cast<uint32_t>(*n);
  }

  // Follows the same order as Read: signal guard, access, offset, lock. An invalid offset is
  // refused even for an append-only file, although a valid one would be replaced there.
  Expected<uint32_t> Write(std::span<const uint8_t> buffer, int64_t offset, uint32_t event) override {
    ScopeGuard signal([this, event] { SignalEvent(context_, event); });
    if (!AllowsWrite(context_.access)) return Denied("write");
    if (offset < 0 && offset != kernel::kCurrentPosition) return BadOffset(offset);
    std::lock_guard lock(mutex_);
    uint64_t at = offset == kernel::kCurrentPosition ? position_ : static_cast<uint64_t>(offset);
    if (AppendOnly()) {
      auto size = RawSize();
      if (!size) return std::unexpected(std::move(size.error()));
      // The end replaces whatever offset was asked for. With a size of 500, writing 20 bytes at
      // offset 0 lands at 500 and leaves the position at 520.
      at = *size;
    }
    auto n = RawWrite(buffer.first(std::min(buffer.size(), kMaxTransfer)), at);
    if (!n) return std::unexpected(std::move(n.error()));
    position_ = at + *n;
    return static_cast<uint32_t>(*n);
  }

  // Computes the new position from a base and a signed distance, and changes position_ only when
  // the result is in range. The size is no limit: a seek beyond the end succeeds and leaves the
  // file's length as it is.
  Expected<uint64_t> Seek(int64_t distance, kernel::SeekOrigin origin) override {
    std::lock_guard lock(mutex_);
    uint64_t base = 0;
    switch (origin) {
      case kernel::SeekOrigin::kBegin: break;
      case kernel::SeekOrigin::kCurrent: base = position_; break;
      case kernel::SeekOrigin::kEnd: {
        auto size = RawSize();
        if (!size) return std::unexpected(std::move(size.error()));
        base = *size;
        break;
      }
      default:
        return Fail(kStatusInvalidParameter,
                    fmt::format("'{}': unknown seek origin {}", context_.path, static_cast<uint32_t>(origin)));
    }
    // The magnitude of a negative distance is built as -(distance + 1) + 1, because negating the
    // smallest int64_t directly would overflow. For -5 this gives 4 + 1 = 5, so a base of 3 is
    // refused and a base of 5 ends at 0.
    const bool before_start = distance < 0 && static_cast<uint64_t>(-(distance + 1)) + 1 > base;
    // Compares with the room left instead of adding first, so nothing can wrap. The base is capped
    // at kMaxPosition to keep the subtraction from going below zero; a base at or over the cap has
    // no room left.
    const bool too_far = distance > 0 && static_cast<uint64_t>(distance) > kMaxPosition - std::min(base, kMaxPosition);
    if (before_start || too_far) {
      return Fail(kStatusInvalidParameter, fmt::format("'{}': seek by {} from {} leaves the file's range",
                                                       context_.path, distance, base));
    }
    position_ = distance < 0 ? base - (static_cast<uint64_t>(-(distance + 1)) + 1) : base + static_cast<uint64_t>(distance);
    return position_;
  }

  Expected<void> SetEndOfFile() override {
    // This is the same test that AppendOnly negates, so a file whose writes are forced to the end
    // cannot be cut or extended here.
    if (!AllowsTruncate(context_.access)) return Denied("set the end of");
    std::lock_guard lock(mutex_);
    // The new end is the current position, so callers seek first. The lock keeps another call from
    // moving the position in between.
    return RawTruncate(position_);
  }

  // A data file has no entries to search: the pattern is ignored and FindNext reports the end at
  // once.
  void SetFindPattern(std::string_view) override {}
  std::optional<kernel::EntryInfo> FindNext() override { return std::nullopt; }

  // A failed size query also comes out as 0 here, so a caller that must tell an empty file from an
  // error needs GetEntryInfo.
  uint64_t GetSize() override {
    auto size = RawSize();
    return size ? *size : 0;
  }

  std::string GetPath() override { return context_.path; }

 protected:
  // The Raw calls do no access checks, which is the job of the public methods. ReadAt, GetSize and
  // ordinary WriteAt reach them without mutex_, so a backing with state of its own must lock it
  // itself.
  virtual Expected<size_t> RawRead(std::span<uint8_t> buffer, uint64_t offset) = 0;
  virtual Expected<size_t> RawWrite(std::span<const uint8_t> buffer, uint64_t offset) = 0;
  virtual Expected<uint64_t> RawSize() = 0;
  virtual Expected<void> RawTruncate(uint64_t size) = 0;

  // The word passed in completes the sentence "cannot ... the file", which is why SetEndOfFile
  // passes "set the end of".
  std::unexpected<Error> Denied(std::string_view what) const {
    return Fail(kStatusAccessDenied, fmt::format("'{}': cannot {} the file: it was opened without that access",
                                                 context_.path, what));
  }
  std::unexpected<Error> BadOffset(int64_t offset) const {
    return Fail(kStatusInvalidParameter, fmt::format("'{}': invalid file offset {}", context_.path, offset));
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  bool AppendOnly() const { return !AllowsTruncate(context_.access); }

  // Filled in by the constructor and only read afterwards, so the methods use it without a lock.
  FileContext context_;

 private:
  std::mutex mutex_;  // the position, and append-only writes
  uint64_t position_ = 0;
};

// Keeps no state besides the descriptor. Each transfer names its own offset, so the Raw calls need
// no lock, and host errors are turned into file system errors that carry the path.
class DiskFile final : public DataFile {
 public:
  DiskFile(UniqueFd fd, FileContext context) : DataFile(std::move(context)), fd_(std::move(fd)) {}

  Expected<kernel::EntryInfo> GetEntryInfo() override {
    auto stat = platform::StatFile(fd_.get());
    if (!stat) return FailSys(stat.error(), context_.path, "cannot read the file's facts");
    return ToEntryInfo(ToHostStat(*stat), context_.name, platform::GetStoredAttributes(fd_.get()));
  }

  Expected<void> Flush() override {
    auto synced = platform::SyncFile(fd_.get());
    if (!synced) return FailSys(synced.error(), context_.path, "cannot flush the file");
    return {};
  }

 protected:
  Expected<size_t> RawRead(std::span<uint8_t> buffer, uint64_t offset) override {
    auto n = platform::ReadFileAt(fd_.get(), buffer, offset);
    if (!n) return FailSys(n.error(), context_.path, "cannot read");
    return *n;
  }
  Expected<size_t> RawWrite(std::span<const uint8_t> buffer, uint64_t offset) override {
    auto n = platform::WriteFileAt(fd_.get(), buffer, offset);
    if (!n) return FailSys(n.error(), context_.path, "cannot write");
    return *n;
  }
  Expected<uint64_t> RawSize() override {
    auto stat = platform::StatFile(fd_.get());
    if (!stat) return FailSys(stat.error(), context_.path, "cannot read the file's size");
    return stat->size;
  }
  Expected<void> RawTruncate(uint64_t size) override {
    auto done = platform::TruncateFile(fd_.get(), size);
    if (!done) return FailSys(done.error(), context_.path, "cannot set the end of the file");
    return {};
  }

 private:
  UniqueFd fd_;
};

// A replacing write of a content item's file (see PendingWrite): the data calls go to the
// shadow until it is committed; a change after that starts a new shadow from the committed
// content, so that every change reaches the file whole.
class ShadowFile final : public DataFile {
 public:
  // The PendingWrite is shared: it can be committed from outside through PendingWrite::Commit
  // while this handle stays open and usable.
  ShadowFile(std::shared_ptr<PendingWrite> pending, FileContext context)
      : DataFile(std::move(context)), pending_(std::move(pending)) {}

  ~ShadowFile() override {
    std::lock_guard lock(pending_->mutex);
    // An empty shadow name marks that nothing is waiting to be committed; the whole class relies
    // on this convention.
    if (pending_->shadow.empty()) return;
    // The last handle is gone: the content is put in place now, or, when that fails, the old
    // file stays and the shadow goes.
    if (!CommitLocked(*pending_)) {
      (void)pending_->directory.UnlinkAt(pending_->shadow);
      pending_->shadow.clear();
    }
  }

  // Describes the descriptor being written, so before a commit the size is that of the new content
  // and not of the file still in place. The name comes from the context, which keeps the temporary
  // name out of sight.
  Expected<kernel::EntryInfo> GetEntryInfo() override {
    std::lock_guard lock(pending_->mutex);
    auto stat = platform::StatFile(pending_->fd.get());
    if (!stat) return FailSys(stat.error(), context_.path, "cannot read the file's facts");
    return ToEntryInfo(ToHostStat(*stat), context_.name, platform::GetStoredAttributes(pending_->fd.get()));
  }

  // Makes the bytes written so far durable but does not commit them: until CommitLocked runs, the
  // file's name still leads to the old content.
  Expected<void> Flush() override {
    std::lock_guard lock(pending_->mutex);
    auto synced = platform::SyncFile(pending_->fd.get());
    if (!synced) return FailSys(synced.error(), context_.path, "cannot flush the file");
    return {};
  }

  // The caller must hold pending.mutex. It is static so that PendingWrite::Commit can run it
  // without a file object, and with no shadow outstanding it succeeds without doing anything.
  static Expected<void> CommitLocked(PendingWrite& pending) {
    if (pending.shadow.empty()) return {};
    // The content is flushed before the rename. In the other order, a crash could leave the final
    // name on a file whose data had not reached the disk.
    if (auto synced = platform::SyncFile(pending.fd.get()); !synced) {
      return FailSys(synced.error(), pending.path, "cannot flush the new content");
    }
    if (auto renamed = pending.directory.RenameAt(pending.shadow, pending.directory, pending.name, true); !renamed) {
      return FailSys(renamed.error(), pending.path, "cannot put the new content in place");
    }
    // The rename has used up the temporary name, so it is forgotten even if the directory flush
    // below fails. From here on the next write or truncation starts a new shadow.
    pending.shadow.clear();
    if (auto synced = pending.directory.Sync(); !synced) {
      return FailSys(synced.error(), pending.path, "cannot flush the directory of the new content");
    }
    return {};
  }

 protected:
  Expected<size_t> RawRead(std::span<uint8_t> buffer, uint64_t offset) override {
    std::lock_guard lock(pending_->mutex);
    auto n = platform::ReadFileAt(pending_->fd.get(), buffer, offset);
    if (!n) return FailSys(n.error(), context_.path, "cannot read");
    return *n;
  }
  Expected<size_t> RawWrite(std::span<const uint8_t> buffer, uint64_t offset) override {
    std::lock_guard lock(pending_->mutex);
    // Runs under the same lock as the write itself, so no commit can slip in between and let the
    // bytes go straight into the committed file.
    if (auto shadowed = ShadowAgainLocked(); !shadowed) return std::unexpected(std::move(shadowed.error()));
    auto n = platform::WriteFileAt(pending_->fd.get(), buffer, offset);
    if (!n) return FailSys(n.error(), context_.path, "cannot write");
    return *n;
  }
  Expected<uint64_t> RawSize() override {
    std::lock_guard lock(pending_->mutex);
    auto stat = platform::StatFile(pending_->fd.get());
    if (!stat) return FailSys(stat.error(), context_.path, "cannot read the file's size");
    return stat->size;
  }
  Expected<void> RawTruncate(uint64_t size) override {
    std::lock_guard lock(pending_->mutex);
    // Changing the length is a change like a write: done directly after a commit, it would show up
    // in the file in place before the next commit.
    if (auto shadowed = ShadowAgainLocked(); !shadowed) return shadowed;
    auto done = platform::TruncateFile(pending_->fd.get(), size);
    if (!done) return FailSys(done.error(), context_.path, "cannot set the end of the file");
    return {};
  }

 private:
  // After a commit: a new shadow holding the committed content, for the next change.
  Expected<void> ShadowAgainLocked() {
    PendingWrite& pending = *pending_;
    // A shadow that is still uncommitted simply takes further changes; the copy below is made only
    // for the first change after a commit.
    if (!pending.shadow.empty()) return {};
    auto permissions = platform::FilePermissions(pending.fd.get());
    if (!permissions) return FailSys(permissions.error(), context_.path, "cannot read the file's permissions");
    platform::FileOpenMode mode;
    mode.read = true;
    mode.write = true;
    mode.create_new = true;
    // The new file will take the old one's place, so it is created with the old one's permissions.
    mode.permissions = *permissions;
    std::string shadow = platform::MakeTemporaryName(pending.name);
    auto fd = pending.directory.OpenFileAt(shadow, mode);
    if (!fd) return FailSys(fd.error(), context_.path, "cannot open a file beside it for the new content");
    // Each failure after the file is created must call this, or a partly filled temporary file
    // would stay in the directory.
    const auto discard = [&] { (void)pending.directory.UnlinkAt(shadow); };
    std::vector<uint8_t> chunk(size_t{1} << 16);
    // Copies in 64 KiB steps until a read gives nothing. With full reads, a file of 150000 bytes
    // takes 65536, 65536 and 18928 bytes, then a read of 0 ends the loop.
    for (uint64_t at = 0;;) {
      auto n = platform::ReadFileAt(pending.fd.get(), chunk, at);
      if (!n) {
        discard();
        return FailSys(n.error(), context_.path, "cannot read");
      }
      if (*n == 0) break;
      if (auto w = platform::WriteFileAt(fd->get(), std::span(chunk).first(*n), at); !w) {
        discard();
        return FailSys(w.error(), context_.path, "cannot write");
      }
      at += *n;
    }
    // The stored attributes do not come along with the bytes and have to be copied separately. A
    // failure here is ignored: the write goes on without them.
    if (const uint32_t stored = platform::GetStoredAttributes(pending.fd.get()); stored != 0) {
      (void)platform::SetStoredAttributes(fd->get(), stored);
    }
    // The switch comes only after the whole copy has succeeded. On any earlier return, pending
    // still describes the committed file, and the next change tries again.
    pending.fd = std::move(*fd);
    pending.shadow = std::move(shadow);
    return {};
  }

  std::shared_ptr<PendingWrite> pending_;
};

class DeviceFile final : public DataFile {
 public:
  DeviceFile(std::shared_ptr<kernel::IFileDevice> device, std::unique_ptr<kernel::IDeviceFile> file,
             kernel::EntryInfo info, FileContext context)
      : DataFile(std::move(context)), device_(std::move(device)), file_(std::move(file)), info_(std::move(info)) {}

  // Starts from the facts handed in at construction and takes only the size anew from the open
  // file.
  Expected<kernel::EntryInfo> GetEntryInfo() override {
    kernel::EntryInfo info = info_;
    std::lock_guard lock(io_mutex_);
    info.size = file_->GetSize();
    return info;
  }

  // Nothing can be written through this class, so there is nothing to flush and success is the
  // right answer.
  Expected<void> Flush() override { return {}; }

 protected:
  Expected<size_t> RawRead(std::span<uint8_t> buffer, uint64_t offset) override {
    // Calls into file_ are made one at a time. DataFile's mutex does not ensure this, because
    // ReadAt and GetSize do not take it.
    std::lock_guard lock(io_mutex_);
    return file_->ReadAt(buffer, offset);
  }
  // Reached only by a handle opened with write access; without it, DataFile has already refused
  // the call.
  Expected<size_t> RawWrite(std::span<const uint8_t>, uint64_t) override { return ReadOnly(); }
  Expected<uint64_t> RawSize() override {
    std::lock_guard lock(io_mutex_);
    return file_->GetSize();
  }
  Expected<void> RawTruncate(uint64_t) override { return ReadOnly(); }

 private:
  std::unexpected<Error> ReadOnly() const {
    return Fail(kStatusAccessDenied, fmt::format("'{}': the file is on a read-only device", context_.path));
  }

  // Members are destroyed in reverse order of declaration, so this one must stay above file_.
  std::shared_ptr<kernel::IFileDevice> device_;  // outlives file_
  std::unique_ptr<kernel::IDeviceFile> file_;
  kernel::EntryInfo info_;
  std::mutex io_mutex_;
};

// Holds a snapshot of the directory and a cursor into it. SetFindPattern takes a new snapshot and
// FindNext consumes it, so entries created during a search do not appear until the next
// SetFindPattern.
class DirectoryFile final : public kernel::HostFile {
 public:
  DirectoryFile(std::unique_ptr<DirectorySource> source, FileContext context)
      : source_(std::move(source)), context_(std::move(context)) {}

  uint32_t GetAccess() override { return context_.access; }
  bool IsDirectory() override { return true; }
  Expected<kernel::EntryInfo> GetEntryInfo() override { return source_->Info(); }
  Expected<void> Flush() override { return {}; }
  Expected<size_t> ReadAt(std::span<uint8_t>, uint64_t) override { return NoData("read"); }
  Expected<size_t> WriteAt(std::span<const uint8_t>, uint64_t) override { return NoData("write"); }
  Expected<uint32_t> Read(std::span<uint8_t>, int64_t, uint32_t event, bool) override {
    // The event is signalled although the request fails, so that a caller waiting on it is not
    // left hanging.
    SignalEvent(context_, event);
    return NoData("read");
  }
  Expected<uint32_t> Write(std::span<const uint8_t>, int64_t, uint32_t event) override {
    SignalEvent(context_, event);
    return NoData("write");
  }
  Expected<uint64_t> Seek(int64_t, kernel::SeekOrigin) override { return NoData("seek in"); }
  Expected<void> SetEndOfFile() override { return NoData("set the end of"); }

  void SetFindPattern(std::string_view pattern) override {
    std::lock_guard lock(mutex_);
    Start(pattern);
  }

  std::optional<kernel::EntryInfo> FindNext() override {
    std::lock_guard lock(mutex_);
    // A search without a pattern lists with "*". The snapshot is taken here, on first use, and not
    // when the directory is opened.
    if (!started_) Start("*");
    while (next_ < listing_.size()) {
      // The cursor moves past non-matching entries as well. A match is moved out of the listing,
      // which is fine because the cursor does not go back before Start replaces the listing.
      kernel::EntryInfo& entry = listing_[next_++];
      if (MatchPattern(pattern_, entry.name)) return std::move(entry);
    }
    return std::nullopt;
  }

  uint64_t GetSize() override { return 0; }
  std::string GetPath() override { return context_.path; }

 private:
  // The caller holds mutex_. The pattern is copied because the view may not outlive the call.
  void Start(std::string_view pattern) {
    pattern_ = std::string(pattern);
    auto listing = source_->List();
    // A failed listing is treated as an empty one, since FindNext has no way to return an error.
    // started_ is still set, so FindNext does not retry it; SetFindPattern does.
    listing_ = listing ? std::move(*listing) : std::vector<kernel::EntryInfo>{};
    next_ = 0;
    started_ = true;
  }

  std::unexpected<Error> NoData(std::string_view what) const {
    return Fail(kStatusInvalidDeviceRequest, fmt::format("'{}': cannot {} a directory", context_.path, what));
  }

  std::unique_ptr<DirectorySource> source_;
  FileContext context_;
  std::mutex mutex_;  // the listing
  bool started_ = false;
  std::string pattern_;
  std::vector<kernel::EntryInfo> listing_;
  size_t next_ = 0;
};

class DeviceDirectorySource final : public DirectorySource {
 public:
  DeviceDirectorySource(std::shared_ptr<kernel::IFileDevice> device, std::string relative)
      : device_(std::move(device)), relative_(std::move(relative)) {}

  Expected<std::vector<kernel::EntryInfo>> List() override {
    auto entries = device_->ListEntries(relative_);
    if (!entries) return std::unexpected(DeviceError(std::move(entries.error()), kStatusObjectNameNotFound));
    // Filters on names alone: the two dot entries and anything that looks like a temporary file
    // are left out of the listing.
    std::erase_if(*entries, [](const kernel::EntryInfo& e) {
      return e.name == "." || e.name == ".." || platform::IsTemporaryName(e.name);
    });
    return entries;
  }

  Expected<kernel::EntryInfo> Info() override {
    auto info = device_->GetEntryInfo(relative_);
    if (!info) return std::unexpected(DeviceError(std::move(info.error()), kStatusObjectNameNotFound));
    return info;
  }

 private:
  std::shared_ptr<kernel::IFileDevice> device_;
  std::string relative_;
};

}  // namespace

std::unique_ptr<kernel::HostFile> MakeDiskFile(UniqueFd fd, FileContext context) {
  return std::make_unique<DiskFile>(std::move(fd), std::move(context));
}

// Handles opened on this write stay valid. Calling it again with no change in between finds no
// shadow and succeeds.
Expected<void> PendingWrite::Commit() {
  std::lock_guard lock(mutex);
  return ShadowFile::CommitLocked(*this);
}

std::unique_ptr<kernel::HostFile> MakeShadowFile(std::shared_ptr<PendingWrite> pending, FileContext context) {
  return std::make_unique<ShadowFile>(std::move(pending), std::move(context));
}

void PendingWrites::Add(const std::shared_ptr<PendingWrite>& pending) {
  std::lock_guard lock(mutex_);
  // The list holds weak pointers and so does not keep a finished write alive. Dropping the expired
  // ones on each Add stops it from growing without end.
  std::erase_if(entries_, [](const std::weak_ptr<PendingWrite>& entry) { return entry.expired(); });
  entries_.push_back(pending);
}

// Returns owning pointers, so the writes found stay alive after mutex_ is released and the caller
// can commit them without holding it. Writes whose owners are all gone are skipped.
std::vector<std::shared_ptr<PendingWrite>> PendingWrites::Under(std::span<const std::string> components) {
  std::vector<std::shared_ptr<PendingWrite>> out;
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    auto pending = entry.lock();
    if (pending && StartsWithComponents(pending->components, components)) out.push_back(std::move(pending));
  }
  return out;
}

std::unique_ptr<kernel::HostFile> MakeDeviceFile(std::shared_ptr<kernel::IFileDevice> device,
                                                 std::unique_ptr<kernel::IDeviceFile> file, kernel::EntryInfo info,
                                                 FileContext context) {
  return std::make_unique<DeviceFile>(std::move(device), std::move(file), std::move(info), std::move(context));
}

std::unique_ptr<DirectorySource> MakeDeviceDirectorySource(std::shared_ptr<kernel::IFileDevice> device,
                                                           std::string relative) {
  return std::make_unique<DeviceDirectorySource>(std::move(device), std::move(relative));
}

std::unique_ptr<kernel::HostFile> MakeDirectoryFile(std::unique_ptr<DirectorySource> source, FileContext context) {
  return std::make_unique<DirectoryFile>(std::move(source), std::move(context));
}

}  // namespace orb::refhost::vfs
