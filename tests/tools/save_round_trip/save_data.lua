-- The saved game both hosts write and read back: a display name beyond ASCII (a surrogate pair
-- too) and files whose bytes cover every value.
local D = {}

D.FILE_NAME = "ROUNDTRIP"
D.DISPLAY_NAME = "Spielstand \u{00B7} \u{00C6}r\u{00F8} \u{65E5}\u{672C}\u{8A9E} \u{1F3AE}"

local every = {}
for i = 0, 255 do every[#every + 1] = string.char(i) end
D.FILES = {
  {name = "progress.dat", data = table.concat(every)},
  {name = "slot.ini", data = "difficulty=hard\r\nname=Zo\u{00EB}\n"},
  {name = "level.bin", data = string.rep("\0\1\2\255", 4096)},
}

return D
