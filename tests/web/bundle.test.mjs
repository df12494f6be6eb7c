// The built front end as the engine reads it: scripts in ASCII only (a single character past
// Latin-1 makes the engine hold a script's whole source at two bytes a character), and a
// stylesheet whose rules all stand at the top level or in their @media block (a rule nested in a
// style rule is the mark of a missing closing brace, which silently disables what follows it).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { distDir, openPage, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

test('the built scripts are ASCII only', () => {
  const assets = join(distDir, 'assets');
  const scripts = readdirSync(assets).filter((name) => name.endsWith('.js'));
  assert.ok(scripts.length > 0, `no scripts in ${assets}`);
  for (const name of scripts) {
    const text = readFileSync(join(assets, name), 'utf8');
    const at = [...text].findIndex((c) => c.codePointAt(0) > 0x7f);
    assert.equal(at, -1, `${name} has a character past ASCII near: ${text.slice(Math.max(0, at - 40), at + 10)}`);
  }
});

test('no style rule of the stylesheet is nested in another', async () => {
  const page = await openPage(browser, server, 'index.html');
  await page.waitForFunction(() => document.styleSheets.length > 0);
  const nested = await page.evaluate(() => {
    const found = [];
    const walk = (rules, inStyleRule) => {
      for (const rule of rules) {
        const isStyle = rule instanceof CSSStyleRule;
        if (isStyle && inStyleRule) found.push(rule.selectorText);
        if (rule.cssRules) walk(rule.cssRules, inStyleRule || isStyle);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules, false);
    return found;
  });
  assert.deepEqual(nested, []);
  await page.close();
});
