/*
 * Fixes at compile time which export names exist and at which position each one stands.
 * Registration passes a name to ExportIndex, which searches kExportTable and gives either the slot
 * for that name or kNoExportIndex, on which the registry refuses the node. The family beside each
 * name is a label: neither the lookup nor the slot placement reads it. Since everything here is
 * constexpr, the registry can size its slot array from the table and check the names for
 * duplicates while compiling.
 */
#pragma once
// The export table: every guest-callable name a title can import, in table order, with the
// family that implements it. This list is the only place the order lives; each family file
// registers its (name, entry) pairs and registration places every entry at its name's position.
// Adding a family means writing its `_exports.cpp`; adding a name to the console's table means
// adding it here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orb::xam {

// The values run from 0 to 24 in declaration order and say nothing about table positions. Sockets
// are declared before XNet, for example, while the first XNet name stands at position 84 and the
// first socket name at 88. A family's names need not be adjacent in the table either.
enum class ExportFamily : uint8_t {
  kAvatar,
  kContent,
  // A family of one name, at position 16, between the content names and the content device names.
  kContentAggregate,
  kContentDevice,
  kDebugOutput,
  kEnumeration,
  // Covers more than queries: the 27 names at positions 28 to 54 also include the loader's launch
  // data and title launch calls, the XamAlloc group and the disc swap.
  kSystemInformation,
  // Includes the two inactivity calls and XamUserGetDeviceContext, which belongs here despite its
  // user prefix.
  kInput,
  kLocale,
  // XamGetOverlappedResult is grouped with the message calls; the similarly named
  // NetDll_WSAGetOverlappedResult belongs to the overlapped sockets.
  kMessages,
  // Its 22 names form two runs, positions 88 to 90 and 114 to 132, with overlapped socket and XNet
  // names between them. Code that needs all of them has to test the family of each entry instead
  // of taking a range.
  kSockets,
  // Also split: four names at positions 84 to 87 and thirteen at 101 to 113.
  kXNet,
  // Holds the WSA event calls as well as the transfers. Ten names stand at positions 91 to 100,
  // and the cancel call stands apart at 133, after the plain socket names.
  kOverlappedSockets,
  kNotifications,
  // XamShowNuiTroubleshooterUI is counted here and not under the system UI, although it is named
  // like the dialogs there.
  kNui,
  // The four party data calls only; XamShowPartyUI is listed under the system UI.
  kParty,
  // Besides the three task calls this family has XRegisterThreadNotifyRoutine, at position 148.
  kTasks,
  // Eight names at positions 149 to 156. A Show...UI name is not enough to place an export here,
  // since the sign-in dialog is listed under users and the NUI troubleshooter under NUI.
  kSystemUi,
  // Its 21 names surround the achievement enumerators: sixteen at positions 157 to 172, then five
  // at 175 to 179. The sign-in dialog, the gamer tile calls and the session handle calls are part
  // of it.
  kUsers,
  // Two names at positions 173 and 174, inside the run of user names. The stats enumerator belongs
  // here too, although the family is named after achievements only.
  kAchievementEnumerators,
  kVideo,
  kVoice,
  // The largest family, 39 names at positions 186 to 224. Nineteen functions are listed twice,
  // once with the orbshim_ prefix and once with __imp__, and GetDiskFreeSpaceExA only with
  // __imp__. Each spelling is a name of its own with its own slot, so registering one does not
  // fill the other.
  kFileShims,
  // Unlike the file shims, these two names exist only with the orbshim_ prefix; an __imp__
  // spelling would be refused at registration.
  kMemoryShims,
  // Four orbshim_ names that close the table, at positions 227 to 230.
  kStringShims,
};
// The last enumerator's value plus one, 24 + 1. It is written by hand, so it has to change
// together with the enum.
inline constexpr size_t kExportFamilyCount = 25;

