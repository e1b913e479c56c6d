-- Content items as a title handles them: XCONTENT_DATA descriptors in guest memory, the
-- creation, close and enumeration exports, and the host side of the content root.
-- Use: local C = require("lib.content")
local C = {
  -- content types
  SAVED_GAME = 1,
  MARKETPLACE = 2,
  -- devices (the host's placeholder devices)
  DEVICE_ANY = 0,
  DEVICE_HDD = 1,
  DEVICE_ODD = 2,
  -- creation dispositions (the low 4 bits of dwContentFlags)
  CREATE_NEW = 1,
  CREATE_ALWAYS = 2,
  OPEN_EXISTING = 3,
  OPEN_ALWAYS = 4,
  TRUNCATE_EXISTING = 5,
  -- what XamContentCreate reports through pdwContentDisposition
  CREATED = 1,
  OPENED = 2,
  -- sizes
  DATA_SIZE = 308,     -- XCONTENT_DATA
  HEADER_SIZE = 328,   -- a header file: the XCONTENT_AGGREGATE_DATA of the item
  -- the signed-in user and the default title of `orbxam-host run`
  USER_XUID = 0xB13EBABEBABEBABE,
  TITLE_ID = 0x4F524258,
}

local DISPOSITION_NAMES = {[0] = "none", [1] = "created", [2] = "opened"}
function C.disposition_name(value) return string.format("%d (%s)", value, DISPOSITION_NAMES[value] or "?") end

-- XCONTENT_DATA (308 bytes, big-endian):
--   0 DeviceID, 4 dwContentType, 8 szDisplayName (128 UTF-16 units), 264 szFileName (42 bytes),
--   306 two bytes of padding.
-- C.data{file_name = "SAVE01", display_name = "...", content_type = 1, device_id = 1}
function C.data(fields)
  local address = mem.alloc(C.DATA_SIZE)
  mem.set_u32(address, fields.device_id or C.DEVICE_HDD)
  mem.set_u32(address + 4, fields.content_type or C.SAVED_GAME)
  mem.set_wstr(address + 8, fields.display_name or fields.file_name)
  mem.set_bytes(address + 264, fields.file_name:sub(1, 42))  -- no terminator at 42 bytes
  return address
end

-- The fields of an XCONTENT_DATA at `address` (an item an enumeration handed out, say).
function C.read_data(address)
  local file_name = mem.bytes(address + 264, 42)
  return {
    device_id = mem.u32(address),
    content_type = mem.u32(address + 4),
    display_name = mem.wstr(address + 8, 128),
    file_name = file_name:match("^[^\0]*"),
  }
end

-- A narrow root name ("save") in guest memory.
function C.root(name)
  local address = mem.alloc(#name + 1)
  mem.set_str(address, name)
  return address
end

-- XamContentCreate on the calling thread: result, disposition, license mask (the out words
-- start as 0xCCCCCCCC, so an unwritten word shows).
function C.create(root, data, disposition)
  local disposition_out, mask_out = mem.alloc(4), mem.alloc(4)
  mem.set_u32(disposition_out, 0xCCCCCCCC)
  mem.set_u32(mask_out, 0xCCCCCCCC)
  local result = xam.call("XamContentCreate", 0, C.root(root), data, disposition, disposition_out, mask_out, 0)
  return result, mem.u32(disposition_out), mem.u32(mask_out)
end

function C.close(root) return (xam.call("XamContentClose", C.root(root), 0)) end

-- XamContentCreateEnumerator: result, handle, the buffer size it asks for.
function C.enumerator(content_type, items_per_call, device_id)
  local size, handle = mem.alloc(4), mem.alloc(4)
  local result = xam.call("XamContentCreateEnumerator", 0, device_id or C.DEVICE_ANY, content_type, 0,
                          items_per_call, size, handle)
  return result, mem.u32(handle), mem.u32(size)
end

-- Reads an enumeration handle to its end with synchronous XamEnumerate calls into a buffer of
-- `buffer_size` bytes. Returns the items (C.read_data of each), the count of every call that
-- gave items, and the result of the call that ended the reading.
function C.read_all(handle, buffer_size, item_size)
  item_size = item_size or C.DATA_SIZE
  local buffer, returned = mem.alloc(buffer_size), mem.alloc(4)
  local items, counts = {}, {}
  while true do
    local result = xam.call("XamEnumerate", handle, 0, buffer, buffer_size, returned, 0)
    if result ~= 0 then
      mem.free(buffer)
      return items, counts, result
    end
    local count = mem.u32(returned)
    counts[#counts + 1] = count
    if count == 0 then return items, counts, result end  -- a success with nothing would loop
    for i = 0, count - 1 do items[#items + 1] = C.read_data(buffer + i * item_size) end
  end
end

-- The file names of items, sorted (the content root hands them out in directory order).
function C.sorted_names(items)
  local names = {}
  for _, item in ipairs(items) do names[#names + 1] = item.file_name end
  table.sort(names)
  return table.concat(names, " ")
end

-- Host paths (relative to the work directory) of the content layout:
--   content/<XUID>/<TITLE>/<TYPE>/<file name>/                 the item's files
--   content/<XUID>/<TITLE>/Headers/<TYPE>/<file name>.header   its descriptor
function C.title_dir(xuid) return string.format("content/%016X/%08X", xuid or C.USER_XUID, C.TITLE_ID) end
function C.item_dir(file_name, content_type, xuid)
  return string.format("%s/%08X/%s", C.title_dir(xuid), content_type or C.SAVED_GAME, file_name)
end
function C.header_file(file_name, content_type, xuid)
  return string.format("%s/Headers/%08X/%s.header", C.title_dir(xuid), content_type or C.SAVED_GAME, file_name)
end

-- The lines of a host directory tree (directories end in '/', files show their size).
-- `notes` (optional) maps paths relative to `path` ("B13EBABEBABEBABE/4F524258") to a remark
-- printed beside the entry.
function C.tree(path, notes, indent, prefix, lines)
  notes, indent, prefix, lines = notes or {}, indent or "", prefix or "", lines or {}
  for _, name in ipairs(fs.list(path) or {}) do
    local child, relative = path .. "/" .. name, prefix .. name
    local line
    if fs.isdir(child) then
      line = indent .. name .. "/"
    else
      line = string.format("%s%s  (%d bytes)", indent, name, fs.size(child))
    end
    if notes[relative] then line = string.format("%-40s %s", line, notes[relative]) end
    lines[#lines + 1] = line
    if fs.isdir(child) then C.tree(child, notes, indent .. "  ", relative .. "/", lines) end
  end
  return lines
end

return C
