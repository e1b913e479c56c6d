// File data of a package: reads at an offset, and extraction of the whole tree to a host
// directory (chunks read and checked ahead of the writer, written through a staging directory).
#include "refhost/stfs/stfs_package_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/host_file.h"
#include "base/scope_guard.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orb::refhost::stfs::detail {

Expected<size_t> PackageState::ReadAt(uint32_t node, uint64_t offset, std::span<uint8_t> out) const {
  const PackageEntry& entry = entries_[node];
  if (entry.is_directory)
    return std::unexpected(Fail(ErrorCode::kInvalidArgument, fmt::format("'{}' is a directory", entry.path)));
  if (offset >= entry.size) return size_t{0};
  const size_t length = static_cast<size_t>(std::min<uint64_t>(out.size(), entry.size - offset));
  const std::vector<Extent>& extents = nodes_[node].extents;
  std::array<uint8_t, kBlockSize> scratch;
  size_t done = 0;
  while (done < length) {
    const uint64_t position = offset + done;
    const uint32_t file_block = static_cast<uint32_t>(position / kBlockSize);
    const size_t within = static_cast<size_t>(position % kBlockSize);
    auto it = std::upper_bound(extents.begin(), extents.end(), file_block,
                               [](uint32_t b, const Extent& x) { return b < x.file_block; });
    const Extent& x = *std::prev(it);
    const uint32_t n = x.data_block + (file_block - x.file_block);
    // Blocks of one level-0 group lie side by side in the file.
    const uint32_t contiguous = std::min(x.count - (file_block - x.file_block), kHashEntries - n % kHashEntries);
    if (within == 0 && length - done >= kBlockSize) {
      const uint32_t count =
          static_cast<uint32_t>(std::min<uint64_t>({contiguous, (length - done) / kBlockSize, kMaxBatchBlocks}));
      if (auto ok = ReadBlocks(n, count, out.data() + done); !ok) return std::unexpected(ok.error());
      done += size_t{count} * kBlockSize;
    } else {
      if (auto ok = ReadBlocks(n, 1, scratch.data()); !ok) return std::unexpected(ok.error());
      const size_t take = std::min(kBlockSize - within, length - done);
      std::copy_n(scratch.data() + within, take, out.data() + done);
      done += take;
    }
  }
  return length;
}

namespace {

struct Chunk {
  uint32_t node;
  uint64_t offset;
  uint32_t length;
};

// The chunks of an extraction, each read, checked and written into its file by one worker:
// a chunk is written by the processor that hashed it, while its bytes are still in that
// processor's cache, and no single writer limits the work. Files are created in package order
// as their first chunk is handed out, and closed by whoever writes their last chunk.
class ChunkWriter {
 public:
  using ReadFn = std::function<Expected<size_t>(const Chunk&, std::span<uint8_t>)>;
  using FinishFn = std::function<Expected<void>(uint32_t node)>;  // after a file's last chunk

  ChunkWriter(std::span<const Chunk> chunks, const std::vector<fs::path>& paths, ReadFn read, FinishFn finish)
      : chunks_(chunks), paths_(paths), read_(std::move(read)), finish_(std::move(finish)), files_(paths.size()) {
    for (const Chunk& c : chunks_) files_[c.node].chunks_left++;
  }

  // Runs every chunk on `workers` threads (none: on this one), calling `report` on this thread
  // after each chunk written; `report` answering false stops the work with its error.
  Expected<void> Run(unsigned workers, const std::function<Expected<void>()>& report) {
    if (workers == 0) {
      std::vector<uint8_t> buffer(kChunkBytes);
      for (size_t i = 0; i < chunks_.size(); ++i) {
        if (auto ok = Take(i); !ok) return ok;
        if (auto ok = Process(i, buffer); !ok) return ok;
        if (auto go = report(); !go) return go;
      }
      return {};
    }
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
    Expected<void> outcome;
    std::unique_lock lock(mutex_);
    size_t reported = 0;
    for (;;) {
      changed_.wait(lock, [&] { return finished_ == threads.size() || (completed_ != reported && !stop_); });
      if (completed_ != reported && !stop_) {
        reported = completed_;
        lock.unlock();
        Expected<void> go = report();
        lock.lock();
        if (!go) {
          outcome = std::move(go);
          stop_ = true;
        }
        continue;
      }
      if (finished_ == threads.size()) break;
    }
    lock.unlock();
    for (std::thread& t : threads) t.join();
    if (!outcome) return outcome;
    if (failure_) return std::unexpected(std::move(failure_->second));
    return {};
  }

