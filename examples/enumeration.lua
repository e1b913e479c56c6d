-- XamEnumerate: reading items from an enumeration handle, synchronously or with an
-- XOVERLAPPED. The content family makes the enumerators here: the title's saved games
-- (XCONTENT_DATA, 308 bytes each) and the storage devices (XDEVICE_DATA, 80 bytes each).
local X = require("lib.xresult")
local C = require("lib.content")
local BOGUS = 0xF8FFFFF0  -- a handle the object table never gave out

-- Five saved games of the title, and one downloadable item (another content type).
local SAVES = {"SAVE01", "SAVE02", "SAVE03", "SAVE04", "SAVE05"}
for _, name in ipairs(SAVES) do
  eq(C.create("tmp", C.data{file_name = name, display_name = "Game " .. name}, C.CREATE_NEW), X.ERROR_SUCCESS, name)
  eq(C.close("tmp"), X.ERROR_SUCCESS)
end
eq(C.create("tmp", C.data{file_name = "PACK01", content_type = C.MARKETPLACE}, C.CREATE_NEW), X.ERROR_SUCCESS)
eq(C.close("tmp"), X.ERROR_SUCCESS)

-- Two items per call: 2, 2, 1, then ERROR_NO_MORE_FILES with no items.
local made, handle, size = C.enumerator(C.SAVED_GAME, 2)
eq(made, X.ERROR_SUCCESS, "XamContentCreateEnumerator")
eq(size, 2 * C.DATA_SIZE, "the buffer size it asks for")
local buffer, returned = mem.alloc(size), mem.alloc(4)
local seen = {}
for call, expected in ipairs({2, 2, 1}) do
  mem.set_u32(returned, 0xCCCCCCCC)
  eq(xam.call("XamEnumerate", handle, 0, buffer, size, returned, 0), X.ERROR_SUCCESS, "call " .. call)
  eq(mem.u32(returned), expected, "items of call " .. call)
  for i = 0, mem.u32(returned) - 1 do
    local item = C.read_data(buffer + i * C.DATA_SIZE)
    seen[#seen + 1] = item
    eq(item.display_name, "Game " .. item.file_name, "display name of " .. item.file_name)
    eq(item.content_type, C.SAVED_GAME)
    eq(item.device_id, C.DEVICE_HDD)
  end
end
eq(C.sorted_names(seen), table.concat(SAVES, " "), "every saved game once, and only saved games")
mem.set_u32(returned, 0xCCCCCCCC)
eq(xam.call("XamEnumerate", handle, 0, buffer, size, returned, 0), X.ERROR_NO_MORE_FILES, "the end")
eq(mem.u32(returned), 0, "no items at the end")
eq(xam.call("XamEnumerate", handle, 0, buffer, size, returned, 0), X.ERROR_NO_MORE_FILES, "and it stays at the end")

-- The same listing with an XOVERLAPPED: each read completes with the item count as its
-- length; the end completes with ERROR_FUNCTION_FAILED and the HRESULT of ERROR_NO_MORE_FILES.
made, handle, size = C.enumerator(C.SAVED_GAME, 4)
buffer = mem.alloc(size)
local done = event.new()
local total = 0
for call, expected in ipairs({4, 1}) do
  local request = ov.new(done)
  eq(xam.call("XamEnumerate", handle, 0, buffer, size, 0, request), X.ERROR_IO_PENDING, "overlapped call " .. call)
  local result, length = ov.wait(request)
  eq(result, X.ERROR_SUCCESS, "completion " .. call)
  eq(length, expected, "items of completion " .. call)
  check(event.signaled(done), "the event is signalled")
  event.reset(done)
  total = total + length
end
eq(total, #SAVES)
local request = ov.new(done)
eq(xam.call("XamEnumerate", handle, 0, buffer, size, 0, request), X.ERROR_IO_PENDING)
local result, length, extended = ov.wait(request)
eq(result, X.ERROR_FUNCTION_FAILED, "the overlapped end")
eq(extended, X.E_NO_MORE_FILES, "its extended error")
eq(length, 0)

-- All five in one call when the handle is made for ten; the other content type on its own.
local items, counts
made, handle, size = C.enumerator(C.SAVED_GAME, 10)
items, counts = C.read_all(handle, size)
eq(table.concat(counts, ","), "5", "one call")
made, handle, size = C.enumerator(C.MARKETPLACE, 10)
items = C.read_all(handle, size)
eq(C.sorted_names(items), "PACK01", "downloadable content")
-- The optical disc holds no saved games; a device that does not exist is refused.
made, handle, size = C.enumerator(C.SAVED_GAME, 10, C.DEVICE_ODD)
eq(made, X.ERROR_SUCCESS)
eq(#C.read_all(handle, size), 0, "nothing on the disc")
made, handle, size = C.enumerator(C.SAVED_GAME, 10, 7)
eq(made, X.E_INVALIDARG, "no device 7")
eq(size, 0, "no buffer size for a refused enumerator")

-- The storage devices: the hard disk and the optical disc.
local sizes, handles = mem.alloc(4), mem.alloc(4)
eq(xam.call("XamContentCreateDeviceEnumerator", 0, 0, 4, sizes, handles), X.ERROR_SUCCESS)
eq(mem.u32(sizes), 4 * 80)
buffer = mem.alloc(mem.u32(sizes))
eq(xam.call("XamEnumerate", mem.u32(handles), 0, buffer, mem.u32(sizes), returned, 0), X.ERROR_SUCCESS)
eq(mem.u32(returned), 2, "two devices")
eq(mem.u32(buffer), C.DEVICE_HDD) eq(mem.u32(buffer + 4), 1, "a hard disk")
eq(mem.wstr(buffer + 24, 28), "Dummy HDD")
eq(mem.u32(buffer + 80), C.DEVICE_ODD) eq(mem.u32(buffer + 84), 4, "an optical disc")
eq(mem.wstr(buffer + 80 + 24, 28), "Dummy ODD")

-- Handle checks. A bad handle: nothing returned, synchronously or with an XOVERLAPPED (refused
-- at once; nothing is queued).
mem.set_u32(returned, 7)
eq(xam.call("XamEnumerate", BOGUS, 0, buffer, 256, returned, 0), X.ERROR_INVALID_HANDLE, "synchronous")
eq(mem.u32(returned), 0, "no items for a bad handle")
request = ov.new()
eq(xam.call("XamEnumerate", BOGUS, 0, buffer, 256, 0, request), X.ERROR_INVALID_HANDLE, "overlapped")
check(not ov.pending(request))

-- Titles cannot make enumerators of their own.
eq(xam.call("XamCreateEnumeratorHandle", 0, 0, 0, 0, 0, 0, 0), X.ERROR_INVALID_PARAMETER)

-- A kernel event is not an enumerator.
local e = event.new()
eq(xam.call("XamEnumerate", e, 0, buffer, 256, returned, 0), X.ERROR_INVALID_HANDLE, "an event handle")
