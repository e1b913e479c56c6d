-- The XAM app (id 0xFE): the system app behind XAM's own messages. A title (or XAM code
-- running for it) reaches it with XMsgInProcessCall, or with XMsgStartIORequest and an
-- XOVERLAPPED. Shown here: 0x0002000E hands out one item of an aggregate content enumeration,
-- 0x00020021 tells the device type of an open content root.
local X = require("lib.xresult")
local C = require("lib.content")
local XAM_APP = 0xFE
local ENUMERATE_AGGREGATE, ROOT_DEVICE_TYPE = 0x0002000E, 0x00020021
local AGGREGATE_SIZE = 328  -- XCONTENT_AGGREGATE_DATA: XCONTENT_DATA, creator XUID at 312, title id at 320

for _, name in ipairs({"SAVE01", "SAVE02"}) do
  eq(C.create("tmp", C.data{file_name = name}, C.CREATE_NEW), X.ERROR_SUCCESS, name)
  eq(C.close("tmp"), X.ERROR_SUCCESS)
end

-- An aggregate enumeration of the user's saved games on the hard disk. Its guest block names
-- the XAM app and its messages; the 8-byte private area after the block's 24 bytes ("ORB", a
-- zero byte, the handle) is the record message 0x0002000E reads the handle from.
local handle_out, block_out = mem.alloc(4), mem.alloc(4)
eq(xam.call("XamContentAggregateCreateEnumerator", C.USER_XUID, C.DEVICE_HDD, C.SAVED_GAME, 0, handle_out),
   X.ERROR_SUCCESS, "XamContentAggregateCreateEnumerator")
local handle = mem.u32(handle_out)
eq(xam.call("XamGetPrivateEnumStructureFromHandle", handle, block_out), X.ERROR_SUCCESS)
local block = mem.u32(block_out)
eq(mem.u32(block), XAM_APP, "the app")
eq(mem.u32(block + 4), ENUMERATE_AGGREGATE, "the open message")
eq(mem.u32(block + 8), 0x00020010, "the close message")
eq(mem.u32(block + 0x10), 1, "one item per read")
local record = block + 0x18
eq(mem.bytes(record, 4), "ORB\0")
eq(mem.u32(record + 4), handle, "the record holds the handle")

-- Message 0x0002000E: eight words; word 2 the record, word 3 and 4 the output buffer and its
-- size, word 6 a flag that says whether an item came back.
local function enumerate_message(out, out_size, flag)
  local message = mem.alloc(0x20)
  local words = {0, 0, record, out, out_size, 0, flag, 0}
  for i, w in ipairs(words) do mem.set_u32(message + 4 * (i - 1), w) end
  return message
end
local out, flag = mem.alloc(AGGREGATE_SIZE), mem.alloc(4)

-- The first item, synchronously.
mem.set_u32(flag, 0xCCCCCCCC)
eq(xam.call("XMsgInProcessCall", XAM_APP, ENUMERATE_AGGREGATE, enumerate_message(out, AGGREGATE_SIZE, flag), 0x20),
   X.ERROR_SUCCESS, "XMsgInProcessCall")
eq(mem.u32(flag), 1, "an item came back")
local names = {C.read_data(out).file_name}
eq(mem.u32(out + 320), C.TITLE_ID, "the item's title")
check(log.contains("XamAppEnumerateContentAggregate(0, 00000000,"), "the app logs the message")

-- The second, with an XOVERLAPPED: ERROR_IO_PENDING, the app's answer in the XOVERLAPPED.
local done = event.new()
local request = ov.new(done)
mem.set_u32(flag, 0xCCCCCCCC)
eq(xam.call("XMsgStartIORequest", XAM_APP, ENUMERATE_AGGREGATE, request, enumerate_message(out, AGGREGATE_SIZE, flag),
            0x20), X.ERROR_IO_PENDING, "XMsgStartIORequest")
eq(ov.wait(request), X.ERROR_SUCCESS, "completed")
check(event.signaled(done), "the event is signalled")
eq(mem.u32(flag), 1)
names[2] = C.read_data(out).file_name
table.sort(names)
eq(table.concat(names, " "), "SAVE01 SAVE02", "each saved game once")

-- Exhausted: the buffer is cleared, the flag says no item, the answer is the HRESULT of
-- ERROR_NO_MORE_FILES (through the XOVERLAPPED too). XamEnumerate on the handle agrees.
mem.fill(out, AGGREGATE_SIZE, 0xEE)
eq(xam.call("XMsgInProcessCall", XAM_APP, ENUMERATE_AGGREGATE, enumerate_message(out, AGGREGATE_SIZE, flag), 0x20),
   X.E_NO_MORE_FILES, "the end")
