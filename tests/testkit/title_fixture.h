#pragma once
// The title fixture: the module loaded as a host loads it, attached to a fresh reference host,
// with a title running on a fresh temporary content root. Tests call exports the way a title
// does: registers in, thunk from the export table, r3 out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "host/kernel.h"
#include "module/guest.h"
#include "refhost/reference_host.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace orb::testkit {

class TitleFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The name (UTF-8) of the content root's directory in the work directory.
  virtual std::string ContentRootName() const { return "content"; }

  // Default options of a started title (title id 0x4F524258, module game:\default.xex).
  refhost::TitleOptions DefaultOptions() const;
  // Stops the running title and starts a new one on the same content root.
  void RestartTitle(const refhost::TitleOptions& options);
  void StopTitle();

  // Calls an export by its full table name with up to ten arguments; returns the whole r3.
  template <class... A>
  uint64_t Call(std::string_view name, A... args) {
    static_assert(sizeof...(A) <= 10, "an export takes at most ten arguments");
    const uint64_t values[] = {static_cast<uint64_t>(args)..., 0};
    return CallWith(name, std::span<const uint64_t>(values, sizeof...(A)));
  }
  uint64_t CallWith(std::string_view name, std::span<const uint64_t> args);
  // Runs an export's thunk on a prepared context (registers as given).
  void CallContext(std::string_view name, xam::GuestContext& context);
  xam::GuestThunk Thunk(std::string_view name);

  // Guest memory.
  uint32_t Alloc(uint32_t size, uint32_t alignment = 32);
  uint8_t* Host(uint32_t address) { return host().memory.membase() + address; }
  // Big-endian guest values, read and written as the module's own guest type does.
  template <class T>
  T ReadBe(uint32_t address) {
    return LoadBe<T>(Host(address));
  }
  template <class T>
  void WriteBe(uint32_t address, T value) {
    StoreBe<T>(Host(address), value);
  }
  uint32_t Read32(uint32_t address);
  void Write32(uint32_t address, uint32_t value);
  uint16_t Read16(uint32_t address);
  void Write16(uint32_t address, uint16_t value);
  uint64_t Read64(uint32_t address);
  void Write64(uint32_t address, uint64_t value);
  float ReadFloat(uint32_t address);
  void WriteString(uint32_t address, std::string_view text);
  std::string ReadString(uint32_t address);
  void WriteWString(uint32_t address, std::u16string_view text);
  std::u16string ReadWString(uint32_t address);
  // A zeroed XOVERLAPPED with an optional event handle, and the words of one.
  uint32_t NewOverlapped(uint32_t event_handle = 0);
  kernel::X_OVERLAPPED& Overlapped(uint32_t address) {
    return *reinterpret_cast<kernel::X_OVERLAPPED*>(Host(address));
  }

  // Settings and logs.
  void SetSetting(std::string_view name, const refhost::SettingValue& value);
  std::vector<std::string> LogLines(std::string_view containing = {});
  bool LogContains(std::string_view text);

  refhost::ReferenceHost& host() { return harness_->host(); }
  refhost::LoadedModule& module() { return SharedModule(); }
  refhost::GuestThread& thread() { return harness_->thread(); }
  const std::filesystem::path& content_root() const { return content_root_; }
  const std::filesystem::path& work_dir() const { return temp_->path(); }

 private:
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path content_root_;
  std::unique_ptr<TitleHarness> harness_;
};

}  // namespace orb::testkit
