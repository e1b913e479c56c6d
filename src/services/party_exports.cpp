// Parties: the user is never in one.
#include "module/export_families.h"
#include "module/result_codes.h"
#include "module/thunk.h"

namespace orb::xam {

uint32_t XamPartyGetUserList_entry() { return X_ONLINE_E_PARTY_NOT_IN_PARTY; }

void RegisterPartyExports() {
  ORB_XAM_EXPORT(XamPartyGetUserList);
  RegisterExport<"__imp__XamPartySendGameInvites", &AnswerFunctionFailed_entry>();
  RegisterExport<"__imp__XamPartySetCustomData", &AnswerFunctionFailed_entry>();
  RegisterExport<"__imp__XamPartyGetBandwidth", &AnswerFunctionFailed_entry>();
}

}  // namespace orb::xam
