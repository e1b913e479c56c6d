/*
 * Receives the game interface messages, logs their arguments and for most of them reports success
 * without doing more. HandleMessage reads the block by byte offset instead of through a struct,
 * with loads that give 0 for memory that is not committed, so logging needs no check of the block
 * first. Two messages go further: WriteAchievements copies achievement ids out of guest memory and
 * unlocks them through the achievement manager, and GetContext clears a result word and fails.
 */
#include "apps/xgi_app.h"

#include <vector>

#include "host/achievement_manager.h"
#include "host/services.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"

namespace orb::xam::apps {
namespace {

// One element of XGIUserWriteAchievements' array.
struct X_USER_ACHIEVEMENT {
  // Not read here: WriteAchievements passes on the achievement id alone. The field still has to
  // stay, as it puts the id at offset 4 and makes the elements 8 bytes apart.
  be<uint32_t> user_index;
  be<uint32_t> achievement_id;
};
static_assert(sizeof(X_USER_ACHIEVEMENT) == 8);
static_assert(offsetof(X_USER_ACHIEVEMENT, achievement_id) == 4);

}  // namespace

// The manager is held as a plain pointer and not owned, so it must outlive the app. It may be
// null, which WriteAchievements tests before use.
XGIApp::XGIApp(const XAMKernelInterfaces& kernel, IAchievementManager* achievements)
    : XAMApplet(kernel, kAppXgi), achievements_(achievements) {}

XGIApp::~XGIApp() = default;

uint32_t XGIApp::HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) {
  // These bind the block's address, so that the cases below name offsets alone: w loads 32 bits, h
  // 16 and q 64.
  auto w = [&](uint32_t offset) { return Word(buffer, offset); };
  auto h = [&](uint32_t offset) { return Half(buffer, offset); };
  auto q = [&](uint32_t offset) { return Quad(buffer, offset); };
  const auto info = Level::kInfo;
  switch (message) {
    case 0x000B0006:
      ORB_LOG(XamLog(), info, "XGIUserSetContextEx({:08X}, {:08X}, {:08X})", w(0), w(16), w(20));
      return X_ERROR_SUCCESS;
    case 0x000B0007:
      ORB_LOG(XamLog(), info, "XGIUserSetPropertyEx({:08X}, {:08X}, {}, {:08X})", w(0), w(16), w(20), w(24));
      return X_ERROR_SUCCESS;
    case kMsgXgiUserWriteAchievements:
      return WriteAchievements(buffer, length);
    case 0x000B0010:
      ORB_LOG(XamLog(), info, "XGISessionCreate({:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {:08X})", w(0), w(4), w(8),
              w(12), w(16), w(20), w(24));
      return X_ERROR_SUCCESS;
    case 0x000B0011:
      ORB_LOG(XamLog(), info, "XGISessionDelete({:08X}, {:08X}, {:016X})", w(0), w(4), q(8));
      return X_ERROR_SUCCESS;
    case 0x000B0012:
      // Joining local and remote players arrives as one message; a nonzero word at offset 8
      // selects the remote name for the log. The leave message below works the same way.
      ORB_LOG(XamLog(), info, "{}({:08X}, {}, {}, {:08X}, {:08X})",
              w(8) != 0 ? "XGISessionJoinRemote" : "XGISessionJoinLocal", w(0), w(4), w(8), w(12), w(16));
      return X_ERROR_SUCCESS;
    case 0x000B0013:
      ORB_LOG(XamLog(), info, "{}({:08X}, {}, {:08X})", w(8) != 0 ? "XGISessionLeaveRemote" : "XGISessionLeaveLocal",
              w(0), w(4), w(8));
      return X_ERROR_SUCCESS;
    case 0x000B0014:
      ORB_LOG(XamLog(), info, "XSessionStart({:08X}, {:08X}, {:016X})", w(0), w(4), q(8));
      return X_ERROR_SUCCESS;
    case 0x000B0015:
      ORB_LOG(XamLog(), info, "XSessionEnd({:08X}, {:08X}, {:016X})", w(0), w(4), q(8));
      return X_ERROR_SUCCESS;
    case 0x000B0016:
      // The halves at 12 and 14 share the space of one 32-bit word, which is why the next full
      // word is at 16.
      ORB_LOG(XamLog(), info, "XSessionSearch({}, {}, {}, {}, {}, {:08X}, {:08X}, {}, {:08X})", w(0), w(4), w(8), h(12),
              h(14), w(16), w(20), w(24), w(28));
      return X_ERROR_SUCCESS;
    case 0x000B0018:
      ORB_LOG(XamLog(), info, "XSessionModify({:08X}, {:08X}, {:08X}, {:08X})", w(0), w(4), w(8), h(12));
      return X_ERROR_SUCCESS;
    case 0x000B0019:
      // Logged as an error, yet reported as success. Among the numbered messages that are just
      // logged, 0x000B0036 is the one that fails.
      ORB_LOG(XamLog(), Level::kError, "unimplemented: XSessionGetInvitationData({}, {:08X})", w(0), w(4));
      return X_ERROR_SUCCESS;
    case 0x000B001A:
      ORB_LOG(XamLog(), info, "XSessionArbitrationRegister({:08X}, {:08X}, {:016X}, {:08X}, {:08X}, {:08X})", w(0), w(4),
              q(8), w(16), w(20), w(24));
      return X_ERROR_SUCCESS;
    case 0x000B001B:
      ORB_LOG(XamLog(), info, "XSessionSearchByID({}, {:08X}, {:08X}, {:08X}, {:08X}, {}, {}, {})", w(0), w(4), w(8),
              w(12), w(16), w(20), w(24), w(28));
      return X_ERROR_SUCCESS;
    case 0x000B001C:
      ORB_LOG(XamLog(), info, "XSessionSearchEx({}, {}, {}, {}, {}, {:08X}, {:08X}, {}, {:08X}, {})", w(0), w(4), w(8),
              h(12), h(14), w(16), w(20), w(24), w(28), w(32));
      return X_ERROR_SUCCESS;
    case 0x000B001D:
      ORB_LOG(XamLog(), info, "XSessionGetDetails({:08X}, {}, {:08X}, {}, {}, {})", w(0), w(4), w(8), w(12), w(16),
              w(20));
      return X_ERROR_SUCCESS;
    case 0x000B001E:
      ORB_LOG(XamLog(), info, "XSessionMigrateHost({:08X}, {:08X}, {}, {}, {}, {})", w(0), w(4), w(8), w(12), w(16),
              w(20));
      return X_ERROR_SUCCESS;
    case 0x000B001F:
      ORB_LOG(XamLog(), info, "XSessionModifySkill({:08X}, {}, {:08X}, {}, {}, {})", w(0), w(4), w(8), w(12), w(16),
              w(20));
      return X_ERROR_SUCCESS;
    case 0x000B0020:
      ORB_LOG(XamLog(), info, "XUserResetStatsView({:08X}, {})", w(0), w(4));
      return X_ERROR_SUCCESS;
    case 0x000B0021:
      ORB_LOG(XamLog(), info, "XUserReadStats({}, {}, {:08X}, {}, {:08X}, {}, {:08X})", w(0), w(4), w(8), w(12), w(16),
              w(20), w(24));
      return X_ERROR_SUCCESS;
    case 0x000B0025:
      // The 64-bit value starts at offset 4 here, directly after the first word, not at 8 as in
      // session messages 0x000B0011, 0x000B0014 and 0x000B0015; the word after it is therefore at
      // 12.
      ORB_LOG(XamLog(), info, "XSessionWriteStats({:08X}, {:016X}, {:08X}, {:08X})", w(0), q(4), w(12), w(16));
      return X_ERROR_SUCCESS;
    case 0x000B0026:
      ORB_LOG(XamLog(), info, "XSessionFlushStats({:08X}, {:016X}, {:08X}, {:08X})", w(0), q(4), w(12), w(16));
      return X_ERROR_SUCCESS;
    case 0x000B0036:
      ORB_LOG(XamLog(), Level::kError, "unimplemented: XInvalidateGamerTileCache");
      return X_E_FAIL;
    case 0x000B003D:
      ORB_LOG(XamLog(), info, "XUserGetANID({:08X}, {:08X}, {:08X}, {:08X})", w(0), w(4), w(8), w(12));
      return X_ERROR_SUCCESS;
    case kMsgXgiUserGetContext:
      return GetContext(buffer);
    case 0x000B0060:
      ORB_LOG(XamLog(), info, "XSessionSearchByIds({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {}, {}, {})", w(0), w(4),
              w(8), w(12), w(16), w(20), w(24), w(28));
      return X_ERROR_SUCCESS;
    case 0x000B0065:
      // Two pairs of halves, at 12 and 14 and at 24 and 26, take one word's space per pair, so the
      // full words resume at 16 and 28.
      ORB_LOG(XamLog(), info,
              "XSessionSearchWeighted({:08X}, {:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {:08X}, "
              "{:08X}, {:08X}, {:08X})",
              w(0), w(4), w(8), h(12), h(14), w(16), w(20), h(24), h(26), w(28), w(32), w(36), w(40), w(44), w(48));
      return X_ERROR_SUCCESS;
    case 0x000B0071:
      ORB_LOG(XamLog(), Level::kError, "unimplemented: XGI 0x000B0071");
      return X_ERROR_SUCCESS;
    default:
      ORB_LOG(XamLog(), Level::kCritical, "Unimplemented XGI message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
              app_id_, message, buffer, length);
      return X_E_FAIL;
  }
}

