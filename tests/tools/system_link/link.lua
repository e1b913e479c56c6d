-- What both consoles of the system-link scripts share: socket calls through the guest exports,
-- the discovery messages and the stream they exchange.
local link = {}

link.DISCOVERY_PORT = 3074
link.STREAM_PORT = 3075
link.STREAM_SIZE = 48 * 1024
link.QUERY = "ORBX?"
link.ANSWER = "ORBX!"
local INVALID = 0xFFFFFFFF

function link.octets(bytes)
  return string.format("%d.%d.%d.%d", bytes:byte(1, 4))
end

function link.sockaddr(address_bytes, port)
  local sa = mem.alloc(16)
  mem.set_u16(sa, 2)
  mem.set_u16(sa + 2, port)
  mem.set_bytes(sa + 4, address_bytes)
  return sa
end

-- The console's own XNADDR (online, so that it carries the LAN address) as 36 bytes.
function link.own_xnaddr()
  setting.set("kernel.fake_xbox_live", true)
  local xnaddr = mem.alloc(36)
  eq(xam.call("NetDll_XNetGetTitleXnAddr", 1, xnaddr), 0xE4, "an online console")
  return mem.bytes(xnaddr, 36)
end

function link.socket(kind)
  local s
  if kind == "udp" then
    s = xam.call("NetDll_socket", 1, 2, 2, 17)
  else
    s = xam.call("NetDll_socket", 1, 2, 1, 6)
  end
  check(s ~= INVALID, kind .. " socket, last error " .. xam.last_error())
  return s
end

-- Whether the socket becomes readable within `ms`.
function link.readable(s, ms)
  local set, tv = mem.alloc(8), mem.alloc(8)
  mem.set_u32(set, 1)
  mem.set_u32(set + 4, s)
  mem.set_u32(tv, ms // 1000)
  mem.set_u32(tv + 4, (ms % 1000) * 1000)
  return xam.call("NetDll_select", 1, 0, set, 0, 0, tv) == 1
end

-- One datagram: its bytes, the sender's address bytes and port, or nil.
function link.receive_from(s)
  local buffer, from, length = mem.alloc(256), mem.alloc(16), mem.alloc(4)
  mem.set_u32(length, 16)
  local got = xam.call("NetDll_recvfrom", 1, s, buffer, 256, 0, from, length)
  if got == INVALID then return nil end
  return mem.bytes(buffer, got), mem.bytes(from + 4, 4), mem.u16(from + 2)
end

-- Waits (75 rounds of at most 200 ms, each after `each_round` when given) for a datagram that
-- starts with `prefix`: the rest of it, and the sender's address bytes and port; nil when none
-- comes.
function link.await(s, prefix, each_round)
  for _ = 1, 75 do
    if each_round then each_round() end
    if link.readable(s, 200) then
      local data, address, port = link.receive_from(s)
      if data and data:sub(1, #prefix) == prefix then return data:sub(#prefix + 1), address, port end
    end
  end
  return nil
end

function link.send_to(s, data, address_bytes, port)
  local buffer = mem.alloc(#data)
  mem.set_bytes(buffer, data)
  return xam.call("NetDll_sendto", 1, s, buffer, #data, 0, link.sockaddr(address_bytes, port), 16)
end

-- The stream one side sends: `seed` tells the two directions apart.
function link.stream(seed)
  local bytes = {}
  for i = 1, link.STREAM_SIZE do bytes[i] = string.char((i * 7 + seed * 13 + (i >> 8)) & 0xFF) end
  return table.concat(bytes)
end

function link.send_all(s, data)
  local buffer = mem.alloc(#data)
  mem.set_bytes(buffer, data)
  local sent = xam.call("NetDll_send", 1, s, buffer, #data, 0)
  eq(sent, #data, "the whole stream is sent, last error " .. xam.last_error())
end

-- Receives exactly `size` bytes (bounded: a failed or empty receive ends it).
function link.receive_all(s, size)
  local buffer = mem.alloc(size)
  local have = 0
  for _ = 1, 10000 do
    if have == size then break end
    local got = xam.call("NetDll_recv", 1, s, buffer + have, size - have, 0)
    if got == INVALID or got == 0 then break end
    have = have + got
  end
  eq(have, size, "the whole stream arrives, last error " .. xam.last_error())
  return mem.bytes(buffer, have)
end

return link
