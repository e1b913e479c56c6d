-- The shimmed Win32 file API on the game: device, the memory and string shims, and the media
-- player app (0xFA) driven through XMsg. Every file shim has two names, orbshim_X and
-- __imp__X, reaching one implementation: the script alternates between them.
local X = require("lib.xresult")
local INVALID = 0xFFFFFFFF
local GENERIC_RW = 0xC0000000
local CREATE_ALWAYS, OPEN_EXISTING = 2, 3

local function text(s)
  local a = mem.alloc(#s + 1)
  mem.set_str(a, s)
  return a
end

-- Files: create, write, seek, read back, size.
local h = xam.call("orbshim_CreateFileA", text("game:\\Data\\Scores.bin"), GENERIC_RW, 0, 0, CREATE_ALWAYS)
eq(h, INVALID, "a missing directory cannot hold a new file")
eq(xam.call("__imp__CreateDirectoryA", text("game:\\Data"), 0), 1, "CreateDirectoryA")
check(fs.isdir("game/Data"), "the directory keeps the guest's case")
h = xam.call("orbshim_CreateFileA", text("game:\\Data\\Scores.bin"), GENERIC_RW, 0, 0, CREATE_ALWAYS)
check(h ~= INVALID, "CreateFileA")
local count = mem.alloc(4)
local data = text("0123456789")
eq(xam.call("__imp__WriteFile", h, data, 10, count, 0), 1, "WriteFile")
eq(mem.u32(count), 10)
eq(xam.call("orbshim_SetFilePointer", h, -4, 0, 2), 6, "SetFilePointer -4 from the end")
local buffer = mem.alloc(16)
eq(xam.call("__imp__ReadFile", h, buffer, 16, count, 0), 1, "ReadFile")
eq(mem.bytes(buffer, mem.u32(count)), "6789")
local size = mem.alloc(8)
eq(xam.call("orbshim_GetFileSizeEx", h, size), 1)
eq(mem.u64(size), 10, "GetFileSizeEx: one big-endian 64-bit value")
local position = mem.alloc(8)
eq(xam.call("__imp__SetFilePointerEx", h, 0, 2, position, 0), 1)
eq(mem.u64(position), 2, "SetFilePointerEx: the new position as one 64-bit value")
eq(xam.call("orbshim_CloseHandle", h), 1)
eq(xam.call("__imp__CloseHandle", 0), 0, "CloseHandle(0)")
eq(fs.read("game/Data/Scores.bin"), "0123456789")

-- Another case finds the stored file; an OVERLAPPED gives the offset.
fs.write("game/Data/Level1.DAT", "level one data")
h = xam.call("__imp__CreateFileA", text("game:\\data\\level1.dat"), 0x80000000, 0, 0, OPEN_EXISTING)
check(h ~= INVALID, "open in another case")
local ovl = mem.alloc(20)
mem.set_u32(ovl + 8, 6)
eq(xam.call("orbshim_ReadFile", h, buffer, 3, 0, ovl), 1)
eq(mem.bytes(buffer, 3), "one")
eq(mem.u32(ovl + 4), 3, "the OVERLAPPED's InternalHigh holds the count")
eq(xam.call("orbshim_CloseHandle", h), 1)

-- Listing.
local find_data = mem.alloc(320)
local names = {}
local fh = xam.call("orbshim_FindFirstFileA", text("game:\\Data\\*"), find_data)
check(fh ~= INVALID, "FindFirstFileA")
repeat
  names[#names + 1] = mem.str(find_data + 44)
until xam.call("__imp__FindNextFileA", fh, find_data) == 0
table.sort(names)
eq(table.concat(names, ","), "Level1.DAT,Scores.bin")
eq(xam.call("__imp__CloseHandle", fh), 1)
eq(xam.call("__imp__FindFirstFileA", text("game:\\Data\\*.none"), find_data), INVALID, "no match")

-- Attributes, copy, delete, disk space.
local attributes = mem.alloc(36)
eq(xam.call("orbshim_GetFileAttributesExA", text("game:\\Data\\Scores.bin"), 0, attributes), 1)
eq(mem.u32(attributes + 32), 10, "size low word")
eq(xam.call("__imp__CopyFileA", text("game:\\Data\\Scores.bin"), text("game:\\Data\\Copy.bin"), 1), 1, "CopyFileA")
eq(fs.read("game/Data/Copy.bin"), "0123456789")
eq(xam.call("orbshim_CopyFileA", text("game:\\Data\\Copy.bin"), text("game:\\DATA\\copy.BIN"), 0), 0,
   "a copy onto itself is refused")
eq(fs.read("game/Data/Copy.bin"), "0123456789", "and leaves the file intact")
eq(xam.call("orbshim_DeleteFileA", text("game:\\Data\\Copy.bin")), 1)
check(not fs.exists("game/Data/Copy.bin"), "DeleteFileA")
local free, total, total_free = mem.alloc(8), mem.alloc(8), mem.alloc(8)
eq(xam.call("GetDiskFreeSpaceExA", text("game:\\"), free, total, total_free), 1)
check(mem.u64(total) >= mem.u64(free) and mem.u64(total) > 0, "disk space as 64-bit values")
eq(xam.call("GetDiskFreeSpaceExA", text("game:\\nowhere"), free, total, total_free), 0)

-- Memory and string shims.
local dst, src = mem.alloc(16), text("abc")
mem.fill(dst, 16, 0x7A)
eq(xam.call("orbshim_lstrcpynA", dst, src, 2), dst)
eq(mem.bytes(dst, 3), "a\0z", "lstrcpynA with n = 2")
eq(xam.call("orbshim_lstrcpyA", dst, src), dst)
eq(xam.call("orbshim_lstrcatA", dst, src), dst)
eq(xam.call("orbshim_lstrlenA", dst), 6)
eq(xam.call("orbshim_XMemSet", dst, 0x1FF, 2), dst)
eq(mem.bytes(dst, 3), "\xFF\xFFc")

-- The media player: a playlist of two songs, played, moved through, deleted.
local XMP = 0xFA
local function send(message, words)
  local block = mem.alloc(4 * #words + 4)
  for i, w in ipairs(words) do mem.set_u32(block + 4 * (i - 1), w) end
  return xam.call("XMsgInProcessCall", XMP, message, block, 4 * #words)
end
local function wide(s)
  local a = mem.alloc(2 * #s + 2)
  mem.set_wstr(a, s)
  return a
end
local songs = mem.alloc(72)
for i = 0, 1 do
  mem.set_u32(songs + 36 * i + 4, wide(i == 0 and "First" or "Second"))
  mem.set_u32(songs + 36 * i + 24, i + 1)
end
local playlist_out, song_handles = mem.alloc(4), mem.alloc(8)
eq(send(0x0007000D, {0, playlist_out, 0, songs, 2, wide("Title mix"), 0, song_handles, 0}), 0, "create")
eq(mem.u32(playlist_out), 2, "the first playlist handle")
eq(mem.u32(song_handles + 4), 3, "the second song handle")
eq(send(0x00070002, {0, playlist_out, 0}), 0, "play")
eq(send(0x00070007, {}), 0, "previous wraps to the last song")
local record = mem.alloc(788)
eq(send(0x0007000E, {0, 0, record}), 0, "current song")
eq(mem.u16(record + 576), string.byte("S"))
local status = mem.alloc(4)
eq(send(0x00070009, {0, status}), 0)
eq(mem.u32(status), 1, "playing")
local missing = mem.alloc(4)
mem.set_u32(missing, 0x77)
eq(xam.call("XMsgStartIORequest", XMP, 0x00070013, 0, (function()
  local b = mem.alloc(8); mem.set_u32(b + 4, missing); return b end)(), 8), X.E_NOTFOUND,
   "a missing playlist is not found, the app is there")
check(not log.contains("undefined"), "no undefined-app line")
eq(send(0x00070013, {0, playlist_out}), 0, "delete the current playlist")
eq(send(0x00070009, {0, status}), 0)
eq(mem.u32(status), 0, "stopped")
local states = {}
for _, b in ipairs(host.broadcasts()) do
  if b.id == 0x0A000001 then states[#states + 1] = b.param end
end
eq(table.concat(states, ","), "1,1,0", "state notifications: play, previous, stop")
