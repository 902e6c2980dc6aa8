// The console's group-control messages. The server relays each WebSocket
// message unchanged as one datagram to every chosen instance, so this format
// is an agreement between the console and the control service inside the
// instances alone; docs/group-control-messages.md describes it for that side.
// Every message is one JSON object in one text message:
//   {"v":1,"type":"hello"}                                  attaches the connection
//   {"v":1,"type":"text","text":"..."}                      types a text
//   {"v":1,"type":"key","keycode":66,"key":"Enter","meta":0} presses and releases a key

export const FORMAT_VERSION = 1;
// What one datagram carries safely and what the relay reads in one piece.
export const MAX_MESSAGE_BYTES = 1024;
const utf8 = new TextEncoder();
// What a message costs besides its text: {"v":1,"type":"text","text":""}.
const TEXT_ENVELOPE_BYTES = JSON.stringify({ v: FORMAT_VERSION, type: 'text', text: '' }).length;

export function helloMessage() {
  return JSON.stringify({ v: FORMAT_VERSION, type: 'hello' });
}

// One message per piece of the text that fits into MAX_MESSAGE_BYTES once
// written as JSON, split between characters (never inside one), in order.
export function textMessages(text) {
  const room = MAX_MESSAGE_BYTES - TEXT_ENVELOPE_BYTES;
  const pieces = [];
  let piece = '';
  let bytes = 0;
  for (const ch of text) {
    // Its size as written inside a JSON string, escapes included.
    const n = utf8.encode(JSON.stringify(ch).slice(1, -1)).length;
    if (bytes + n > room && piece) {
      pieces.push(piece);
      piece = '';
      bytes = 0;
    }
    piece += ch;
    bytes += n;
  }
  if (piece) pieces.push(piece);
  return pieces.map((p) => JSON.stringify({ v: FORMAT_VERSION, type: 'text', text: p }));
}

// Android key codes by the browser's physical key (KeyboardEvent.code).
const KEYCODES = {
  Enter: 66, NumpadEnter: 160, Backspace: 67, Delete: 112, Tab: 61, Space: 62, Escape: 111,
  ArrowUp: 19, ArrowDown: 20, ArrowLeft: 21, ArrowRight: 22,
  Home: 122, End: 123, PageUp: 92, PageDown: 93, Insert: 124,
  Comma: 55, Period: 56, Minus: 69, Equal: 70, BracketLeft: 71, BracketRight: 72,
  Backslash: 73, Semicolon: 74, Quote: 75, Slash: 76, Backquote: 68,
};
for (let i = 0; i < 10; i++) {
  KEYCODES['Digit' + i] = 7 + i;
  KEYCODES['Numpad' + i] = 144 + i;
}
for (let i = 0; i < 26; i++) KEYCODES['Key' + String.fromCharCode(65 + i)] = 29 + i;
for (let i = 1; i <= 12; i++) KEYCODES['F' + i] = 130 + i;

// The instance's own keys, for buttons.
export const ANDROID_KEYS = { back: 4, home: 3, recent: 187, menu: 82, volumeUp: 24, volumeDown: 25 };

const META_SHIFT_ON = 0x1;
const META_ALT_ON = 0x2;
const META_CTRL_ON = 0x1000;
const META_META_ON = 0x10000;

export function keycodeOf(code) {
  return KEYCODES[code] ?? 0;
}

// The message for a keyboard event, or null for keys that have no Android
// code (a modifier alone travels as the meta state of the next key).
export function keyMessage(e) {
  const keycode = keycodeOf(e.code);
  if (!keycode) return null;
  const meta = (e.shiftKey ? META_SHIFT_ON : 0) | (e.altKey ? META_ALT_ON : 0) |
    (e.ctrlKey ? META_CTRL_ON : 0) | (e.metaKey ? META_META_ON : 0);
  return JSON.stringify({ v: FORMAT_VERSION, type: 'key', keycode, key: e.key, meta });
}

export function androidKeyMessage(name) {
  return JSON.stringify({ v: FORMAT_VERSION, type: 'key', keycode: ANDROID_KEYS[name], key: name, meta: 0 });
}
