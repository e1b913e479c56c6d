-- Controllers and keystrokes through the scripted input system: a pad connected and read,
-- its capabilities, vibration, a keyboard key for any user, pads coming and going as
-- XN_SYS_INPUTDEVICESCHANGED (0x12), and a failing device.
local NOT_CONNECTED, FUNCTION_FAILED, EMPTY = 0x48F, 0x65B, 0x10D2
local ANY_USER = 0x40000000

-- The default title has no input system: no pads at all.
local state = mem.alloc(16)
eq(xam.call("XamInputGetState", 0, 0, state), NOT_CONNECTED, "no input system, no pad")

title.restart{input = true}
eq(xam.call("XamInputGetState", 0, 0, state), NOT_CONNECTED, "no pad connected yet")

pad.connect(1, {subtype = 1, buttons = 0xF3FF, lt = 0xFF, rt = 0xFF, lx = -64, ly = -64, rx = -64, ry = -64,
                left_motor = 0xFFFF, right_motor = 0xFFFF})
pad.set_state(1, {packet = 7, buttons = 0x1000 + 0x0010, lt = 200, lx = -32768, ly = 32767})
eq(xam.call("XamInputGetState", 1, 0, state), 0)
eq(mem.u32(state), 7, "packet number")
eq(mem.u16(state + 4), 0x1010, "A and START")
eq(mem.u8(state + 6), 200, "left trigger")
eq(mem.u16(state + 8), 0x8000, "left stick fully left")
eq(mem.u16(state + 10), 0x7FFF, "left stick fully up")

local caps = mem.alloc(20)
eq(xam.call("XamInputGetCapabilities", 1, 1, caps), 0)
eq(mem.u8(caps), 1, "a gamepad") eq(mem.u8(caps + 1), 1, "sub-type")
eq(mem.u16(caps + 4), 0xF3FF, "the buttons it has")
eq(mem.u16(caps + 16), 0xFFFF, "left motor")
eq(xam.call("XamInputGetCapabilities", 1, 2, caps), NOT_CONNECTED, "not a gamepad request")

-- Vibration reaches the pad; the any-user flag does not pick a user here.
local vibration = mem.alloc(4)
mem.set_u16(vibration, 0x4000) mem.set_u16(vibration + 2, 0xC000)
eq(xam.call("XamInputSetState", 1, 0, vibration), 0)
local left, right = pad.vibration(1)
eq(left, 0x4000) eq(right, 0xC000)
check(pad.vibration(0) == nil, "no vibration for user 0")
eq(xam.call("XamInputSetState", 5, ANY_USER, vibration), NOT_CONNECTED)

-- A key pressed on user 1's keyboard, asked for by any user: the index comes back.
key.push(1, {vk = 0x41, unicode = 0x61, flags = 1, hid = 4})
local user = mem.alloc(4)
local stroke = mem.alloc(8)
eq(xam.call("XamInputGetKeystrokeEx", user, ANY_USER, stroke), 0)
eq(mem.u32(user), 1, "the keystroke's user")
eq(mem.u16(stroke), 0x41) eq(mem.u16(stroke + 2), 0x61) eq(mem.u8(stroke + 7), 4)
-- Nothing pending: empty while a pad is there, not connected where none is.
eq(xam.call("XamInputGetKeystroke", 1, 0, stroke), EMPTY)
eq(xam.call("XamInputGetKeystroke", 0, 0, stroke), NOT_CONNECTED)
eq(mem.bytes(stroke, 8), string.rep("\0", 8), "the keystroke is cleared")

-- Pads coming and going reach the title as notifications.
pad.disconnect(1)
eq(xam.call("XamInputGetState", 1, 0, state), NOT_CONNECTED, "the pad left")
local changes = 0
for _, b in ipairs(host.broadcasts()) do
  if b.id == 0x12 then changes = changes + 1 end
end
eq(changes, 2, "connected, then disconnected")

-- A device that fails: kind 10 is "not connected", any other kind a failure.
pad.connect(0)
pad.fail(0, 6)
eq(xam.call("XamInputGetState", 0, 0, state), FUNCTION_FAILED)
pad.fail(0, 10)
eq(xam.call("XamInputGetState", 0xFF, 0, state), NOT_CONNECTED)
pad.fail(0, nil)
eq(xam.call("XamInputGetState", 0x1FF, 0, state), 0, "user 0 through its any-user index")

-- A restarted title starts with no pads and logs its first five state reads again.
title.restart{input = true}
eq(xam.call("XamInputGetState", 0, 0, state), NOT_CONNECTED)
for _ = 1, 9 do xam.call("XamInputGetState", 0, 0, 0) end
eq(#log.lines("XAM XamInputGetState called"), 5, "five lines per title")