uint32_t XGIApp::WriteAchievements(uint32_t buffer, uint32_t length) {
  // A word counts when the stated length covers it. A length of 4 gives a count but a null
  // pointer, so the call is then skipped below.
  const uint32_t count = length >= 4 ? Word(buffer, 0) : 0;
  const uint32_t pointer = length >= 8 ? Word(buffer, 4) : 0;
  ORB_LOG(XamLog(), Level::kInfo, "XGIUserWriteAchievements called: buf_len={} raw[0]={:08X} raw[4]={:08X}", length,
          count, pointer);
  // An empty request is a success, not an error: there is nothing to unlock.
  if (count == 0 || pointer == 0) {
    ORB_LOG(XamLog(), Level::kInfo, "XGIUserWriteAchievements: skipped (count={} ptr={:08X})", count, pointer);
    return X_ERROR_SUCCESS;
  }
  // Checked before the count sizes anything: at the limit of 1000 the array is 8000 bytes and the
  // vector below holds 1000 ids, so a garbage count cannot cause a huge allocation.
  if (count > kMaxWrittenAchievements) {
    ORB_LOG(XamLog(), Level::kError, "XGIUserWriteAchievements: count={} unreasonable, ignoring", count);
    return X_E_FAIL;
  }
  // The whole array must be committed guest memory now, its first and last byte and every page
  // between (a hole in the middle would fault as surely as a bad end).
  const uint64_t size = uint64_t{8} * count;
  // The tests run left to right: the address range first, then that there is a memory object to
  // ask, then the commit state of the pages. Without a memory object the array is treated as
  // unusable.
  const bool usable = GuestRangeUsable(pointer, size) && kernel_.guest_memory != nullptr &&
                      kernel_.guest_memory->IsRangeCommitted(pointer, size);
  if (!usable) {
    ORB_LOG(XamLog(), Level::kError, "XGIUserWriteAchievements: ptr {:08X} OOB", pointer);
    return X_E_FAIL;
  }
  // The ids are read before any unlock: a listener that frees the array cannot make a later
  // element read freed memory.
  std::vector<uint32_t> ids(count);
  // This pointer into guest memory is meant for the copy just below and must not be used once the
  // unlocks begin. Reading achievement_id converts it from big-endian to host order.
  const auto* elements = reinterpret_cast<const X_USER_ACHIEVEMENT*>(membase_ + pointer);
  for (uint32_t i = 0; i < count; ++i) ids[i] = elements[i].achievement_id;
  for (uint32_t i = 0; i < count; ++i) {
    ORB_LOG(XamLog(), Level::kInfo, "XGIUserWriteAchievements: id={} ({})", ids[i], i);
    // The result is dropped, so one failed unlock neither stops the ids after it nor changes the
    // status. An id listed twice is passed on twice. With no manager the ids are just logged.
    if (achievements_ != nullptr) (void)achievements_->Unlock(ids[i], false);
  }
  return X_ERROR_SUCCESS;
}

// The block holds the user index at offset 0 and, at 16, the address of a context record with its
// id in the first word and a result in the second. No contexts are kept here, so the title gets a
// zero result together with X_E_FAIL.
uint32_t XGIApp::GetContext(uint32_t buffer) {
  const uint32_t user_index = Word(buffer, 0);
  const uint32_t context = Word(buffer, 16);
  const uint32_t context_id = context != 0 ? Word(context, 0) : 0;
  ORB_LOG(XamLog(), Level::kInfo, "XGIUserGetContext({:08X}, {:08X}, {:08X}))", user_index, context, context_id);
  // The second word is checked on its own since it can lie on another page than the first: a
  // record at 0x40000FFC has it at 0x40001000. A null record is left alone.
  if (context != 0 && Committed(context + 4, 4)) memory::StoreGuest32(membase_, context + 4, 0);
  return X_E_FAIL;
}

}  // namespace orb::xam::apps