eq(mem.u32(flag), 0, "no item")
eq(mem.bytes(out, AGGREGATE_SIZE), string.rep("\0", AGGREGATE_SIZE), "the buffer is cleared")
request = ov.new()
eq(xam.call("XMsgStartIORequest", XAM_APP, ENUMERATE_AGGREGATE, request, enumerate_message(out, 0, 0), 0x20),
   X.ERROR_IO_PENDING)
eq(ov.wait(request), X.E_NO_MORE_FILES, "the end, overlapped")
local returned = mem.alloc(4)
eq(xam.call("XamEnumerate", handle, 0, out, AGGREGATE_SIZE, returned, 0), X.ERROR_NO_MORE_FILES, "XamEnumerate")

-- A buffer smaller than one item is refused untouched; a record without an enumeration too.
mem.fill(out, AGGREGATE_SIZE, 0xEE)
eq(xam.call("XMsgInProcessCall", XAM_APP, ENUMERATE_AGGREGATE, enumerate_message(out, 100, flag), 0x20),
   X.E_INVALIDARG, "a short buffer")
eq(mem.u8(out), 0xEE, "not written")
record = mem.alloc(8)
eq(xam.call("XMsgInProcessCall", XAM_APP, ENUMERATE_AGGREGATE, enumerate_message(out, AGGREGATE_SIZE, flag), 0x20),
   X.E_INVALIDARG, "no enumeration behind the record")

-- Message 0x00020021: the device type of an open root (the root name, NUL-terminated within 64
-- bytes, then three words; the second is where the type goes).
local function root_message(root, type_out)
  local message = mem.alloc(0x4C)
  mem.set_str(message, root)
  mem.set_u32(message + 0x44, type_out)
  return message
end
local device_type = mem.alloc(4)
eq(C.create("save", C.data{file_name = "SAVE01"}, C.OPEN_EXISTING), X.ERROR_SUCCESS)
mem.set_u32(device_type, 0xCCCCCCCC)
eq(xam.call("XMsgInProcessCall", XAM_APP, ROOT_DEVICE_TYPE, root_message("save", device_type), 0x4C), X.ERROR_SUCCESS,
   "device of save:")
eq(mem.u32(device_type), 1, "the hard disk")
-- Through an XOVERLAPPED, and with the root name in other letter case.
mem.set_u32(device_type, 0xCCCCCCCC)
request = ov.new()
eq(xam.call("XMsgStartIORequest", XAM_APP, ROOT_DEVICE_TYPE, request, root_message("SAVE", device_type), 0x4C),
   X.ERROR_IO_PENDING)
eq(ov.wait(request), X.ERROR_SUCCESS)
eq(mem.u32(device_type), 1)
-- A root that is not open: E_INVALIDARG, nothing written.
eq(C.close("save"), X.ERROR_SUCCESS)
mem.set_u32(device_type, 0xCCCCCCCC)
eq(xam.call("XMsgInProcessCall", XAM_APP, ROOT_DEVICE_TYPE, root_message("save", device_type), 0x4C), X.E_INVALIDARG,
   "a closed root")
eq(mem.u32(device_type), 0xCCCCCCCC, "not written")

-- Messages the app does not know: E_FAIL and a critical log line naming them.
local buffer = mem.alloc(8)
eq(xam.call("XMsgInProcessCall", XAM_APP, 0x00030001, buffer, 8), X.E_FAIL, "an unknown message")
check(log.contains(string.format("Unimplemented XAM message app=000000FE, msg=00030001, arg1=%08X, arg2=00000008",
                                 buffer)), "logged")

-- The game disc's content: with DeviceID 0 the aggregate listing ends with the items the disc
-- holds under game:\Content\0000000000000000\<title id>\<content type>\<item>, device 2, one
-- item per XamEnumerate too.
fs.mkdir("game/Content/0000000000000000/4F524258/00000001/DISCSAVE00000001")
eq(xam.call("XamContentAggregateCreateEnumerator", C.USER_XUID, C.DEVICE_ANY, C.SAVED_GAME, 0, handle_out),
   X.ERROR_SUCCESS)
local listed = {}
while xam.call("XamEnumerate", mem.u32(handle_out), 0, out, AGGREGATE_SIZE, returned, 0) == X.ERROR_SUCCESS do
  eq(mem.u32(returned), 1, "one item per read")
  local item = C.read_data(out)
  listed[#listed + 1] = string.format("%s@%d:%08X", item.file_name, item.device_id, mem.u32(out + 320))
end
eq(#listed, 3, "two saved games and the disc's")
eq(listed[3], "DISCSAVE00000001@2:4F524258", "last the disc's item: the optical disc, the title id of its folder")
