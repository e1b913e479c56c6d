-- Profile settings of the signed-in user (slot 0): the size query a title makes first, the
-- default values, a title-specific setting written, read back and kept across runs, and the
-- gamertag, which the runtime setting kernel.user_name overrides.
local X = require("lib.xresult")
local P = require("lib.profile")

-- The size query: a record of 40 bytes per setting after an 8-byte header, plus room for the
-- largest value of each string or binary id (bits 16-27 of the id).
local result, size = P.query_size({P.GAMERCARD_CRED})
eq(result, X.ERROR_INSUFFICIENT_BUFFER, "size query")
eq(size, 8 + 40, "one int32 setting")
result, size = P.query_size({P.GAMERCARD_MOTTO, P.GAMERCARD_PICTURE_KEY})
eq(size, 8 + 2 * 40 + 44 + 100, "a string of up to 44 bytes and one of up to 100")
_, size = P.query_size({P.TITLE_SPECIFIC1})
eq(size, 8 + 40 + 1000, "a title-specific blob of up to 1000 bytes")

-- The defaults, as a new profile has them.
local defaults = {
  {P.GAMERCARD_CRED, P.INT32, "250"},
  {P.OPTION_CONTROLLER_VIBRATION, P.INT32, "3"},
  {P.OPTION_VOICE_VOLUME, P.INT32, "100"},
  {P.GAMER_DIFFICULTY, P.INT32, "0"},
  {P.GAMERCARD_REP, P.FLOAT, "0.0"},
  {P.GAMERCARD_MOTTO, P.UNICODE, '""'},
  {P.GAMERCARD_PICTURE_KEY, P.UNICODE, '"gamercard_picture_key"'},
}
local ids = {}
for i, d in ipairs(defaults) do ids[i] = d[1] end
local records
result, records = P.read(ids)
eq(result, X.ERROR_SUCCESS, "read the defaults")
eq(#records, #defaults, "one record per id")
for i, d in ipairs(defaults) do
  local r = records[i] or {}
  local what = P.name(d[1])
  eq(r.id, d[1], what)
  eq(r.source, P.DEFAULT, what .. " source")
  eq(r.user, 0, what .. " user index")
  eq(r.type, d[2], what .. " type")
  eq(P.show(r), d[3], what .. " value")
end

-- A size that is too small is refused and left as the title gave it.
local size_word, buffer, id_list = mem.alloc(4), mem.alloc(64), mem.alloc(4)
mem.set_u32(size_word, 47)
mem.set_u32(id_list, P.GAMERCARD_CRED)
eq(xam.call("XamUserReadProfileSettings", 0, 0, 0, 0, 1, id_list, size_word, buffer, 0), X.ERROR_INSUFFICIENT_BUFFER)
eq(mem.u32(size_word), 47, "the size word is kept")
-- The other user slots are empty.
mem.set_u32(size_word, 64)
eq(xam.call("XamUserReadProfileSettings", 0, 1, 0, 0, 1, id_list, size_word, buffer, 0), X.ERROR_NO_SUCH_USER, "slot 1")

-- A title-specific setting: no value until the title writes one, then the title's own value,
-- kept as a plain file in the title's profile directory under the content root.
result, records = P.read({P.TITLE_SPECIFIC1})
eq(records[1] and records[1].source, P.NO_VALUE, "no value yet")
local SETTINGS = "\1\0\3sensitivity=7"
eq(P.write_binary(P.TITLE_SPECIFIC1, SETTINGS, true), X.ERROR_SUCCESS, "write through an XOVERLAPPED")
check(log.contains("XamUserWriteProfileSettings: setting index [0]: from=2 setting_id=63E83FFF data.type=6"),
      "the write is logged")
result, records = P.read({P.TITLE_SPECIFIC1}, 0, true)
eq(result, X.ERROR_SUCCESS, "read through an XOVERLAPPED")
local r = records[1] or {}
eq(r.source, P.TITLE, "the title's value")
eq(r.type, P.BINARY)
eq(r.bytes, SETTINGS, "reads back")
local PROFILE_FILE = "content/4F524258/profile/User/63E83FFF"
eq(fs.read(PROFILE_FILE), SETTINGS, "the file on the host")

-- The next run of the title reads it again; another title has its own.
title.restart{}
result, records = P.read({P.TITLE_SPECIFIC1})
eq(records[1] and records[1].bytes, SETTINGS, "kept across runs")
title.restart{title_id = 0x41424344}
result, records = P.read({P.TITLE_SPECIFIC1})
eq(records[1] and records[1].source, P.NO_VALUE, "another title sees no value")
eq(P.write_binary(P.TITLE_SPECIFIC1, "theirs"), X.ERROR_SUCCESS)
eq(fs.read("content/41424344/profile/User/63E83FFF"), "theirs", "in that title's profile directory")
title.restart{}
result, records = P.read({P.TITLE_SPECIFIC1})
eq(records[1] and records[1].bytes, SETTINGS, "this title's value is untouched")

-- Only blobs are stored: an int32 write is logged and changes nothing.
local request = mem.alloc(40)
mem.set_u32(request, P.TITLE)
mem.set_u32(request + 16, P.GAMERCARD_CRED)
mem.set_u8(request + 24, P.INT32)
mem.set_u32(request + 32, 999)
eq(xam.call("XamUserWriteProfileSettings", 0, 0, 1, request, 0), X.ERROR_SUCCESS)
check(log.contains("unimplemented: XamUserWriteProfileSettings data type 1"), "an int32 write is not stored")
result, records = P.read({P.GAMERCARD_CRED})
eq(records[1] and records[1].value, 250, "the cred is unchanged")

-- The gamertag: the profile's name "User" unless kernel.user_name says otherwise.
local function signin_name()
  local info = mem.alloc(40)
  eq(xam.call("XamUserGetSigninInfo", 0, 0, info), X.ERROR_SUCCESS)
  return mem.str(info + 24, 16)
end
local named, name = P.user_name()
eq(name, "User", "XamUserGetName")
eq(select(2, P.gamertag()), "User", "XamUserGetGamerTag")
setting.set("kernel.user_name", "Harbour Pilot")
named, name = P.user_name()
eq(named, X.ERROR_SUCCESS)
eq(name, "Harbour Pilot", "XamUserGetName with the override")
eq(select(2, P.gamertag()), "Harbour Pilot", "XamUserGetGamerTag with the override")
eq(signin_name(), "Harbour Pilot", "XamUserGetSigninInfo with the override")
-- At most 15 characters reach the title.
setting.set("kernel.user_name", "AVeryLongGamerTagIndeed")
eq(select(2, P.user_name()), "AVeryLongGamerT", "cut to 15 bytes")
eq(select(2, P.gamertag()), "AVeryLongGamerT", "cut to 15 characters")
-- The override is a display name: the profile, and its files, stay where they are.
result, records = P.read({P.TITLE_SPECIFIC1})
eq(records[1] and records[1].bytes, SETTINGS, "the same profile")
setting.set("kernel.user_name", "")
eq(select(2, P.user_name()), "User", "an empty override gives the stored name back")
eq(P.user_name(1), X.E_NO_SUCH_USER, "slot 1 has no user")
