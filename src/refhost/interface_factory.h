#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/interface.h"

namespace orb::refhost {

// Interfaces by name and version. The host registers its services here.
class InterfaceFactory final : public IInterfaceFactory {
 public:
  void Register(std::string_view name, uint32_t version, IInterface* object);
  IInterface* CreateInterface(std::string_view name, uint32_t version) override;
  bool HasInterface(std::string_view name, uint32_t version) override;

 private:
  struct Entry {
    std::string name;
    uint32_t version;
    IInterface* object;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orb::refhost
