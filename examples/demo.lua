-- The orbxam tour: a title's first calls into the module, printed step by step: the display,
-- debug output, missing hardware, a system message, then the title's saved game from creation
-- to reading it back, the signed-in user, and where the save lives on the host.
-- `orbxam-host demo` runs this script; `orbxam-host run examples/demo.lua` does the same.
-- `orbxam-host demo --root DIR` works in DIR and keeps it (the content root is DIR/content).
local X = require("lib.xresult")
local C = require("lib.content")
local P = require("lib.profile")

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

-- A saved game, as a title keeps its progress: create the item under a root name, write files
-- through "save:", close it, find it again in the listing, reopen it and read the file back.
step("")
step("-- the title's saved game --")
local SAVE = "SAVE0001"
local DISPLAY = "Chapter 2 \u{2013} The Harbour"
local PROGRESS = "level=3\ncheckpoint=harbour-gate\nplaytime=00:42:17\n"
local save = C.data{file_name = SAVE, display_name = DISPLAY, content_type = C.SAVED_GAME}

-- Create always: a new game in this slot replaces an older one (so the demo can run again on
-- the same --root). With an XOVERLAPPED the creation runs on the dispatcher; the disposition
-- arrives as the completion's length and in the disposition word.
local created = event.new()
local creating = ov.new(created)
local disposition, mask = mem.alloc(4), mem.alloc(4)
mem.set_u32(mask, 0xCCCCCCCC)
local begun = xam.call("XamContentCreate", 0, C.root("save"), save, C.CREATE_ALWAYS, disposition, mask, creating)
local result, length = ov.wait(creating)
step("XamContentCreate(\"save\", saved game %s \"%s\", create always): %s", SAVE, DISPLAY, X.name(begun))
step("  completed with %s, disposition %s, license mask 0x%08X, event signalled: %s",
     X.name(result), C.disposition_name(mem.u32(disposition)), mem.u32(mask), tostring(event.signaled(created)))
eq(begun, X.ERROR_IO_PENDING)
eq(result, X.ERROR_SUCCESS, "the saved game is created")
eq(length, C.CREATED, "the completion's length is the disposition")
eq(mem.u32(disposition), C.CREATED)
eq(mem.u32(mask), 0, "content the title creates carries no licenses")
check(event.signaled(created), "the event is signalled")

-- Files inside the item: the title's kernel file calls on "save:\...".
local wrote, why = vfs.write("save:\\progress.txt", PROGRESS)
step("write save:\\progress.txt (%d bytes): %s", #PROGRESS, wrote and "ok" or why)
check(wrote, why)
local listing = vfs.list("save:\\") or {}
step("save:\\ holds: %s", table.concat(listing, ", "))
eq(table.concat(listing, ","), "progress.txt")

result = C.close("save")
step("XamContentClose(\"save\"): %s", X.name(result))
eq(result, X.ERROR_SUCCESS)
check(not vfs.read("save:\\progress.txt"), "save: is gone once the item is closed")

-- The title's saved games, as its load menu lists them.
local made, handle, size = C.enumerator(C.SAVED_GAME, 4)
step("XamContentCreateEnumerator(saved games, 4 per call): %s, handle %08X, buffer %d bytes",
     X.name(made), handle, size)
eq(made, X.ERROR_SUCCESS)
eq(size, 4 * C.DATA_SIZE, "the buffer holds 4 XCONTENT_DATA")
local items, counts, ended = C.read_all(handle, size)
local listed, next_item = nil, 1
for _, count in ipairs(counts) do
  step("XamEnumerate: %d item(s)", count)
  for i = next_item, next_item + count - 1 do
    local item = items[i]
    step("  \"%s\"  file %s, device %d, type %d", item.display_name, item.file_name, item.device_id,
         item.content_type)
    if item.file_name == SAVE then listed = item end
  end
  next_item = next_item + count
end
step("XamEnumerate: %s, the end of the listing", X.name(ended))
eq(ended, X.ERROR_NO_MORE_FILES)
check(listed, "the new saved game is listed")
if listed then eq(listed.display_name, DISPLAY, "the display name survives the round trip") end

-- Load the game: open existing, read the file back.
local opened, opened_as, opened_mask = C.create("save", save, C.OPEN_EXISTING)
step("XamContentCreate(\"save\", %s, open existing): %s, disposition %s, license mask 0x%08X",
     SAVE, X.name(opened), C.disposition_name(opened_as), opened_mask)
eq(opened, X.ERROR_SUCCESS)
eq(opened_as, C.OPENED)
local back = vfs.read("save:\\progress.txt")
step("read save:\\progress.txt: %d bytes, %s", back and #back or 0,
     back == PROGRESS and "the same as written" or "DIFFERENT from what was written")
eq(back, PROGRESS, "the progress reads back")
result = C.close("save")
step("XamContentClose(\"save\"): %s", X.name(result))
eq(result, X.ERROR_SUCCESS)

-- Who is playing: the signed-in user's name and two of the profile's settings.
step("")
step("-- the signed-in user --")
local named, name = P.user_name(0)
step("XamUserGetName(0): %s, \"%s\" (the runtime setting kernel.user_name can override it)", X.name(named), name)
eq(named, X.ERROR_SUCCESS)
eq(name, "User")
local ids = {P.GAMERCARD_CRED, P.OPTION_CONTROLLER_VIBRATION}
local queried, needed = P.query_size(ids)
step("XamUserReadProfileSettings, size query: %s, %d bytes needed", X.name(queried), needed)
eq(queried, X.ERROR_INSUFFICIENT_BUFFER)
eq(needed, 8 + 2 * P.RECORD_SIZE)
local read, records = P.read(ids)
step("XamUserReadProfileSettings: %s", X.name(read))
eq(read, X.ERROR_SUCCESS)
for _, r in ipairs(records) do step("  %s = %s (source: %s)", P.name(r.id), P.show(r), P.source_name(r.source)) end
eq(#records, 2)
if records[1] then eq(records[1].value, 250, "the gamercard cred") end

-- Where it all lives on the host: plain files under the work directory's content root.
step("")
step("-- on the host: %s/content --", fs.root())
local user_dir, title_dir = string.format("%016X", C.USER_XUID), string.format("%016X/%08X", C.USER_XUID, C.TITLE_ID)
local notes = {
  [user_dir] = "the signed-in user's XUID",
  [title_dir] = "the title id",
  [title_dir .. "/00000001"] = "content type 1: saved games",
  [title_dir .. "/00000001/" .. SAVE] = "the item: what save: showed",
  [title_dir .. "/Headers"] = "descriptors of the items",
  [title_dir .. "/Headers/00000001/" .. SAVE .. ".header"] = "its XCONTENT_AGGREGATE_DATA",
}
for _, line in ipairs(C.tree("content", notes)) do step("  %s", line) end
step("  (`orbxam-host demo --root DIR` keeps these files in DIR/content)")
eq(fs.read(C.item_dir(SAVE) .. "/progress.txt"), PROGRESS, "the file is plain on the host")
eq(fs.size(C.header_file(SAVE)), C.HEADER_SIZE, "the header file")
step("")
step("done")
