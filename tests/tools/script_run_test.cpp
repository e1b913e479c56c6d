// `orbxam-host run` as its users meet it: the host binary run as a subprocess on small
// scripts, its output and exit status checked.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <utility>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/platform/program_environment.h"
#include "base/string_util.h"
#include "testkit/title_fixture.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using orb::testkit::TempDir;
using namespace orb::testkit::host_process;


// Exit 0, no failure lines, and the total line last.
void ExpectClean(const HostRun& run) {
  // These are EXPECTs and not ASSERTs, so one bad run reports its status, its totals and each
  // failure line together.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string last = run.Last();
  // The comma and the space before the 0 matter: "3 passed, 10 failed" does not end with this
  // text. "0 passed, 0 failed" does, so a test that must know its checks ran also looks for their
  // number.
  EXPECT_TRUE(last.ends_with(" passed, 0 failed")) << run.out << run.err;
  for (const std::string& line : run.lines) {
    // A failure line: "FILE.lua:LINE: message".
    const size_t at = line.find(".lua:");
    // ".lua:" has five characters, so at + 5 is the one after the colon. "x.lua:12: boom" has a
    // digit there and is a failure; "x.lua: 2 passed, 0 failed" has a space and is the file's
    // total. The size test comes first so that a line ending in ".lua:" is not read past its end.
    EXPECT_FALSE(at != std::string::npos && at + 5 < line.size() && std::isdigit(static_cast<unsigned char>(line[at + 5])))
        << line;
  }
}

