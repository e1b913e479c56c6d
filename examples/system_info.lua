-- What a title learns about the console and its locale, the XamAlloc heaps, launch data and
-- leaving the title: the system information and locale exports.
local X = require("lib.xresult")

-- Console facts.
eq(xam.call("XGetAVPack"), 6, "XGetAVPack")
eq(xam.call("XGetGameRegion"), 0xFFFF, "XGetGameRegion: every region")
eq(xam.call("XamGetCurrentTitleId"), 0x4F524258, "XamGetCurrentTitleId")
eq(xam.call("XamQueryLiveHiveW", 0, 0), X.STATUS_INVALID_PARAMETER_1, "XamQueryLiveHiveW")
title.restart{language = 3, title_id = 0x41560817, module_path = "game:\\dir\\main.xex"}
eq(xam.call("XGetLanguage"), 3, "XGetLanguage is the language the host set")
eq(xam.call("XamGetCurrentTitleId"), 0x41560817, "the restarted title's id")
local word = mem.alloc(4)
eq(xam.call("XamGetExecutionId", word), 0, "XamGetExecutionId")
check(mem.committed(mem.u32(word)), "the execution info lies in guest memory")

-- The online schema: one block, filled once.
local schema = xam.call("XamGetOnlineSchema")
eq(xam.call("XamGetOnlineSchema"), schema, "the same block every time")
eq(mem.u32(schema), schema + 8, "schema pointer")
eq(mem.u32(schema + 4), 0x2C, "schema size")

-- Resource locators.
local name = mem.alloc(32)
local container = mem.alloc(32)
local text = mem.alloc(128)
mem.set_wstr(container, "boot")
mem.set_wstr(name, "main")
eq(xam.call("XamBuildResourceLocator", 0, container, name, text, 64), 0, "XamBuildResourceLocator")
eq(mem.wstr(text), "file://media:/boot.xzp#main", "a local file without a module")
eq(xam.call("XamBuildResourceLocator", 0x82000000, container, name, text, 64), 0)
eq(mem.wstr(text), "section://82000000,boot#main", "a section of the module")
mem.set_wstr(name, "x")
eq(xam.call("XamBuildXamResourceLocator", name, text, 16), 0, "XamBuildXamResourceLocator")
eq(mem.wstr(text), "file://media:/x", "cut to 15 characters and a NUL")

-- Dates and times come out in the host's local zone; their shape is fixed.
local filetime = 116444736000000000 + 1720094400 * 10000000  -- 2024-07-04 12:00 UTC
xam.call("XamFormatDateString", 0, filetime, text, 32)
check(mem.wstr(text):match("^%d%d/%d%d/%d%d%d%d$"), "a date as MM/DD/YYYY: " .. mem.wstr(text))
xam.call("XamFormatTimeString", 0, filetime, text, 32)
check(mem.wstr(text):match("^%d%d:%d%d$"), "a time as HH:MM: " .. mem.wstr(text))

-- Locale: the user's country (kernel.user_country 103, United States) gives locale 36.
eq(xam.call("XamGetLocale"), 36, "XamGetLocale")
eq(xam.call("XamGetLocaleEx", 20, 50), 36, "a title that knows fewer countries gets the region default")
setting.set("kernel.user_country", 24)
eq(xam.call("XamGetLocale"), 13, "Germany")
eq(xam.call("XamGetOnlineCountryFromLocale", 13), 24, "and back to its online country")
eq(xam.call("XamGetLanguageLocaleString", 1, 36, 6, text), 0, "en-US fits in 6 units")
eq(mem.wstr(text), "en-US")
eq(xam.call("XamGetLanguageLocaleString", 1, 36, 5, text), X.E_INSUFFICIENT_BUFFER, "not in 5")
eq(xam.call("XamGetLanguageString", 10, 32, text), X.E_NOTFOUND, "language 10 has no code")
eq(xam.call("XamGetOnlineLanguageString", 10, 32, text), 0)
eq(mem.wstr(text), "zh", "online language 10")
eq(xam.call("XamGetLanguageFromOnlineLanguage", 10), 17, "is Simplified Chinese")

-- Memory: the XAM heap, the title workspace and physical memory.
local X_HEAP, TITLE_HEAP, PHYSICAL = 0x04000000, 0x10000000, 0x40000000
eq(xam.call("XamAlloc", 0x20000000, 16, word), X.E_UNEXPECTED, "flags that select no heap")
eq(mem.u32(word), 0, "and no address")
eq(xam.call("XamAlloc", X_HEAP, 0x100, word), 0, "the XAM heap")
local block = mem.u32(word)
check(mem.committed(block), "an XAM heap block is guest memory")
xam.call("XamFree", block)
check(not mem.committed(block), "freed")
eq(xam.call("XamAlloc", TITLE_HEAP, 0x40, word), 0, "the title workspace")
eq(mem.bytes(mem.u32(word), 0x40), string.rep("\0", 0x40), "zero-filled")
xam.call("XamFree", mem.u32(word))
eq(xam.call("XamAllocEx", 0x2C000000, PHYSICAL, 0x100, word), 0, "physical memory, 4 KiB pages")
block = mem.u32(word)
check(block >= 0xA0000000, "from the physical range")
xam.call("XamFree", block + 0x10)
check(mem.committed(block), "a free inside the block is refused")
check(log.contains("XamFree: no heap gave out"), "and logged")
xam.call("XamFree", block)
check(not mem.committed(block), "the block's own address frees it")

-- Launch data.
eq(xam.call("XamLoaderGetLaunchDataSize", word), X.ERROR_NOT_FOUND, "no launch data yet")
local data = mem.alloc(8)
mem.set_bytes(data, "LEVEL-02")
eq(xam.call("XamLoaderSetLaunchData", data, 8), 0, "XamLoaderSetLaunchData")
eq(xam.call("XamLoaderGetLaunchDataSize", word), 0)
eq(mem.u32(word), 8, "its size")
local copy = mem.alloc(8)
eq(xam.call("XamLoaderGetLaunchData", copy, 5), 0)
eq(mem.bytes(copy, 8), "LEVEL\0\0\0", "the first five bytes")

-- Leaving: a bare name is launched from the running module's directory.
local path = mem.alloc(32)
mem.set_str(path, "next.xex")
xam.call("XamLoaderLaunchTitle", path, 0)
xam.call("XamLoaderTerminateTitle")
eq(#host.runtime_calls(), 2, "both asked the host to end the title")
eq(host.runtime_calls()[1], "terminate")
