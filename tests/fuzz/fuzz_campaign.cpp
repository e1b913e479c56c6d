/*
 * Runs a seed's calls in worker processes, one after another, and adds up what they print.
 * RunCampaign gives each worker the whole rest of the range, Spawn waits for it and brings back
 * its end state and output, and the loop reads that output line by line to fill the report and to
 * find where the next worker begins. The workers share two output file names in the scratch
 * directory, so one has to be finished and read before the next starts.
 */
#include "fuzz/fuzz_campaign.h"

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/platform/process.h"

namespace orb::fuzz {
namespace {

// How one worker ended. exit_code and signal are never both set, and both are empty when the
// process did not start. A killed worker may carry either of them too, so killed has to be looked
// at first.
struct WorkerRun {
  bool started = false;
  bool killed = false;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::vector<std::string> lines;
  std::string err;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last `count` lines of a text.
std::string Tail(const std::string& text, size_t count) {
  size_t at = text.size();
  // The newline that ends the text is counted too, hence count + 1 newlines. With the lines a and
  // b and a count of 1, the walk passes the newline after b and stops at the one after a; the
  // result is that newline and line b.
  for (size_t lines = 0; at > 0 && lines <= count;) {
    --at;
    if (text[at] == '\n') ++lines;
  }
  return text.substr(at);
}

WorkerRun Spawn(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                std::chrono::seconds limit) {
  WorkerRun run;
  // With files instead of pipes nothing has to read while the worker runs, and the lines it
  // flushed before a crash or a kill are still there afterwards.
  const std::filesystem::path out = scratch / "worker.stdout";
  const std::filesystem::path err = scratch / "worker.stderr";
  platform::ProcessSpec spec;
  spec.args = args;
  spec.out = platform::ProcessOutput::ToFile(out);
  spec.err = platform::ProcessOutput::ToFile(err);
  platform::ChildProcess child = platform::ChildProcess::Start(spec);
  if (!child.started()) return run;
  run.started = true;
  std::optional<platform::ProcessEnd> end = child.WaitFor(limit);
  if (!end) {
    run.killed = true;
    child.Terminate();
    // The second wait has no limit: the process must be gone before its files are read here and
    // used again by the next worker.
    end = child.Wait(std::nullopt);
  }
  // A Windows program that died of an exception has its code as its exit status.
  if (end && end->signal == 0) run.exit_code = end->status;
  if (end && end->signal != 0) run.signal = end->signal;
  std::istringstream lines(ReadFile(out));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.lines.push_back(line);
  }
  run.err = ReadFile(err);
  return run;
}

// The index of the last call a worker began, from its "call I NAME" lines.
std::optional<std::pair<uint64_t, std::string>> LastCall(const WorkerRun& run) {
  // Searched from the back, since other lines may follow the last call line. One that lacks its
  // index or name is passed over.
  for (auto line = run.lines.rbegin(); line != run.lines.rend(); ++line) {
    std::istringstream words(*line);
    std::string tag, name;
    uint64_t index = 0;
    if (words >> tag >> index >> name && tag == "call") return std::pair{index, name};
  }
  return std::nullopt;
}

}  // namespace

std::string WorkerCommand(const std::filesystem::path& worker, uint64_t seed, uint64_t first, uint64_t calls,
                          std::chrono::milliseconds call_limit) {
  return fmt::format("{} --seed {} --from {} --calls {} --call-limit-ms {}", worker.string(), seed, first, calls,
                     call_limit.count());
}

CampaignReport RunCampaign(const CampaignOptions& options) {
  CampaignReport report;
  const uint64_t end = options.first_call + options.calls;
  uint64_t next = options.first_call;
  std::set<std::string> called;
  // Every worker advances by at least one call, so this ends after at most `calls` workers.
  while (next < end) {
    // Each worker is asked for everything that is left and stops early on a fault. With calls 0 to
    // 999 and a fault in call 17, the next worker gets --from 18 --calls 982.
    const uint64_t count = end - next;
    const std::string command = WorkerCommand(options.worker, options.seed, next, count, options.call_limit);
    WorkerRun run = Spawn({options.worker.string(), "--seed", std::to_string(options.seed), "--from",
                           std::to_string(next), "--calls", std::to_string(count), "--call-limit-ms",
                           std::to_string(options.call_limit.count())},
                          options.scratch, options.worker_limit);
    ++report.workers;
    if (!run.started) {
      report.failures.push_back(fmt::format("cannot start {}", options.worker.string()));
      break;
    }
    uint64_t resume = next;
    bool ended_cleanly = false;
    for (const std::string& line : run.lines) {
      std::istringstream words(line);
      std::string tag;
      words >> tag;
      if (tag == "call") {
        uint64_t index = 0;
        std::string name;
        if (words >> index >> name) called.insert(name);
      } else if (tag == "fault") {
        GuestFault fault;
        // The index is decimal and the address hexadecimal, so std::hex comes after the first two
        // words: "fault 17 NAME 0000a000" gives address 0xa000 and resume 18.
        words >> fault.call >> fault.name >> std::hex >> fault.address;
        report.guest_faults.push_back(fault);
        resume = fault.call + 1;
      } else if (tag == "slow") {
        SlowCall slow;
        int64_t ms = 0;
        if (words >> slow.call >> slow.name >> ms) {
          slow.took = std::chrono::milliseconds(ms);
          report.slow_calls.push_back(slow);
        }
      } else if (tag == "exception" || tag == "hang") {
        report.failures.push_back(fmt::format("{} (reproduce: {})", line, command));
      } else if (tag == "end") {
        uint64_t after = 0, returned = 0, stopped = 0;
        size_t exports = 0;
        words >> after >> returned >> stopped >> exports;
        resume = after;
        report.returned += returned;
        report.stopped += stopped;
        report.export_count = exports;
        ended_cleanly = true;
      }
    }
    const auto last = LastCall(run);
    const bool expected_status = run.exit_code && (*run.exit_code == kWorkerDone || *run.exit_code == kWorkerGuestFault ||
                                                   *run.exit_code == kWorkerException || *run.exit_code == kWorkerHang);
    // Status and end line are both needed: status 0 without an end line is a failure, and so is an
    // end line followed by a crash while the worker shuts down.
    if (!expected_status || !ended_cleanly) {
      std::string how = run.killed          ? fmt::format("killed after {} s", options.worker_limit.count())
                        : run.signal        ? fmt::format("died of signal {}", *run.signal)
                        : run.exit_code     ? fmt::format("exited with status {}", *run.exit_code)
                                            : std::string("ended");
      report.failures.push_back(fmt::format("worker {} during call {} {} (reproduce: {})\n{}", how,
                                            last ? std::to_string(last->first) : std::string("?"),
                                            last ? last->second : std::string("(none)"), command,
                                            Tail(run.err, 30)));
      // The worker also gives this status when it has no title to run. The next one would get the
      // same arguments but for the range, so the campaign stops instead of failing call after
      // call.
      if (run.exit_code && *run.exit_code == kWorkerUsage) break;
      resume = last ? last->first + 1 : next + 1;
    }
    // Keeps the loop moving whatever the output said. An index equal to next would repeat the same
    // calls, and one below it would wrap the unsigned subtraction that follows.
    if (resume <= next) resume = next + 1;
    report.calls_run += resume - next;
    next = resume;
  }
  report.exports_called = called.size();
  return report;
}

std::string CampaignReport::Describe() const {
  std::string text = fmt::format("{} calls into {} of {} exports in {} workers: {} returned, {} stopped, "
                                 "{} guest faults, {} failures\n",
                                 calls_run, exports_called, export_count, workers, returned, stopped, guest_faults.size(),
                                 failures.size());
  for (const std::string& failure : failures) text += failure + "\n";
  for (const SlowCall& slow : slow_calls) {
    text += fmt::format("slow: call {} {} took {} ms\n", slow.call, slow.name, slow.took.count());
  }
  return text;
}

}  // namespace orb::fuzz
