import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openMainWindow, snapshot, startHost, useBrowser } from './harness.mjs';

let browser;
let server;
useBrowser((b, s) => {
  browser = b;
  server = s;
});

const names = (page) => page.$$eval('.projects .project .project-open', (nodes) => nodes.map((n) => n.textContent));

test('on the real back end, projects are made, renamed, archived, restored and deleted on the Projects screen', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="projects"]');
    await page.waitForSelector('.projects-screen .no-projects:not([hidden])');

    // A blank name is refused with the back end's sentence.
    await page.fill('.project-name', '   ');
    await page.click('.create-project');
    await page.waitForFunction(() => document.querySelector('.projects-screen .status').textContent === 'a project needs a name');

    await page.fill('.project-name', '  Launch  ');
    await page.fill('.project-description', 'Spring <b>launch</b>');
    await page.click('.create-project');
    await page.waitForSelector('.projects .project .project-open');
    assert.deepEqual(await names(page), ['Launch']);
    // Text from the back end stays text.
    assert.equal(await page.textContent('.project-about'), 'Spring <b>launch</b>');
    assert.equal(await page.locator('.project-about b').count(), 0);
    assert.equal(await page.textContent('.project-counts'), '0 notes · 0 open · 0 done');

    // A project made by another window's call is listed after "project://changed".
    await host.call('create_project', { name: 'Alpha' });
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 2);
    assert.deepEqual(await names(page), ['Alpha', 'Launch']);

    // Rename and describe.
    const launch = page.locator('.projects .project', { hasText: 'Launch' });
    await launch.locator('.rename').fill('Launch 2');
    await launch.locator('.save-project').click();
    await page.waitForFunction(() => [...document.querySelectorAll('.project-open')].some((n) => n.textContent === 'Launch 2'));

    // Archive hides it until archived projects are shown; restore brings it back.
    await page.locator('.projects .project', { hasText: 'Launch 2' }).locator('.archive-project').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 1);
    await page.check('.show-archived');
    await page.waitForSelector('.projects .project.archived');
    await page.locator('.projects .project.archived .archive-project').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project.archived').length === 0);

    // The project page: counts and empty sections from get_project.
    await page.locator('.projects .project', { hasText: 'Alpha' }).locator('.project-open').click();
    await page.waitForFunction(() => document.querySelector('.project-title')?.textContent === 'Alpha');
    assert.equal(await page.locator('.project-todos li').count(), 0);

    // Delete asks once more.
    const alpha = page.locator('.projects .project', { hasText: 'Alpha' });
    await alpha.locator('.delete-project').click();
    assert.equal(await alpha.locator('.confirm-delete').isVisible(), true);
    await alpha.locator('.confirm-delete').click();
    await page.waitForFunction(() => document.querySelectorAll('.projects .project').length === 1);
    assert.equal(await page.locator('.project-page').count(), 0);
    const listed = await host.call('list_projects', { includeArchived: true });
    assert.deepEqual(listed.map((p) => p.name), ['Launch 2']);
    await snapshot(page, 'projects-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});

test('on the real back end, a question on the Ask screen is kept in its thread when no model can answer', async () => {
  const host = await startHost();
  try {
    const page = await openMainWindow(browser, server, host);
    await page.click('.tab[data-screen="ask"]');
    await page.waitForSelector('.ask-screen .no-threads:not([hidden])');
    await page.fill('.chat-question', 'What did we <i>decide</i>?');
    await page.click('.chat-send');
    await page.waitForSelector('.chat-view .status.error');
    // The question stays stored; no answer row is written.
    await page.waitForSelector('.chat-threads .chat-thread');
    assert.equal(await page.textContent('.chat-threads .thread-title'), 'What did we <i>decide</i>?');
    assert.equal(await page.textContent('.chat-threads .thread-about'), 'All meetings');
    const rows = await host.call('meeting_chat', {});
    assert.deepEqual(rows.map((r) => [r.role, r.content]), [['user', 'What did we <i>decide</i>?']]);
    await page.waitForFunction(() => document.querySelectorAll('.chat-turns .chat-turn.user').length === 1);
    assert.equal(await page.locator('.chat-turns i').count(), 0);

    // A streamed answer grows in the open thread from the chat deltas.
    await host.emit('meeting://chat-delta', { meeting_id: null, project_id: null, text: 'It is <b>growing</b>' });
    await page.waitForFunction(() => document.querySelector('.chat-turn.growing')?.textContent === 'It is <b>growing</b>');
    await host.emit('meeting://chat-delta', { meeting_id: 'other', project_id: null, text: 'not this thread' });
    assert.equal(await page.textContent('.chat-turn.growing'), 'It is <b>growing</b>');

    await page.click('.chat-clear');
    await page.waitForFunction(() => document.querySelectorAll('.chat-turns .chat-turn.user').length === 0);
    assert.deepEqual(await host.call('meeting_chat', {}), []);
    await snapshot(page, 'ask-real');
    assert.deepEqual(page.pageErrors, []);
  } finally {
    await host.close();
  }
});
