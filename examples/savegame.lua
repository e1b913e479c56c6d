-- A saved game round trip as a title does it: create the item under a root name, write its
-- files through "save:", close, list, reopen, read back, delete. Each step also checks what the
-- host's content root holds, since that is where players (and runtime developers) look.
local X = require("lib.xresult")
local C = require("lib.content")

local SAVE, DISPLAY = "SLOT1", "Slot 1 \u{00B7} Harbour"
local save = C.data{file_name = SAVE, display_name = DISPLAY}

-- Create new: the item appears with its header file, mounted as save:, empty.
local result, disposition, mask = C.create("save", save, C.CREATE_NEW)
eq(result, X.ERROR_SUCCESS, "create new")
eq(disposition, C.CREATED)
eq(mask, 0, "no licenses on content the title creates")
check(fs.isdir(C.item_dir(SAVE)), "the item's directory")
eq(fs.size(C.header_file(SAVE)), C.HEADER_SIZE, "the header file")
eq(#vfs.list("save:\\"), 0, "a new item is empty")

-- The header is the descriptor widened to an XCONTENT_AGGREGATE_DATA: the XCONTENT_DATA, then
-- the creator XUID at 312 (XamContentCreate names none: 0) and the owning title id at 320.
local header = fs.read(C.header_file(SAVE)) or string.rep("\0", C.HEADER_SIZE)
local guest_descriptor = mem.bytes(save, C.DATA_SIZE)
eq(header:sub(1, 306), guest_descriptor:sub(1, 306), "the header starts with the title's descriptor")
eq(string.unpack(">I8", header, 313), 0, "no creator")
eq(string.unpack(">I4", header, 321), C.TITLE_ID, "the title")

-- Files and folders inside, as the title's kernel file calls make them.
check(vfs.write("save:\\progress.dat", "level 9"))
check(vfs.write("save:\\slot.ini", "difficulty=hard\n"))
local names = vfs.list("save:\\")
table.sort(names)
eq(table.concat(names, " "), "progress.dat slot.ini")
eq(fs.read(C.item_dir(SAVE) .. "/progress.dat"), "level 9", "plain files on the host")

-- The root name is taken while the item is open: another item cannot use it, and the same item
-- cannot be created again.
result, disposition = C.create("save", C.data{file_name = "SLOT2"}, C.OPEN_ALWAYS)
eq(result, X.ERROR_ALREADY_EXISTS, "the root name is in use")
eq(disposition, C.CREATED, "a failed creation still says what it tried")
eq(C.create("other", save, C.CREATE_NEW), X.ERROR_ALREADY_EXISTS, "create new on an existing item")
-- An open item cannot be deleted.
eq(xam.call("XamContentDelete", 0, save, 0), X.ERROR_ACCESS_DENIED, "deleting an open item")

-- Close: save: goes away, the files stay.
eq(C.close("save"), X.ERROR_SUCCESS, "close")
local gone, why = vfs.read("save:\\progress.dat")
check(gone == nil and why:find("save:", 1, true), "save: is unlinked")
eq(C.close("save"), X.ERROR_FILE_NOT_FOUND, "closing a root that is not open")
check(fs.exists(C.item_dir(SAVE) .. "/progress.dat"), "the files stay on the host")

-- The listing shows the item with the display name the title gave it.
local made, handle = C.enumerator(C.SAVED_GAME, 8)
eq(made, X.ERROR_SUCCESS)
local items, _, ended = C.read_all(handle, 8 * C.DATA_SIZE)
eq(ended, X.ERROR_NO_MORE_FILES)
eq(#items, 1, "one saved game")
if items[1] then
  eq(items[1].file_name, SAVE)
  eq(items[1].display_name, DISPLAY)
  eq(items[1].content_type, C.SAVED_GAME)
  eq(items[1].device_id, C.DEVICE_HDD)
end

-- The creator: the signed-in user made it.
local is_creator, creator = mem.alloc(4), mem.alloc(8)
eq(xam.call("XamContentGetCreator", 0, save, is_creator, creator, 0), X.ERROR_SUCCESS, "XamContentGetCreator")
eq(mem.u32(is_creator), 1)
eq(mem.u64(creator), C.USER_XUID)

-- A thumbnail for the load menu: kept as __thumbnail.png inside the item. Asking with a buffer
-- that is too small gives ERROR_INSUFFICIENT_BUFFER and the size needed.
local PICTURE = "\x89PNG\r\n\x1A\n" .. string.rep("\0", 24)
local picture, picture_size = mem.alloc(64), mem.alloc(4)
mem.set_bytes(picture, PICTURE)
eq(xam.call("XamContentSetThumbnail", 0, save, picture, #PICTURE, 0), X.ERROR_SUCCESS, "XamContentSetThumbnail")
eq(fs.read(C.item_dir(SAVE) .. "/__thumbnail.png"), PICTURE, "the thumbnail file")
mem.set_u32(picture_size, 8)
eq(xam.call("XamContentGetThumbnail", 0, save, picture, picture_size, 0), X.ERROR_INSUFFICIENT_BUFFER, "too small")
eq(mem.u32(picture_size), #PICTURE, "the size needed")
mem.fill(picture, 64, 0)
eq(xam.call("XamContentGetThumbnail", 0, save, picture, picture_size, 0), X.ERROR_SUCCESS, "XamContentGetThumbnail")
eq(mem.bytes(picture, #PICTURE), PICTURE)

-- Reopen (open existing) under another root name and read back.
result, disposition, mask = C.create("load", save, C.OPEN_EXISTING)
eq(result, X.ERROR_SUCCESS, "open existing")
eq(disposition, C.OPENED)
eq(mask, 0)
eq(vfs.read("load:\\progress.dat"), "level 9", "the progress reads back")
eq(vfs.read("load:\\slot.ini"), "difficulty=hard\n")
local files = vfs.list("load:\\")
table.sort(files)
eq(table.concat(files, " "), "__thumbnail.png progress.dat slot.ini", "the title sees the thumbnail file too")
-- Opening it again while it is open under that name is refused.
eq(C.create("load", save, C.OPEN_EXISTING), X.ERROR_ALREADY_EXISTS, "load: is taken")
eq(C.close("load"), X.ERROR_SUCCESS)

-- XamContentCreateEx is the same call with cache and content sizes (r9, r10, not used here);
-- its XOVERLAPPED is the ninth argument, on the stack.
local disposition_out, mask_out = mem.alloc(4), mem.alloc(4)
local request = ov.new()
eq(xam.call("XamContentCreateEx", 0, C.root("load"), save, C.OPEN_EXISTING, disposition_out, mask_out, 0x10000,
            0x100000, request), X.ERROR_IO_PENDING, "XamContentCreateEx")
local completed, length = ov.wait(request)
eq(completed, X.ERROR_SUCCESS)
eq(length, C.OPENED, "the disposition is the completion's length")
eq(mem.u32(disposition_out), C.OPENED)
eq(vfs.read("load:\\progress.dat"), "level 9")
eq(C.close("load"), X.ERROR_SUCCESS)

-- Truncate existing empties the item and keeps the slot.
result, disposition = C.create("save", save, C.TRUNCATE_EXISTING)
eq(result, X.ERROR_SUCCESS, "truncate existing")
eq(disposition, C.CREATED)
eq(#vfs.list("save:\\"), 0, "truncated")
check(vfs.write("save:\\progress.dat", "level 1"))
eq(C.close("save"), X.ERROR_SUCCESS)

-- Delete: the item and its header leave the host; open existing then misses it.
eq(xam.call("XamContentDelete", 0, save, 0), X.ERROR_SUCCESS, "XamContentDelete")
check(not fs.exists(C.item_dir(SAVE)), "the item's directory is removed")
check(not fs.exists(C.header_file(SAVE)), "the header file is removed")
result, disposition, mask = C.create("save", save, C.OPEN_EXISTING)
eq(result, X.ERROR_PATH_NOT_FOUND, "a deleted item cannot be opened")
eq(disposition, 0)
eq(mask, 0xCCCCCCCC, "no license mask after a failure")
made, handle = C.enumerator(C.SAVED_GAME, 8)
items, _, ended = C.read_all(handle, 8 * C.DATA_SIZE)
eq(#items, 0, "nothing is listed")
eq(ended, X.ERROR_NO_MORE_FILES)
-- Deleting again, with an XOVERLAPPED: the completion carries the answer.
request = ov.new()
eq(xam.call("XamContentDelete", 0, save, request), X.ERROR_IO_PENDING)
eq(ov.wait(request), X.ERROR_FILE_NOT_FOUND, "nothing left to delete")
