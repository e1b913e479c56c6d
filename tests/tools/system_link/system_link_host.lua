-- System link, the console that hosts: it answers a broadcast query on port 3074 with its
-- XNADDR, then takes the joiner's stream over TCP and sends its own back. The test writes
-- the LAN address this console must report into "expect_ina" of the work directory.
local link = require("link")

local own = link.own_xnaddr()
eq(link.octets(own:sub(1, 4)), fs.read("expect_ina"), "XNADDR carries this console's LAN address")

local listener = link.socket("tcp")
eq(xam.call("NetDll_bind", 1, listener, link.sockaddr("\0\0\0\0", link.STREAM_PORT), 16), 0, "bind the stream port")
eq(xam.call("NetDll_listen", 1, listener, 1), 0, "listen")

local udp = link.socket("udp")
eq(xam.call("NetDll_bind", 1, udp, link.sockaddr("\0\0\0\0", link.DISCOVERY_PORT), 16), 0, "bind port 3074")

-- The joiner's query, waited for at most 15 s.
local peer, sender, sender_port = link.await(udp, link.QUERY)
check(peer ~= nil, "a query arrives by broadcast")
if peer == nil then return end
eq(#peer, 36, "the query carries the joiner's XNADDR")

-- The peer's XNADDR names the address its datagram came from.
local peer_xnaddr, in_addr = mem.alloc(36), mem.alloc(4)
mem.set_bytes(peer_xnaddr, peer)
eq(xam.call("NetDll_XNetXnAddrToInAddr", 1, peer_xnaddr, 0, in_addr), 0, "XNetXnAddrToInAddr")
eq(mem.bytes(in_addr, 4), sender, "the joiner's XNADDR is where its query came from")
check(sender ~= own:sub(1, 4), "the joiner is another console")

eq(link.send_to(udp, link.ANSWER .. own, sender, sender_port), #link.ANSWER + 36, "the answer goes back to the joiner")

-- The stream: the joiner's arrives whole, then ours goes back.
local stream = xam.call("NetDll_accept", 1, listener, mem.alloc(16), mem.alloc(4))
check(stream ~= 0xFFFFFFFF, "the joiner connects, last error " .. xam.last_error())
check(link.receive_all(stream, link.STREAM_SIZE) == link.stream(1), "the joiner's stream, byte for byte")
link.send_all(stream, link.stream(2))
-- The joiner closes first once it has everything; its end of the stream then reads as closed.
local tail = mem.alloc(16)
eq(xam.call("NetDll_recv", 1, stream, tail, 16, 0), 0, "the joiner closed the stream")
for _, s in ipairs({stream, listener, udp}) do eq(xam.call("NetDll_closesocket", 1, s), 0, "closesocket") end
