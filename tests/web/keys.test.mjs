// Shortcut names: the stored form shown as a PC keyboard prints it, and pressed keys written back
// in the stored form.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { comboOf, keyLabel, keyOfCode } from '../../web/src/shared/keys.js';

test('a stored combination reads with the names a Linux keyboard prints', () => {
  const rows = [
    ['Alt+Space', 'Alt+Space'],
    ['Opt+S', 'Alt+S'],
    ['Option+Shift+P', 'Alt+Shift+P'],
    ['Cmd+Ctrl+V', 'Super+Ctrl+V'],
    ['cmd+space', 'Super+Space'],
    ['Control+Command+Q', 'Ctrl+Super+Q'],
    ['AltGr+E', 'AltGr+E'],
    ['OptRight+E', 'AltGr+E'],
    ['ralt+e', 'AltGr+E'],
    ['CmdRight+K', 'Right Super+K'],
    ['Opt+Shift+Return', 'Alt+Shift+Enter'],
    ['Ctrl+Delete', 'Ctrl+Backspace'],
    ['Ctrl+ForwardDelete', 'Ctrl+Delete'],
    ['Escape', 'Esc'],
    ['Fn+F5', 'Fn+F5'],
    ['MouseX1', 'Mouse Back'],
    ['Ctrl++', 'Ctrl++'],
    ['', ''],
    ['   ', ''],
    [null, ''],
  ];
  for (const [stored, shown] of rows) assert.equal(keyLabel(stored), shown, String(stored));
});

test('pressed keys are written in the stored form the settings keep', () => {
  const rows = [
    [['Alt'], 'Space', 'Alt+Space'],
    [['Shift', 'Ctrl'], 'D', 'Ctrl+Shift+D'],
    [['Cmd', 'Ctrl'], 'V', 'Ctrl+Cmd+V'],
    [['AltGr'], 'E', 'AltGr+E'],
    [['Ctrl', 'Alt', 'Shift'], null, 'Ctrl+Alt+Shift'],
  ];
  for (const [mods, key, stored] of rows) assert.equal(comboOf(new Set(mods), key), stored, stored);
  const codes = [['KeyQ', 'Q'], ['Digit7', '7'], ['Numpad3', 'Keypad3'], ['F12', 'F12'], ['Enter', 'Return'], ['Backspace', 'Delete'], ['Delete', 'ForwardDelete'], ['ArrowUp', 'Up'], ['Slash', '/'], ['AudioVolumeUp', null]];
  for (const [code, key] of codes) assert.equal(keyOfCode(code), key, code);
});