  uint64_t bytes_done() const { return bytes_done_.load(std::memory_order_relaxed); }
  uint64_t files_done() const { return files_done_.load(std::memory_order_relaxed); }

 private:
  struct Output {
    std::optional<NewFile> file;
    std::atomic<uint32_t> chunks_left{0};
  };

  // Creates the chunk's file when this is its first chunk (in hand-out order, so files are
  // created in package order).
  Expected<void> Take(size_t i) {
    const Chunk& c = chunks_[i];
    if (c.offset != 0) return {};
    auto file = NewFile::Create(paths_[c.node]);
    if (!file) return std::unexpected(file.error());
    files_[c.node].file.emplace(std::move(*file));
    return {};
  }

  Expected<void> Process(size_t i, std::vector<uint8_t>& buffer) {
    const Chunk& c = chunks_[i];
    auto got = read_(c, {buffer.data(), c.length});
    if (!got) return std::unexpected(got.error());
    Output& out = files_[c.node];
    if (auto ok = out.file->WriteAt({buffer.data(), c.length}, c.offset); !ok) return ok;
    bytes_done_.fetch_add(c.length, std::memory_order_relaxed);
    if (out.chunks_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if (auto ok = out.file->Close(); !ok) return ok;
      if (auto ok = finish_(c.node); !ok) return ok;
      files_done_.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
  }

  void Work() {
    std::vector<uint8_t> buffer(kChunkBytes);
    for (;;) {
      size_t i;
      Expected<void> ok;
      {
        std::lock_guard lock(mutex_);
        if (stop_ || next_ >= chunks_.size()) break;
        i = next_++;
        ok = Take(i);
      }
      if (ok) ok = Process(i, buffer);
      {
        std::lock_guard lock(mutex_);
        if (ok) {
          ++completed_;
        } else {
          // The first failing chunk in package order is the one reported.
          if (!failure_ || failure_->first > i) failure_.emplace(i, std::move(ok.error()));
          stop_ = true;
        }
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    changed_.notify_all();
  }

  std::span<const Chunk> chunks_;
  const std::vector<fs::path>& paths_;
  ReadFn read_;
  FinishFn finish_;
  std::vector<Output> files_;
  std::atomic<uint64_t> bytes_done_{0};
  std::atomic<uint64_t> files_done_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;
  size_t completed_ = 0;
  size_t finished_ = 0;
  bool stop_ = false;
  std::optional<std::pair<size_t, Error>> failure_;
};

Error FsError(ErrorCode code, const std::string& what, const std::error_code& ec) {
  return Error(code, what + ": " + ec.message());
}

// A file-table time stamp (UTC) as a host file time; none when it is no valid date.
std::optional<fs::file_time_type> ModificationTime(const std::optional<PackageTime>& time) {
  if (!time) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{time->year}, month{time->month}, day{time->day}};
  if (!date.ok() || time->hour > 23 || time->minute > 59 || time->second > 59) return std::nullopt;
  const sys_seconds stamp = sys_days{date} + hours{time->hour} + minutes{time->minute} + seconds{time->second};
  return file_clock::from_sys(stamp);
}

}  // namespace

Expected<void> PackageState::WriteTree(const fs::path& root, const ExtractObserver& observer) const {
  std::vector<fs::path> paths(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    paths[i] = (node.parent == kNoNode ? root : paths[node.parent]) / node.name;
    if (entries_[i].is_directory) {
      std::error_code ec;
      if (!fs::create_directory(paths[i], ec) || ec) {
        return std::unexpected(FsError(ErrorCode::kIo, "cannot create directory '" + paths[i].string() + "'",
                                       ec ? ec : std::make_error_code(std::errc::file_exists)));
      }
    }
  }

  // Hashing dominates: every usable processor reads, checks and writes chunks.
  const unsigned processors = UsableProcessors();
  const unsigned workers = processors < 2 ? 0 : std::min(processors, 16u);
  // Chunks are handed out from a few files in turn, so that workers mostly write different
  // files (writes to one file serialise in the host's file system); files join the turn in
  // package order, and no more than `window` are open at once.
  const size_t window = std::clamp<size_t>(workers, 1, 8);
  std::vector<Chunk> chunks;
  {
    std::vector<Chunk> active;  // the next chunk of each file in the turn
    size_t next_file = 0;
    for (;;) {
      while (active.size() < window && next_file < nodes_.size()) {
        const size_t i = next_file++;
        if (entries_[i].is_directory || entries_[i].size == 0) continue;
        active.push_back({static_cast<uint32_t>(i), 0, 0});
      }
      if (active.empty()) break;
      for (size_t a = 0; a < active.size();) {
        Chunk& c = active[a];
        const uint64_t size = entries_[c.node].size;
        chunks.push_back({c.node, c.offset, static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, size - c.offset))});
        c.offset += kChunkBytes;
        if (c.offset >= size) {
          active.erase(active.begin() + static_cast<ptrdiff_t>(a));
        } else {
          ++a;
        }
      }
    }
  }

