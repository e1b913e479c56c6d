/*
 * Turns USB HID keyboard usages into virtual keys, and key events into keystroke records.
 * KeystrokeFromKey looks the usage up with VirtualKeyFromHidUsage and stores the raw usage beside
 * the result, so a key without a virtual key can still be told by its hid_code. Neither function
 * keeps state.
 */
#include "refhost/pad_mapping.h"

namespace orb::refhost {

uint16_t VirtualKeyFromHidUsage(uint8_t usage) {
  // Both numberings run in step within these four ranges, so an offset is enough: usage 0x05 gives
  // 'A' + 1 = 'B', and 0x45 gives 0x70 + 11 = 0x7B.
  if (usage >= 0x04 && usage <= 0x1D) return static_cast<uint16_t>('A' + (usage - 0x04));  // a..z
  if (usage >= 0x1E && usage <= 0x26) return static_cast<uint16_t>('1' + (usage - 0x1E));  // 1..9
  if (usage >= 0x3A && usage <= 0x45) return static_cast<uint16_t>(0x70 + (usage - 0x3A));  // F1..F12
  if (usage >= 0x59 && usage <= 0x61) return static_cast<uint16_t>(0x61 + (usage - 0x59));  // keypad 1..9
  switch (usage) {
    // HID places 0 after 9, while '0' comes before '1' as a character, so it falls outside the
    // range above. Keypad 0 is listed separately for the same reason.
    case 0x27: return '0';
    case 0x28: return 0x0D;  // return
    case 0x29: return 0x1B;  // escape
    case 0x2A: return 0x08;  // backspace
    case 0x2B: return 0x09;  // tab
    case 0x2C: return 0x20;  // space
    case 0x2D: return 0xBD;  // - _
    case 0x2E: return 0xBB;  // = +
    case 0x2F: return 0xDB;  // [ {
    case 0x30: return 0xDD;  // ] }
    case 0x31: return 0xDC;  // \ |
    case 0x33: return 0xBA;  // ; :
    case 0x34: return 0xDE;  // ' "
    case 0x35: return 0xC0;  // ` ~
    case 0x36: return 0xBC;  // , <
    case 0x37: return 0xBE;  // . >
    case 0x38: return 0xBF;  // / ?
    case 0x39: return 0x14;  // caps lock
    case 0x49: return 0x2D;  // insert
    case 0x4A: return 0x24;  // home
    case 0x4B: return 0x21;  // page up
    case 0x4C: return 0x2E;  // delete
    case 0x4D: return 0x23;  // end
    case 0x4E: return 0x22;  // page down
    case 0x4F: return 0x27;  // right
    case 0x50: return 0x25;  // left
    case 0x51: return 0x28;  // down
    case 0x52: return 0x26;  // up
    case 0x54: return 0x6F;  // keypad /
    case 0x55: return 0x6A;  // keypad *
    case 0x56: return 0x6D;  // keypad -
    case 0x57: return 0x6B;  // keypad +
    // Same virtual key as return; only hid_code (0x58 against 0x28) tells them apart.
    case 0x58: return 0x0D;  // keypad enter
    case 0x62: return 0x60;  // keypad 0
    case 0x63: return 0x6E;  // keypad .
    case 0xE0: return 0xA2;  // left control
    case 0xE1: return 0xA0;  // left shift
    case 0xE2: return 0xA4;  // left alt
    case 0xE4: return 0xA3;  // right control
    case 0xE5: return 0xA1;  // right shift
    case 0xE6: return 0xA5;  // right alt
    default: return 0;
  }
}

input::HostKeystroke KeystrokeFromKey(uint8_t hid_usage, char16_t character, bool down, bool repeat, uint8_t user) {
  input::HostKeystroke key;
  key.virtual_key = VirtualKeyFromHidUsage(hid_usage);
  // A release carries no character, even when the caller passes one.
  key.unicode = down ? character : 0;
  key.flags = down ? input::kKeystrokeKeyDown : input::kKeystrokeKeyUp;
  // Repeat is added to presses only; a release marked as repeated stays a plain key up.
  if (down && repeat) key.flags |= input::kKeystrokeRepeat;
  key.user_index = user;
  key.hid_code = hid_usage;
  return key;
}

}  // namespace orb::refhost
