-- System dialogs: a message box answered headless and on the scripted UI, a prompt left open
-- behind an XOVERLAPPED, and the keyboard's text cut to the title's buffer.
local XN_SYS_UI = 9

local function wide(text)
  local address = mem.alloc(#text * 2 + 2)
  mem.set_wstr(address, text)
  return address
end

local function buttons(labels)
  local array = mem.alloc(#labels * 4)
  for i, label in ipairs(labels) do mem.set_u32(array + (i - 1) * 4, wide(label)) end
  return array
end

local function ui_broadcasts()
  local seen = {}
  for _, b in ipairs(host.broadcasts()) do
    if b.id == XN_SYS_UI then seen[#seen + 1] = b.param end
  end
  return table.concat(seen, ",")
end

local caption, text = wide("Save"), wide("Overwrite the saved game?")
local choices = buttons{"Yes", "No"}
local result = mem.alloc(4)

-- Headless (the default): the focused button is the answer, and the UI never counts as active.
eq(xam.call("XamShowMessageBoxUI", 0, caption, text, 2, choices, 1, 0, result, 0), 0)
eq(mem.u32(result), 1, "the focused button")
eq(ui_broadcasts(), "1,0", "XN_SYS_UI before and after")
eq(xam.call("XamIsUIActive"), 0)

-- On the scripted UI: a synchronous call blocks the script's thread, so its answer goes first.
title.restart{ui = "scripted"}
ui.answer{button = 0}
eq(xam.call("XamShowMessageBoxUI", 0, caption, text, 2, choices, 1, 0, result, 0), 0)
eq(mem.u32(result), 0, "the user chose Yes")
local shown = ui.prompts()[1]
eq(shown.title, "Save")
eq(shown.message, "Overwrite the saved game?")
eq(table.concat(shown.buttons, "/"), "Yes/No")
check(not shown.text_input)

-- Closed without a choice: the focused button.
ui.answer{dismissed = true}
eq(xam.call("XamShowMessageBoxUI", 0, caption, text, 2, choices, 1, 0, result, 0), 0)
eq(mem.u32(result), 1)

-- Behind an XOVERLAPPED the dialog stays open until it is answered.
local box_ov = ov.new()
eq(xam.call("XamShowMessageBoxUI", 0, caption, text, 2, choices, 0, 0, result, box_ov), 997)
eq(ui.open(), 1)
eq(xam.call("XamIsUIActive"), 1, "a dialog is open")
ui.answer{button = 1}
local status = ov.wait(box_ov)
eq(status, 0)
eq(mem.u32(result), 1, "the user chose No")
eq(xam.call("XamIsUIActive"), 0)
eq(ui.open(), 0)

-- The keyboard: m = 5 units with the terminator, so at most four characters come back.
local buffer = mem.alloc(10)
ui.answer{text = "Commander"}
eq(xam.call("XamShowKeyboardUI", 0, 0, wide("Player"), wide("Your name"), 0, buffer, 5, 0), 0)
eq(mem.wstr(buffer), "Comm")
eq(ui.prompts()[4].default_text, "Player")
eq(ui.prompts()[4].max_text_length, 5)

-- Cancelled through an XOVERLAPPED: result 0, extended error 1223, the buffer as it was.
local kov = ov.new()
ui.answer{button = 1}
eq(xam.call("XamShowKeyboardUI", 0, 0, 0, wide("Name"), 0, buffer, 5, kov), 997)
local r, _, extended = ov.wait(kov)
eq(r, 0)
eq(extended, 1223, "cancelled")
eq(mem.wstr(buffer), "Comm")
