#pragma once
// orbxam-host run as a subprocess, the way its users run it: its exit status or signal, and
// what it printed, read from files or (PipedHost) while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform/process.h"

namespace orb::testkit::host_process {

namespace fs = std::filesystem;

struct HostRun {
  int status = -1;  // exit status; -1 when the host did not exit normally
  int signal = 0;   // the signal that ended the host, if one did
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // stdout, line by line

  bool HasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string Last() const { return lines.empty() ? std::string() : lines.back(); }
  // The work directory a script printed as "ROOT <path>".
  fs::path Root() const {
    for (const std::string& line : lines) {
      if (line.starts_with("ROOT ")) return fs::path(line.substr(5));
    }
    return fs::path();
  }
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using orb::platform::ChildProcess;
using orb::platform::ProcessOutput;
using orb::platform::ProcessSpec;

// Waits for a child; one that outlives `limit` is ended (and the test fails).
inline orb::platform::ProcessEnd Reap(ChildProcess& child, std::chrono::seconds limit) {
  if (auto end = child.WaitFor(limit)) return *end;
  child.Terminate();
  ADD_FAILURE() << "orbxam-host did not finish in time";
  return child.Wait(std::nullopt).value_or(orb::platform::ProcessEnd{});
}

// Text as a Windows program's text-mode output has it, with "\n" for its "\r\n".
inline std::string WithUnixLineEnds(std::string text) {
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

inline void TakeStatus(HostRun& run, const orb::platform::ProcessEnd& end) {
#if defined(_WIN32)
  run.out = WithUnixLineEnds(std::move(run.out));
  run.err = WithUnixLineEnds(std::move(run.err));
#endif
  run.status = end.status;
  run.signal = end.signal;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
}

// Variables to set for the host (an empty value unsets the variable).
using Environment = std::vector<std::pair<std::string, std::string>>;

// The changes to this process's environment a host is started with. The player data
// directory never defaults to the real home: XDG_DATA_HOME is `data_home` and ORBXAM_ROOT is
// unset unless `changes` say otherwise.
inline Environment HostEnvironment(const fs::path& data_home, const Environment& changes) {
  Environment all = {{"XDG_DATA_HOME", data_home.string()}, {"ORBXAM_ROOT", ""}};
  all.insert(all.end(), changes.begin(), changes.end());
  return all;
}

// Starts `program` (looked up on PATH when it has no slash) with `words` as its whole argv, the
// environment changed by `environment`, stdin from the null device and stdout and stderr into
// the files given; not started when it cannot start.
inline ChildProcess SpawnToFiles(std::vector<std::string> words, Environment environment, const fs::path& out,
                                 const fs::path& err) {
  ProcessSpec spec;
  spec.args = std::move(words);
  spec.environment = std::move(environment);
  spec.out = ProcessOutput::ToFile(out);
  spec.err = ProcessOutput::ToFile(err);
  return ChildProcess::Start(spec);
}

// Waits for a process started by SpawnToFiles (ended after `limit`) and reads its output.
inline HostRun FinishSpawned(ChildProcess& child, const fs::path& out, const fs::path& err,
                             std::chrono::seconds limit) {
  const orb::platform::ProcessEnd end = Reap(child, limit);
  HostRun run;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  TakeStatus(run, end);
  return run;
}

// Runs orbxam-host with `args`; stdout and stderr go to files of `dir`, and the player data
// directory defaults to `dir`/data/orbxam. A host that runs longer than a minute is killed
// (and the test fails).
inline HostRun RunHost(const std::vector<std::string>& args, const fs::path& dir, const Environment& changes = {}) {
  const fs::path out = dir / "host.stdout";
  const fs::path err = dir / "host.stderr";
  std::vector<std::string> words = {ORBXAM_HOST_PATH};
  words.insert(words.end(), args.begin(), args.end());
  ChildProcess child = SpawnToFiles(std::move(words), HostEnvironment(dir / "data", changes), out, err);
  if (!child.started()) {
    ADD_FAILURE() << child.error();
    return HostRun{};
  }
  return FinishSpawned(child, out, err, std::chrono::seconds(60));
}

// A running orbxam-host whose stdout and stderr arrive through pipes, for tests that act while
// it runs.
class PipedHost {
 public:
  explicit PipedHost(const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.args = {ORBXAM_HOST_PATH};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // No test's host may reach the real home: a player data directory that cannot exist.
    spec.environment = HostEnvironment("/nonexistent/orbxam-test-data", {});
    spec.out = ProcessOutput::ToPipe();
    spec.err = ProcessOutput::ToPipe();
    child_ = ChildProcess::Start(spec);
    if (!child_.started()) ADD_FAILURE() << child_.error();
  }
  PipedHost(const PipedHost&) = delete;
  PipedHost& operator=(const PipedHost&) = delete;

  int pid() const { return child_.id(); }
  const std::string& out() const { return child_.piped_out(); }
  const std::string& err() const { return child_.piped_err(); }

  // Reads what arrives until stdout (stream 0) or stderr (1) holds `text`, for at most ten
  // seconds; false when it does not come.
  bool WaitFor(int stream, const std::string& text) {
    return child_.ReadUntil(stream + 1, text, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  // Reads both streams to their end and waits for the host (at most a minute in all).
  HostRun Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child_.ReadSome(deadline)) {
    }
    HostRun run;
    if (!child_.started()) return run;
    const orb::platform::ProcessEnd end = Reap(child_, std::chrono::seconds(10));
    run.out = child_.piped_out();
    run.err = child_.piped_err();
    TakeStatus(run, end);
    return run;
  }

 private:
  ChildProcess child_;
};

}  // namespace orb::testkit::host_process
