// The signed-in user as titles see it: identity, profile settings, privileges, friends,
// gamer tiles and session handles. There is one user, in slot 0; slots 1-3 are always empty.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "host/kernel.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/notifications.h"
#include "users/session_object.h"
#include "users/user_profile.h"

namespace orb::xam {

// Answers a title's calls about its user by checking the guest arguments, fetching the single
// UserProfile through Profile() and writing big-endian results straight into guest memory. Reads
// and writes of profile settings are the heart of it: a read sizes its whole result before
// touching the buffer, and a write copies the whole request before storing any of it. Calls that
// take an overlapped mostly finish at once through CompleteNow, while bad arguments are usually
// answered directly. Session handles bypass the profile and live in the kernel object table. The
// export family at the end binds the functions to the names titles import.
static_assert(HResultFromWin32(X_ERROR_NO_SUCH_USER) == X_E_NO_SUCH_USER);

namespace {

// Guest memory layout, so the fields are big-endian and their offsets are fixed by the asserts
// below. XamUserGetSigninInfo fills xuid, signin_state and name; the other fields stay zero from
// its memset.
struct X_USER_SIGNIN_INFO {
  be<uint64_t> xuid;
  be<uint32_t> flags;
  be<uint32_t> signin_state;
  be<uint32_t> guest_number;
  be<uint32_t> sponsor_user_index;
  char name[16];
};
static_assert(sizeof(X_USER_SIGNIN_INFO) == 40);
static_assert(offsetof(X_USER_SIGNIN_INFO, flags) == 8);
static_assert(offsetof(X_USER_SIGNIN_INFO, signin_state) == 12);
static_assert(offsetof(X_USER_SIGNIN_INFO, guest_number) == 16);
static_assert(offsetof(X_USER_SIGNIN_INFO, sponsor_user_index) == 20);
static_assert(offsetof(X_USER_SIGNIN_INFO, name) == 24);

// One setting of a read result or of a write request.
struct X_USER_PROFILE_SETTING {
  // A read zeroes the record first, so source stays 0 unless a value is really found.
  be<uint32_t> source;  // 0 no value, 1 default, 2 title
  be<uint32_t> reserved0;
  // Both members start at offset 8. A read by index writes only the first four of these eight
  // bytes, and the rest keep the zero from the memset.
  union {
    be<uint32_t> user_index;  // read by user index
    be<uint64_t> xuid;        // read by XUID
  };
  be<uint32_t> setting_id;
  be<uint32_t> reserved1;
  X_USER_DATA data;
};
static_assert(sizeof(X_USER_PROFILE_SETTING) == 40);
static_assert(offsetof(X_USER_PROFILE_SETTING, user_index) == 8);
static_assert(offsetof(X_USER_PROFILE_SETTING, xuid) == 8);
static_assert(offsetof(X_USER_PROFILE_SETTING, setting_id) == 16);
static_assert(offsetof(X_USER_PROFILE_SETTING, data) == 24);
// Offsets inside the nested X_USER_DATA are pinned as well: 24 + 8 = 32 for the value, which is a
// blob's length, and 24 + 12 = 36 for its guest pointer.
static_assert(offsetof(X_USER_PROFILE_SETTING, data) + offsetof(X_USER_DATA, value) == 32);
static_assert(offsetof(X_USER_PROFILE_SETTING, data) + offsetof(X_USER_DATA, pointer) == 36);

// Head of a read result; the records follow at +8, then their out-of-line data.
struct X_USER_READ_PROFILE_SETTING_RESULT {
  // Counts records over all users, not settings per user: 2 users with 3 settings each give 6.
  be<uint32_t> setting_count;
  // Guest address of the first record, which is the buffer's own address plus 8.
  be<uint32_t> settings;
};
static_assert(sizeof(X_USER_READ_PROFILE_SETTING_RESULT) == 8);

// Slots 1 to 3 are valid but empty and mostly answer "no such user"; in the functions that test
// this limit, 4 and above is an invalid argument.
constexpr uint32_t kMaxUserIndex = 3;
// Accepted by XamUserCheckPrivilege only, where it stands for slot 0.
constexpr uint32_t kUserIndexAny = 0xFF;
constexpr uint32_t kXuidTypeMask = 3;  // offline and online XUIDs
constexpr uint32_t kMaxReadSettings = 32;
constexpr uint32_t kGamertagBufferUnits = 16;  // 15 characters and the terminator
constexpr uint32_t kNameBufferBytes = 16;
constexpr uint32_t kSourceNone = 0;
constexpr uint32_t kSourceDefault = 1;
constexpr uint32_t kSourceTitle = 2;
constexpr uint32_t kMembershipTierGold = 6;
constexpr uint32_t kRatingUnrestricted = 0x3F;
constexpr uint32_t kAccessAllowed = 1;
constexpr uint32_t kTileKeyWords[] = {0xC0DE0001, 0xC0DE0002, 0xC0DE0003};
constexpr uint8_t kTileFill = 0xFF;  // an opaque white tile

// Null when there is no current state or it has no profile, so callers test the result before
// using it. The state keeps ownership of the profile.
UserProfile* Profile() {
  XamState* state = CurrentState();
  return state != nullptr ? state->user_profile.get() : nullptr;
}

}  // namespace

// --- identity -------------------------------------------------------------------------------

int32_t XamUserGetXUID_entry(uint32_t user_index, uint32_t type_mask, memory::MappedPtr<be<uint64_t>> xuid_out) {
  if (!xuid_out) return static_cast<int32_t>(X_E_INVALIDARG);
  UserProfile* profile = Profile();
  uint32_t result = X_E_NO_SUCH_USER;
  uint64_t xuid = 0;
  // Index 4 gives X_E_INVALIDARG and index 1 X_E_NO_SUCH_USER. Index 0 with type_mask 4 also gives
  // X_E_NO_SUCH_USER, because 4 & 3 is 0 and no XUID type was asked for. In each of these cases
  // the title's variable is set to 0.
  if (user_index > kMaxUserIndex) {
    result = X_E_INVALIDARG;
  } else if (user_index == 0 && (type_mask & kXuidTypeMask) != 0 && profile != nullptr) {
    result = X_ERROR_SUCCESS;
    xuid = profile->xuid();
  }
  *xuid_out = xuid;
  return static_cast<int32_t>(result);
}

namespace {

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 character in two.
size_t Utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[length] is the first byte left out, and it exists because the text is longer than the
  // limit. While it is a continuation byte the cut falls inside a character, so it moves back.
  // With limit 15 and a two-byte character at bytes 14 and 15, byte 15 continues it and byte 14
  // starts it, so the result is 14.
  size_t length = limit;
  while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

// The longest prefix of at most `limit` units that does not split a surrogate pair.
size_t Utf16Prefix(std::u16string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  const char16_t next = text[limit];
  // A low surrogate just past the cut means its high half would be the last unit kept. With limit
  // 15 and a pair at units 14 and 15, the result is 14. One step is enough, since a pair has only
  // two units.
  return next >= 0xDC00 && next <= 0xDFFF && limit > 0 ? limit - 1 : limit;
}

}  // namespace

uint32_t XamUserGetSigninState_entry(uint32_t user_index) {
  UserProfile* profile = Profile();
  // 0 means nobody is signed in, which covers slots 1 to 3, indexes out of range and a missing
  // profile. Otherwise the profile answers 2 with the fake online service on and 1 with it off.
  const uint32_t state = user_index == 0 && profile != nullptr ? profile->GetSigninState() : 0;
  ORB_XAM_NET_LOG(Level::kWarning, "XamUserGetSigninState({}) -> {}", user_index, state);
  return state;
}

int32_t XamUserGetSigninInfo_entry(uint32_t user_index, uint32_t /*flags*/, memory::MappedPtr<X_USER_SIGNIN_INFO> info) {
  if (!info) return static_cast<int32_t>(X_E_INVALIDARG);
  // Cleared before the user is checked, so a title that walks all slots finds zeros in the empty
  // ones. It also supplies the terminator of the name copied below.
  std::memset(info.get(), 0, sizeof(X_USER_SIGNIN_INFO));
  UserProfile* profile = Profile();
  if (user_index != 0 || profile == nullptr) return static_cast<int32_t>(X_E_NO_SUCH_USER);
  const std::string gamertag = profile->GetGamertag();
  // At most 15 of the 16 bytes are used, so at least one zero byte always follows the name.
  const size_t length = Utf8Prefix(gamertag, sizeof(info->name) - 1);
  info->xuid = profile->xuid();
  info->signin_state = profile->GetSigninState();
  std::memcpy(info->name, gamertag.data(), length);
  ORB_XAM_NET_LOG(Level::kWarning, "XamUserGetSigninInfo({}) -> state {} xuid {:016X} name '{}'", user_index,
                  static_cast<uint32_t>(info->signin_state), profile->xuid(), std::string_view(info->name, length));
  return static_cast<int32_t>(X_ERROR_SUCCESS);
}

uint32_t XamUserGetName_entry(uint32_t user_index, memory::MappedPtr<char> buffer, uint32_t size) {
  if (user_index > kMaxUserIndex) return X_E_INVALIDARG;
  UserProfile* profile = Profile();
  if (user_index != 0 || profile == nullptr) return X_E_NO_SUCH_USER;
  // A call with nowhere to write succeeds for slot 0. Returning here also keeps the size - 1 below
  // from wrapping around when size is 0.
  if (size == 0 || !buffer) return X_ERROR_SUCCESS;
  if (!GuestRangeUsable(buffer, size)) return X_E_INVALIDARG;
  const std::string gamertag = profile->GetGamertag();
  // The smaller of the title's size and 16 applies, less one byte for the terminator: size 8
  // allows 7 bytes of name, size 64 allows 15.
  const size_t length = Utf8Prefix(gamertag, std::min(size, kNameBufferBytes) - 1);
  std::memcpy(buffer.get(), gamertag.data(), length);
  buffer[length] = '\0';
  return X_ERROR_SUCCESS;
}

uint32_t XamUserGetGamerTag_entry(uint32_t user_index, memory::MappedPtr<uint8_t> buffer, uint32_t size) {
  if (user_index > kMaxUserIndex) return X_E_INVALIDARG;
  UserProfile* profile = Profile();
  if (user_index != 0 || profile == nullptr) return X_E_NO_SUCH_USER;
  // Here size counts 16-bit units, not bytes. It is widened before doubling because 0x80000000 * 2
  // would wrap to 0 in 32 bits and pass as an empty range.
  if (size < kGamertagBufferUnits || !GuestRangeUsable(buffer, uint64_t{size} * 2)) return X_E_INVALIDARG;
  const std::u16string gamertag = string::ToUTF16(profile->GetGamertag());
  // The limit applies after conversion to UTF-16, so it counts units and not the UTF-8 bytes
  // XamUserGetName counts. The 16th unit is left for the terminator.
  const size_t length = Utf16Prefix(gamertag, kGamertagBufferUnits - 1);
  XamState* state = CurrentState();
  memory::WriteGuestWideString(state->membase(), buffer.guest_address(), std::u16string_view(gamertag).substr(0, length));
  return X_ERROR_SUCCESS;
}

// --- profile settings -----------------------------------------------------------------------

namespace {

// Serves both read exports. The result is one block: an 8-byte head, then 40-byte records grouped
// by user in the order the ids were given, then the strings and blobs they point to. Titles call
// it twice, first with size 0 to learn the size and then with a buffer that large.
uint32_t ReadProfileSettings(uint32_t user_index, uint32_t xuid_count, memory::MappedPtr<be<uint64_t>> xuids,
                             uint32_t setting_count, WordPtr setting_ids, WordPtr buffer_size,
                             memory::MappedPtr<uint8_t> buffer, OverlappedPtr overlapped) {
  if (setting_count == 0 || setting_count > kMaxReadSettings || !buffer_size) return X_ERROR_INVALID_PARAMETER;
  // Size is read from guest memory once, so the range check, the size comparison and the stream's
  // bound all use the same number.
  const uint32_t size = *buffer_size;
  if (size != 0 && !buffer) return X_ERROR_INVALID_PARAMETER;
  if (!GuestRangeUsable(buffer, size) || !GuestRangeUsable(setting_ids, uint64_t{setting_count} * 4)) {
    return X_ERROR_INVALID_PARAMETER;
  }
  // XUIDs count only when both the list and its length are given; otherwise the read is for the
  // single user at user_index.
  const bool by_xuid = xuids && xuid_count != 0;
  const uint64_t users = by_xuid ? xuid_count : 1;
  if (by_xuid && !GuestRangeUsable(xuids, users * 8)) return X_ERROR_INVALID_PARAMETER;

  // The ids are read once: the size and the records below agree even if the title changes them.
  std::vector<uint32_t> ids(setting_count);
  // Bytes one user may need after the records. It adds up the longest value each string or blob id
  // allows, not the present length, so the answer to a size query still holds if a value grows
  // before the second call.
  uint64_t out_of_line = 0;
  for (uint32_t i = 0; i < setting_count; ++i) {
    ids[i] = setting_ids[i];
    const uint32_t type = SettingIdType(ids[i]);
    if (type == kUserDataUnicode || type == kUserDataBinary) out_of_line += SettingIdMaxSize(ids[i]);
  }
  const uint64_t records = users * setting_count;
  // For one user and two settings, one of them a blob of up to 1000 bytes, this is 8 + 2 * 40 +
  // 1000 = 1088. The sum is kept in 64 bits because xuid_count comes from the title and could
  // overflow 32.
  const uint64_t required = sizeof(X_USER_READ_PROFILE_SETTING_RESULT) + records * sizeof(X_USER_PROFILE_SETTING) +
                            users * out_of_line;
  if (required > UINT32_MAX) return X_ERROR_INVALID_PARAMETER;  // no guest buffer can hold it
  // A null buffer can only come with size 0 here, as other sizes were refused above. The required
  // size is written back for size 0 alone; a buffer that is merely too small gets the error and
  // its size variable stays as it was. This comes before the user check, so a size query works for
  // an empty slot too.
  if (!buffer || size < required) {
    if (size == 0) *buffer_size = static_cast<uint32_t>(required);
    return X_ERROR_INSUFFICIENT_BUFFER;
  }
  UserProfile* profile = Profile();
  // Only a read by index fails for a missing user. A read by XUID goes on and returns records
  // without values for users it does not know.
  if (!by_xuid && (user_index != 0 || profile == nullptr)) return CompleteNow(overlapped, X_ERROR_NO_SUCH_USER);

  auto* result = reinterpret_cast<X_USER_READ_PROFILE_SETTING_RESULT*>(buffer.get());
  auto* record = reinterpret_cast<X_USER_PROFILE_SETTING*>(buffer.get() + sizeof(X_USER_READ_PROFILE_SETTING_RESULT));
  result->setting_count = static_cast<uint32_t>(records);
  result->settings = buffer.guest_address() + static_cast<uint32_t>(sizeof(X_USER_READ_PROFILE_SETTING_RESULT));
  const size_t data_offset = sizeof(X_USER_READ_PROFILE_SETTING_RESULT) + records * sizeof(X_USER_PROFILE_SETTING);
  // Out-of-line data starts right behind the last record, at 8 + 2 * 40 = 88 for two records, so
  // it cannot overwrite them. The guest address goes along because the title needs guest pointers,
  // not host ones.
  GuestResultStream stream{memory::ByteStream(buffer.get(), size, data_offset), buffer.guest_address()};

  for (uint64_t user = 0; user < users; ++user) {
    const uint64_t xuid = by_xuid ? static_cast<uint64_t>(xuids[user]) : 0;
    const bool known_user = profile != nullptr && (!by_xuid || xuid == profile->xuid());
    for (uint32_t id : ids) {
      // The pointer moves on before any early exit, so each user and id pair keeps its place. With
      // 3 settings, the second user's first record is number 3, at byte 8 + 3 * 40 = 128.
      X_USER_PROFILE_SETTING& out = *record++;
      // The title's buffer may hold old data. Zeroing makes "no value" the default, which the
      // exits below rely on.
      std::memset(&out, 0, sizeof(out));
      if (by_xuid) {
        out.xuid = xuid;
      } else {
        out.user_index = user_index;
      }
      out.setting_id = id;
      if (!known_user) continue;  // another user's settings: no value
      // The setting must not be kept beyond this callback: AddSetting destroys the old object when
      // it replaces a setting.
      profile->WithSetting(id, [&](const UserProfile::Setting* setting) {
        if (setting == nullptr) {
          ORB_LOG(XamLog(), Level::kError, "unimplemented: XamUserReadProfileSettingsEx setting {:08X}", id);
          return;
        }
        // A setting can be known and still empty, as the title-specific ones are until a title
        // writes them or a file is loaded.
        if (!setting->has_value) return;
        out.source = IsTitleSpecific(setting->setting_id) ? kSourceTitle : kSourceDefault;
        setting->WriteGuestData(out.data, stream);
      });
    }
  }
  return CompleteNow(overlapped, X_ERROR_SUCCESS);
}

}  // namespace

uint32_t XamUserReadProfileSettings_entry(uint32_t /*title_id*/, uint32_t user_index, uint32_t xuid_count,
                                          memory::MappedPtr<be<uint64_t>> xuids, uint32_t setting_count,
                                          WordPtr setting_ids, WordPtr buffer_size, memory::MappedPtr<uint8_t> buffer,
                                          OverlappedPtr overlapped) {
  return ReadProfileSettings(user_index, xuid_count, xuids, setting_count, setting_ids, buffer_size, buffer,
                             overlapped);
}

// Differs from the plain export only by an ignored parameter in front of the buffer, which shifts
// the later arguments by one.
uint32_t XamUserReadProfileSettingsEx_entry(uint32_t /*title_id*/, uint32_t user_index, uint32_t xuid_count,
                                            memory::MappedPtr<be<uint64_t>> xuids, uint32_t setting_count,
                                            WordPtr setting_ids, WordPtr buffer_size, uint32_t /*unused*/,
                                            memory::MappedPtr<uint8_t> buffer, OverlappedPtr overlapped) {
  return ReadProfileSettings(user_index, xuid_count, xuids, setting_count, setting_ids, buffer_size, buffer,
                             overlapped);
}

// Works in two passes: the first checks and copies the records, the second stores them. Keep every
// refusal in the first pass, since the second has no way to undo a setting already stored.
uint32_t XamUserWriteProfileSettings_entry(uint32_t /*title_id*/, uint32_t user_index, uint32_t setting_count,
                                           memory::MappedPtr<X_USER_PROFILE_SETTING> settings,
                                           OverlappedPtr overlapped) {
  if (setting_count == 0 || !settings) return X_ERROR_INVALID_PARAMETER;
  if (!GuestRangeUsable(settings, uint64_t{setting_count} * sizeof(X_USER_PROFILE_SETTING))) {
    return X_ERROR_INVALID_PARAMETER;
  }
  UserProfile* profile = Profile();
  if (user_index != 0 || profile == nullptr) return CompleteNow(overlapped, X_ERROR_NO_SUCH_USER);

  // Type 0 is handled like binary, so its value is taken as a length and its pointer as a guest
  // address.
  const auto is_blob = [](uint8_t type) { return type == kUserDataBinary || type == 0; };
  // Each record is read from guest memory once, and every blob is checked and copied before any
  // is stored: a refused request changes nothing, and a title thread rewriting the request
  // meanwhile cannot slip an unchecked length or pointer past the check. A blob lies inside
  // guest space and is no longer than its id allows.
  struct Request {
    uint32_t index;
    uint32_t source;
    uint32_t id;
    uint8_t type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Request> requests;
  XamState* state = CurrentState();
  for (uint32_t i = 0; i < setting_count; ++i) {
    // Copies the whole record, so the checks below and the later store see the same type, length
    // and pointer.
    const X_USER_PROFILE_SETTING setting = settings[i];
    const uint8_t type = setting.data.type;
    // Skipped records do not shift the numbering: the request keeps i, so the log names the
    // position in the title's own array.
    if (type == kUserDataNone) continue;
    Request request{i, setting.source, setting.setting_id, type, {}};
    if (is_blob(type)) {
      const uint32_t length = setting.data.value;
      const uint32_t pointer = setting.data.pointer;
      // Tested before the allocation below, so the title cannot ask for a buffer larger than the
      // setting may be.
      if (length > SettingIdMaxSize(request.id)) return X_ERROR_INVALID_PARAMETER;
      if (!GuestRangeUsable(pointer, length, Presence::kOptional)) return X_ERROR_INVALID_PARAMETER;
      request.bytes.assign(length, 0);  // zero-filled when there is no pointer
      if (pointer != 0 && length != 0) std::memcpy(request.bytes.data(), state->membase() + pointer, length);
    }
    requests.push_back(std::move(request));
  }

  for (Request& request : requests) {
    ORB_LOG(XamLog(), Level::kInfo, "XamUserWriteProfileSettings: setting index [{}]: from={} setting_id={:08X} data.type={}",
            request.index, request.source, request.id, request.type);
    // Other types are logged and passed over without failing the call, so the title still gets
    // success for them.
    if (!is_blob(request.type)) {
      ORB_LOG(XamLog(), Level::kError, "unimplemented: XamUserWriteProfileSettings data type {}", request.type);
      continue;
    }
    // The profile takes ownership and replaces any setting with the same id. For a title-specific
    // id with storage available, this also writes the file. A failed save is only logged there, so
    // it does not change the result below.
    profile->AddSetting(std::make_unique<UserProfile::BinarySetting>(request.id, std::move(request.bytes)));
  }
  return CompleteNow(overlapped, X_ERROR_SUCCESS);
}

// --- privileges, restrictions, friends ----------------------------------------------------

uint32_t XamUserCheckPrivilege_entry(uint32_t user_index, uint32_t privilege, WordPtr result_out) {
  // Slot 2 gives X_ERROR_NO_SUCH_USER and index 4 X_ERROR_INVALID_PARAMETER. On both paths the
  // title's result variable is left unwritten.
  if (user_index != 0 && user_index != kUserIndexAny) {
    return user_index <= kMaxUserIndex ? X_ERROR_NO_SUCH_USER : X_ERROR_INVALID_PARAMETER;
  }
  // Every privilege is granted exactly when the fake online service is on.
  const uint32_t granted = FakeXboxLive() ? privilege : 0;
  if (result_out) *result_out = granted;
  ORB_XAM_NET_LOG(Level::kWarning, "XamUserCheckPrivilege({}) mask {:08X} -> {:08X}", user_index, privilege, granted);
  // Success means the question was answered, not that the privilege was granted; the title learns
  // that from the mask.
  return X_ERROR_SUCCESS;
}

uint32_t XamUserContentRestrictionGetFlags_entry(uint32_t user_index, WordPtr flags_out) {
  // Unlike the functions that test kMaxUserIndex, this one and the rating call below give the same
  // error for every index but 0, even those above 3.
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  if (flags_out) *flags_out = 0;
  return X_ERROR_SUCCESS;
}

uint32_t XamUserContentRestrictionGetRating_entry(uint32_t user_index, uint32_t /*unused*/, WordPtr rating_out,
                                                  WordPtr second_out) {
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  if (rating_out) *rating_out = kRatingUnrestricted;
  if (second_out) *second_out = 0;
  return X_ERROR_SUCCESS;
}

uint32_t XamUserContentRestrictionCheckAccess_entry(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                    WordPtr access_out, OverlappedPtr overlapped) {
  // Written before the completion, so a title that waits on the overlapped finds the answer in
  // place.
  if (access_out) *access_out = kAccessAllowed;
  // Completed, but answered 0 rather than 997.
  CompleteNow(overlapped, X_ERROR_SUCCESS);
  return X_ERROR_SUCCESS;
}

uint32_t XamUserGetMembershipTier_entry(uint32_t user_index) {
  if (user_index > kMaxUserIndex) return X_ERROR_INVALID_PARAMETER;
  if (user_index != 0) return X_ERROR_NO_SUCH_USER;
  // Tier and error codes share the return value, as there is no separate output for the tier.
  return kMembershipTierGold;
}

// The answer goes by one of two routes. With result_out the code is returned directly and the
// overlapped is not touched; without it, the overlapped carries the code. With neither there is
// nowhere to put an answer, and the call is refused.
uint32_t XamUserAreUsersFriends_entry(uint32_t user_index, uint32_t /*xuids*/, uint32_t /*count*/, WordPtr result_out,
                                      OverlappedPtr overlapped) {
  uint32_t code = X_ERROR_SUCCESS;
  if (user_index > kMaxUserIndex) {
    code = X_ERROR_INVALID_PARAMETER;
  } else if (user_index != 0) {
    code = X_ERROR_NO_SUCH_USER;
  } else {
    UserProfile* profile = Profile();
    if (profile == nullptr || profile->GetSigninState() == 0) code = X_ERROR_NOT_LOGGED_ON;
  }
  if (result_out) {
    *result_out = 0;  // not friends
    return code;
  }
  if (overlapped) {
    // The overlapped gets a general failure as its result, with the precise cause next to it as an
    // HRESULT. For slot 2 that is X_ERROR_FUNCTION_FAILED with X_E_NO_SUCH_USER.
    return CompleteNow(overlapped, code != 0 ? X_ERROR_FUNCTION_FAILED : X_ERROR_SUCCESS, HResultFromWin32(code), 0);
  }
  return X_ERROR_INVALID_PARAMETER;
}

// No dialog is opened. The title only receives the two notifications, the sign-in change first and
// then the UI one with 0.
uint32_t XamShowSigninUI_entry() {
  BroadcastNotification(kXnSysSignInChanged, 1);
  BroadcastNotification(kXnSysUi, 0);
  return X_ERROR_SUCCESS;
}

// --- gamer tiles ----------------------------------------------------------------------------

uint32_t XamParseGamerTileKey_entry(uint32_t /*key*/, WordPtr first, WordPtr second, WordPtr third) {
  // The key is ignored, so all tiles share the same three words. Each output is optional and
  // skipped when null, without moving the others' words.
  const WordPtr outs[] = {first, second, third};
  for (size_t i = 0; i < std::size(outs); ++i) {
    if (outs[i]) *outs[i] = kTileKeyWords[i];
  }
  return X_ERROR_SUCCESS;
}

uint32_t XamReadTileToTexture_entry(uint32_t, uint32_t, uint64_t image_id, uint32_t,
                                    memory::MappedPtr<uint8_t> texture, uint32_t pitch, uint32_t height,
                                    OverlappedPtr overlapped) {
  if (image_id == 0) return X_ERROR_INVALID_PARAMETER;
  // Widened before multiplying: a pitch and height of 0x10000 each would wrap to 0 in 32 bits and
  // slip through the range check.
  const uint64_t size = uint64_t{pitch} * height;
  if (!GuestRangeUsable(texture, size)) return X_ERROR_INVALID_PARAMETER;
  if (size != 0) std::memset(texture.get(), kTileFill, size);
  return CompleteNow(overlapped, X_ERROR_SUCCESS);
}

// The tile is not stored anywhere; the title is just told that the write completed.
uint32_t XamWriteGamerTile_entry(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, OverlappedPtr overlapped) {
  return CompleteNow(overlapped, X_ERROR_SUCCESS);
}

// --- sessions -------------------------------------------------------------------------------

uint32_t XamSessionCreateHandle_entry(WordPtr handle_out) {
  XamState* state = CurrentState();
  if (!handle_out || state == nullptr) return X_ERROR_INVALID_PARAMETER;
  // The body in guest memory is made first because the handle is created around its address; 0
  // means the allocation failed.
  const uint32_t body = state->object_table->AllocateObjectBody(
      SessionObject::kBodySize, static_cast<uint8_t>(kernel::ObjectType::kModuleOwned), 0);
  if (body == 0) return X_ERROR_NOT_ENOUGH_MEMORY;
  auto handle = state->object_table->CreateHandle(std::make_unique<SessionObject>(), body);
  if (!handle) return X_ERROR_NOT_ENOUGH_MEMORY;
  *handle_out = *handle;
  return X_ERROR_SUCCESS;
}

uint32_t XamSessionRefObjByHandle_entry(uint32_t handle, WordPtr object_out) {
  XamState* state = CurrentState();
  if (!object_out || state == nullptr) return X_ERROR_INVALID_PARAMETER;
  // The tag is checked before a reference is taken, so a handle to another kind of object is
  // refused with nothing to give back.
  if (!LookupModuleObject(*state->object_table, handle, SessionObject::kTag)) return X_ERROR_INVALID_HANDLE;
  // The title holds the reference from now on and gives it back through the kernel.
  kernel::KernelObject* object = state->object_table->ResolveObject(handle);
  // ResolveObject looks the handle up again by itself, so its result needs its own check.
  if (object == nullptr) return X_ERROR_INVALID_HANDLE;
  const uint32_t body = object->GetBody();
  if (body == 0) {
    // The title receives no pointer on this path and so could never give the reference back; it
    // has to be released here.
    state->object_table->ReleaseObject(object);
    return X_ERROR_INVALID_HANDLE;
  }
  *object_out = body;
  return X_ERROR_SUCCESS;
}

// Functions that answer with X_E_ codes are registered with kHResult and the sign-in state with
// kZero, in keeping with what each one returns. A new export needs a line here as well as its
// _entry function.
ORB_XAM_EXPORT_FAMILY(Users) {
  ORB_XAM_EXPORT_AS(XamUserGetXUID, kHResult);
  ORB_XAM_EXPORT_AS(XamUserGetSigninState, kZero);
  ORB_XAM_EXPORT_AS(XamUserGetSigninInfo, kHResult);
  ORB_XAM_EXPORT_AS(XamUserGetName, kHResult);
  ORB_XAM_EXPORT_AS(XamUserGetGamerTag, kHResult);
  ORB_XAM_EXPORT(XamUserReadProfileSettings);
  ORB_XAM_EXPORT(XamUserReadProfileSettingsEx);
  ORB_XAM_EXPORT(XamUserWriteProfileSettings);
  ORB_XAM_EXPORT(XamUserCheckPrivilege);
  ORB_XAM_EXPORT(XamUserContentRestrictionGetFlags);
  ORB_XAM_EXPORT(XamUserContentRestrictionGetRating);
  ORB_XAM_EXPORT(XamUserContentRestrictionCheckAccess);
  // This export has no function of its own here, so the import name is spelled out and bound to
  // the shared Answer1_entry.
  RegisterExport<"__imp__XamUserIsOnlineEnabled", &Answer1_entry>();
  ORB_XAM_EXPORT(XamUserGetMembershipTier);
  ORB_XAM_EXPORT(XamUserAreUsersFriends);
  ORB_XAM_EXPORT(XamShowSigninUI);
  ORB_XAM_EXPORT(XamParseGamerTileKey);
  ORB_XAM_EXPORT(XamReadTileToTexture);
  ORB_XAM_EXPORT(XamWriteGamerTile);
  ORB_XAM_EXPORT(XamSessionCreateHandle);
  ORB_XAM_EXPORT(XamSessionRefObjByHandle);
}

}  // namespace orb::xam
