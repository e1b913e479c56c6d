-- XamEnumerate: reading items from an enumeration handle, synchronously or with an
-- XOVERLAPPED. Enumerators are created by the families that list things (content,
-- achievements, ...); until one is at hand this shows the handle checks.
-- TODO(content): enumerate saved games once the content family creates enumerators.
local X = require("lib.xresult")
local BOGUS = 0xF8FFFFF0  -- a handle the object table never gave out

local buffer = mem.alloc(256)
local items = mem.alloc(4)
mem.set_u32(items, 7)
eq(xam.call("XamEnumerate", BOGUS, 0, buffer, 256, items, 0), X.ERROR_INVALID_HANDLE, "synchronous")
eq(mem.u32(items), 0, "no items for a bad handle")

-- With an XOVERLAPPED a bad handle is refused at once; nothing is queued.
local request = ov.new()
eq(xam.call("XamEnumerate", BOGUS, 0, buffer, 256, 0, request), X.ERROR_INVALID_HANDLE, "overlapped")
check(not ov.pending(request))

-- Titles cannot make enumerators of their own.
eq(xam.call("XamCreateEnumeratorHandle", 0, 0, 0, 0, 0, 0, 0), X.ERROR_INVALID_PARAMETER)

-- A kernel event is not an enumerator.
local e = event.new()
eq(xam.call("XamEnumerate", e, 0, buffer, 256, items, 0), X.ERROR_INVALID_HANDLE, "an event handle")