  ExtractProgress progress;
  for (const PackageEntry& entry : entries_) {
    if (entry.is_directory) continue;
    progress.bytes_total += entry.size;
    ++progress.files_total;
  }
  auto keep_going = [&]() -> Expected<void> {
    if (!observer || observer(progress)) return {};
    return std::unexpected(Error(ErrorCode::kBusy, "the extraction was interrupted"));
  };
  if (auto go = keep_going(); !go) return go;

  auto set_time = [&](uint32_t node) -> Expected<void> {
    if (auto written = ModificationTime(entries_[node].update_time)) {
      std::error_code ec;
      fs::last_write_time(paths[node], *written, ec);
      if (ec) return std::unexpected(FsError(ErrorCode::kIo, "cannot set the time of '" + paths[node].string() + "'", ec));
    }
    return {};
  };
  // Empty files have no chunk: they are made here.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (entries_[i].is_directory || entries_[i].size != 0) continue;
    auto file = NewFile::Create(paths[i]);
    if (!file) return std::unexpected(file.error());
    if (auto ok = file->Close(); !ok) return std::unexpected(ok.error());
    if (auto ok = set_time(static_cast<uint32_t>(i)); !ok) return ok;
    ++progress.files_done;
  }
  const uint64_t empty_files = progress.files_done;

  ChunkWriter writer(
      chunks, paths, [this](const Chunk& c, std::span<uint8_t> out) { return ReadAt(c.node, c.offset, out); }, set_time);
  return writer.Run(chunks.size() < 2 ? 0 : workers, [&]() -> Expected<void> {
    progress.bytes_done = writer.bytes_done();
    progress.files_done = empty_files + writer.files_done();
    return keep_going();
  });
}

Expected<void> PackageState::ExtractTo(const fs::path& directory, const ExtractObserver& observer) const {
  auto done = Extract(directory, observer);
  if (!done && done.error().message.find(name_) == std::string::npos) {
    return std::unexpected(Fail(done.error().kind(), "extraction failed: " + done.error().message));
  }
  return done;
}

