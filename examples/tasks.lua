-- XamTaskSchedule runs a title routine on a new guest thread. No translated code runs here,
-- so a guest.recorder() stands in for the routine and records the context it was given.
local routine = guest.recorder()
local handle = mem.alloc(4)
eq(xam.call("XamTaskSchedule", routine, 0xC0FFEE, 0, handle), 0, "XamTaskSchedule")
check(mem.u32(handle) ~= 0, "the title gets a task handle")
guest.wait(routine, 1)
eq(guest.calls(routine)[1], 0xC0FFEE, "the routine ran with its context in r3")

-- Several tasks; each runs once.
for i = 1, 3 do xam.call("XamTaskSchedule", routine, i, 0, handle) end
guest.wait(routine, 4)
local seen = {}
for _, argument in ipairs(guest.calls(routine)) do seen[argument] = true end
check(seen[1] and seen[2] and seen[3], "every task ran")

-- A routine address with no guest code behind it starts nothing.
local status = xam.call("XamTaskSchedule", 0x1000, 0, 0, handle)
print(string.format("XamTaskSchedule of an address without code: 0x%08X", status))
