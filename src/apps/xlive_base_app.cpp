/*
 * Answers the online base messages with fixed values. HandleMessage deals with most of them in
 * place, storing constants at guest addresses or just logging, and passes friends enumeration to
 * CreateFriendsEnumerator. That method follows two levels of guest pointers to its arguments, then
 * registers an enumerator that reports its end at the first read.
 */
#include "apps/xlive_base_app.h"

#include "host/services.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "services/enumerator.h"

namespace orb::xam::apps {
namespace {

constexpr uint32_t kMsgGetLogonId = 0x00058004;
constexpr uint32_t kMsgGetNatType = 0x00058006;
constexpr uint32_t kMsgGetServiceInfo = 0x00058007;
constexpr uint32_t kMsgGameInviteGetAcceptedInfo = 0x00058023;
constexpr uint32_t kMsgPresenceInitialize = 0x00058037;
constexpr uint32_t kMsg58046 = 0x00058046;

constexpr uint32_t kNatTypeOpen = 1;
constexpr uint32_t kLogonId = 1;

// XFriendsCreateEnumerator's message block: the word at +24 points to a block of pointers, each
// pointing to one argument word.
constexpr uint32_t kArgumentBlockOffset = 24;
constexpr uint32_t kUserIndexArgument = 8;
constexpr uint32_t kAmountArgument = 40;
constexpr uint32_t kSizeOutArgument = 56;
constexpr uint32_t kHandleOutArgument = 72;

// Ties the enumerator to a user and to this app's id, with the message numbers that go with
// opening and closing it.
constexpr EnumeratorInit FriendsInit(uint32_t user_index) {
  return {.user_index = user_index, .app_id = kAppXLiveBase, .open_message = 0x00058021, .close_message = 0x00058022};
}

}  // namespace

XLiveBaseApp::XLiveBaseApp(const XAMKernelInterfaces& kernel) : XAMApplet(kernel, kAppXLiveBase) {}

XLiveBaseApp::~XLiveBaseApp() = default;

uint32_t XLiveBaseApp::HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) {
  switch (message) {
    case kMsgGetLogonId:
      ORB_LOG(XamLog(), Level::kInfo, "XLiveBaseGetLogonId({:08X})", buffer);
      Store(buffer, kLogonId);
      return X_ERROR_SUCCESS;
    case kMsgGetNatType:
      ORB_LOG(XamLog(), Level::kInfo, "XLiveBaseGetNatType({:08X})", buffer);
      Store(buffer, kNatTypeOpen);
      return X_ERROR_SUCCESS;
    case kMsgGetServiceInfo:
      // For this message buffer is the service id and length is the guest address of a three-word
      // record, which gets the id followed by two zeros. A null address still succeeds.
      if (length != 0) {
        Store(length, buffer);
        Store(length + 4, 0);
        Store(length + 8, 0);
      }
      ORB_LOG(XamLog(), Level::kInfo, "XOnlineGetServiceInfo(id={}, info={:08X}) -> success", buffer, length);
      return X_ERROR_SUCCESS;
    case kMsgXFriendsCreateEnumerator:
      return CreateFriendsEnumerator(buffer);
    case kMsgGameInviteGetAcceptedInfo:
      ORB_LOG(XamLog(), Level::kError,
              "unimplemented: CXLiveMessaging::XMessageGameInviteGetAcceptedInfo({:08X}, {:08X})", buffer, length);
      return X_E_FAIL;
    case kMsgPresenceInitialize:
      ORB_LOG(XamLog(), Level::kInfo, "XPresenceInitialize({:08X}, {:08X})", buffer, length);
      return X_ERROR_SUCCESS;
    case kMsg58046:
      ORB_LOG(XamLog(), Level::kError, "unimplemented: XLiveBaseUnk58046({:08X}, {:08X})", buffer, length);
      return X_ERROR_SUCCESS;
    default:
      ORB_LOG(XamLog(), Level::kCritical,
              "Unimplemented XLIVEBASE message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}", app_id_, message,
              buffer, length);
      return X_E_FAIL;
  }
}

uint32_t XLiveBaseApp::CreateFriendsEnumerator(uint32_t buffer) {
  uint32_t user_index = 0, amount = 0, size_out = 0, handle_out = 0;
  const uint32_t block = buffer != 0 ? Load(buffer + kArgumentBlockOffset) : 0;
  if (block != 0) {
    // With the block at 0x1000, the amount slot is at 0x1028; if that holds 0x2000, the amount is
    // the word at 0x2000. A null slot reads as 0. For the size and handle slots the word found is
    // itself an address to write to.
    auto argument = [&](uint32_t offset) {
      const uint32_t pointer = Load(block + offset);
      return pointer != 0 ? Load(pointer) : 0;
    };
    user_index = argument(kUserIndexArgument);
    amount = argument(kAmountArgument);
    size_out = argument(kSizeOutArgument);
    handle_out = argument(kHandleOutArgument);
  }
  ORB_LOG(XamLog(), Level::kInfo, "XFriendsCreateEnumerator(user={}, amount={}, size_ptr={:08X}, handle_ptr={:08X})",
          user_index, amount, size_out, handle_out);
  // The handle address is the one output that is required. Both outputs are zeroed before the
  // amount is checked, so after a later failure the title finds a zero handle and not an old
  // value.
  if (handle_out == 0) return X_E_INVALIDARG;
  Store(handle_out, 0);
  if (size_out != 0) Store(size_out, 0);
  if (amount == 0) return X_E_INVALIDARG;
  // The friends list is empty: a read sets the count to 0 and reports the end without touching the
  // buffer, whatever amount was asked for.
  EnumeratorObject friends(amount, kFriendItemSize, [](uint32_t, uint8_t*, uint32_t* count) {
    if (count != nullptr) *count = 0;
    return X_ERROR_NO_MORE_FILES;
  });
  uint32_t handle = 0;
  const uint32_t status = CreateEnumerator(&handle, FriendsInit(user_index), std::move(friends), 0, nullptr);
  if (status != X_ERROR_SUCCESS) return status;
  // The real handle replaces the zero once the enumerator exists.
  Store(handle_out, handle);
  return X_ERROR_SUCCESS;
}

}  // namespace orb::xam::apps
