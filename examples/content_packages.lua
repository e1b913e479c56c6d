-- Downloadable content as a player installs it and the title then finds it: the host installs a
-- console package (extracted, then in place), the title enumerates the marketplace content,
-- opens the item and reads a file of it, and a disabled package disappears from its view.
local X = require("lib.xresult")
local C = require("lib.content")
local P = require("content_packages.mappack")

local PACKAGE = "downloads/mappack.pkg"
fs.write(PACKAGE, P.bytes())

-- What the package is, from its header.
local info = content.info(PACKAGE)
eq(info.title_id, C.TITLE_ID, "the package is for the running title")
eq(info.content_type, C.MARKETPLACE)
eq(info.display_names[1], "Orbit map pack")
eq(info.publisher, "Orb Studios")
eq(info.license_mask, 1)
eq(#info.content_id, 40)
eq(info.thumbnail_size, 8)

content.listen()

-- The marketplace content of the title, as file names, and one file of an item as the title
-- reads it.
local function listed()
  local result, handle = C.enumerator(C.MARKETPLACE, 4)
  eq(result, X.ERROR_SUCCESS, "content enumerator")
  local items = C.read_all(handle, 4 * C.DATA_SIZE)
  return C.sorted_names(items)
end
local function read_as_title(file_name, inner)
  local item = C.data{file_name = file_name, content_type = C.MARKETPLACE}
  local result, disposition, mask = C.create("dlc", item, C.OPEN_EXISTING)
  eq(result, X.ERROR_SUCCESS, "open " .. file_name)
  eq(disposition, C.OPENED)
  eq(mask, 1, "the package's license mask")
  local text = vfs.read("dlc:\\" .. inner)
  eq(C.close("dlc"), X.ERROR_SUCCESS)
  return text
end

local item_dir = "content/0000000000000000/4F524258/00000002/mappack.pkg"

-- Extracted: the package's files are copied into the item's directory.
local d = content.install(PACKAGE, {match_running_title = true, extract = true})
eq(d.file_name, "mappack.pkg")
eq(d.display_name, "Orbit map pack")
eq(d.title_id, C.TITLE_ID)
eq(fs.read(item_dir .. "/readme.txt"), P.files["readme.txt"], "extracted on the host")
eq(listed(), "mappack.pkg")
eq(read_as_title("mappack.pkg", "maps\\moons.map"), P.files["maps\\moons.map"])
local installed = content.installed()
eq(#installed, 1)
eq(installed[1].in_place, false)
eq(installed[1].enabled, true)

-- In place: the item keeps only its thumbnail; opening it mounts the package file itself.
d = content.install(PACKAGE, {match_running_title = true})
eq(table.concat(fs.list(item_dir), " "), "__thumbnail.png", "nothing extracted")
eq(read_as_title("mappack.pkg", "readme.txt"), P.files["readme.txt"])
installed = content.installed()
eq(#installed, 1)
eq(installed[1].in_place, true)
eq(installed[1].info.display_names[1], "Orbit map pack")

-- Another title's package is refused before anything is written.
title.restart{title_id = 0x41424344}
local ok, message, kind, value = content.install(PACKAGE, {match_running_title = true, extract = true})
eq(ok, nil)
eq(message, "'mappack.pkg' is content for title 4F524258, the running title is 41424344")
eq(kind, 9)
eq(value, 0)
eq(#content.installed(), 0)
title.restart{}

-- Disabled, the package is hidden from the title; enabled again, it is back. (The listener
-- went with the title it was added to: this one is the restarted title's.)
content.listen()
check(content.set_enabled(d, false), "disable")
eq(listed(), "")
eq(content.installed()[1].enabled, false)
check(content.set_enabled(d, true), "enable")
eq(listed(), "mappack.pkg")
eq(content.changes(), 2 + 2, "a change per install, then one per switch")
