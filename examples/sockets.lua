-- Guest sockets on loopback: a UDP datagram between two guest sockets (the console's VDP
-- protocol is served as UDP), a TCP connection from a guest client to a guest listener with
-- data both ways, options, select with a zero timeval, and the socket errors a title sees.
-- Loopback only; every call here finds its data ready, so nothing blocks.
local SOL_SOCKET, IPPROTO_TCP = 0xFFFF, 6
local SO_TYPE, SO_REUSEADDR, TCP_NODELAY = 0x1008, 4, 1
local FIONBIO, FIONREAD = 0x8004667E, 0x4004667F
local WSAEWOULDBLOCK, WSAENOTSOCK, WSAEINVAL = 10035, 10038, 10022
local INVALID_SOCKET = 0xFFFFFFFF
local LOOPBACK = 0x7F000001

local function signed(v) return v >= 0x80000000 and v - 0x100000000 or v end
local function call(name, ...) return signed((xam.call(name, ...))) end

local function sockaddr(address, port)
  local at = mem.alloc(16)
  mem.set_u16(at, 2)  -- AF_INET, big-endian
  mem.set_u16(at + 2, port)
  mem.set_u32(at + 4, address)
  return at
end

-- Binds to 127.0.0.1 on a port the host picks and answers the port.
local function bind_loopback(s)
  eq(call("NetDll_bind", 0, s, sockaddr(LOOPBACK, 0), 16), 0, "bind")
  local name, length = mem.alloc(16), mem.alloc(4)
  mem.set_u32(length, 16)
  eq(call("NetDll_getsockname", 0, s, name, length), 0, "getsockname")
  eq(mem.u32(name + 4), 0, "getsockname reports the port, not the address")
  return mem.u16(name + 2)
end

local function option(s, level, name)
  local value, length = mem.alloc(4), mem.alloc(4)
  mem.set_u32(length, 4)
  eq(call("NetDll_getsockopt", 0, s, level, name, value, length), 0, "getsockopt " .. name)
  return mem.u32(value)
end

local data = mem.alloc(400)
eq(xam.call("NetDll_WSAStartup", 0, 0x0202, data), 0, "WSAStartup")
eq(mem.u16(data), 0x0202, "WSADATA version")

-- UDP, with the VDP protocol number.
local a = xam.call("NetDll_socket", 0, 2, 2, 254)
local b = xam.call("NetDll_socket", 0, 2, 2, 17)
check(a ~= INVALID_SOCKET and b ~= INVALID_SOCKET, "two datagram sockets")
eq(option(a, SOL_SOCKET, SO_TYPE), 2, "VDP is a datagram socket")
bind_loopback(a)
local b_port = bind_loopback(b)

local out = mem.alloc(64)
mem.set_bytes(out, "system link hello")
eq(call("NetDll_sendto", 0, a, out, 17, 0, sockaddr(LOOPBACK, b_port), 16), 17, "sendto")
local set, tv = mem.alloc(8), mem.alloc(8)
mem.set_u32(set, 1)
mem.set_u32(set + 4, b)
mem.set_u32(tv, 2)  -- two seconds at most
eq(call("NetDll_select", 0, 0, set, 0, 0, tv), 1, "select sees the datagram")
eq(xam.call("NetDll___WSAFDIsSet", b, set), 1, "b is readable")
local count = mem.alloc(4)
eq(call("NetDll_ioctlsocket", 0, b, FIONREAD, count), 0, "FIONREAD")
eq(mem.u32(count), 17, "17 bytes wait")
local inbuf, from, from_length = mem.alloc(64), mem.alloc(16), mem.alloc(4)
mem.set_u32(from_length, 16)
eq(call("NetDll_recvfrom", 0, b, inbuf, 64, 0, from, from_length), 17, "recvfrom")
eq(mem.bytes(inbuf, 17), "system link hello", "the datagram")
eq(mem.u32(from + 4), LOOPBACK, "sent from 127.0.0.1")

-- Nothing more to read: a zero timeval answers at once, a non-blocking receive would block.
mem.set_u32(set, 1)
mem.set_u32(set + 4, b)
mem.set_u32(tv, 0)
eq(call("NetDll_select", 0, 0, set, 0, 0, tv), 0, "select with a zero timeval")
eq(mem.u32(set), 0, "the set comes back empty")
local on = mem.alloc(4)
mem.set_u32(on, 1)
eq(call("NetDll_ioctlsocket", 0, b, FIONBIO, on), 0, "FIONBIO")
eq(call("NetDll_recv", 0, b, inbuf, 64, 0), -1, "recv with nothing to read")
eq(xam.last_error(), WSAEWOULDBLOCK, "WSAEWOULDBLOCK")

-- TCP: the kernel completes the connection before accept is called.
local listener = xam.call("NetDll_socket", 0, 2, 1, 6)
local byte = mem.alloc(4)
mem.set_u8(byte, 1)
eq(call("NetDll_setsockopt", 0, listener, SOL_SOCKET, SO_REUSEADDR, byte, 1), 0, "SO_REUSEADDR from one byte")
eq(option(listener, SOL_SOCKET, SO_REUSEADDR), 1, "SO_REUSEADDR on")
local port = bind_loopback(listener)
eq(call("NetDll_listen", 0, listener, 4), 0, "listen")
local client = xam.call("NetDll_socket", 0, 2, 1, 6)
eq(option(client, IPPROTO_TCP, TCP_NODELAY), 1, "stream sockets have TCP_NODELAY on")
eq(call("NetDll_connect", 0, client, sockaddr(LOOPBACK, port), 16), 0, "connect")
local peer, peer_length = mem.alloc(16), mem.alloc(4)
mem.set_u32(peer_length, 16)
local server = xam.call("NetDll_accept", 0, listener, peer, peer_length)
check(server ~= INVALID_SOCKET, "accept")
eq(mem.u32(peer + 4), LOOPBACK, "the peer is 127.0.0.1")

mem.set_bytes(out, "ping")
eq(call("NetDll_send", 0, client, out, 4, 0), 4, "client sends")
eq(call("NetDll_recv", 0, server, inbuf, 64, 0), 4, "server receives")
eq(mem.bytes(inbuf, 4), "ping", "ping")
mem.set_bytes(out, "pong!")
eq(call("NetDll_send", 0, server, out, 5, 0), 5, "server answers")
eq(call("NetDll_recv", 0, client, inbuf, 64, 0), 5, "client receives")
eq(mem.bytes(inbuf, 5), "pong!", "pong")

-- Closing: the second close of a handle fails, and so does any call on it.
for _, s in ipairs({a, b, client, server, listener}) do eq(call("NetDll_closesocket", 0, s), 0, "closesocket") end
eq(call("NetDll_closesocket", 0, a), -1, "second closesocket")
eq(xam.last_error(), WSAENOTSOCK, "WSAENOTSOCK")
eq(call("NetDll_select", 0, 0, 0, 0, 0, tv), -1, "select with no sockets")
eq(xam.last_error(), WSAEINVAL, "WSAEINVAL")
eq(xam.call("NetDll_WSACleanup", 0), 0, "WSACleanup")
