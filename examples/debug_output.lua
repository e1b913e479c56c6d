-- Debug output: the four text exports hand their text to the host's debug output sink,
-- prefixed with the export's name; host.debug_lines() shows what the sink received.
local narrow = mem.alloc(64)
mem.set_str(narrow, "loading level 3")
xam.call("OutputDebugStringA", narrow)
xam.call("RtlOutputDebugString", narrow)
xam.call("RtlDebugTrace", narrow)

-- The wide form passes ASCII through and shows anything else as '?'.
local wide = mem.alloc(64)
mem.set_wstr(wide, "caf\u{E9} ok")
xam.call("OutputDebugStringW", wide)

-- Null pointers are ignored.
xam.call("OutputDebugStringA", 0)
xam.call("OutputDebugStringW", 0)

local lines = host.debug_lines()
eq(#lines, 4, "one line per call with text")
eq(lines[1], "OutputDebugStringA: loading level 3")
eq(lines[2], "RtlOutputDebugString: loading level 3")
eq(lines[3], "RtlDebugTrace: loading level 3")
eq(lines[4], "OutputDebugStringW: caf? ok")
