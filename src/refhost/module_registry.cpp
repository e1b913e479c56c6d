/*
 * Presents the running title as a module object. TitleModule copies the execution info and
 * resources into guest memory, ModuleObject carries it in the object table, and ModuleRegistry
 * keeps its handle and path under a lock for lookups. The registry holds one title at a time:
 * loading unloads the previous one first. TitleModule frees its guest blocks when destroyed, so
 * the GuestMemory must outlive it.
 */
#include "refhost/module_registry.h"

#include <cstring>

#include "base/endian.h"
#include "base/string_util.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"

namespace orb::refhost {
namespace {

// The object table's module object.
class ModuleObject final : public HostObject {
 public:
  explicit ModuleObject(std::unique_ptr<TitleModule> module)
      : HostObject(kernel::ObjectType::kModule), module_(std::move(module)) {}
  // The pointer is borrowed and is valid only while this object lives.
  kernel::IModuleObject* GetModule() override { return module_.get(); }

 private:
  std::unique_ptr<TitleModule> module_;
};

}  // namespace

TitleModule::TitleModule(GuestMemory& memory, TitleModuleConfig config) : memory_(memory), config_(std::move(config)) {
  // Execution info: media id, version, base version, title id, platform, executable type,
  // disc number, disc count, save game id (24 bytes, big-endian).
  execution_info_ = memory_.Allocate(24, 32, 1);
  // If the allocation fails, the address stays 0 and GetOptionalHeader reports the header as
  // absent.
  if (execution_info_ != 0) {
    uint8_t* info = memory_.membase() + execution_info_;
    StoreBe<uint32_t>(info + 0x00, config_.media_id);
    StoreBe<uint32_t>(info + 0x04, config_.version);
    StoreBe<uint32_t>(info + 0x08, config_.version);
    // Guest data is big-endian whatever the host's byte order: title id 0x4F524258 is stored as
    // the bytes 4F 52 42 58.
    StoreBe<uint32_t>(info + 0x0C, config_.title_id);
    info[0x10] = 0;
    info[0x11] = 0;
    info[0x12] = config_.disc_number;
    info[0x13] = config_.disc_count;
    StoreBe<uint32_t>(info + 0x14, 0);
  }
  for (const auto& [name, bytes] : config_.resources) {
    const uint32_t address = memory_.Allocate(static_cast<uint32_t>(bytes.size()), 32, 1);
    // A resource that gets no memory is left out, so GetResource reports it as not found and the
    // destructor has no zero address to free.
    if (address == 0) continue;
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(memory_.membase() + address, bytes.data(), bytes.size());
    resources_.emplace(name, kernel::ModuleResource{0, address, static_cast<uint32_t>(bytes.size())});
  }
}

TitleModule::~TitleModule() {
  if (execution_info_ != 0) memory_.Free(execution_info_, 0);
  for (const auto& [name, resource] : resources_) memory_.Free(resource.address, 0);
}

kernel::ModuleResource TitleModule::GetResource(std::string_view name) const {
  // Walks the map because names are compared with utf8_equal_case, not by the map's exact
  // ordering. The first match in key order wins.
  for (const auto& [key, resource] : resources_) {
    if (string::utf8_equal_case(key, name)) return resource;
  }
  return {static_cast<int32_t>(0xC0000034), 0, 0};  // no such resource
}

std::optional<uint32_t> TitleModule::GetOptionalHeader(uint32_t key) const {
  if (key == kExecutionInfoKey && execution_info_ != 0) return execution_info_;
  return std::nullopt;
}

ModuleRegistry::ModuleRegistry(GuestMemory& memory, ObjectTable& objects) : memory_(memory), objects_(objects) {}

ModuleRegistry::~ModuleRegistry() { UnloadTitleModule(); }

std::optional<uint32_t> ModuleRegistry::FindModule(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (title_handle_ && string::utf8_equal_case(string::utf8_find_name_from_path(title_name_, '\\'),
                                               string::utf8_find_name_from_path(name, '\\'))) {
    return title_handle_;
  }
  return std::nullopt;
}

std::optional<uint32_t> ModuleRegistry::GetTitleModule() {
  std::lock_guard lock(mutex_);
  return title_handle_;
}

Expected<uint32_t> ModuleRegistry::LoadTitleModule(TitleModuleConfig config) {
  // The old title goes before the new one is built, so a failed load leaves no title loaded.
  UnloadTitleModule();
  // Copied now because `config` is moved into the TitleModule on the next line.
  std::string path = config.path;
  auto object = std::make_shared<ModuleObject>(std::make_unique<TitleModule>(memory_, std::move(config)));
  auto handle = objects_.Insert(std::move(object));
  if (!handle) return std::unexpected(handle.error());
  std::lock_guard lock(mutex_);
  title_handle_ = *handle;
  title_name_ = std::move(path);
  return *handle;
}

void ModuleRegistry::UnloadTitleModule() {
  std::optional<uint32_t> handle;
  {
    std::lock_guard lock(mutex_);
    // Taking the handle out under the lock means that of two callers at once only one closes it.
    // The close itself runs after the lock is released.
    handle = std::exchange(title_handle_, std::nullopt);
  }
  if (handle) (void)objects_.CloseHandle(*handle);
}

}  // namespace orb::refhost
