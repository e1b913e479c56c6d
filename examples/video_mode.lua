-- XGetVideoMode: the mode the host reported when the title started, and how the widescreen
-- and high-definition flags follow from it. title.restart starts a title on another display.
local function video_mode()
  local mode = mem.alloc(48)
  mem.fill(mode, 48, 0xCC)  -- the export writes every byte of the record
  xam.call("XGetVideoMode", mode)
  local m = {
    width = mem.u32(mode), height = mem.u32(mode + 4), interlaced = mem.u32(mode + 8),
    widescreen = mem.u32(mode + 12), hidef = mem.u32(mode + 16), rate = mem.f32(mode + 20),
    standard = mem.u32(mode + 24), tail = mem.bytes(mode + 36, 12),
  }
  mem.free(mode)
  return m
end

-- The default title: 1280 x 720 at 60 Hz.
local m = video_mode()
eq(m.width, 1280) eq(m.height, 720) eq(m.rate, 60.0)
eq(m.interlaced, 0) eq(m.widescreen, 1) eq(m.hidef, 1)
eq(m.tail, string.rep("\0", 12), "reserved bytes are cleared")

-- Other displays.
local displays = {
  {width = 640, height = 480, rate = 60, widescreen = 0, hidef = 0},    -- exactly 4:3
  {width = 1024, height = 768, rate = 60, widescreen = 0, hidef = 1},  -- 768 lines count as HD
  {width = 1920, height = 1080, rate = 50, widescreen = 1, hidef = 1},
  {width = 854, height = 480, rate = 60, widescreen = 1, hidef = 0},
}
for _, d in ipairs(displays) do
  title.restart{video = {width = d.width, height = d.height, rate = d.rate}}
  local got = video_mode()
  local name = string.format("%dx%d", d.width, d.height)
  eq(got.width, d.width, name .. " width")
  eq(got.height, d.height, name .. " height")
  eq(got.rate, d.rate + 0.0, name .. " refresh rate")
  eq(got.widescreen, d.widescreen, name .. " widescreen")
  eq(got.hidef, d.hidef, name .. " high definition")
end

-- A null pointer writes nothing and does not fault.
xam.call("XGetVideoMode", 0)
