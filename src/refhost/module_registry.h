#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace orb::refhost {

class GuestMemory;
class ObjectTable;

struct TitleModuleConfig {
  std::string path = "game:\\default.xex";
  uint32_t title_id = 0x4F524258;
  uint32_t media_id = 0;
  uint32_t version = 0;
  uint8_t disc_number = 1;
  uint8_t disc_count = 1;
  // Further titles whose content the title reads.
  std::vector<uint32_t> extra_title_ids;
  // Resources by name (for example the title's own, named by its title id in hex).
  std::map<std::string, std::vector<uint8_t>> resources;
};

// The title's executable module, as the module object of the object table presents it.
class TitleModule final : public kernel::IModuleObject {
 public:
  TitleModule(GuestMemory& memory, TitleModuleConfig config);
  ~TitleModule() override;

  std::string GetPath() const override { return config_.path; }
  kernel::ModuleResource GetResource(std::string_view name) const override;
  uint32_t GetTitleId() const override { return config_.title_id; }
  std::vector<uint32_t> GetExtraTitleIds() const override { return config_.extra_title_ids; }
  uint32_t GetBaseAddress() const override { return kBaseAddress; }
  std::optional<uint32_t> GetOptionalHeader(uint32_t key) const override;

  static constexpr uint32_t kBaseAddress = 0x82000000;
  static constexpr uint32_t kExecutionInfoKey = 0x00040006;

 private:
  GuestMemory& memory_;
  TitleModuleConfig config_;
  uint32_t execution_info_ = 0;
  std::map<std::string, kernel::ModuleResource, std::less<>> resources_;
};

class ModuleRegistry final : public kernel::IModuleRegistry {
 public:
  ModuleRegistry(GuestMemory& memory, ObjectTable& objects);
  ~ModuleRegistry() override;

  std::optional<uint32_t> FindModule(std::string_view name) override;
  std::optional<uint32_t> GetTitleModule() override;

  // Loads a title module (replacing the previous one) and gives it a handle.
  Expected<uint32_t> LoadTitleModule(TitleModuleConfig config);
  void UnloadTitleModule();

 private:
  GuestMemory& memory_;
  ObjectTable& objects_;
  std::mutex mutex_;
  std::optional<uint32_t> title_handle_;
  std::string title_name_;
};

}  // namespace orb::refhost