Expected<void> PackageState::Extract(const fs::path& directory, const ExtractObserver& observer) const {
  if (directory.empty()) return std::unexpected(Error(ErrorCode::kInvalidArgument, "no extraction directory given"));
  std::error_code ec;
  fs::path target = fs::absolute(directory, ec);
  if (ec)
    return std::unexpected(
        FsError(ErrorCode::kInvalidArgument, "bad extraction directory '" + directory.string() + "'", ec));
  target = target.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (target == target.root_path()) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "cannot extract into the root directory"));
  }
  const fs::path parent = target.parent_path();

  const fs::file_status status = fs::symlink_status(target, ec);
  const bool target_exists = fs::exists(status);
  const bool target_is_link = fs::is_symlink(status);
  if (target_exists && !fs::is_directory(fs::status(target, ec))) {
    return std::unexpected(Error(ErrorCode::kAlreadyExists, "'" + target.string() + "' exists and is not a directory"));
  }
  bool target_empty = true;
  if (target_exists) {
    for (const fs::directory_entry& existing : fs::directory_iterator(target, ec)) {
      target_empty = false;
      const std::string name = existing.path().filename().string();
      for (uint32_t child : root_children_) {
        if (string::utf8_equal_case(name, nodes_[child].name)) {
          return std::unexpected(
              Error(ErrorCode::kAlreadyExists, fmt::format("'{}' exists already in '{}'", name, target.string())));
        }
      }
    }
    if (ec) return std::unexpected(FsError(ErrorCode::kIo, "cannot list '" + target.string() + "'", ec));
  }

  // Missing ancestors are created, and removed again when the extraction fails.
  std::vector<fs::path> created;
  ScopeGuard remove_created([&created] {
    std::error_code ignored;
    for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ignored);
  });
  {
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, ec) && ec) {
        return std::unexpected(FsError(ErrorCode::kIo, "cannot create '" + it->string() + "'", ec));
      }
      created.push_back(*it);
    }
  }

  // Everything is written into a staging directory beside the target, then moved in. It is a
  // host temporary: listings skip it, and once a killed process has left it a sweep removes it.
  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    staging = parent / platform::MakeTemporaryName(target.filename().string() + ".extract");
    if (fs::create_directory(staging, ec)) break;
    if (ec || attempt >= 16) {
      return std::unexpected(FsError(ErrorCode::kIo, "cannot create a staging directory in '" + parent.string() + "'",
                                     ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
  }
  std::vector<std::pair<fs::path, fs::path>> moved;
  ScopeGuard remove_staging([&] {
    std::error_code ignored;
    for (const auto& [from, to] : moved) fs::rename(to, from, ignored);
    (void)platform::RemoveTree(staging);
  });

  if (auto ok = WriteTree(staging, observer); !ok) return std::unexpected(ok.error());

  // A missing target or an empty directory is replaced by the staging directory in one
  // step; otherwise (or through a symbolic link) the top-level entries are moved one by one.
  if (!target_exists || (target_empty && !target_is_link)) {
    fs::rename(staging, target, ec);
    if (ec && target_exists) {
      // A host whose renames replace no directory (Windows): the empty one goes first, and
      // comes back when the move fails all the same.
      std::error_code removed;
      if (fs::remove(target, removed)) {
        fs::rename(staging, target, ec);
        if (ec) fs::create_directory(target, removed);
      }
    }
    if (ec)
      return std::unexpected(
          FsError(ErrorCode::kIo, "cannot move the extracted files to '" + target.string() + "'", ec));
  } else {
    for (uint32_t child : root_children_) {
      fs::path from = staging / nodes_[child].name, to = target / nodes_[child].name;
      if (fs::exists(fs::symlink_status(to, ec))) {
        return std::unexpected(
            Error(ErrorCode::kAlreadyExists, "'" + to.string() + "' appeared during the extraction"));
      }
      fs::rename(from, to, ec);
      if (ec) return std::unexpected(FsError(ErrorCode::kIo, "cannot move '" + from.string() + "'", ec));
      moved.emplace_back(from, to);
    }
    moved.clear();
    fs::remove(staging, ec);
  }
  remove_staging.Dismiss();
  remove_created.Dismiss();
  return {};
}


}  // namespace orb::refhost::stfs::detail
