-- The orbxam tour: a title's first calls into the module, printed step by step.
-- `orbxam-host demo` runs this script; `orbxam-host run examples/demo.lua` does the same.
local X = require("lib.xresult")

local function step(text, ...) print(string.format(text, ...)) end

step("title %08X started, work directory %s", title.id(), fs.root())

-- The video mode the host reported, as XGetVideoMode writes it into a 48-byte X_VIDEO_MODE.
local mode = mem.alloc(48)
xam.call("XGetVideoMode", mode)
step("XGetVideoMode: %d x %d at %.1f Hz, widescreen %d, high definition %d",
     mem.u32(mode), mem.u32(mode + 4), mem.f32(mode + 20), mem.u32(mode + 12), mem.u32(mode + 16))
eq(mem.u32(mode), 1280, "display width")
eq(mem.u32(mode + 4), 720, "display height")

-- Debug text goes to the host's debug output sink with the name of the export.
local text = mem.alloc(64)
mem.set_str(text, "hello from the title")
xam.call("OutputDebugStringA", text)
for _, line in ipairs(host.debug_lines()) do step("debug output: %s", line) end
eq(host.debug_lines()[1], "OutputDebugStringA: hello from the title")

-- Hardware the host does not have answers with fixed results.
local voice = mem.alloc(4)
local created = xam.call("XamVoiceCreate", 0, 0, voice)
step("XamVoiceCreate: %s (no voice hardware), handle %d", X.name(created), mem.u32(voice))
eq(created, X.ERROR_ACCESS_DENIED)
step("XamVoiceHeadsetPresent: %d", (xam.call("XamVoiceHeadsetPresent", 0)))
step("XamPartyGetUserList: %s", X.name((xam.call("XamPartyGetUserList", 0, 0))))

-- A message to a system app with an XOVERLAPPED: the call returns ERROR_IO_PENDING and the
-- XOVERLAPPED completes with the app's answer (no app has id 0x1234: E_INVALIDARG).
local done = event.new()
local request = ov.new(done)
local started = xam.call("XMsgStartIORequest", 0x1234, 0x0001, request, 0, 0)
local result = ov.wait(request)
step("XMsgStartIORequest: %s, completed with %s, event signalled: %s",
     X.name(started), X.name(result), tostring(event.signaled(done)))
eq(started, X.ERROR_IO_PENDING)
eq(result, X.E_INVALIDARG)
