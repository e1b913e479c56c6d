-- XMsg: numbered messages to the system apps, synchronous and with an XOVERLAPPED, and
-- XamGetOverlappedResult. No system app is registered for the ids used here, so every
-- request ends with the "not found" answers; the calling pattern is the same for a real app.
local X = require("lib.xresult")
local NO_APP = 0x1234

-- A synchronous call to an app that does not exist: E_NOTFOUND and a critical log line.
eq(xam.call("XMsgInProcessCall", NO_APP, 0x0001, 0, 0), X.E_NOTFOUND, "XMsgInProcessCall")
check(log.contains("XMsgInProcessCall: app 00001234 undefined"), "the module logs the unknown app")

-- Without an XOVERLAPPED the answer comes back at once and the last error says why.
xam.set_last_error(0)
eq(xam.call("XMsgStartIORequest", NO_APP, 0x0001, 0, 0, 0), X.E_INVALIDARG, "XMsgStartIORequest, no XOVERLAPPED")
eq(xam.last_error(), X.ERROR_NOT_FOUND, "last error")

-- With an XOVERLAPPED and an event: ERROR_IO_PENDING now, the answer in the XOVERLAPPED.
local done = event.new()
local request = ov.new(done)
eq(xam.call("XMsgStartIORequest", NO_APP, 0x0001, request, 0, 0), X.ERROR_IO_PENDING, "pending")
local result, length, extended = ov.wait(request, 2000)
eq(result, X.E_INVALIDARG, "completion result")
check(event.signaled(done), "the event is signalled")

-- XamGetOverlappedResult reads the completed block; a failure result leaves the count alone.
local count = mem.alloc(4)
mem.set_u32(count, 0x5A5A5A5A)
eq(xam.call("XamGetOverlappedResult", request, count, 1), X.E_INVALIDARG, "XamGetOverlappedResult")
eq(mem.u32(count), 0x5A5A5A5A, "no count for a failed request")

-- A title (or an app) completes a request itself with XMsgCompleteIORequest.
local own = ov.new()
eq(xam.call("XMsgCompleteIORequest", own, X.ERROR_SUCCESS, 0, 16), X.ERROR_SUCCESS)
result, length = ov.wait(own)
eq(result, X.ERROR_SUCCESS) eq(length, 16)
eq(xam.call("XamGetOverlappedResult", own, count, 1), X.ERROR_SUCCESS)
eq(mem.u32(count), 16, "the transferred length")

-- A request still pending without an event: ERROR_IO_INCOMPLETE instead of a wait.
local pending = ov.new()
mem.set_u32(pending, X.ERROR_IO_PENDING)
check(ov.pending(pending))
eq(xam.call("XamGetOverlappedResult", pending, count, 1), X.ERROR_IO_INCOMPLETE, "still pending")