// Gives each test a directory of its own for its scripts and its host's files. Two runs in one
// test use the same host.stdout and host.stderr, which is harmless to the earlier HostRun because
// it holds text already read from them.
class ScriptRunTest : public ::testing::Test {
 protected:
  // Writes a script into the test's directory; returns its path.
  std::string Script(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    // Binary mode keeps "\n" one byte on Windows too. The stream is a temporary, so it is flushed
    // and closed at the end of this statement, before a host can open the script.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // The words are passed on as they are, so a test names the command ("run", "demo") itself and
  // can put options before it.
  HostRun Run(std::vector<std::string> args) { return RunHost(args, dir_.path()); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The first eight arguments are read back from r3 to r10, the ninth and tenth from the stack at r1
// + 0x54 and r1 + 0x5C. A stack word keeps 32 bits: 0xAAAAAAAA55667788 comes back as 0x55667788,
// while -1 in r10 keeps all 64. The call with 9 before the nil case leaves a non-zero r3, so the 0
// read next can only come from nil.
TEST_F(ScriptRunTest, ArgumentsReachRegistersAndStackWords) {
  // XamAvatarShutdown leaves r3 alone, so the call hands back its first argument whole.
  const std::string script = Script("args.lua", R"(
local lo, full = xam.call("XamAvatarShutdown", 0xB13EBABEBABEBABE, 2, 3, 4, 5, 6, 7, -1, 0x11223344, 0xAAAAAAAA55667788)
eq(full, 0xB13EBABEBABEBABE, "whole r3")
eq(lo, 0xBABEBABE, "low word of r3")
local r = xam.registers()
eq(r.r4, 2) eq(r.r5, 3) eq(r.r6, 4) eq(r.r7, 5) eq(r.r8, 6) eq(r.r9, 7)
eq(r.r10, 0xFFFFFFFFFFFFFFFF, "r10 keeps the 64-bit pattern")
eq(mem.u32(r.r1 + 0x54), 0x11223344, "ninth argument")
eq(mem.u32(r.r1 + 0x5C), 0x55667788, "tenth argument: its low word")
local _, t = xam.call("__imp__XamAvatarShutdown", true)
eq(t, 1, "true")
local _, f = xam.call("XamAvatarShutdown", false)
eq(f, 0, "false")
xam.call("XamAvatarShutdown", 9)
local _, n = xam.call("XamAvatarShutdown", nil)
eq(n, 0, "nil")
local _, whole = xam.call("XamAvatarShutdown", 3.0)
eq(whole, 3, "a float with an integer value")
-- an export that reads r4..r6 as 32-bit values and writes them into an XOVERLAPPED
local o = ov.new()
eq(xam.call("XMsgCompleteIORequest", o, 0xFFFFFFFF00000005, 0x80070057, 12), 0)
local result, length, extended = ov.wait(o)
eq(result, 5, "result") eq(length, 12, "length") eq(extended, 0x80070057, "extended error")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

// The first call leaves 0x1234 in r3. With the stop flag set, the second call raises and 0x9999
// never gets into r3, which is how the script sees that nothing was run. Once the flag is cleared,
// the same export takes 0x77 as usual.
TEST_F(ScriptRunTest, StopFlagKeepsTheExportFromRunning) {
  const std::string script = Script("stop.lua", R"(
xam.call("XamAvatarShutdown", 0x1234)
xam.set_stop(true)
local ok, err = pcall(xam.call, "XamAvatarShutdown", 0x9999)
check(not ok, "the call raised")
check(tostring(err):find("thread stopped", 1, true), tostring(err))
eq(xam.registers().r3, 0x1234, "r3 untouched")
xam.set_stop(false)
local _, v = xam.call("XamAvatarShutdown", 0x77)
eq(v, 0x77, "calls work again")
xam.set_last_error(0x1F)
eq(xam.last_error(), 0x1F)
local names = xam.exports()
check(#names > 0, "export table")
local seen = false
for _, name in ipairs(names) do seen = seen or name == "__imp__XGetVideoMode" end
check(seen, "XGetVideoMode in the table")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

TEST_F(ScriptRunTest, FailingChecksPrintPositionAndValues) {
  const std::string script = Script("fail.lua",
                                    "check(true)\n"
                                    "check(false, \"boom\")\n"
                                    "eq(0x57, 0, \"result\")\n"
                                    "eq(-1, 0xFFFFFFFF)\n"
                                    "eq(\"ab\", \"a\\n\")\n"
                                    "check(nil)\n"
                                    "eq(1, 1)\n");
  const HostRun run = Run({"run", script});
  // Failed checks end the host with 1; a script that raises an error or does not compile ends it
  // with 2, as the tests below expect.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Integers are shown in hex and decimal, with eight hex digits when they fit 32 bits: 0x57 is
  // 0x00000057 (87). Lua integers have 64 bits, so -1 shows sixteen digits and differs from
  // 0xFFFFFFFF, which is 4294967295. Strings are shown escaped with their length in bytes: "a\n"
  // is 2 bytes.
  const std::vector<std::string> expected = {
      script + ":2: boom",
      script + ":3: result: actual 0x00000057 (87), expected 0x00000000 (0)",
      script + ":4: eq failed: actual 0xFFFFFFFFFFFFFFFF (-1), expected 0xFFFFFFFF (4294967295)",
      script + ":5: eq failed: actual \"ab\" (2 bytes), expected \"a\\n\" (2 bytes)",
      script + ":6: check failed",
      script + ": 2 passed, 5 failed",
      "2 passed, 5 failed",
  };
  // The whole of stdout is compared, so an extra line or another order fails too. With a single
  // file, the run's total repeats that file's figures.
  EXPECT_EQ(run.lines, expected) << run.out;
}

TEST_F(ScriptRunTest, SyntaxErrorExitsTwo) {
  // The mistake is on the second line. A file that does not compile runs none of its lines, so the
  // check(true) before the mistake is not counted and the total is 0 passed, 1 failed.
  const std::string script = Script("syntax.lua", "check(true)\nlocal x = = 1\n");
  const HostRun run = Run({"run", script});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find(script + ":2:"), std::string::npos) << run.out;
  EXPECT_TRUE(run.HasLine(script + ": 0 passed, 1 failed")) << run.out;
  EXPECT_EQ(run.Last(), "0 passed, 1 failed") << run.out;
}

// Each script raises an error at its second line; all of them run in one invocation, each on
// its own title, and none of them takes the runner down.
// Whether `line` starts with `position` ("FILE:LINE: "), or with the shortened form Lua gives
// a long file name: "..." and the end of it.
bool NamesChunk(const std::string& line, const std::string& position) {
  if (line.starts_with(position)) return true;
  if (!line.starts_with("...")) return false;
  // `position` ends in ": ", so size() - 3 is the last digit of the line number and the search
  // backwards from there finds the colon before the number. "dir/a.lua:2: " gives ":2: ". Starting
  // at the end would find the colon after the number instead.
  const std::string line_number = position.substr(position.rfind(':', position.size() - 3));
  const size_t at = line.find(line_number);
  // Compares what follows the three dots, up to and including the line number, with the end of
  // `position`. For "...r/a.lua:2: text" this is "r/a.lua:2: ", which is the end of "dir/a.lua:2:
  // ".
  return at != std::string::npos && position.ends_with(line.substr(3, at - 3 + line_number.size()));
}

TEST_F(ScriptRunTest, ScriptErrorsAreReportedWithTheirLine) {
  // `name` becomes the script's file name, `line` its second line, and `message` a part of the
  // error text expected for it.
  struct Case {
    const char* name;
    const char* line;
    const char* message;
  };
  // The first message gives the whole range of the read: four bytes from 0x10 end at 0x13. In the
  // second case, four bytes from 0xFFFFFFFE would go past 0xFFFFFFFF, the last 32-bit address.
  // Each line must raise an error by itself, since the test expects exactly one failure from each
  // file.
  const Case cases[] = {
      {"uncommitted", "mem.u32(0x10)", "mem.u32: 0x00000010..0x00000013 is not committed guest memory"},
      {"past_the_end", "mem.set_bytes(0xFFFFFFFE, 'abcd')", "runs past the end of guest memory"},
      {"freed", "local a = mem.alloc(0x10000) mem.free(a) mem.u8(a + 0x8000)", "is not committed guest memory"},
      // The second page of a freed two-page block stays uncommitted when the first is reused.
      {"no_terminator", "local a = mem.alloc(0x2000) mem.free(a) a = mem.alloc(0x1000) mem.fill(a, 0x1000, 65) mem.str(a)",
       "no terminator before uncommitted guest memory"},
      {"unknown_export", "xam.call('NoSuchExport')", "no export named 'NoSuchExport'"},
      {"eleven_arguments", "xam.call('XamAvatarShutdown', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)", "at most ten arguments"},
      {"not_an_integer", "xam.call('XamAvatarShutdown', 1.5)", "expected an integer"},
      {"stuck_overlapped", "local o = ov.new() mem.set_u32(o, 997) ov.wait(o, 50)", "still pending"},
      {"recorder_timeout", "guest.wait(guest.recorder(), 1, 20)", "0 call(s) recorded, 1 expected"},
      {"stopped_title", "title.stop() xam.call('XGetVideoMode', 0)", "no title is running"},
      {"stop_flag", "xam.set_stop(true) xam.call('XamAvatarShutdown')", "thread stopped"},
      {"error_call", "error('from the script')", "from the script"},
  };
  std::vector<std::string> args = {"run"};
  // args[0] is "run", so the script of cases[i] is args[i + 1]; the loop below depends on both
  // lists having the same order.
  for (const Case& c : cases) args.push_back(Script(fmt::format("{}.lua", c.name), fmt::format("check(true)\n{}\n", c.line)));
  const auto started = std::chrono::steady_clock::now();
  const HostRun run = Run(args);
  // The bound is for all twelve scripts together and lies below RunHost's limit of a minute, so a
  // wait that does not give up in time fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& file = args[i + 1];
    const std::string position = file + ":2: ";
    bool found = false;
    for (const std::string& line : run.lines) {
      // Position and message must be on the same line; finding them on two lines could hide an
      // error reported for the wrong script.
      found = found || (NamesChunk(line, position) && line.find(cases[i].message) != std::string::npos);
    }
    EXPECT_TRUE(found) << cases[i].name << ": no line '" << position << "..." << cases[i].message << "' in\n" << run.out;
    EXPECT_TRUE(run.HasLine(file + ": 1 passed, 1 failed")) << cases[i].name << "\n" << run.out;
  }
  // Twelve files with one pass and one failure each give "12 passed, 12 failed"; a script left out
  // would change the sum.
  EXPECT_EQ(run.Last(), fmt::format("{} passed, {} failed", std::size(cases), std::size(cases))) << run.out;
}

// An error caught by pcall is no failure, so the run stays clean. The rest checks how values lie
// in guest memory, which is big-endian: 0x0102030405060708 reads back as bytes 1 to 8. In the wide
// string at a + 32, U+1F600 takes two units from a + 36, so the terminator is at a + 40, and a
// limit of 2 returns only the two characters before the pair.
TEST_F(ScriptRunTest, ErrorsCanBeCaughtByTheScript) {
  const std::string script = Script("caught.lua", R"(
local ok, err = pcall(mem.u32, 0x10)
check(not ok)
check(err:find("not committed", 1, true), err)
check(not mem.committed(0x10))
local a = mem.alloc(64)
check(mem.committed(a))
mem.set_u16(a, 0x1FFFF)
eq(mem.u16(a), 0xFFFF, "the low bits of a wider value")
mem.set_u64(a + 8, 0x0102030405060708)
eq(mem.bytes(a + 8, 8), "\1\2\3\4\5\6\7\8")
eq(mem.u8(a + 15), 8)
mem.set_f32(a + 16, 1.5)
eq(mem.u32(a + 16), 0x3FC00000)
eq(mem.f32(a + 16), 1.5)
mem.set_str(a + 20, "hi")
eq(mem.str(a + 20), "hi")
eq(mem.str(a + 20, 1), "h")
mem.set_wstr(a + 32, "h\u{E9}\u{1F600}")
eq(mem.u16(a + 32), 0x0068)
eq(mem.u16(a + 34), 0x00E9)
eq(mem.u16(a + 36), 0xD83D)
eq(mem.u16(a + 40), 0)
eq(mem.wstr(a + 32), "h\u{E9}\u{1F600}")
eq(mem.wstr(a + 32, 2), "h\u{E9}")
local e = event.new(true, false)
check(not event.signaled(e))
event.set(e)
check(event.signaled(e))
event.reset(e)
check(not event.signaled(e))
local o = ov.new(e)
eq(mem.u32(o + 0x0C), e)
check(not ov.pending(o))
mem.set_u32(o, 996)
check(ov.pending(o))
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

// xam.call_timeout returns the limit it replaces, here 10000. The first blocked call is caught,
// and a working call after it shows that the thread is still usable; the second is left uncaught,
// so it ends the script as an error.
TEST_F(ScriptRunTest, ABlockedCallIsStoppedAndReportedNotHung) {
  // An XOVERLAPPED that never completes, waited for by the export itself.
  const std::string script = Script("blocked.lua", R"(
eq(xam.call_timeout(200), 10000)
local o = ov.new(event.new())
mem.set_u32(o, 997)
local ok, err = pcall(xam.call, "XamGetOverlappedResult", o, 0, 1)
check(not ok)
check(err:find("no return after 200 ms, thread stopped", 1, true), err)
eq(xam.call("XGetVideoCapabilities"), 0, "the thread runs on")
xam.call("XamGetOverlappedResult", o, 0, 1)
)");
  const HostRun run = Run({"run", script});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("blocked.lua:9:"), std::string::npos) << run.out;
  // The four passes are the old limit, the two checks on the caught error and the call that works
  // again.
  EXPECT_TRUE(run.HasLine(script + ": 4 passed, 1 failed")) << run.out;
  EXPECT_EQ(run.Last(), "4 passed, 1 failed") << run.out;
}

// After the fault the title takes no more calls, not even a harmless one, so the last call of the
// script raises an error as well. The next file is given a title of its own and must not notice
// any of this.
TEST_F(ScriptRunTest, AnExportFaultingOnGuestMemoryIsReportedAndTheNextFileRuns) {
  // The script hands an export a pointer to memory that was never committed.
  const std::string faulting = Script("faulting.lua", R"(
local ok, err = pcall(xam.call, "XGetVideoMode", 0x10)
check(not ok)
-- somewhere in the 48 bytes the export writes, as the first store that faulted
check(err:find("touched guest address 0x000000[1-4]%x, which is not committed guest memory"), err)
check(not pcall(xam.call, "XGetVideoCapabilities"), "the title is abandoned")
xam.call("XamNuiGetDeviceStatus", 0x20)
)");
  const std::string next = Script("next.lua", R"(
eq(xam.call("XGetVideoCapabilities"), 0, "a fresh title")
)");
  const HostRun run = Run({"run", faulting, next});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find("faulting.lua:7:"), std::string::npos) << run.out;
  EXPECT_TRUE(run.HasLine(next + ": 1 passed, 0 failed")) << run.out;
  // Three checks pass in the faulting script and one in the next; the uncaught error is the one
  // failure.
  EXPECT_EQ(run.Last(), "4 passed, 1 failed") << run.out;
}

// The abandoned title lives until the process exits; its content manager, which the script's
// thread used, is destroyed with the module's static state after the thread's own storage.
TEST_F(ScriptRunTest, AnAbandonedTitleWithContentEndsTheProcessCleanly) {
  const std::string script = Script("abandoned.lua", R"(
-- a saved game created and left open: the content manager's lock was taken on this thread
local data, root, out = mem.alloc(308), mem.alloc(8), mem.alloc(8)
mem.set_u32(data, 1) mem.set_u32(data + 4, 1) mem.set_wstr(data + 8, "Slot") mem.set_str(data + 264, "SLOT1")
mem.set_str(root, "save")
eq(xam.call("XamContentCreate", 0, root, data, 1, out, out + 4, 0), 0, "the item is created")
check(not pcall(xam.call, "XGetVideoMode", 0x10), "the export faulted")
)");
  const HostRun run = Run({"run", script});
  // The fault is caught by pcall and counts as no failure, so a status other than 0 would come
  // from a failed check or from the way the process ends.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Last(), "2 passed, 0 failed") << run.out;
  // In a build with AddressSanitizer, a use of destroyed storage while the process exits is
  // reported on stderr under this name, after the totals are printed.
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
}

// Paths are judged by where they lead: one that climbs out, an absolute one and one through a link
// are refused, while "content/../game/inside.txt" stays inside and works. Removing the work
// directory is refused both as "" and as "game/..".
TEST_F(ScriptRunTest, FileAccessStaysInTheWorkDirectory) {
  const fs::path work = dir() / "work";
  const fs::path outside = dir() / "outside";
  fs::create_directories(work);
  // It has to exist for the link to lead somewhere and for the is_empty check at the end, which
  // throws on a missing path.
  fs::create_directories(outside);
  // A link out of the work directory, where this host lets a test make one (Windows may not).
  std::error_code no_link;
  // The error_code form reports a failure instead of throwing, so the test goes on with the other
  // paths where no link can be made.
  fs::create_directory_symlink(outside, work / "link", no_link);
  // One more entry for the script's list of bad paths, with its own trailing comma. Left empty, it
  // leaves a valid list of three paths.
  const std::string through_link = no_link ? "" : R"("link/escape.txt", )";
  // The text goes through fmt::format: the first {} takes the root path and the second the link
  // entry, while the doubled braces become the single ones of the Lua table. The path stands in
  // [==[ ]==] so that Lua does not read a Windows backslash as an escape.
  const std::string script = Script("files.lua", fmt::format(R"(
fs.write("game/Content/a.txt", "hello\0world")
eq(fs.read("game/Content/a.txt"), "hello\0world")
eq(fs.size("game/Content/a.txt"), 11)
check(fs.isdir("game/Content"))
check(fs.exists("content"), "the content root")
fs.write("game/Content/b.txt", "")
local names = fs.list("game/Content")
eq(#names, 2) eq(names[1], "a.txt") eq(names[2], "b.txt")
eq(fs.read("missing.txt"), nil)
eq(fs.size("missing.txt"), nil)
eq(fs.list("missing"), nil)
fs.mkdir("x/y/z")
check(fs.isdir("x/y/z"))
check(fs.remove("x"))
check(not fs.exists("x"))
eq(fs.root(), [==[{}]==])
for _, bad in ipairs{{"../escape.txt", "/etc/hostname", {}"game/../../escape.txt"}} do
  local ok, err = pcall(fs.write, bad, "x")
  check(not ok, bad)
  check(tostring(err):find("leaves the work directory", 1, true), tostring(err))
end
local ok = pcall(fs.remove, "")
check(not ok, "the work directory itself is not removed")
-- ".." that stays inside is an ordinary path
fs.write("content/../game/inside.txt", "in")
eq(fs.read("game/inside.txt"), "in")
check(not pcall(fs.remove, "game/.."), "the work directory by another name")
)",
                                                             fs::canonical(work).string(), through_link));
  const HostRun run = Run({"run", "--workdir", work.string(), script});
  ExpectClean(run);
  // A write through the link would appear here, even if the script had been told that it was
  // refused.
  EXPECT_TRUE(fs::is_empty(outside));
  // Both "../escape.txt" and "game/../../escape.txt" lead from the work directory to this place.
  EXPECT_FALSE(fs::exists(dir() / "escape.txt"));
  // A directory given with --workdir stays.
  EXPECT_TRUE(fs::is_regular_file(work / "game" / "Content" / "a.txt"));
}

TEST_F(ScriptRunTest, TemporaryWorkDirectoryIsRemovedUnlessKept) {
  // HostRun::Root() reads this line back; it is how the test learns the name of a directory that
  // the host chose. The script has no checks and still ends with status 0.
  const std::string script = Script("root.lua", "print('ROOT ' .. fs.root())\n");
  const HostRun plain = Run({"run", script});
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  const fs::path removed = plain.Root();
  // Without the ROOT line the path would be empty, and "does not exist" would hold for an empty
  // path without showing anything.
  ASSERT_FALSE(removed.empty()) << plain.out;
  EXPECT_FALSE(fs::exists(removed));

  const HostRun kept = Run({"run", "--keep", script});
  EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
  const fs::path stays = kept.Root();
  // Stops the test before the checks and the remove_all below would work on an empty path.
  ASSERT_FALSE(stays.empty()) << kept.out;
  EXPECT_TRUE(fs::is_directory(stays / "content"));
  EXPECT_TRUE(fs::is_directory(stays / "game"));
  // With --keep the host leaves the directory behind, so the test has to remove it.
  fs::remove_all(stays);
}

TEST_F(ScriptRunTest, AWorkDirectoryThatCannotBePreparedIsReported) {
  const std::string script = Script("never.lua", "print('RAN')\ncheck(true)\n");
  const fs::path work = dir() / "work";
  fs::create_directories(work);
  // A plain file has the name of the directory the host needs, so the content root cannot be
  // created.
  std::ofstream(work / "content") << "a file where the content root goes";
  // The second value is an empty --workdir. It has to be reported like the first, and not be taken
  // to mean the current directory.
  for (const std::string& workdir : {work.string(), std::string()}) {
    SCOPED_TRACE("--workdir '" + workdir + "'");
    const HostRun run = Run({"run", "--workdir", workdir, script});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(script + ": cannot prepare the work directory"), std::string::npos) << run.out;
    // The script prints RAN on its first line, so a missing RAN shows that it was not started; it
    // still counts as one failure in the totals.
    EXPECT_FALSE(run.HasLine("RAN")) << run.out;
    EXPECT_TRUE(run.HasLine(script + ": 0 passed, 1 failed")) << run.out;
    EXPECT_EQ(run.Last(), "0 passed, 1 failed") << run.out;
  }
  EXPECT_FALSE(fs::exists(dir() / "game")) << "the test's current directory was used";
  EXPECT_FALSE(fs::exists(fs::current_path() / "content")) << "the current directory was used";
}

// Scripts that never end on their own, each printing its work directory first.
constexpr const char* kLoopsInLua = "check(true)\nprint('ROOT ' .. fs.root())\n"
                                    "while true do pcall(function() for i = 1, 100 do end end) end\n";
// Waits inside guest.wait for a call that nothing makes, with a limit far beyond the test's own.
// No Lua code runs meanwhile, unlike in the loop above, so the script cannot stop between two of
// its instructions.
constexpr const char* kBlocksInABinding = "check(true)\nprint('ROOT ' .. fs.root())\n"
                                          "guest.wait(guest.recorder(), 1, 600000)\n";

// The loop does its work inside pcall, so an error raised there would be caught by the script and
// the loop would go on; the time limit must end it all the same.
TEST_F(ScriptRunTest, TheTimeLimitEndsAScriptThatLoopsForever) {
  const std::string loops = Script("loops.lua", kLoopsInLua);
  const std::string after = Script("after.lua", "check(true)\n");
  const auto started = std::chrono::steady_clock::now();
  // The half second is for the whole run. The first script uses it up, so after.lua is not
  // started.
  const HostRun run = Run({"run", "--timeout", "0.5", loops, after});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find(loops + ":3: the run's time limit of 0.5 s ran out"), std::string::npos) << run.out;
  EXPECT_TRUE(run.HasLine(loops + ": 1 passed, 1 failed")) << run.out;
  // Only loops.lua is in the totals: its check(true) and the limit. The script that was not run
  // adds neither a pass nor a failure and is mentioned on stderr alone.
  EXPECT_EQ(run.Last(), "1 passed, 1 failed") << run.out;
  EXPECT_NE(run.err.find("1 file(s) not run"), std::string::npos) << run.err;
  ASSERT_FALSE(run.Root().empty()) << run.out;
  // A script cut off by the limit must not leave its temporary directory behind.
  EXPECT_FALSE(fs::exists(run.Root()));

  // Zero is refused as a usage error and does not stand for "no limit".
  const HostRun usage = Run({"run", "--timeout", "0", loops});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--timeout needs a number of seconds"), std::string::npos) << usage.err;
}

// Stopped from outside while its script runs, the host removes its temporary work directory,
// prints the totals so far and ends by the signal that stopped it (a crash: by its own).
TEST_F(ScriptRunTest, AStoppedRunLeavesNoDirectoryAndPrintsItsTotals) {
#if defined(_WIN32)
  GTEST_SKIP() << "sends POSIX signals";
#else
  struct Case {
    const char* name;
    const char* script;
    std::vector<int> signals;  // sent one after the other
    int ends_by;
    const char* err;
  };
  // One signal is enough for a script that is running Lua code. The one blocked in a binding gets
  // two, and stderr must then say that the run was cut short. SIGABRT and SIGSEGV stand in for
  // crashes, after which the directory must be gone and the totals printed as well.
  const Case cases[] = {
      {"sigterm", kLoopsInLua, {SIGTERM}, SIGTERM, "stopped by SIGTERM"},
      {"sigint", kLoopsInLua, {SIGINT}, SIGINT, "stopped by SIGINT"},
      // A script that does not end when asked is cut short by a second signal.
      {"twice", kBlocksInABinding, {SIGTERM, SIGTERM}, SIGTERM, "the run is cut short"},
      {"abort", kLoopsInLua, {SIGABRT}, SIGABRT, ""},
      {"segv", kLoopsInLua, {SIGSEGV}, SIGSEGV, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = Script(fmt::format("{}.lua", c.name), c.script);
    PipedHost host({"run", script});
    // The signal may be sent only when the script is running: by the time it prints ROOT, its one
    // check has passed and its work directory exists. A signal sent earlier could find neither,
    // and the checks below would depend on timing.
    ASSERT_TRUE(host.WaitFor(0, "ROOT ")) << host.out() << host.err();
    for (const int signal : c.signals) {
      kill(host.pid(), signal);
      // The next signal only once this one was taken (two pending ones would be one).
      if (c.signals.size() > 1) {
        // After the first signal this waits for the host's answer. After the second, the same text
        // is already in the collected stderr.
        ASSERT_TRUE(host.WaitFor(1, "stopped by")) << host.err();
      }
    }
    // Reads both pipes to their end before waiting for the process, so a host that still prints
    // its totals is not held up by a full pipe.
    const HostRun run = host.Finish();
    // The host has to end by the signal itself and not by an exit status, so that whoever started
    // it can see why it stopped.
    EXPECT_EQ(run.signal, c.ends_by) << run.out << run.err;
    // The pass is the check(true) made before the signal; the interruption counts as the one
    // failure.
    EXPECT_TRUE(run.HasLine(script + ": 1 passed, 1 failed")) << run.out;
    EXPECT_EQ(run.Last(), "1 passed, 1 failed") << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    ASSERT_FALSE(run.Root().empty()) << run.out;
    EXPECT_FALSE(fs::exists(run.Root())) << run.Root();
  }
#endif
}

TEST_F(ScriptRunTest, LuaEnvironmentIsConfined) {
  // Goes into the same folder as env.lua, which is where require has to find it. The returned path
  // is not needed.
  Script("helpers.lua", "return { answer = 42 }\n");
  // Looking for os.execute through require("os") as well makes sure that the full library cannot
  // be reached by that way round. The harmless parts, such as os.clock, utf8 and coroutines, have
  // to stay.
  const std::string script = Script("env.lua", R"(
eq(io, nil, "no io")
eq(os.execute, nil, "no os.execute")
eq(os.getenv, nil, "no os.getenv")
eq(type(os.clock), "function")
eq(type(os.time), "function")
eq(require("os").execute, nil, "require('os') is the same table")
eq(package.loadlib, nil, "no C libraries")
eq(require("helpers").answer, 42, "require beside the script")
eq(math.type(1), "integer")
eq(utf8.char(0xE9), "\u{E9}")
check(coroutine.wrap(function() coroutine.yield(1) end)() == 1)
eq(string.rep("a", 3) .. table.concat({"b"}), "aaab")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

// Names beyond ASCII: the script's file and folder, a module beside it (by require, loadfile and
// dofile), the work directory and a file the script writes there all reach the host as they are
// spelled; a first line starting
// with '#' is skipped and the lines after it keep their numbers.
TEST_F(ScriptRunTest, NonAsciiNamesOfScriptModuleAndWorkDirectoryReachTheHostWhole) {
  using orb::string::PathToUTF8;
  using orb::string::to_path;
  // The bytes are UTF-8 and go through to_path, so the name does not depend on the system's narrow
  // character set. It has a Latin letter with a mark, a space and Japanese characters.
  const fs::path folder = dir() / to_path("Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF");
  const fs::path work = dir() / to_path("w\xC3\xB6rk");
  fs::create_directories(folder);
  std::ofstream(folder / "hilfe.lua", std::ios::binary) << "return { answer = 42 }\n";
  // `wert` is a global that this file does not set. It gets the value 7 only from the environment
  // table that the script hands to loadfile.
  std::ofstream(folder / to_path("\xC3\xA4hnlich.lua"), std::ios::binary) << "return wert\n";
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the f of
  // "fung" would become part of \xBC.
  const fs::path script = folder / to_path("pr\xC3\xBC" "fung.lua");
  std::ofstream(script, std::ios::binary) << R"(#!/usr/bin/env orbxam-host run
eq(require("hilfe").answer, 42, "require beside the script")
fs.write("game/\u{E4}.txt", "x")
eq(fs.list("game")[1], "\u{E4}.txt")
print("ROOT " .. fs.root())
local found, missing = pcall(require, "fehlt")
check(not found and missing:find("no file '", 1, true), missing)
local _, where = pcall(function() error("here") end)
check(where:find(":8: here", 1, true), where)
)" << "local module = [==[" << PathToUTF8(folder / "hilfe.lua") << R"(]==]
eq(assert(loadfile(module))().answer, 42, "loadfile of a name beyond ASCII")
eq(dofile(module).answer, 42, "dofile of a name beyond ASCII")
eq(loadfile([==[)" << PathToUTF8(folder / to_path("\xC3\xA4hnlich.lua")) << R"(]==], "t", {wert = 7})(), 7,
   "loadfile with an environment")
local none, why = loadfile(module .. ".missing")
check(none == nil and why:find("cannot open ", 1, true), why)
local binary, refused = loadfile(module, "b")
check(binary == nil and refused:find("attempt to load a text chunk", 1, true), refused)
)";
  // Arguments are given as UTF-8, the same form in which the expected output lines below are
  // built.
  const HostRun run = Run({"run", "--workdir", PathToUTF8(work), PathToUTF8(script)});
  ExpectClean(run);
  // The script makes nine checks. The exact number shows that it ran to its end, which ExpectClean
  // alone does not.
  EXPECT_TRUE(run.HasLine(PathToUTF8(script) + ": 9 passed, 0 failed")) << run.out;
  // The script prints the resolved path, so the expected one is resolved too. canonical needs an
  // existing directory; the test does not create it, the host does.
  EXPECT_TRUE(run.HasLine("ROOT " + PathToUTF8(fs::canonical(work)))) << run.out;
  EXPECT_TRUE(fs::is_regular_file(work / "game" / to_path("\xC3\xA4.txt")));
}

// Follows one script through several titles. Settings outlive a restart and captured log lines do
// not, and the block `mode` is allocated once and used after each restart. A refused restart must
// change nothing, so the width is still 640 afterwards. A restart without fields returns to the
// default 1280 and does not keep the last 640.
TEST_F(ScriptRunTest, TitleRestartAppliesFieldsAndKeepsSettings) {
  const std::string script = Script("restart.lua", R"(
local mode = mem.alloc(48)
xam.call("XGetVideoMode", mode)
eq(mem.u32(mode), 1280) eq(mem.u32(mode + 4), 720) eq(mem.f32(mode + 20), 60.0)
eq(setting.get("kernel.headless"), true)
eq(setting.get("kernel.user_country"), 103)
setting.set("kernel.user_name", "Ann")
local ok = pcall(setting.set, "kernel.user_country", "text")
check(not ok, "a value of the wrong kind is refused")
eq(setting.get("no.such.setting"), nil)
xam.call("XMsgInProcessCall", 0x1234, 1, 0, 0)
check(log.contains("app 00001234 undefined"), "a log line of the first title")
title.restart{title_id = 0x12345678, video = {width = 640, height = 480, rate = 50}, language = 2}
xam.call("XGetVideoMode", mode)
eq(mem.u32(mode), 640) eq(mem.u32(mode + 4), 480) eq(mem.u32(mode + 12), 0, "4:3 is not widescreen")
eq(mem.f32(mode + 20), 50.0)
eq(setting.get("kernel.user_name"), "Ann", "settings survive a restart")
check(not log.contains("app 00001234 undefined"), "captured lines start empty")
local bad = pcall(title.restart, {titel_id = 1})
check(not bad, "a misspelt field is refused")
xam.call("XGetVideoMode", mode)
eq(mem.u32(mode), 640, "a refused restart leaves the title running")
title.stop()
check(not pcall(title.id), "no title after title.stop")
check(not pcall(xam.call, "XGetVideoMode", mode), "no calls after title.stop")
title.restart()
xam.call("XGetVideoMode", mode)
eq(mem.u32(mode), 1280, "defaults again")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

TEST_F(ScriptRunTest, TitleIdIsTheModulesAnswer) {
  const std::string script = Script("title_id.lua", R"(
eq(title.id(), 0x4F524258, "the default title id")
title.restart{title_id = 0x12345678, module_path = "game:\\other.xex"}
eq(title.id(), 0x12345678, "the restarted title's id")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
  // ExpectClean would also accept a total of no checks; this line shows that both were made.
  EXPECT_TRUE(run.HasLine(script + ": 2 passed, 0 failed")) << run.out;
}

// Debug output and the module's log lines are collected for the script to read, each in its own
// list. log.clear() empties the log, so a later search sees only lines that came after it.
TEST_F(ScriptRunTest, HostRecordsDebugOutputAndLogEcho) {
  const std::string script = Script("host.lua", R"(
local text = mem.alloc(32)
mem.set_str(text, "hello")
xam.call("OutputDebugStringA", text)
local lines = host.debug_lines()
eq(#lines, 1)
eq(lines[1], "OutputDebugStringA: hello")
xam.call("XMsgInProcessCall", 0x1234, 1, 0, 0)
check(#log.lines("app 00001234 undefined") == 1, "the module's line is captured")
log.clear()
eq(#log.lines(), 0)
)");
  const HostRun quiet = Run({"run", script});
  ExpectClean(quiet);
  // Captured lines are not echoed unless that is asked for, so a clean run leaves stderr empty.
  EXPECT_EQ(quiet.err, "");

  const HostRun usage = Run({"run", "--log", "loud", script});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("unknown log level"), std::string::npos) << usage.err;
}

// guest.recorder() gives an address that can be passed wherever an export takes a guest routine.
// The script has to wait before it reads the calls, because the scheduled task may run only after
// XamTaskSchedule has returned. Each recorded entry is the r3 of one call, here the 0xCAFE given
// to the task.
TEST_F(ScriptRunTest, RecorderStandsInForAGuestRoutine) {
  const std::string script = Script("recorder.lua", R"(
local routine = guest.recorder()
local handle = mem.alloc(4)
eq(xam.call("XamTaskSchedule", routine, 0xCAFE, 0, handle), 0)
guest.wait(routine, 1)
local calls = guest.calls(routine)
eq(#calls, 1)
eq(calls[1], 0xCAFE, "the routine's r3")
check(not pcall(guest.calls, 0x1234), "not a recorder")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
}

TEST_F(ScriptRunTest, MissingScriptModuleAndUsage) {
  // A script that does not exist counts as one failed file, so the totals line is printed as for
  // other scripts.
  const HostRun missing = Run({"run", (dir() / "missing.lua").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.Last(), "0 passed, 1 failed") << missing.out;
  EXPECT_EQ(Run({"run"}).status, 2);

  const std::string script = Script("fine.lua", "check(true)\n");
  // The option stands before the command. The script itself has no mistake, so its failure here
  // can come only from the module that is not there.
  const HostRun no_module = Run({"--module", (dir() / "missing.so").string(), "run", script});
  EXPECT_EQ(no_module.status, 2);
  EXPECT_EQ(no_module.Last(), "0 passed, 1 failed") << no_module.out;
}

TEST_F(ScriptRunTest, DemoRunsTheBundledExample) {
  const fs::path root = dir() / "demo-root";
  const HostRun run = Run({"demo", "--root", root.string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("XGetVideoMode"), std::string::npos) << run.out;
  EXPECT_TRUE(run.Last().ends_with(" passed, 0 failed")) << run.out;
  // The test does not create this directory; it shows that the demo worked in the place named by
  // --root.
  EXPECT_TRUE(fs::is_directory(root / "content"));
}

// The demo is a player's run: the title's own game/achievements.toml is loaded at its start.
// Scripts load definitions only when they ask, so run leaves the same file alone.
TEST_F(ScriptRunTest, TheDemoLoadsTheTitlesAchievementsAndRunLeavesThemToTheScript) {
  const fs::path root = dir() / "demo-root";
  fs::create_directories(root / "game");
  std::ofstream(root / "game" / "achievements.toml") << "[[achievements]\nid = \n";  // not TOML
  const HostRun demo = Run({"demo", "--root", root.string()});
  // Definitions that cannot be read cost the demo only its achievements: there is a note on stderr
  // and the status stays 0.
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_NE(demo.err.find("achievements.toml not loaded"), std::string::npos) << demo.err;

  const std::string script = Script("plain.lua", "check(#achievements.definitions() == 0)\n");
  // Uses the demo's directory as work directory, so the broken file lies where a loader would find
  // it. No definitions and no mention on stderr together show that it was not opened at all.
  const HostRun run = Run({"run", "--workdir", root.string(), script});
  ExpectClean(run);
  EXPECT_TRUE(run.HasLine("1 passed, 0 failed")) << run.out << run.err;
  EXPECT_EQ(run.err.find("achievements.toml"), std::string::npos) << run.err;

  // The file is replaced by a valid one, so the last run shows that the notice came from the
  // file's contents and not from its place.
  std::ofstream(root / "game" / "achievements.toml", std::ios::trunc)
      << "[[achievements]]\nid = 7\nlabel = \"First Steps\"\ngamerscore = 10\n";
  const HostRun good = Run({"demo", "--root", root.string()});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_EQ(good.err.find("not loaded"), std::string::npos) << good.err;
}

// Sets the locale variables for the hosts a test starts, and restores them.
class LocaleEnvironment {
 public:
  LocaleEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    // All four variables are cleared before any is set, so a locale from the shell that runs the
    // tests cannot decide a case. The old value is read before it is cleared, and the optional
    // keeps an unset variable apart from an empty one.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      saved_.emplace_back(name, orb::platform::EnvironmentText(name));
      orb::platform::SetEnvironmentText(name, std::nullopt);
    }
    // Changes the test's own environment, which the host started next inherits; HostEnvironment
    // changes none of these variables.
    for (const auto& [name, value] : values) orb::platform::SetEnvironmentText(name, value);
  }
  ~LocaleEnvironment() {
    // A variable that was unset has no value here and is unset again.
    for (const auto& [name, value] : saved_) orb::platform::SetEnvironmentText(name, value);
  }

 private:
  // Keeps only pointers to the names, which is enough because they are string literals in the
  // constructor.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Scripts are written against titles started in language 1, whatever the host's locale; the
// language named by --language replaces it.
TEST_F(ScriptRunTest, ScriptTitlesStartInLanguageOneUnlessOneIsNamed) {
  // The expected number comes from a file in the work directory, so one script serves every case.
  // A restart without a language keeps the run's language, and one that names 6 gets 6.
  const std::string script = Script("language.lua", R"(
local expected = tonumber(fs.read("expected"))
eq(xam.call("XGetLanguage"), expected, "the run's language")
title.restart{}
eq(xam.call("XGetLanguage"), expected, "restarted titles keep it")
title.restart{language = 6}
eq(xam.call("XGetLanguage"), 6, "unless the script names one")
)");
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> environment;
    std::vector<std::string> options;
    int language;
  };
  // In the first two cases the locale asks for other languages and the answer is still 1. In the
  // last two --language decides against a German locale, and a code may be written with a hyphen
  // or an underscore: pt-BR gives 9 and zh_CN gives 17.
  const Case cases[] = {
      {{{"LANGUAGE", "ja_JP:de"}, {"LANG", "fr_FR.UTF-8"}}, {}, 1},
      {{{"LC_MESSAGES", "zh_TW.UTF-8"}}, {}, 1},
      {{{"LANG", "de_DE.UTF-8"}}, {"--language", "pt-BR"}, 9},
      {{{"LANG", "de_DE.UTF-8"}}, {"--language", "zh_CN"}, 17},
  };
  for (const Case& c : cases) {
    // Has to live until the host has ended. It goes at the end of each turn, so every case starts
    // from the restored environment.
    LocaleEnvironment environment(c.environment);
    std::vector<std::string> args = c.options;
    const fs::path work = dir() / "work";
    fs::create_directories(work);
    // Written anew in each turn; the temporary stream is closed at the end of the statement,
    // before the host's script reads the file.
    std::ofstream(work / "expected") << c.language;
    // The case's options are already in the list, so --language comes before the command word.
    args.insert(args.end(), {"run", "--workdir", work.string(), script});
    const HostRun run = Run(args);
    ExpectClean(run);
    EXPECT_TRUE(run.HasLine("3 passed, 0 failed")) << run.out << run.err;
  }
}

TEST_F(ScriptRunTest, AnUnknownLanguageCodeEndsTheRunWithAnError) {
  const std::string script = Script("unknown.lua", "check(true)\n");
  const HostRun run = Run({"--language", "xx-YY", "run", script});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  // This error is reported on stdout, unlike the refused values of --timeout and --log, which are
  // reported on stderr.
  EXPECT_NE(run.out.find("--language: no console language for 'xx-YY'"), std::string::npos) << run.out;
  EXPECT_EQ(Run({"--language"}).status, 2);
}

// Neither call ends the script: it goes on and counts two runtime calls. The launch names only
// "next.xex", which is completed with the folder of the running module, so "game:\dir\main.xex"
// leads to "game:\dir\next.xex".
TEST_F(ScriptRunTest, TheHostTellsWhenTheTitleAsksToEnd) {
  const std::string script = Script("leave.lua", R"(
title.restart{module_path = "game:\\dir\\main.xex"}
xam.call("XamLoaderTerminateTitle")
local path = mem.alloc(16)
mem.set_str(path, "next.xex")
xam.call("XamLoaderLaunchTitle", path, 0)
eq(#host.runtime_calls(), 2)
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
  EXPECT_NE(run.err.find("leave.lua: the title asked to end (terminate)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("leave.lua: the title asked to end and to launch game:\\dir\\next.xex\n"),
            std::string::npos)
      << run.err;
}

// One script drives the manager through several saves. Of the first three unlocks only 5 is heard:
// 6 is silent and made without a listener, 8 is silent. With the save path set to nil, 9 is not
// written. A new path clears the unlock state, so "mine.toml" holds just its heading line.
// open_save finds its file by the title id in eight hex digits, 0x1234 being "00001234.toml", and
// a restarted title has its own save.
TEST_F(ScriptRunTest, AchievementsTableDrivesTheManager) {
  const std::string script = Script("achievements.lua", R"(
check(fs.isdir("achievements"), "the runner prepares the unlock save's folder")
local def = {id = 5, label = "Five", description = "d", unachieved_description = "u", icon_path = "i.png",
             image_id = 7, gamerscore = 15, flags = 8}
eq(achievements.add(def), true)
local back = achievements.definitions()[1]
for k, v in pairs(def) do eq(back[k], v, k) end
local ok, message = achievements.add_all{{id = 6}, {id = 0}}
eq(ok, nil) eq(message, "achievement ID 0 is reserved")
eq(#achievements.definitions(), 1, "a refused batch adds nothing")
check(not pcall(achievements.add, {id = 1, lable = "x"}), "a misspelt field is refused")
check(not pcall(achievements.load, "../outside.toml"), "paths stay in the work directory")
achievements.listen()
eq(achievements.unlock(5), 0)
eq(achievements.unlock_time(6), nil)
achievements.unlisten()
achievements.add{id = 6}
eq(achievements.unlock(6, true), 0)
achievements.add{id = 8}
achievements.listen()
eq(achievements.unlock(8, true), 0, "silent")
eq(#achievements.notified(), 1, "unlistened and silent unlocks are not heard")
check(fs.read("achievements/4F524258.toml"):find("[unlocked.6]", 1, true) ~= nil)
achievements.set_save_path(nil)
achievements.add{id = 9}
achievements.unlock(9)
check(fs.read("achievements/4F524258.toml"):find("[unlocked.9]", 1, true) == nil, "no save path, no write")
achievements.set_save_path("mine.toml")
achievements.save_unlocks()
eq(fs.read("mine.toml"), "# Achievement unlock state managed by the OrbWeave runtime\n\n", "cleared by the new path")
fs.mkdir("elsewhere/achievements")
fs.write("elsewhere/achievements/00001234.toml", "[unlocked.3]\nfiletime = 42\n")
achievements.open_save("elsewhere", 0x1234)
eq(achievements.unlock_time(3), 42)
title.restart{title_id = 0x12345678}
eq(#achievements.notified(), 0, "a new title starts without a listener")
eq(achievements.is_unlocked(5), false, "another title's save")
achievements.add{id = 1, label = "Other", gamerscore = 3}
achievements.unlock(1)
check(fs.exists("achievements/12345678.toml"))
title.stop()
check(not pcall(achievements.definitions), "no title, no manager")
)");
  const HostRun run = Run({"run", script});
  ExpectClean(run);
  // The announcement is made of the definition's label and gamerscore: "Five" with 15 gives "Five
  // (15 G)".
  EXPECT_NE(run.err.find("Achievement unlocked: Five (15 G)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Achievement unlocked: Other (3 G)\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Achievement unlocked: \n"), std::string::npos) << run.err;
}

// Every example the project ships runs clean.
class ExampleTest : public ::testing::TestWithParam<std::string> {};

// Called while the tests are being registered, before any of them runs, so the examples folder
// must exist when the program starts. The iterator does not go into subfolders, which keeps
// modules in examples/lib from being run as scripts. Directory order is unspecified; sorting keeps
// the order of the tests the same everywhere.
std::vector<std::string> Examples() {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(ORBXAM_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() == ".lua") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(ExampleTest, RunsClean) {
  TempDir dir;
  const fs::path script = fs::path(ORBXAM_SOURCE_DIR) / "examples" / (GetParam() + ".lua");
  // The script's 30 seconds are fewer than the minute RunHost allows, so the host can end a stuck
  // example itself and say at which line it was.
  const HostRun run = RunHost({"run", "--timeout", "30", script.string()}, dir.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.Last().ends_with(" passed, 0 failed")) << run.out;
}

// GoogleTest allows only letters, digits and underscores in these names, so an example called
// "save-game" would become "save_game". The names must also differ, so two examples may not differ
// only in such characters.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest, ::testing::ValuesIn(Examples()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char can have for bytes beyond ASCII.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