// The family's name as logs and test messages show it.
constexpr std::string_view ExportFamilyName(ExportFamily family) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new family without a name here. The returned views refer to string literals and stay valid
  // for the whole run.
  switch (family) {
    case ExportFamily::kAvatar: return "avatar";
    case ExportFamily::kContent: return "content";
    case ExportFamily::kContentAggregate: return "content aggregate";
    case ExportFamily::kContentDevice: return "content device";
    case ExportFamily::kDebugOutput: return "debug output";
    case ExportFamily::kEnumeration: return "enumeration";
    case ExportFamily::kSystemInformation: return "system information";
    case ExportFamily::kInput: return "input";
    case ExportFamily::kLocale: return "locale";
    case ExportFamily::kMessages: return "messages";
    case ExportFamily::kSockets: return "sockets";
    case ExportFamily::kXNet: return "XNet";
    case ExportFamily::kOverlappedSockets: return "overlapped sockets";
    case ExportFamily::kNotifications: return "notifications";
    case ExportFamily::kNui: return "NUI";
    case ExportFamily::kParty: return "party";
    case ExportFamily::kTasks: return "tasks";
    case ExportFamily::kSystemUi: return "system UI";
    case ExportFamily::kUsers: return "users";
    case ExportFamily::kAchievementEnumerators: return "achievement enumerators";
    case ExportFamily::kVideo: return "video";
    case ExportFamily::kVoice: return "voice";
    case ExportFamily::kFileShims: return "file shims";
    case ExportFamily::kMemoryShims: return "memory shims";
    case ExportFamily::kStringShims: return "string shims";
  }
  // Reached only by a value that is no enumerator. The fixed uint8_t underlying type allows such
  // values, for instance 25 after a cast, and without this return the function would end without a
  // result.
  return "unknown";
}

// The view does not own its characters. The entries below point at string literals, which last as
// long as the program, so copying an entry or keeping its view is cheap and needs no cleanup.
struct ExportTableName {
  std::string_view name;
  ExportFamily family;
};

