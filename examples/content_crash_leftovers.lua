-- What a crashed run can leave in the content root, and what the next title sees of it; and root
-- names that cannot hold a saved game.
local X = require("lib.xresult")
local C = require("lib.content")

local SAVE = "SLOT1"
local result, disposition = C.create("save", C.data{file_name = SAVE, display_name = "Slot 1"}, C.CREATE_NEW)
eq(result, X.ERROR_SUCCESS, "create the saved game")
eq(C.close("save"), X.ERROR_SUCCESS)
fs.write(C.item_dir(SAVE) .. "/progress.dat", "level 9")

-- A killed run leaves host temporaries behind: ".orbxam-tmp.<name>.<pid>.<n>" (999999999 is a
-- process id no system hands out, so that run is gone). An item it was removing, a header and a
-- thumbnail it was replacing, a content state it was rewriting:
local STALE = ".orbxam-tmp.%s.999999999.1"
local type_dir = C.item_dir(SAVE):match("^(.*)/[^/]*$")
local header_dir = C.header_file(SAVE):match("^(.*)/[^/]*$")
local leftovers = {
  item = type_dir .. "/" .. string.format(STALE, "SLOT2") .. "/progress.dat",
  header = header_dir .. "/" .. string.format(STALE, "SLOT1.header"),
  thumbnail = C.item_dir(SAVE) .. "/" .. string.format(STALE, "__thumbnail.png"),
  state = "content/" .. string.format(STALE, "content_state.toml"),
}
for _, path in pairs(leftovers) do fs.write(path, "half written") end
title.restart{}

-- The next title lists only the real item, and the listing sweeps the leftovers beside it.
local items = C.read_all(select(2, C.enumerator(C.SAVED_GAME, 4)), 4 * C.DATA_SIZE)
eq(C.sorted_names(items), SAVE, "a half-removed item is not listed")
eq(items[1] and items[1].display_name, "Slot 1", "listed with its header's display name")
check(not fs.exists(leftovers.item:match("^(.*)/[^/]*$")), "swept: the half-removed item")
check(not fs.exists(leftovers.header), "swept: the header being replaced")
check(not fs.exists(leftovers.state), "swept: the content state being rewritten")

-- Opening the item sweeps its own directory: the title never finds the cut thumbnail.
result = C.create("save", C.data{file_name = SAVE}, C.OPEN_EXISTING)
eq(result, X.ERROR_SUCCESS, "open the saved game")
check(not fs.exists(leftovers.thumbnail), "swept: the thumbnail being replaced")
eq(table.concat(fs.list(C.item_dir(SAVE)), " "), "progress.dat", "the item holds the title's file only")
eq(C.close("save"), X.ERROR_SUCCESS)

-- A title cannot name its own items or roots like a host temporary.
eq(C.create("save", C.data{file_name = ".orbxam-tmp.SLOT3.1.1"}, C.OPEN_ALWAYS), X.ERROR_INVALID_PARAMETER)
eq(C.create(".ORBXAM-TMP.save", C.data{file_name = "SLOT3"}, C.OPEN_ALWAYS), X.ERROR_INVALID_PARAMETER)

-- "game" is the title's disc (linked as game:): a saved game cannot be opened under that name,
-- with any disposition, and the item it names is neither made nor replaced.
for _, flags in ipairs{C.CREATE_NEW, C.CREATE_ALWAYS, C.OPEN_ALWAYS, C.TRUNCATE_EXISTING} do
  result, disposition = C.create("game", C.data{file_name = SAVE}, flags)
  eq(result, X.ERROR_ALREADY_EXISTS, "root game, disposition " .. flags)
  result = C.create("game", C.data{file_name = "SLOT3"}, flags)
  check(result == X.ERROR_ALREADY_EXISTS or (flags == C.TRUNCATE_EXISTING and result == 3),
        "root game on a missing item, disposition " .. flags)
end
eq(fs.read(C.item_dir(SAVE) .. "/progress.dat"), "level 9", "the saved game is untouched")
check(not fs.exists(C.item_dir("SLOT3")) and not fs.exists(C.header_file("SLOT3")), "nothing was made")
check(fs.isdir("game"), "the disc is left alone")
