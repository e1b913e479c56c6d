#pragma once
// orbxam-host run as a subprocess, the way its users run it: its exit status or signal, and
// what it printed, read from files or (PipedHost) while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

inline std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Reaps the host; one that outlives `limit` is killed (and the test fails).
inline int Reap(pid_t pid, std::chrono::seconds limit) {
  auto reaped = std::async(std::launch::async, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
  if (reaped.wait_for(limit) == std::future_status::timeout) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "orbxam-host did not finish in time";
  }
  return reaped.get();
}

inline void TakeStatus(HostRun& run, int wait_status) {
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
}

// Variables to set for the host (an empty value unsets the variable).
using Environment = std::vector<std::pair<std::string, std::string>>;

// This process's environment with `changes` made. The player data directory never defaults to
// the real home: XDG_DATA_HOME is `data_home` and ORBXAM_ROOT is unset unless `changes` say
// otherwise.
inline std::vector<std::string> HostEnvironment(const fs::path& data_home, const Environment& changes) {
  Environment all = {{"XDG_DATA_HOME", data_home.string()}, {"ORBXAM_ROOT", ""}};
  all.insert(all.end(), changes.begin(), changes.end());
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool changed = std::any_of(all.begin(), all.end(),
                                     [&](const auto& change) { return entry.starts_with(change.first + "="); });
    if (!changed) entries.push_back(entry);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const bool later = std::any_of(all.begin() + i + 1, all.end(),
                                   [&](const auto& change) { return change.first == all[i].first; });
    if (!later && !all[i].second.empty()) entries.push_back(all[i].first + "=" + all[i].second);
  }
  return entries;
}

// Starts `program` (looked up on PATH when it has no slash) with `words` as its whole argv, the
// environment `environment`, stdin from /dev/null and stdout and stderr into the files given;
// 0 when it cannot start.
inline pid_t SpawnToFiles(const std::string& program, std::vector<std::string> words,
                          std::vector<std::string> environment, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv = Argv(words);
  std::vector<char*> envp = Argv(environment);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Reaps a process started by SpawnToFiles (killed after `limit`) and reads its output.
inline HostRun FinishSpawned(pid_t pid, const fs::path& out, const fs::path& err, std::chrono::seconds limit) {
  const int wait_status = Reap(pid, limit);
  HostRun run;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  TakeStatus(run, wait_status);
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
  const pid_t pid = SpawnToFiles(ORBXAM_HOST_PATH, std::move(words), HostEnvironment(dir / "data", changes), out, err);
  if (pid == 0) {
    ADD_FAILURE() << "cannot start " << ORBXAM_HOST_PATH;
    return HostRun{};
  }
  return FinishSpawned(pid, out, err, std::chrono::seconds(60));
}

// A running orbxam-host whose stdout and stderr arrive through pipes, for tests that act while
// it runs.
class PipedHost {
 public:
  explicit PipedHost(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words = {ORBXAM_HOST_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = Argv(words);
    // No test's host may reach the real home: a player data directory that cannot exist.
    std::vector<std::string> environment = HostEnvironment("/nonexistent/orbxam-test-data", {});
    std::vector<char*> envp = Argv(environment);
    if (posix_spawn(&pid_, ORBXAM_HOST_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << ORBXAM_HOST_PATH;
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~PipedHost() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
    if (pid_ != 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PipedHost(const PipedHost&) = delete;
  PipedHost& operator=(const PipedHost&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

  // Reads what arrives until stdout (stream 0) or stderr (1) holds `text`, for at most ten
  // seconds; false when it does not come.
  bool WaitFor(int stream, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text_[stream].find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads both streams to their end and reaps the host (at most a minute in all).
  HostRun Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((fds_[0] >= 0 || fds_[1] >= 0) && ReadSome(deadline)) {
    }
    HostRun run;
    if (pid_ == 0) return run;
    const int wait_status = Reap(pid_, std::chrono::seconds(10));
    pid_ = 0;
    run.out = text_[0];
    run.err = text_[1];
    TakeStatus(run, wait_status);
    return run;
  }

 private:
  // One wait for either stream; false at the deadline or when both have ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (fds_[0] < 0 && fds_[1] < 0)) return false;
    pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(polled, 2, static_cast<int>(left.count())) <= 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds_[i], chunk, sizeof chunk);
      if (got > 0) {
        text_[i].append(chunk, static_cast<size_t>(got));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = 0;
  int fds_[2] = {-1, -1};
  std::string text_[2];
};

}  // namespace orb::testkit::host_process
