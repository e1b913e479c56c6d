// Parties: the user is never in one.
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"

namespace orb::xam {

// Reads no module state and takes no arguments, so each call gives the same answer and no user
// list is written back to the title.
uint32_t XamPartyGetUserList_entry() { return X_ONLINE_E_PARTY_NOT_IN_PARTY; }

ORB_XAM_EXPORT_FAMILY(Party) {
  ORB_XAM_EXPORT_AS(XamPartyGetUserList, kHResult);
  RegisterExport<"__imp__XamPartySendGameInvites", &AnswerFunctionFailed_entry>();
  RegisterExport<"__imp__XamPartySetCustomData", &AnswerFunctionFailed_entry>();
  RegisterExport<"__imp__XamPartyGetBandwidth", &AnswerFunctionFailed_entry>();
}

}  // namespace orb::xam
