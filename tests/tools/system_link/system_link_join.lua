-- System link, the console that joins: it broadcasts a query with its XNADDR on port 3074
-- until a host answers, connects to the address in the host's XNADDR, sends its stream and
-- takes the host's back. The test writes the LAN address this console must report into
-- "expect_ina" of the work directory.
local link = require("link")

local own = link.own_xnaddr()
eq(link.octets(own:sub(1, 4)), fs.read("expect_ina"), "XNADDR carries this console's LAN address")

local udp = link.socket("udp")
local one = mem.alloc(4)
mem.set_u32(one, 1)
eq(xam.call("NetDll_setsockopt", 1, udp, 0xFFFF, 0x20, one, 4), 0, "SO_BROADCAST")

-- Query every 200 ms, for at most 15 s, until an answer comes.
local host_xnaddr, host_address = link.await(udp, link.ANSWER, function()
  link.send_to(udp, link.QUERY .. own, "\255\255\255\255", link.DISCOVERY_PORT)
end)
check(host_xnaddr ~= nil, "a host answers the broadcast")
if host_xnaddr == nil then return end
eq(#host_xnaddr, 36, "the answer carries the host's XNADDR")
eq(host_xnaddr:sub(1, 4), host_address, "the host's XNADDR is where its answer came from")

-- The stream to the address and port the host's XNADDR names.
local port_online = host_xnaddr:byte(9) << 8 | host_xnaddr:byte(10)
eq(port_online, 3074, "the host's XNADDR names the system link port")
local stream = link.socket("tcp")
eq(xam.call("NetDll_connect", 1, stream, link.sockaddr(host_xnaddr:sub(1, 4), link.STREAM_PORT), 16), 0,
   "connect to the host, last error " .. xam.last_error())
link.send_all(stream, link.stream(1))
check(link.receive_all(stream, link.STREAM_SIZE) == link.stream(2), "the host's stream, byte for byte")
eq(xam.call("NetDll_closesocket", 1, stream), 0, "closesocket")
eq(xam.call("NetDll_closesocket", 1, udp), 0, "closesocket")
