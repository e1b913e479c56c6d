#pragma once
// The registration function of every export family, in the order of the export table.
namespace orb::xam {

void RegisterAvatarExports();
void RegisterContentExports();
void RegisterContentAggregateExports();
void RegisterContentDeviceExports();
void RegisterDebugOutputExports();
void RegisterEnumerationExports();
void RegisterMessageExports();
void RegisterNotificationExports();
void RegisterNuiExports();
void RegisterPartyExports();
void RegisterTaskExports();
void RegisterUserExports();
void RegisterVideoExports();
void RegisterVoiceExports();

}  // namespace orb::xam
