-- Reads back the saved game the other host wrote: listed with its display name, opened as it
-- stands, every file byte for byte and nothing else in it.
local X = require("lib.xresult")
local C = require("lib.content")
local D = require("save_data")

local made, handle = C.enumerator(C.SAVED_GAME, 8)
eq(made, X.ERROR_SUCCESS, "enumerator")
local items = C.read_all(handle, 8 * C.DATA_SIZE)
eq(#items, 1, "one saved game")
if items[1] then
  eq(items[1].file_name, D.FILE_NAME)
  eq(items[1].display_name, D.DISPLAY_NAME, "the display name")
end

local save = C.data{file_name = D.FILE_NAME}
local result, disposition = C.create("save", save, C.OPEN_EXISTING)
eq(result, X.ERROR_SUCCESS, "open existing")
eq(disposition, C.OPENED)
local names = vfs.list("save:\\") or {}
table.sort(names)
local expected = {}
for _, file in ipairs(D.FILES) do expected[#expected + 1] = file.name end
table.sort(expected)
eq(table.concat(names, " "), table.concat(expected, " "), "the files")
for _, file in ipairs(D.FILES) do
  local data = vfs.read("save:\\" .. file.name)
  check(data == file.data, file.name .. " byte for byte")
end
eq(C.close("save"), X.ERROR_SUCCESS, "close")
