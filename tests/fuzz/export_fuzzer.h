#pragma once
// Random calls into every export of the table, the way a careless or hostile title makes them:
// random registers and random guest-memory contents, on a running title of the reference host
// whose guest space is guarded (uncommitted pages fault).
//
// A run is a stream of calls numbered from 0 and fixed by its seed: call i draws its export,
// registers and memory refill from (seed, i) alone, so a run can be resumed at any call. A
// fault on guest memory that an export takes on the calling thread is the title's own fault
// (as on the console): the segment ends there and reports it; the title is abandoned with the
// process, since the frames the fault left may still hold locks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orb::fuzz {

struct SegmentOptions {
  uint64_t seed = 1;
  uint64_t first_call = 0;                  // the stream's call index to begin with
  uint64_t calls = 1000;                    // calls in this segment (fewer when one faults)
  std::chrono::milliseconds call_limit{2000};  // a call still running then is asked to stop
  std::chrono::milliseconds slow_limit{250};   // a call that took longer is listed as slow
  // Called before each call with its index and export (a progress line for the driver).
  void (*on_call)(uint64_t index, const std::string& name) = nullptr;
};

struct GuestFault {
  uint64_t call = 0;
  std::string name;
  uint32_t address = 0;
};

struct SlowCall {
  uint64_t call = 0;
  std::string name;
  std::chrono::milliseconds took{0};
};

struct SegmentResult {
  uint64_t next_call = 0;     // index after the last call that ran
  uint64_t returned = 0;      // calls that came back with a result
  uint64_t stopped = 0;       // calls ended by the watchdog's stop request
  size_t export_count = 0;    // entries of the table
  std::optional<GuestFault> fault;
  std::vector<SlowCall> slow;  // calls that took longer than the slow limit (fault or not)
  // Exports that threw something other than the stop exception: "call NAME: what".
  std::vector<std::string> exceptions;
  std::string error;          // set when the segment could not run at all
};

// Runs one segment on a fresh title in this process; the calling thread is the title's guest
// thread. Installs the process's guest fault handler.
SegmentResult RunSegment(const SegmentOptions& options);

// The export the stream calls at `index` of a table of `count` entries: every run of `count`
// consecutive calls from a multiple of `count` calls each export once.
size_t ExportForCall(uint64_t seed, uint64_t index, size_t count);

}  // namespace orb::fuzz
