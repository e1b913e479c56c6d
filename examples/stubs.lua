-- Hardware and services this host does not have: each export answers as the console does
-- without them. Useful as a reference for what a title sees on first boot.
local X = require("lib.xresult")

-- Voice: no headset, no voice hardware.
local voice = mem.alloc(4)
mem.set_u32(voice, 0xFFFFFFFF)
eq(xam.call("XamVoiceCreate", 0, 0, voice), X.ERROR_ACCESS_DENIED, "XamVoiceCreate")
eq(mem.u32(voice), 0, "no voice object")
eq(xam.call("XamVoiceHeadsetPresent", 0), 0, "XamVoiceHeadsetPresent")
eq(xam.call("XamVoiceIsActiveProcess"), 0, "XamVoiceIsActiveProcess")

-- Parties: the user is never in one.
eq(xam.call("XamPartyGetUserList", 0, 0), X.ONLINE_E_PARTY_NOT_IN_PARTY, "XamPartyGetUserList")
eq(xam.call("XamPartySendGameInvites", 0, 0, 0), X.ERROR_FUNCTION_FAILED, "XamPartySendGameInvites")

-- Avatars: initialisation answers all ones; shutdown leaves r3 as the title passed it.
local low, whole = xam.call("XamAvatarInitialize", 1, 2, 3, 4, 5)
eq(low, 0xFFFFFFFF, "XamAvatarInitialize")
local _, unchanged = xam.call("XamAvatarShutdown", 0x1234)
eq(unchanged, 0x1234, "XamAvatarShutdown leaves r3 alone")

-- The camera: the device status record is cleared.
local status = mem.alloc(24)
mem.fill(status, 24, 0xAB)
xam.call("XamNuiGetDeviceStatus", status)
eq(mem.bytes(status, 24), string.rep("\0", 24), "XamNuiGetDeviceStatus clears the record")
