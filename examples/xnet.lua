-- XNet: the console's own address (XNADDR) offline and online, address conversions, the
-- start-up parameters read back and the lookups that complete at once.

local function octets(s)
  return string.format("%d.%d.%d.%d", s:byte(1, 4))
end

-- Offline (the default): the console sits at the loopback address with no online identity.
local xnaddr = mem.alloc(36)
eq(xam.call("NetDll_XNetGetTitleXnAddr", 1, xnaddr), 4, "offline console")
eq(octets(mem.bytes(xnaddr, 4)), "127.0.0.1", "ina")
eq(mem.u32(xnaddr + 4), 0, "no online address")
eq(mem.u16(xnaddr + 8), 0, "no online port")
eq(mem.bytes(xnaddr + 10, 6), string.rep("\xCC", 6), "abEnet")
eq(xam.call("NetDll_XNetGetEthernetLinkStatus", 1), 0, "no link offline")

-- Online: the host's LAN address (loopback where the host has no route), on port 3074.
setting.set("kernel.fake_xbox_live", true)
setting.set("kernel.net_log", true)
eq(xam.call("NetDll_XNetGetTitleXnAddr", 1, xnaddr), 0xE4, "online console")
local ina = mem.bytes(xnaddr, 4)
check(ina ~= "\0\0\0\0", "a LAN address: " .. octets(ina))
eq(mem.bytes(xnaddr + 4, 4), ina, "the online address is the LAN address")
eq(mem.u16(xnaddr + 8), 3074, "system link port")
eq(mem.u8(xnaddr + 16 + 16), 1, "online identity")
check(log.contains("[net] XNetGetTitleXnAddr -> ina="), "the address is logged")
eq(xam.call("NetDll_XNetGetEthernetLinkStatus", 1), 0x0B, "link up, 100 Mbit/s, full duplex")

-- XNADDR to IN_ADDR: the online address when there is one, else the LAN address.
local in_addr = mem.alloc(4)
eq(xam.call("NetDll_XNetXnAddrToInAddr", 1, xnaddr, 0, in_addr), 0, "XNetXnAddrToInAddr")
eq(mem.bytes(in_addr, 4), ina, "the console's own address")
local other = mem.alloc(36)
mem.set_bytes(other, "\10\0\0\5")
eq(xam.call("NetDll_XNetXnAddrToInAddr", 1, other, 0, in_addr), 0, "a peer with only a LAN address")
eq(octets(mem.bytes(in_addr, 4)), "10.0.0.5", "its LAN address")

-- IN_ADDR to text: the address as the word it forms in guest memory, cut to the buffer.
local text = mem.alloc(16)
xam.call("NetDll_XNetInAddrToString", 1, 0xC0A80001, text, 16)
eq(mem.str(text), "192.168.0.1", "XNetInAddrToString")
xam.call("NetDll_XNetInAddrToString", 1, 0xC0A80001, text, 6)
eq(mem.str(text), "192.1", "cut to the buffer")

-- Start-up parameters come back through XNetGetOpt; a short size is told the size it needs.
local params = mem.alloc(16)
mem.set_bytes(params, "\13\1\2\3\4\5\6\7\8\9\10\11\12")
eq(xam.call("NetDll_XNetStartup", 1, params), 0, "XNetStartup")
local value, size = mem.alloc(16), mem.alloc(4)
mem.set_u32(size, 4)
eq(xam.call("NetDll_XNetGetOpt", 1, 1, value, size), 10040, "too small: WSAEMSGSIZE")
eq(mem.u32(size), 13, "the size it needs")
eq(xam.call("NetDll_XNetGetOpt", 1, 1, value, size), 0, "XNetGetOpt")
eq(mem.bytes(value, 13), mem.bytes(params, 13), "the parameters")

-- Lookups complete at once with empty answers and set the request's event.
local done = event.new(true, false)
local out = mem.alloc(4)
eq(xam.call("NetDll_XNetDnsLookup", 1, 0, done, out), 0, "XNetDnsLookup")
check(event.signaled(done), "the lookup's event is set")
local dns = mem.u32(out)
eq(mem.u32(dns), 1, "no answer")
eq(mem.u32(dns + 4), 0, "no address")
eq(xam.call("NetDll_XNetDnsRelease", 1, dns), 0, "XNetDnsRelease")
eq(xam.call("NetDll_XNetQosServiceLookup", 1, 0, 0, out), 0, "XNetQosServiceLookup")
eq(mem.u32(mem.u32(out)), 0, "no QoS entries")
eq(xam.call("NetDll_XNetQosRelease", 1, mem.u32(out)), 0, "XNetQosRelease")
eq(xam.call("NetDll_XNetQosListen", 1, 0, 0, 0, 0, 0), 0x65B, "XNetQosListen")

-- Random bytes differ from draw to draw.
local a, b = mem.alloc(16), mem.alloc(16)
xam.call("NetDll_XNetRandom", 1, a, 16)
xam.call("NetDll_XNetRandom", 1, b, 16)
check(mem.bytes(a, 16) ~= mem.bytes(b, 16), "two draws differ")
