// Shortcuts as people read and press them. The settings keep a combination in the hotkey
// library's text form ("Alt+Space", "Opt+Shift+P", "Cmd+Ctrl+V"); pages show it with the names a
// PC keyboard prints (Ctrl, Alt, AltGr, Shift, Super) and take a new one by the keys pressed.
// Lower-case name in the stored form -> the name shown.
const MODIFIER_LABELS = new Map([
  ...['ctrl', 'control', 'lctrl', 'lcontrol', 'ctrlleft', 'ctrl_left', 'controlleft', 'control_left'].map((n) => [n, 'Ctrl']),
  ...['rctrl', 'rcontrol', 'ctrlright', 'ctrl_right', 'controlright', 'control_right'].map((n) => [n, 'Right Ctrl']),
  ...['opt', 'option', 'alt', 'lopt', 'lalt', 'loption', 'optleft', 'opt_left', 'altleft', 'alt_left', 'optionleft', 'option_left'].map((n) => [n, 'Alt']),
  ...['ropt', 'ralt', 'roption', 'altgr', 'optright', 'opt_right', 'altright', 'alt_right', 'optionright', 'option_right'].map((n) => [n, 'AltGr']),
  ...['shift', 'lshift', 'shiftleft', 'shift_left'].map((n) => [n, 'Shift']),
  ...['rshift', 'shiftright', 'shift_right'].map((n) => [n, 'Right Shift']),
  ...['cmd', 'command', 'meta', 'super', 'win', 'windows', 'lcmd', 'lcommand', 'cmdleft', 'cmd_left', 'commandleft', 'command_left', 'metaleft', 'meta_left', 'superleft', 'super_left', 'winleft', 'win_left', 'windowsleft', 'windows_left'].map((n) => [n, 'Super']),
  ...['rcmd', 'rcommand', 'cmdright', 'cmd_right', 'commandright', 'command_right', 'metaright', 'meta_right', 'superright', 'super_right', 'winright', 'win_right', 'windowsright', 'windows_right'].map((n) => [n, 'Right Super']),
  ...['fn', 'function'].map((n) => [n, 'Fn']),
]);

// Keys whose stored name differs from what the key cap says.
const KEY_LABELS = new Map([
  ['return', 'Enter'],
  ['enter', 'Enter'],
  ['escape', 'Esc'],
  ['esc', 'Esc'],
  ['delete', 'Backspace'],
  ['backspace', 'Backspace'],
  ['forwarddelete', 'Delete'],
  ['del', 'Delete'],
  ['space', 'Space'],
  ['pageup', 'Page Up'],
  ['pagedown', 'Page Down'],
  ['capslock', 'Caps Lock'],
  ['printscreen', 'Print Screen'],
  ['contextmenu', 'Menu'],
  ['mousex1', 'Mouse Back'],
  ['mousex2', 'Mouse Forward'],
]);

// The combination as shown: "Opt+Shift+P" reads "Alt+Shift+P", "Cmd+Ctrl+V" reads "Super+Ctrl+V".
// A blank text has no label; an unknown name is shown as it is written.
export function keyLabel(combo) {
  if (typeof combo !== 'string' || combo.trim() === '') return '';
  return combo
    .split('+')
    .map((part) => part.trim())
    .map((part, i, all) => {
      // "Ctrl++" ends in the plus key itself.
      if (part === '' && i === all.length - 1 && all.length > 1) return '+';
      const lower = part.toLowerCase();
      return MODIFIER_LABELS.get(lower) ?? KEY_LABELS.get(lower) ?? (part.length === 1 ? part.toUpperCase() : part);
    })
    .filter((part) => part !== '')
    .join('+');
}

// KeyboardEvent.code -> the key's name in the stored form (modifiers are handled apart).
const CODE_KEYS = {
  Space: 'Space', Enter: 'Return', NumpadEnter: 'KeypadEnter', Tab: 'Tab', Escape: 'Escape', Backspace: 'Delete',
  Delete: 'ForwardDelete', Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
  ArrowLeft: 'Left', ArrowRight: 'Right', ArrowUp: 'Up', ArrowDown: 'Down', Minus: '-', Equal: '=',
  BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.',
  Slash: '/', Backquote: '`', IntlBackslash: '§', CapsLock: 'CapsLock', Pause: 'Pause', ContextMenu: 'ContextMenu',
  NumpadDecimal: 'KeypadDecimal', NumpadMultiply: 'KeypadMultiply', NumpadAdd: 'KeypadPlus', NumpadDivide: 'KeypadDivide',
  NumpadSubtract: 'KeypadMinus', NumpadEqual: 'KeypadEquals', NumpadComma: 'KeypadComma',
};

export function keyOfCode(code) {
  if (CODE_KEYS[code]) return CODE_KEYS[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Keypad${m[1]}`;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  return null;
}

// The modifier a KeyboardEvent.code stands for, in the stored form.
export const MODIFIER_CODES = {
  ControlLeft: 'Ctrl', ControlRight: 'Ctrl', AltLeft: 'Alt', AltRight: 'AltGr', ShiftLeft: 'Shift', ShiftRight: 'Shift',
  MetaLeft: 'Cmd', MetaRight: 'Cmd', OSLeft: 'Cmd', OSRight: 'Cmd',
};
const MODIFIER_ORDER = ['Ctrl', 'Alt', 'AltGr', 'Shift', 'Cmd'];

// The stored text of a set of pressed keys: modifiers in a fixed order, then the one other key.
export function comboOf(modifiers, key) {
  const mods = MODIFIER_ORDER.filter((m) => modifiers.has(m));
  return [...mods, ...(key ? [key] : [])].join('+');
}

