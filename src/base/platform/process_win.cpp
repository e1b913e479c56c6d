// Child processes on Windows: CreateProcessW with the standard handles given and only those
// inherited, a wait on the process handle, and a reader thread per pipe (an anonymous pipe
// cannot be waited on together with another).
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <memory>
#include <mutex>
#include <thread>

#include "base/platform/process.h"
#include "base/platform/win_text.h"

namespace orb::platform {

// Shared with the reader threads, which hold its address, so it may be deleted only after they
// have finished. The mutex guards the fields of both pipes except the read handle and the thread
// object; arrived is signalled when a reader adds text or meets its end.
struct ChildProcess::Native {
  win::Handle process;
  struct Pipe {
    win::Handle read;
    std::thread reader;
    // 0 until the reader has recorded its own id; Reset needs it to cancel a blocked read.
    DWORD reader_id = 0;
    // The reader appends here and ReadSome moves it on to text_, so a reader never touches the
    // ChildProcess, which may be moved meanwhile.
    std::string pending;
    bool ended = false;
    // Set once ReadSome has reported the end, which `ended` alone cannot tell; this way the last
    // text and the end are each delivered once.
    bool end_taken = false;
  };
  Pipe pipes[2];
  std::mutex mutex;
  std::condition_variable arrived;
};

namespace {

// Windows ignores case in variable names, so Path and PATH are the same variable.
bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// This process's environment with the changes made, as CreateProcessW takes it: entries
// ending in a NUL each, and one more NUL.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : changes) wide.emplace_back(win::Wide(name), win::Wide(value));
  std::wstring block;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    // The strings lie end to end, each closed by a NUL, and an empty one marks the end of the
    // block.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // "=C:=C:\dir" entries name a drive's directory; the name starts after the first "=".
      const size_t equals = text.find(L'=', 1);
      // Searching from index 1 finds 3 in "=C:=C:\dir", which gives the name "=C:"; "PATH=x" gives
      // "PATH".
      const std::wstring_view name = text.substr(0, equals);
      const bool changed =
          std::any_of(wide.begin(), wide.end(), [&](const auto& change) { return SameName(change.first, name); });
      if (!changed) {
        block.append(text);
        block.push_back(L'\0');
      }
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (size_t i = 0; i < wide.size(); ++i) {
    // The last change of a name wins regardless of case: Path=a followed by PATH=b adds only
    // PATH=b.
    const bool later = std::any_of(wide.begin() + static_cast<std::ptrdiff_t>(i) + 1, wide.end(),
                                   [&](const auto& change) { return SameName(change.first, wide[i].first); });
    if (later || wide[i].second.empty()) continue;
    block += wide[i].first + L"=" + wide[i].second;
    block.push_back(L'\0');
  }
  // A block without entries still has to end in two NULs, so this one stands in for the missing
  // entry's.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Gives INVALID_HANDLE_VALUE on failure, not null, so callers must test for that before wrapping
// the handle. The share flags let others read, write, rename or delete the file while the child
// has it open.
HANDLE OpenInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An inheritable copy of one of this process's standard handles; none when it has none.
HANDLE InheritableStd(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  // The process's own handle may not be inheritable, so a copy is made that is. Closing the copy
  // after the start leaves the original open.
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The child's end of an output; the parent's read end of a pipe goes to `read_end`.
bool OpenOutput(const ProcessOutput& output, DWORD which, win::Handle& child_end, win::Handle& read_end,
                std::string& error) {
  HANDLE handle = nullptr;
  switch (output.kind) {
    case ProcessOutput::Kind::kInherit:
      // An empty handle is no error here: Start then passes null for that stream.
      child_end = win::Handle(InheritableStd(which));
      return true;
    case ProcessOutput::Kind::kDiscard:
      handle = OpenInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
      break;
    case ProcessOutput::Kind::kFile:
      handle = OpenInheritable(win::NativePath(output.file).c_str(), GENERIC_WRITE, CREATE_ALWAYS);
      break;
    case ProcessOutput::Kind::kPipe: {
      HANDLE read = nullptr;
      HANDLE write = nullptr;
      // Without security attributes neither end is inheritable. Only the write end is made so
      // below, and the read end stays with this process.
      if (!::CreatePipe(&read, &write, nullptr, 0)) {
        error = "cannot make a pipe: " + win::ErrorText(::GetLastError());
        return false;
      }
      read_end = win::Handle(read);
      child_end = win::Handle(write);
      if (!::SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        error = "cannot make a pipe: " + win::ErrorText(::GetLastError());
        return false;
      }
      return true;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    // Fetched before the message is built, since the calls that build it may change the last
    // error.
    const DWORD code = ::GetLastError();
    error = "cannot open " + (output.kind == ProcessOutput::Kind::kFile ? win::Utf8(output.file.native()) : "NUL") +
            ": " + win::ErrorText(code);
    return false;
  }
  child_end = win::Handle(handle);
  return true;
}

void ReadPipe(ChildProcess::Native* native, int index);

}  // namespace

ChildProcess ChildProcess::Start(const ProcessSpec& spec) {
  ChildProcess child;
  if (spec.args.empty()) {
    child.error_ = "no program to start";
    return child;
  }
  auto native = std::make_unique<Native>();
  win::Handle in, out, err;
  if (spec.inherit_stdin) {
    in = win::Handle(InheritableStd(STD_INPUT_HANDLE));
  } else {
    // A null device that does not open is not fatal; the child then starts without a stdin handle.
    const HANDLE null_in = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    if (null_in != INVALID_HANDLE_VALUE) in = win::Handle(null_in);
  }
  if (!OpenOutput(spec.out, STD_OUTPUT_HANDLE, out, native->pipes[0].read, child.error_) ||
      !OpenOutput(spec.err, STD_ERROR_HANDLE, err, native->pipes[1].read, child.error_)) {
    return child;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in ? in.get() : nullptr;
  startup.StartupInfo.hStdOutput = out ? out.get() : nullptr;
  startup.StartupInfo.hStdError = err ? err.get() : nullptr;
  // Only these handles reach the child: a pipe's write end held by another child started at
  // the same time would keep that pipe open past this child's end.
  std::vector<HANDLE> inherited;
  for (const win::Handle* handle : {&in, &out, &err}) {
    if (*handle && std::find(inherited.begin(), inherited.end(), handle->get()) == inherited.end()) {
      inherited.push_back(handle->get());
    }
  }
  SIZE_T attributes_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  // The call above only reports the size the list needs, and this buffer must outlive the list
  // made in it.
  std::vector<unsigned char> attributes(attributes_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool have_list = false;
  if (!inherited.empty() && ::InitializeProcThreadAttributeList(list, 1, 0, &attributes_size)) {
    // The list keeps a pointer to the data of `inherited`, so that vector must not change or go
    // away before CreateProcessW has run.
    have_list = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                            inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    if (!have_list) ::DeleteProcThreadAttributeList(list);
  }
  startup.lpAttributeList = have_list ? list : nullptr;

  // CreateProcessW may write into the command line, so it gets a buffer of its own. With no
  // application name passed, it takes the program from the first word.
  std::wstring command_line = win::Wide(QuoteCommandLine(spec.args));
  std::wstring environment = EnvironmentBlock(spec.environment);
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL created = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, !inherited.empty(), flags,
                                        environment.data(), nullptr, &startup.StartupInfo, &info);
  // Saved at once, because deleting the list may overwrite the last error.
  const DWORD error = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(list);
  if (!created) {
    child.error_ = "cannot start " + spec.args.front() + ": " + win::ErrorText(error);
    return child;
  }
  ::CloseHandle(info.hThread);
  native->process = win::Handle(info.hProcess);
  // The child's ends are closed here, so a pipe ends when the child does.
  in.Close();
  out.Close();
  err.Close();
  Native* raw = native.get();
  for (int i = 0; i < 2; ++i) {
    if (raw->pipes[i].read) {
      raw->pipes[i].reader = std::thread([raw, i] { ReadPipe(raw, i); });
    } else {
      // A stream without a pipe counts as ended and already reported, so ReadSome and pipes_open
      // need no separate case. When neither stream is piped, ReadSome returns false at once.
      raw->pipes[i].ended = raw->pipes[i].end_taken = true;
    }
  }
  child.started_ = true;
  child.id_ = static_cast<int>(info.dwProcessId);
  child.native_ = native.release();
  return child;
}

namespace {

// Runs on the reader's thread until ReadFile fails, which happens when the last write end is
// closed or when Reset cancels the read.
void ReadPipe(ChildProcess::Native* native, int index) {
  auto& pipe = native->pipes[index];
  {
    std::lock_guard lock(native->mutex);
    pipe.reader_id = ::GetCurrentThreadId();
  }
  for (;;) {
    char chunk[4096];
    DWORD got = 0;
    // Read without the lock, since this can block for as long as the child is silent and would
    // hold up ReadSome and the other reader.
    const BOOL ok = ::ReadFile(pipe.read.get(), chunk, sizeof chunk, &got, nullptr);
    std::lock_guard lock(native->mutex);
    if (!ok || got == 0) {
      if (ok) continue;  // a zero-length write
      pipe.ended = true;
      native->arrived.notify_all();
      return;
    }
    pipe.pending.append(chunk, got);
    native->arrived.notify_all();
  }
}

}  // namespace

std::optional<ProcessEnd> ChildProcess::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (end_ || native_ == nullptr) return end_;
  for (;;) {
    DWORD timeout_ms = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // Capped one below INFINITE, which would mean no limit at all; a deadline already passed
      // gives 0, a mere check of the handle.
      timeout_ms = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
    }
    const DWORD ready = ::WaitForSingleObject(native_->process.get(), timeout_ms);
    if (ready == WAIT_OBJECT_0) break;
    if (ready == WAIT_TIMEOUT) {
      // A timeout can come from the cap, about 49 days, and not from the deadline; the loop then
      // waits for the rest.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    return std::nullopt;  // WAIT_FAILED: the handle is unusable
  }
  DWORD code = 0;
  ::GetExitCodeProcess(native_->process.get(), &code);
  ProcessEnd end;
  // The code is unsigned, so 0xC0000005 shows up as -1073741819 in the int.
  end.status = static_cast<int>(code);
  end_ = end;
  return end_;
}

// A child ended this way reports status 1, just like a program that exits with 1 by itself.
void ChildProcess::Terminate() {
  if (native_ == nullptr || end_) return;
  ::TerminateProcess(native_->process.get(), 1);
}

bool ChildProcess::pipes_open() const {
  if (native_ == nullptr) return false;
  std::lock_guard lock(native_->mutex);
  // Looks at end_taken and not at ended, so a pipe counts as open until ReadSome has collected its
  // last text.
  return !native_->pipes[0].end_taken || !native_->pipes[1].end_taken;
}

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (native_ == nullptr) return false;
  std::unique_lock lock(native_->mutex);
  auto& pipes = native_->pipes;
  if (pipes[0].end_taken && pipes[1].end_taken) return false;
  // True while there is unread text or an end not yet reported. The wait checks it before looking
  // at the clock, so text already waiting is delivered even after the deadline.
  const auto news = [&] {
    return std::any_of(std::begin(pipes), std::end(pipes),
                       [](const auto& pipe) { return !pipe.pending.empty() || (pipe.ended && !pipe.end_taken); });
  };
  if (!native_->arrived.wait_until(lock, deadline, news)) return false;
  for (int i = 0; i < 2; ++i) {
    // Both pipes are emptied in one go. Text and end may come in the same call, which returns
    // true; once both ends are taken, the next call returns false.
    text_[i] += pipes[i].pending;
    pipes[i].pending.clear();
    if (pipes[i].ended) pipes[i].end_taken = true;
  }
  return true;
}

void ChildProcess::Reset() noexcept {
  if (native_ == nullptr) return;
  // The child has to end first, since its open write ends would keep the readers blocked.
  if (!end_) {
    Terminate();
    Wait(std::nullopt);
  }
  bool reader_left = false;
  for (auto& pipe : native_->pipes) {
    if (!pipe.reader.joinable()) continue;
    // The child has ended, so its pipes end too, unless a copy of the write end lives on
    // elsewhere (a process the child started): then the read is cancelled.
    std::unique_lock lock(native_->mutex);
    // Up to 20 waits of 50 ms, about a second for each pipe. The wait releases the lock, without
    // which the reader could not set ended.
    for (int attempt = 0; attempt < 20 && !pipe.ended; ++attempt) {
      if (native_->arrived.wait_for(lock, std::chrono::milliseconds(50), [&] { return pipe.ended; })) break;
      if (pipe.reader_id == 0) continue;
      // A cancel only hits a read in progress and misses a reader that is between two reads, which
      // is why it is repeated on each round.
      if (HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, pipe.reader_id)) {
        ::CancelSynchronousIo(thread);
        ::CloseHandle(thread);
      }
    }
    const bool ended = pipe.ended;
    lock.unlock();
    if (ended) {
      pipe.reader.join();
    } else {
      // A read that cannot be cancelled: the reader keeps its state, which is left to it.
      pipe.reader.detach();
      reader_left = true;
    }
  }
  // A detached reader still uses the mutex and its pipe in here, so the object is then left
  // allocated.
  if (!reader_left) delete native_;
  native_ = nullptr;
}

}  // namespace orb::platform

#endif  // _WIN32
