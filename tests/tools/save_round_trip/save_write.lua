-- Writes the round trip's saved game as a title does: created under "save:", its files written
-- through the title's file calls, closed.
local X = require("lib.xresult")
local C = require("lib.content")
local D = require("save_data")

local save = C.data{file_name = D.FILE_NAME, display_name = D.DISPLAY_NAME}
local result, disposition = C.create("save", save, C.CREATE_NEW)
eq(result, X.ERROR_SUCCESS, "create new")
eq(disposition, C.CREATED)
for _, file in ipairs(D.FILES) do
  check(vfs.write("save:\\" .. file.name, file.data), file.name)
end
eq(C.close("save"), X.ERROR_SUCCESS, "close")
