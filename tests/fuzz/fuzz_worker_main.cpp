// orbxam_fuzz_worker: runs calls of a random-call stream in one process and says how it went
// on stdout, one line each:
//   call I NAME                 before call I
//   fault I NAME ADDRESS        call I touched uncommitted guest memory (hex address); the run ends
//   exception TEXT              an export threw
//   hang I NAME                 call I did not end after its stop request
//   slow I NAME MS              call I took MS milliseconds, more than the slow limit
//   end NEXT RETURNED STOPPED EXPORTS
// Exit status: 0 done, 2 bad usage or no title, 3 guest fault, 4 an export threw, 5 hang.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "fuzz/export_fuzzer.h"
#include "fuzz/fuzz_campaign.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process at once with `status`. On Windows not through ExitProcess, which runs every
// DLL's detach under the loader lock: a lock that a call cut short still holds (or a thread
// that ExitProcess ended while it held one) leaves it waiting for ever.
[[noreturn]] void EndNow(int status) {
#if defined(_WIN32)
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

// Ends the process when one call runs far past its stop request: nothing else can end a call
// blocked where the stop flag is not looked at.
class HangWatch {
 public:
  explicit HangWatch(std::chrono::milliseconds limit) : limit_(limit), worker_([this] { Run(); }) {}
  ~HangWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  void Begin(uint64_t index, const std::string& name) {
    std::lock_guard lock(mutex_);
    index_ = index;
    name_ = name;
    deadline_ = Clock::now() + limit_;
    armed_ = true;
    changed_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      const uint64_t index = index_;
      if (changed_.wait_until(lock, deadline_, [&] { return stopping_ || index_ != index; })) continue;
      std::printf("hang %llu %s\nend %llu 0 0 0\n", static_cast<unsigned long long>(index_), name_.c_str(),
                  static_cast<unsigned long long>(index_ + 1));
      std::fflush(stdout);
      EndNow(orb::fuzz::kWorkerHang);
    }
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t index_ = 0;
  std::string name_;
  Clock::time_point deadline_;
  bool armed_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

HangWatch* g_watch = nullptr;

void OnCall(uint64_t index, const std::string& name) {
  std::printf("call %llu %s\n", static_cast<unsigned long long>(index), name.c_str());
  std::fflush(stdout);
  g_watch->Begin(index, name);
}

std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

int Usage() {
  std::fprintf(stderr, "usage: orbxam_fuzz_worker --seed N [--from N] [--calls N] [--call-limit-ms N]\n");
  return orb::fuzz::kWorkerUsage;
}

}  // namespace

int main(int argc, char** argv) {
  orb::fuzz::SegmentOptions options;
  bool seeded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const auto value = Number(argv[++i]);
    if (!value) return Usage();
    if (flag == "--seed") {
      options.seed = *value;
      seeded = true;
    } else if (flag == "--from") {
      options.first_call = *value;
    } else if (flag == "--calls") {
      options.calls = *value;
    } else if (flag == "--call-limit-ms") {
      options.call_limit = std::chrono::milliseconds(*value);
    } else {
      return Usage();
    }
  }
  if (!seeded) return Usage();

  // A stopped call unwinds within a few of the stop checks' periods; far past that it hangs.
  HangWatch watch(options.call_limit * 3 + std::chrono::seconds(2));
  g_watch = &watch;
  options.on_call = &OnCall;
  const orb::fuzz::SegmentResult result = orb::fuzz::RunSegment(options);
  if (!result.error.empty()) {
    std::fprintf(stderr, "no title: %s\n", result.error.c_str());
    return orb::fuzz::kWorkerUsage;
  }
  for (const std::string& text : result.exceptions) std::printf("exception %s\n", text.c_str());
  for (const orb::fuzz::SlowCall& slow : result.slow) {
    std::printf("slow %llu %s %lld\n", static_cast<unsigned long long>(slow.call), slow.name.c_str(),
                static_cast<long long>(slow.took.count()));
  }
  if (result.fault) {
    std::printf("fault %llu %s %08x\n", static_cast<unsigned long long>(result.fault->call),
                result.fault->name.c_str(), result.fault->address);
  }
  std::printf("end %llu %llu %llu %zu\n", static_cast<unsigned long long>(result.next_call),
              static_cast<unsigned long long>(result.returned), static_cast<unsigned long long>(result.stopped),
              result.export_count);
  std::fflush(stdout);
  if (result.fault) {
    // The faulted title is abandoned, not torn down: the process ends here, without running
    // the static destructors that would reach into it.
    EndNow(orb::fuzz::kWorkerGuestFault);
  }
  g_watch = nullptr;
  return result.exceptions.empty() ? orb::fuzz::kWorkerDone : orb::fuzz::kWorkerException;
}
