-- Achievements: the host loads the title's achievements.toml, the title unlocks through the
-- game interface app (0xFB, XGIUserWriteAchievements) and lists them with
-- XamUserCreateAchievementEnumerator; unlocks persist in the work directory's achievements/
-- folder across title restarts.
local X = require("lib.xresult")
local XGI = 0xFB
local WRITE_ACHIEVEMENTS = 0x000B0008
local TITLE = 0x4F524258
local SAVE = string.format("achievements/%08X.toml", TITLE)

fs.write("game/achievements.toml", [==[
[[achievements]]
id = 1
label = "First Steps"
description = "You took your first steps."
unachieved_description = "Take your first steps."
image_id = 11
gamerscore = 10

[[achievements]]
id = 2
label = "Collector"
description = "You found every gem."
unachieved_description = "Find every gem."
image_id = 12
gamerscore = 25
flags = 8
]==])

-- Definitions are the host's to load.
eq(#achievements.definitions(), 0, "nothing loaded yet")
check(achievements.load("game/achievements.toml"), "achievements.toml loads")
local defs = achievements.definitions()
eq(#defs, 2)
eq(defs[2].label, "Collector")
eq(defs[2].gamerscore, 25)
local ok, message = achievements.load("game/missing.toml")
check(ok == nil and message ~= nil, "a missing file is an error")
fs.write("game/empty.toml", "title = 'no achievements'\n")
ok, message = achievements.load("game/empty.toml")
check(ok == nil and message:find("has no %[%[achievements%]%] entries") ~= nil, "no [[achievements]] entries")
ok = achievements.add{id = 0, label = "reserved"}
eq(ok, nil, "id 0 is reserved")

-- The title unlocks achievement 1 twice and an unknown one: XUSER_ACHIEVEMENT records of
-- {user index, achievement id}.
achievements.listen()
local array = mem.alloc(24)
for i, id in ipairs({1, 1, 99}) do
  mem.set_u32(array + 8 * (i - 1), 0)
  mem.set_u32(array + 8 * (i - 1) + 4, id)
end
local request = mem.alloc(8)
mem.set_u32(request, 3)
mem.set_u32(request + 4, array)
eq(xam.call("XMsgInProcessCall", XGI, WRITE_ACHIEVEMENTS, request, 8), X.ERROR_SUCCESS, "XGIUserWriteAchievements")
check(achievements.is_unlocked(1), "1 unlocked")
check(not achievements.is_unlocked(99), "99 has no definition")
eq(#achievements.notified(), 1, "the listener heard one unlock")
eq(achievements.notified()[1], 1)
check(fs.read(SAVE):find("[unlocked.1]", 1, true) ~= nil, "the unlock save holds it")
local unlocked_at = achievements.unlock_time(1)
check(unlocked_at ~= nil and unlocked_at > 0, "an unlock time (FILETIME)")

-- More than a thousand at once is refused, and nothing is unlocked.
mem.set_u32(request, 1001)
eq(xam.call("XMsgInProcessCall", XGI, WRITE_ACHIEVEMENTS, request, 8), 0x80004005, "count 1001")

-- The enumerator: one record per achievement (36 bytes) with the strings after them.
local size_out, handle_out = mem.alloc(4), mem.alloc(4)
eq(xam.call("XamUserCreateAchievementEnumerator", 0, 0, 0, 7, 0, 2, size_out, handle_out), X.ERROR_SUCCESS)
eq(mem.u32(size_out), 2 * 500)
local buffer, returned = mem.alloc(mem.u32(size_out)), mem.alloc(4)
eq(xam.call("XamEnumerate", mem.u32(handle_out), 0, buffer, mem.u32(size_out), returned, 0), X.ERROR_SUCCESS)
eq(mem.u32(returned), 2)
eq(mem.u32(buffer), 1, "first id")
eq(mem.wstr(mem.u32(buffer + 4)), "First Steps")
eq(mem.u32(buffer + 20), 10, "gamerscore")
eq(mem.u32(buffer + 24) | (mem.u32(buffer + 28) << 32), unlocked_at, "unlock time")
eq(mem.u32(buffer + 32), 0x30000, "achieved flags")
eq(mem.u32(buffer + 36), 2)
eq(mem.wstr(mem.u32(buffer + 36 + 12)), "Find every gem.")
eq(mem.u32(buffer + 36 + 32), 8, "locked, its own flags")
eq(xam.call("XamEnumerate", mem.u32(handle_out), 0, buffer, mem.u32(size_out), returned, 0), X.ERROR_NO_MORE_FILES)

-- A new run of the title finds the unlock in its save; definitions come from the host again.
title.restart{}
eq(#achievements.definitions(), 0)
check(achievements.is_unlocked(1), "the unlock persisted")
eq(achievements.unlock_time(1), unlocked_at, "with its time")
achievements.replace{{id = 2, label = "Collector", gamerscore = 25}}
eq(achievements.unlock(2), 0, "newly unlocked")
eq(achievements.unlock(2), 1, "already unlocked")
eq(achievements.unlock(7), 2, "unknown")

-- A save in the old form (a list of ids) is read and rewritten in the current one.
fs.write(SAVE, "unlocked = [1, 2]\n")
achievements.load_unlocks()
check(fs.read(SAVE):find("[unlocked.2]", 1, true) ~= nil, "migrated")
check(log.contains("Migrating legacy achievement save format"))
