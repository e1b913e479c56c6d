-- Profile settings of the signed-in user as a title reads and writes them with
-- XamUserReadProfileSettings / XamUserWriteProfileSettings.
-- Use: local P = require("lib.profile")
--
-- A setting id carries its data type in bits 28-31 and the largest out-of-line value in bytes
-- in bits 16-27. XUSER_PROFILE_SETTING (40 bytes): 0 source (0 no value, 1 default, 2 title),
-- 8 user index (uint32) or XUID (uint64), 16 setting id, 24 data type (uint8), 32 the value,
-- or the size in bytes with a guest pointer at 36. The read result buffer: 0 record count,
-- 4 pointer to the first record (buffer + 8), 8 the records, then their strings and blobs.
local P = {
  -- data types
  INT32 = 1, UNICODE = 4, FLOAT = 5, BINARY = 6, NONE = 0xFF,
  -- sources
  NO_VALUE = 0, DEFAULT = 1, TITLE = 2,
  -- a few setting ids
  OPTION_CONTROLLER_VIBRATION = 0x10040003,
  GAMERCARD_CRED = 0x10040006,
  GAMERCARD_REP = 0x5004000B,
  OPTION_VOICE_VOLUME = 0x1004000E,
  GAMERCARD_PICTURE_KEY = 0x4064000F,
  GAMERCARD_MOTTO = 0x402C0011,
  GAMER_DIFFICULTY = 0x10040015,
  TITLE_SPECIFIC1 = 0x63E83FFF,
  TITLE_SPECIFIC2 = 0x63E83FFE,
  TITLE_SPECIFIC3 = 0x63E83FFD,
  RECORD_SIZE = 40,
}

local NAMES = {}
for name, value in pairs(P) do
  if type(value) == "number" and value > 0xFFFF then NAMES[value] = name end
end
-- "GAMERCARD_CRED (10040006)", or the id alone.
function P.name(id)
  return NAMES[id] and string.format("%s (%08X)", NAMES[id], id) or string.format("%08X", id)
end

local function words(values)
  local address = mem.alloc(4 * #values + 4)
  for i, v in ipairs(values) do mem.set_u32(address + 4 * (i - 1), v) end
  return address
end

-- The size query: XamUserReadProfileSettings with a zero size and no buffer. Returns the
-- result (ERROR_INSUFFICIENT_BUFFER) and the size the module asks for.
function P.query_size(ids, user)
  local size = words({0})
  local result = xam.call("XamUserReadProfileSettings", 0, user or 0, 0, 0, #ids, words(ids), size, 0, 0)
  return result, mem.u32(size)
end

-- One record of a read result.
function P.record(address)
  local r = {
    source = mem.u32(address),
    user = mem.u32(address + 8),
    xuid = mem.u64(address + 8),
    id = mem.u32(address + 16),
    type = mem.u8(address + 24),
    value = mem.u32(address + 32),
  }
  if r.type == P.FLOAT then r.float = mem.f32(address + 32) end
  if r.type == P.UNICODE or r.type == P.BINARY then
    r.size, r.pointer = r.value, mem.u32(address + 36)
    if r.type == P.UNICODE then
      r.text = r.pointer ~= 0 and mem.wstr(r.pointer, r.size // 2) or ""
    else
      r.bytes = r.pointer ~= 0 and mem.bytes(r.pointer, r.size) or ""
    end
  end
  return r
end

-- The size query, then the read into a buffer of that size, by user index (0 unless given).
-- Returns the result, the records and the buffer size used; with `overlapped` the read goes
-- through an XOVERLAPPED and the result is its completion.
function P.read(ids, user, overlapped)
  local _, size = P.query_size(ids, user)
  local buffer, size_word = mem.alloc(size), words({size})
  local request = overlapped and ov.new() or 0
  local result = xam.call("XamUserReadProfileSettings", 0, user or 0, 0, 0, #ids, words(ids), size_word, buffer,
                          request)
  if overlapped then
    assert(result == 997, "an overlapped read is pending")
    result = ov.wait(request)
  end
  local records = {}
  if result == 0 then
    check(mem.u32(buffer + 4) == buffer + 8, "the records follow the header")
    for i = 0, mem.u32(buffer) - 1 do records[#records + 1] = P.record(buffer + 8 + P.RECORD_SIZE * i) end
  end
  return result, records, size
end

-- Writes one binary setting (XamUserWriteProfileSettings, source "title"): the result.
function P.write_binary(id, bytes, overlapped)
  local request = mem.alloc(P.RECORD_SIZE)
  local blob = mem.alloc(math.max(#bytes, 1))
  mem.set_bytes(blob, bytes)
  mem.set_u32(request, P.TITLE)
  mem.set_u32(request + 16, id)
  mem.set_u8(request + 24, P.BINARY)
  mem.set_u32(request + 32, #bytes)
  mem.set_u32(request + 36, blob)
  local pending = overlapped and ov.new() or 0
  local result = xam.call("XamUserWriteProfileSettings", 0, 0, 1, request, pending)
  if overlapped then
    assert(result == 997, "an overlapped write is pending")
    result = ov.wait(pending)
  end
  return result
end

local SOURCES = {[0] = "no value", [1] = "default", [2] = "title"}
function P.source_name(source) return SOURCES[source] or tostring(source) end

-- The record's value as text: "250", "0.0", "\"text\"", "3 bytes 01 02 03", "no value".
function P.show(r)
  if r.source == P.NO_VALUE then return "no value" end
  if r.type == P.INT32 then return tostring(r.value) end
  if r.type == P.FLOAT then return string.format("%.1f", r.float) end
  if r.type == P.UNICODE then return string.format("%q", r.text) end
  if r.type == P.BINARY then
    local hex = {}
    for i = 1, #r.bytes do hex[i] = string.format("%02X", r.bytes:byte(i)) end
    return string.format("%d bytes %s", #r.bytes, table.concat(hex, " "))
  end
  return string.format("type %d", r.type)
end

-- The signed-in user's name as XamUserGetName gives it (UTF-8, at most 15 bytes).
function P.user_name(user)
  local buffer = mem.alloc(16)
  local result = xam.call("XamUserGetName", user or 0, buffer, 16)
  return result, mem.str(buffer, 16)
end

-- The gamertag as XamUserGetGamerTag gives it (UTF-16, at most 15 characters).
function P.gamertag(user)
  local buffer = mem.alloc(32)
  local result = xam.call("XamUserGetGamerTag", user or 0, buffer, 16)
  return result, mem.wstr(buffer, 16)
end

return P