// The size is written out and has to follow the list. One name too many does not compile; too few
// leaves entries with an empty name at the end, and two of those fail the registry's uniqueness
// check. Inserting a name in the middle raises the position of every later one by 1: a new first
// entry would move XGetVideoMode from 180 to 181. Names are stored with their full prefix, because
// that is the text a registration is matched against.
inline constexpr std::array<ExportTableName, 231> kExportTable = {{
    {"__imp__XamAvatarInitialize", ExportFamily::kAvatar},
    {"__imp__XamAvatarShutdown", ExportFamily::kAvatar},
    {"__imp__XamContentGetLicenseMask", ExportFamily::kContent},
    {"__imp__XamContentResolve", ExportFamily::kContent},
    {"__imp__XamContentCreateEnumerator", ExportFamily::kContent},
    {"__imp__XamContentCreateEx", ExportFamily::kContent},
    {"__imp__XamContentCreate", ExportFamily::kContent},
    {"__imp__XamContentCreateInternal", ExportFamily::kContent},
    {"__imp__XamContentOpenFile", ExportFamily::kContent},
    {"__imp__XamContentFlush", ExportFamily::kContent},
    {"__imp__XamContentClose", ExportFamily::kContent},
    {"__imp__XamContentGetCreator", ExportFamily::kContent},
    {"__imp__XamContentGetThumbnail", ExportFamily::kContent},
    {"__imp__XamContentSetThumbnail", ExportFamily::kContent},
    {"__imp__XamContentDelete", ExportFamily::kContent},
    {"__imp__XamContentDeleteInternal", ExportFamily::kContent},
    {"__imp__XamContentAggregateCreateEnumerator", ExportFamily::kContentAggregate},
    {"__imp__XamContentGetDeviceName", ExportFamily::kContentDevice},
    {"__imp__XamContentGetDeviceState", ExportFamily::kContentDevice},
    {"__imp__XamContentGetDeviceData", ExportFamily::kContentDevice},
    {"__imp__XamContentCreateDeviceEnumerator", ExportFamily::kContentDevice},
    {"__imp__OutputDebugStringA", ExportFamily::kDebugOutput},
    {"__imp__OutputDebugStringW", ExportFamily::kDebugOutput},
    {"__imp__RtlOutputDebugString", ExportFamily::kDebugOutput},
    {"__imp__RtlDebugTrace", ExportFamily::kDebugOutput},
    {"__imp__XamEnumerate", ExportFamily::kEnumeration},
    {"__imp__XamCreateEnumeratorHandle", ExportFamily::kEnumeration},
    {"__imp__XamGetPrivateEnumStructureFromHandle", ExportFamily::kEnumeration},
    {"__imp__XamFeatureEnabled", ExportFamily::kSystemInformation},
    {"__imp__XamGetOnlineSchema", ExportFamily::kSystemInformation},
    {"__imp__XamFormatDateString", ExportFamily::kSystemInformation},
    {"__imp__XamFormatTimeString", ExportFamily::kSystemInformation},
    {"__imp__XamBuildResourceLocator", ExportFamily::kSystemInformation},
    {"__imp__XamBuildGamercardResourceLocator", ExportFamily::kSystemInformation},
    {"__imp__XamBuildSharedSystemResourceLocator", ExportFamily::kSystemInformation},
    {"__imp__XamBuildLegacySystemResourceLocator", ExportFamily::kSystemInformation},
    {"__imp__XamBuildXamResourceLocator", ExportFamily::kSystemInformation},
    {"__imp__XamGetSystemVersion", ExportFamily::kSystemInformation},
    {"__imp__XCustomRegisterDynamicActions", ExportFamily::kSystemInformation},
    {"__imp__XGetAVPack", ExportFamily::kSystemInformation},
    {"__imp__XGetGameRegion", ExportFamily::kSystemInformation},
    {"__imp__XGetLanguage", ExportFamily::kSystemInformation},
    {"__imp__XamGetCurrentTitleId", ExportFamily::kSystemInformation},
    {"__imp__XamGetExecutionId", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderSetLaunchData", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderGetLaunchDataSize", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderGetLaunchData", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderLaunchTitle", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderTerminateTitle", ExportFamily::kSystemInformation},
    {"__imp__XamAlloc", ExportFamily::kSystemInformation},
    {"__imp__XamAllocEx", ExportFamily::kSystemInformation},
    {"__imp__XamFree", ExportFamily::kSystemInformation},
    {"__imp__XamQueryLiveHiveW", ExportFamily::kSystemInformation},
    {"__imp__XamLoaderGetDvdTrayState", ExportFamily::kSystemInformation},
    {"__imp__XamSwapDisc", ExportFamily::kSystemInformation},
    {"__imp__XamResetInactivity", ExportFamily::kInput},
    {"__imp__XamEnableInactivityProcessing", ExportFamily::kInput},
    {"__imp__XamInputGetCapabilities", ExportFamily::kInput},
    {"__imp__XamInputGetCapabilitiesEx", ExportFamily::kInput},
    {"__imp__XamInputGetState", ExportFamily::kInput},
    {"__imp__XamInputSetState", ExportFamily::kInput},
    {"__imp__XamInputGetKeystroke", ExportFamily::kInput},
    {"__imp__XamInputGetKeystrokeEx", ExportFamily::kInput},
    {"__imp__XamUserGetDeviceContext", ExportFamily::kInput},
    {"__imp__XamGetLocale", ExportFamily::kLocale},
    {"__imp__XamGetOnlineCountryFromLocale", ExportFamily::kLocale},
    {"__imp__XamGetOnlineCountryString", ExportFamily::kLocale},
    {"__imp__XamGetCountryString", ExportFamily::kLocale},
    {"__imp__XamGetLanguageString", ExportFamily::kLocale},
    {"__imp__XamGetLanguageLocaleString", ExportFamily::kLocale},
    {"__imp__XamGetOnlineLanguageAndCountryString", ExportFamily::kLocale},
    {"__imp__XamGetLocaleString", ExportFamily::kLocale},
    {"__imp__XamGetLocaleFromOnlineCountry", ExportFamily::kLocale},
    {"__imp__XamGetLanguageFromOnlineLanguage", ExportFamily::kLocale},
    {"__imp__XamGetOnlineLanguageString", ExportFamily::kLocale},
    {"__imp__XamGetCountryFromOnlineCountry", ExportFamily::kLocale},
    {"__imp__XamGetLocaleEx", ExportFamily::kLocale},
    {"__imp__XMsgInProcessCall", ExportFamily::kMessages},
    {"__imp__XMsgSystemProcessCall", ExportFamily::kMessages},
    {"__imp__XMsgStartIORequestEx", ExportFamily::kMessages},
    {"__imp__XMsgStartIORequest", ExportFamily::kMessages},
    {"__imp__XMsgCancelIORequest", ExportFamily::kMessages},
    {"__imp__XMsgCompleteIORequest", ExportFamily::kMessages},
    {"__imp__XamGetOverlappedResult", ExportFamily::kMessages},
    {"__imp__NetDll_XNetStartup", ExportFamily::kXNet},
    {"__imp__NetDll_XNetCleanup", ExportFamily::kXNet},
    {"__imp__NetDll_XNetGetOpt", ExportFamily::kXNet},
    {"__imp__NetDll_XNetRandom", ExportFamily::kXNet},
    {"__imp__NetDll_WSAStartup", ExportFamily::kSockets},
    {"__imp__NetDll_WSACleanup", ExportFamily::kSockets},
    {"__imp__NetDll_WSAGetLastError", ExportFamily::kSockets},
    {"__imp__NetDll_WSARecvFrom", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSASendTo", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSARecv", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSASend", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSAGetOverlappedResult", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSAWaitForMultipleEvents", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSACreateEvent", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSACloseEvent", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSAResetEvent", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_WSASetEvent", ExportFamily::kOverlappedSockets},
    {"__imp__NetDll_XNetGetTitleXnAddr", ExportFamily::kXNet},
    {"__imp__NetDll_XNetGetDebugXnAddr", ExportFamily::kXNet},
    {"__imp__NetDll_XNetXnAddrToMachineId", ExportFamily::kXNet},
    {"__imp__NetDll_XNetInAddrToString", ExportFamily::kXNet},
    {"__imp__NetDll_XNetXnAddrToInAddr", ExportFamily::kXNet},
    {"__imp__NetDll_XNetInAddrToXnAddr", ExportFamily::kXNet},
    {"__imp__NetDll_XNetSetSystemLinkPort", ExportFamily::kXNet},
    {"__imp__NetDll_XNetGetEthernetLinkStatus", ExportFamily::kXNet},
    {"__imp__NetDll_XNetDnsLookup", ExportFamily::kXNet},
    {"__imp__NetDll_XNetDnsRelease", ExportFamily::kXNet},
    {"__imp__NetDll_XNetQosServiceLookup", ExportFamily::kXNet},
    {"__imp__NetDll_XNetQosRelease", ExportFamily::kXNet},
    {"__imp__NetDll_XNetQosListen", ExportFamily::kXNet},
    {"__imp__NetDll_inet_addr", ExportFamily::kSockets},
    {"__imp__NetDll_socket", ExportFamily::kSockets},
    {"__imp__NetDll_closesocket", ExportFamily::kSockets},
    {"__imp__NetDll_shutdown", ExportFamily::kSockets},
    {"__imp__NetDll_setsockopt", ExportFamily::kSockets},
    {"__imp__NetDll_ioctlsocket", ExportFamily::kSockets},
    {"__imp__NetDll_bind", ExportFamily::kSockets},
    {"__imp__NetDll_connect", ExportFamily::kSockets},
    {"__imp__NetDll_getsockname", ExportFamily::kSockets},
    {"__imp__NetDll_getsockopt", ExportFamily::kSockets},
    {"__imp__NetDll_listen", ExportFamily::kSockets},
    {"__imp__NetDll_accept", ExportFamily::kSockets},
    {"__imp__NetDll_select", ExportFamily::kSockets},
    {"__imp__NetDll_recv", ExportFamily::kSockets},
    {"__imp__NetDll_recvfrom", ExportFamily::kSockets},
    {"__imp__NetDll_send", ExportFamily::kSockets},
    {"__imp__NetDll_sendto", ExportFamily::kSockets},
    {"__imp__NetDll___WSAFDIsSet", ExportFamily::kSockets},
    {"__imp__NetDll_WSASetLastError", ExportFamily::kSockets},
    {"__imp__NetDll_WSACancelOverlappedIO", ExportFamily::kOverlappedSockets},
    {"__imp__XamNotifyCreateListener", ExportFamily::kNotifications},
    {"__imp__XamNotifyCreateListenerInternal", ExportFamily::kNotifications},
    {"__imp__XNotifyGetNext", ExportFamily::kNotifications},
    {"__imp__XNotifyDelayUI", ExportFamily::kNotifications},
    {"__imp__XNotifyPositionUI", ExportFamily::kNotifications},
    {"__imp__XamNuiGetDeviceStatus", ExportFamily::kNui},
    {"__imp__XamShowNuiTroubleshooterUI", ExportFamily::kNui},
    {"__imp__XamPartyGetUserList", ExportFamily::kParty},
    {"__imp__XamPartySendGameInvites", ExportFamily::kParty},
    {"__imp__XamPartySetCustomData", ExportFamily::kParty},
    {"__imp__XamPartyGetBandwidth", ExportFamily::kParty},
    {"__imp__XamTaskSchedule", ExportFamily::kTasks},
    {"__imp__XamTaskShouldExit", ExportFamily::kTasks},
    {"__imp__XamTaskCloseHandle", ExportFamily::kTasks},
    {"__imp__XRegisterThreadNotifyRoutine", ExportFamily::kTasks},
    {"__imp__XamIsUIActive", ExportFamily::kSystemUi},
    {"__imp__XamShowMessageBoxUI", ExportFamily::kSystemUi},
    {"__imp__XamShowKeyboardUI", ExportFamily::kSystemUi},
    {"__imp__XamShowDeviceSelectorUI", ExportFamily::kSystemUi},
    {"__imp__XamShowDirtyDiscErrorUI", ExportFamily::kSystemUi},
    {"__imp__XamShowPartyUI", ExportFamily::kSystemUi},
    {"__imp__XamShowCommunitySessionsUI", ExportFamily::kSystemUi},
    {"__imp__XamShowMessageBoxUIEx", ExportFamily::kSystemUi},
    {"__imp__XamUserGetXUID", ExportFamily::kUsers},
    {"__imp__XamUserGetSigninState", ExportFamily::kUsers},
    {"__imp__XamUserGetSigninInfo", ExportFamily::kUsers},
    {"__imp__XamUserGetName", ExportFamily::kUsers},
    {"__imp__XamUserGetGamerTag", ExportFamily::kUsers},
    {"__imp__XamUserReadProfileSettings", ExportFamily::kUsers},
    {"__imp__XamUserReadProfileSettingsEx", ExportFamily::kUsers},
    {"__imp__XamUserWriteProfileSettings", ExportFamily::kUsers},
    {"__imp__XamUserCheckPrivilege", ExportFamily::kUsers},
    {"__imp__XamUserContentRestrictionGetFlags", ExportFamily::kUsers},
    {"__imp__XamUserContentRestrictionGetRating", ExportFamily::kUsers},
    {"__imp__XamUserContentRestrictionCheckAccess", ExportFamily::kUsers},
    {"__imp__XamUserIsOnlineEnabled", ExportFamily::kUsers},
    {"__imp__XamUserGetMembershipTier", ExportFamily::kUsers},
    {"__imp__XamUserAreUsersFriends", ExportFamily::kUsers},
    {"__imp__XamShowSigninUI", ExportFamily::kUsers},
    {"__imp__XamUserCreateAchievementEnumerator", ExportFamily::kAchievementEnumerators},
    {"__imp__XamUserCreateStatsEnumerator", ExportFamily::kAchievementEnumerators},
    {"__imp__XamParseGamerTileKey", ExportFamily::kUsers},
    {"__imp__XamReadTileToTexture", ExportFamily::kUsers},
    {"__imp__XamWriteGamerTile", ExportFamily::kUsers},
    {"__imp__XamSessionCreateHandle", ExportFamily::kUsers},
    {"__imp__XamSessionRefObjByHandle", ExportFamily::kUsers},
    {"__imp__XGetVideoMode", ExportFamily::kVideo},
    {"__imp__XGetVideoCapabilities", ExportFamily::kVideo},
    {"__imp__XamVoiceIsActiveProcess", ExportFamily::kVoice},
    {"__imp__XamVoiceCreate", ExportFamily::kVoice},
    {"__imp__XamVoiceClose", ExportFamily::kVoice},
    {"__imp__XamVoiceHeadsetPresent", ExportFamily::kVoice},
    {"orbshim_CreateFileA", ExportFamily::kFileShims},
    {"orbshim_ReadFile", ExportFamily::kFileShims},
    {"orbshim_WriteFile", ExportFamily::kFileShims},
    {"orbshim_SetFilePointer", ExportFamily::kFileShims},
    {"orbshim_GetFileSize", ExportFamily::kFileShims},
    {"orbshim_GetFileSizeEx", ExportFamily::kFileShims},
    {"orbshim_SetEndOfFile", ExportFamily::kFileShims},
    {"orbshim_FlushFileBuffers", ExportFamily::kFileShims},
    {"orbshim_DeleteFileA", ExportFamily::kFileShims},
    {"orbshim_CloseHandle", ExportFamily::kFileShims},
    {"orbshim_FindFirstFileA", ExportFamily::kFileShims},
    {"orbshim_FindNextFileA", ExportFamily::kFileShims},
    {"orbshim_CreateDirectoryA", ExportFamily::kFileShims},
    {"orbshim_GetFileAttributesA", ExportFamily::kFileShims},
    {"orbshim_GetFileAttributesExA", ExportFamily::kFileShims},
    {"orbshim_SetFilePointerEx", ExportFamily::kFileShims},
    {"orbshim_SetFileTime", ExportFamily::kFileShims},
    {"orbshim_CompareFileTime", ExportFamily::kFileShims},
    {"orbshim_CopyFileA", ExportFamily::kFileShims},
    {"__imp__CreateFileA", ExportFamily::kFileShims},
    {"__imp__ReadFile", ExportFamily::kFileShims},
    {"__imp__WriteFile", ExportFamily::kFileShims},
    {"__imp__SetFilePointer", ExportFamily::kFileShims},
    {"__imp__GetFileSize", ExportFamily::kFileShims},
    {"__imp__GetFileSizeEx", ExportFamily::kFileShims},
    {"__imp__SetEndOfFile", ExportFamily::kFileShims},
    {"__imp__FlushFileBuffers", ExportFamily::kFileShims},
    {"__imp__DeleteFileA", ExportFamily::kFileShims},
    {"__imp__CloseHandle", ExportFamily::kFileShims},
    {"__imp__FindFirstFileA", ExportFamily::kFileShims},
    {"__imp__FindNextFileA", ExportFamily::kFileShims},
    {"__imp__CreateDirectoryA", ExportFamily::kFileShims},
    {"__imp__GetFileAttributesA", ExportFamily::kFileShims},
    {"__imp__GetFileAttributesExA", ExportFamily::kFileShims},
    {"__imp__SetFilePointerEx", ExportFamily::kFileShims},
    {"__imp__SetFileTime", ExportFamily::kFileShims},
    {"__imp__CompareFileTime", ExportFamily::kFileShims},
    {"__imp__CopyFileA", ExportFamily::kFileShims},
    {"__imp__GetDiskFreeSpaceExA", ExportFamily::kFileShims},
    {"orbshim_XMemCpy", ExportFamily::kMemoryShims},
    {"orbshim_XMemSet", ExportFamily::kMemoryShims},
    {"orbshim_lstrlenA", ExportFamily::kStringShims},
    {"orbshim_lstrcpyA", ExportFamily::kStringShims},
    {"orbshim_lstrcpynA", ExportFamily::kStringShims},
    {"orbshim_lstrcatA", ExportFamily::kStringShims},
}};

// One past the last valid position: with 231 names the positions are 0 to 230 and this is 231. It
// is also the length of the registry's slot array, so a result has to be compared with it before
// it is used as an index.
inline constexpr size_t kNoExportIndex = kExportTable.size();

// The table position of a name; kNoExportIndex for a name that is not in the table.
constexpr size_t ExportIndex(std::string_view name) {
  // A plain scan from the front, because the table is ordered by position and not by name. A
  // lookup costs up to 231 comparisons, and a name that is not in the table costs all of them.
  for (size_t i = 0; i < kExportTable.size(); ++i) {
    // The whole text has to match, including prefix and letter case: __imp__XGetVideoMode gives
    // 180, while XGetVideoMode alone matches nothing and ends in kNoExportIndex. The first match
    // wins, so a second entry with the same name could never be reached; this is why the registry
    // requires unique names.
    if (kExportTable[i].name == name) return i;
  }
  return kNoExportIndex;
}

}  // namespace orb::xam
