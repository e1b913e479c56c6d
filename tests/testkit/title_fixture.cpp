/*
 * Gives each test a running title and turns raw guest addresses and export names into typed
 * helpers. SetUp builds the content root and then the harness; the export, memory, setting and log
 * helpers go through that harness or the shared module, so they work only between SetUp and
 * TearDown. Multi-byte values cross into guest memory in big-endian order through ReadBe and
 * WriteBe. Failures are reported to gtest rather than returned.
 */
#include "testkit/title_fixture.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/string_util.h"
#include "refhost/guest_call.h"

namespace orb::testkit {

void TitleFixture::SetUp() {
  temp_ = std::make_unique<TempDir>();
  content_root_ = temp_->path() / string::to_path(ContentRootName());
  // The directory must exist before Start, which requires an existing content root in its options.
  std::filesystem::create_directories(content_root_);
  auto harness = TitleHarness::Start(DefaultOptions());
  ASSERT_TRUE(harness) << harness.error().message;
  harness_ = std::move(*harness);
}

void TitleFixture::TearDown() {
  // The harness goes first, because its title runs on a content root inside the temporary
  // directory that temp_ owns.
  harness_.reset();
  temp_.reset();
}

refhost::TitleOptions TitleFixture::DefaultOptions() const {
  refhost::TitleOptions options;
  options.content_root = content_root_;
  return options;
}

void TitleFixture::RestartTitle(const refhost::TitleOptions& options) {
  auto started = harness_->Restart(options);
  // A failed assertion here returns from this helper only; the calling test carries on with the
  // failure recorded.
  ASSERT_TRUE(started) << started.error().message;
}

void TitleFixture::StopTitle() { harness_->Stop(); }

xam::GuestThunk TitleFixture::Thunk(std::string_view name) {
  xam::GuestThunk thunk = module().FindExport(name);
  // The failure is non-fatal and the null thunk is still returned, so a caller must check it
  // before calling, as CallContext does.
  if (thunk == nullptr) ADD_FAILURE() << "no export " << name;
  return thunk;
}

void TitleFixture::CallContext(std::string_view name, xam::GuestContext& context) {
  xam::GuestThunk thunk = Thunk(name);
  if (thunk != nullptr) thunk(&context, host().memory.membase());
}

uint64_t TitleFixture::CallWith(std::string_view name, std::span<const uint64_t> args) {
  auto result = harness_->Call(name, args);
  if (!result) {
    ADD_FAILURE() << result.error().message;
    // A failed call also yields 0, so only the recorded failure tells it from an export that
    // returned 0.
    return 0;
  }
  return *result;
}

uint32_t TitleFixture::Alloc(uint32_t size, uint32_t alignment) {
  const uint32_t address = host().memory.Allocate(size, alignment, 1);
  EXPECT_NE(address, 0u) << "guest memory is full";
  return address;
}

uint32_t TitleFixture::Read32(uint32_t address) { return ReadBe<uint32_t>(address); }
void TitleFixture::Write32(uint32_t address, uint32_t value) { WriteBe<uint32_t>(address, value); }
uint16_t TitleFixture::Read16(uint32_t address) { return ReadBe<uint16_t>(address); }
void TitleFixture::Write16(uint32_t address, uint16_t value) { WriteBe<uint16_t>(address, value); }
uint64_t TitleFixture::Read64(uint32_t address) { return ReadBe<uint64_t>(address); }
void TitleFixture::Write64(uint32_t address, uint64_t value) { WriteBe<uint64_t>(address, value); }
float TitleFixture::ReadFloat(uint32_t address) { return ReadBe<float>(address); }

void TitleFixture::WriteString(uint32_t address, std::string_view text) {
  std::memcpy(Host(address), text.data(), text.size());
  // The terminator lies after the text, so the buffer needs text.size() + 1 bytes: "abc" takes 4.
  Host(address)[text.size()] = 0;
}
std::string TitleFixture::ReadString(uint32_t address) { return reinterpret_cast<const char*>(Host(address)); }

void TitleFixture::WriteWString(uint32_t address, std::u16string_view text) {
  // Each UTF-16 unit is stored big-endian at twice its index. With the terminator, three units
  // take 8 bytes, the zero at offset 6.
  for (size_t i = 0; i < text.size(); ++i) Write16(address + static_cast<uint32_t>(i * 2), text[i]);
  Write16(address + static_cast<uint32_t>(text.size() * 2), 0);
}
std::u16string TitleFixture::ReadWString(uint32_t address) {
  std::u16string out;
  for (uint32_t a = address;; a += 2) {
    const uint16_t unit = Read16(a);
    if (unit == 0) break;
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

uint32_t TitleFixture::NewOverlapped(uint32_t event_handle) {
  const uint32_t overlapped = Alloc(sizeof(kernel::X_OVERLAPPED));
  Overlapped(overlapped).event = event_handle;
  return overlapped;
}

void TitleFixture::SetSetting(std::string_view name, const refhost::SettingValue& value) {
  auto set = host().settings.Set(name, value);
  ASSERT_TRUE(set) << set.error().message;
}

std::vector<std::string> TitleFixture::LogLines(std::string_view containing) {
  std::vector<std::string> lines = host().logger.CapturedLines();
  // An empty filter keeps every captured line, so LogContains with empty text asks whether
  // anything was logged at all.
  if (containing.empty()) return lines;
  std::erase_if(lines, [&](const std::string& line) { return line.find(containing) == std::string::npos; });
  return lines;
}

bool TitleFixture::LogContains(std::string_view text) { return !LogLines(text).empty(); }

}  // namespace orb::testkit
