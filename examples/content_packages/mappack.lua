-- A small console package (STFS, LIVE) for the running title 4F524258, as the project's own
-- package writer builds it: marketplace content "Orbit map pack" with a thumbnail, one license
-- entry (bit 1) and two files, maps\\moons.map and readme.txt (P.files).
-- P.bytes() gives the whole file; every byte not listed below is zero.
local P = {}

P.size = 57344
P.files = {
  ["maps\\moons.map"] = "ring of moons\n",
  ["readme.txt"] = "Two extra maps for the orbit race.\n",
}

local segments = {
  {0x0, "4C495645"},
  {0x22C, "FFFFFFFFFFFFFFFF0000000100000001"},
  {0x32C, "32199D76B858BB7AB407E1E477CD7FC841998DAE0000971A0000000200000002"},
  {0x353, "31"},
  {0x360, "4F52425802"},
  {0x379, "2400010100000000705A8E69A6F725653476CF964476C4285691828B00000003"},
  {0x412, "4F00720062006900740020006D006100700020007000610063006B"},
  {0xD12, "540077006F0020006500780074007200610020006D006100700073"},
  {0x1612, "4F00720062002000530074007500640069006F0073"},
  {0x1715, "080000000089504E470D0A1A0A"},
  {0xA000, "384B578704B85100AAFF88A5544DB54615AEAD1D80FFFFFFB5A6161FDF9EB535472D0CB2CCBFAE84053465B480FFFFFF" ..
    "B43C9F5421D6217494DE101EEF9C40059B8DC62180FFFFFF"},
  {0xB000, "6D617073"},
  {0xB028, "84"},
  {0xB032, "FFFF0000000058B16DAF58B16DAF6D6F6F6E732E6D6170"},
  {0xB068, "4901000001000001"},
  {0xB077, "0E58B16DAF58B16DAF726561646D652E747874"},
  {0xB0A8, "4A010000010000020000FFFF0000002358B16DAF58B16DAF"},
  {0xC000, "72696E67206F66206D6F6F6E730A"},
  {0xD000, "54776F206578747261206D61707320666F7220746865206F7262697420726163652E0A"},
}

function P.bytes()
  local parts, at = {}, 0
  for _, s in ipairs(segments) do
    parts[#parts + 1] = string.rep("\0", s[1] - at)
    local bytes = s[2]:gsub("..", function(h) return string.char(tonumber(h, 16)) end)
    parts[#parts + 1] = bytes
    at = s[1] + #bytes
  end
  parts[#parts + 1] = string.rep("\0", P.size - at)
  return table.concat(parts)
end

return P
