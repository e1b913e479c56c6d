-- Console result codes by their platform names, and a helper to print them.
-- Use: local X = require("lib.xresult")
local X = {
  -- Win32
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_NO_MORE_FILES = 18,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_IO_INCOMPLETE = 996,
  ERROR_IO_PENDING = 997,
  ERROR_DEVICE_NOT_CONNECTED = 1167,
  ERROR_NOT_FOUND = 1168,
  ERROR_NOT_LOGGED_ON = 1245,
  ERROR_NO_SUCH_USER = 1317,
  ERROR_FUNCTION_FAILED = 1627,
  -- HRESULT
  E_FAIL = 0x80004005,
  E_UNEXPECTED = 0x8000FFFF,
  E_OUTOFMEMORY = 0x8007000E,
  E_INSUFFICIENT_BUFFER = 0x8007007A,
  E_NO_MORE_FILES = 0x80070012,  -- the HRESULT form of ERROR_NO_MORE_FILES
  E_INVALIDARG = 0x80070057,
  E_NOTFOUND = 0x80070490,
  E_NO_SUCH_USER = 0x80070525,   -- the HRESULT form of ERROR_NO_SUCH_USER
  ONLINE_E_PARTY_NOT_IN_PARTY = 0x807D0003,
  -- NTSTATUS
  STATUS_INVALID_PARAMETER_1 = 0xC00000EF,
  STATUS_NOT_FOUND = 0xC0000225,
}

local names = {}
for name, value in pairs(X) do names[value] = name end

-- "0x80070057 (E_INVALIDARG)" for a known code, the hexadecimal value otherwise.
function X.name(value)
  local known = names[value]
  if known then return string.format("0x%08X (%s)", value, known) end
  return string.format("0x%08X", value)
end

return X
