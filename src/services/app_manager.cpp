/*
 * Routes a numbered message to the system app registered under its id and gives the apps guarded
 * access to guest memory. Dispatch finds the applet, runs its handler to the end and logs the
 * result. A handler can read its parameter block through the Load helpers and answer through
 * StoreWord; these all ask Committed first.
 */
#include "services/app_manager.h"

#include "host/services.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"

namespace orb::xam {

XAMApplet::XAMApplet(const XAMKernelInterfaces& kernel, uint32_t app_id)
    : kernel_(kernel), membase_(kernel.membase), app_id_(app_id) {}

XAMApplet::XAMApplet(const XAMApplet& other) = default;

XAMApplet::~XAMApplet() = default;

uint32_t XAMApplet::GetAppID() const { return app_id_; }

// With no guest memory interface the range check alone decides.
bool XAMApplet::Committed(uint32_t address, uint32_t size) const {
  if (address == 0 || !GuestRangeUsable(address, size)) return false;
  return kernel_.guest_memory == nullptr || kernel_.guest_memory->IsRangeCommitted(address, size);
}

uint16_t XAMApplet::LoadHalf(uint32_t address) const {
  return Committed(address, 2) ? LoadBe<uint16_t>(membase_ + address) : 0;
}

uint32_t XAMApplet::LoadWord(uint32_t address) const {
  return Committed(address, 4) ? LoadBe<uint32_t>(membase_ + address) : 0;
}

uint64_t XAMApplet::LoadQuad(uint32_t address) const {
  return Committed(address, 8) ? LoadBe<uint64_t>(membase_ + address) : 0;
}

void XAMApplet::StoreWord(uint32_t address, uint32_t value) {
  if (Committed(address, 4)) StoreBe<uint32_t>(membase_ + address, value);
}

// For a duplicate id emplace changes nothing: messages still reach the first applet, while the
// later one is owned but not mapped. The id and raw pointer are taken before the move empties app,
// which must not be null.
void AppManager::RegisterApp(std::unique_ptr<XAMApplet> app) {
  apps_.reserve(apps_.size() + 1);  // the push below cannot throw once the id is mapped
  by_id_.emplace(app->GetAppID(), app.get());
  apps_.push_back(std::move(app));
}

bool AppManager::HasApp(uint32_t app) const { return by_id_.contains(app); }

uint32_t AppManager::DispatchMessageSync(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  return Dispatch("sync", app, message, buffer, length);
}

uint32_t AppManager::DispatchMessageAsync(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  return Dispatch("async", app, message, buffer, length);
}

uint32_t AppManager::Dispatch(const char* mode, uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  auto it = by_id_.find(app);
  // An unknown id returns here, so it leaves no line in the message log.
  if (it == by_id_.end()) return X_E_NOTFOUND;
  const uint32_t result = it->second->HandleMessage(message, buffer, length);
  ORB_XAM_MESSAGE_LOG(Level::kWarning, "{} app={:02X} msg={:08X} buf={:08X} len={} -> {:08X}", mode, app, message,
                      buffer, length, result);
  return result;
}

}  // namespace orb::xam
