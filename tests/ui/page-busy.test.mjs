// Long work shows that it is under way and a second click does not start it again: a fetch over a
// list already on screen, and a message that comes from the server. Requests are held at the fake
// command side until the test lets them go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { openMailbox, quiet, sampleRows, settle, subjects, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const mailOperation = (operation) => (name, args) => name === 'mail_request' && args.operation === operation;

const fetchState = (page) =>
  page.evaluate(() => ({
    line: document.getElementById('mail-refresh-text').textContent,
    now: document.getElementById('mail-refresh-now').disabled,
    refresh: document.querySelector('[data-refresh]').disabled,
    spinning: document.querySelector('[data-refresh]').classList.contains('spinning'),
  }));

test('"Jetzt abrufen" over a list on screen shows the fetch, and neither button starts a second one', async () => {
  const opened = await openMailbox(browser, server, { preferences: { pollSeconds: 0 } });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  const before = await fetchState(page);
  assert.match(before.line, /^Nur manueller Abruf · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen an$/);
  assert.deepEqual({ ...before, line: '' }, { line: '', now: false, refresh: false, spinning: false });

  world.deliver(configs[0].email, 'INBOX', { subject: 'Neu', from: { name: 'Jonas', address: 'jonas@quill.test' }, date: new Date().toISOString(), body: 'Neu.' });
  const lists = native.mailCalls('list').length;
  const slow = native.hold(mailOperation('list'));
  await page.click('#mail-refresh-now');
  await slow.arrived;
  const during = await fetchState(page);
  assert.match(during.line, /^Mails werden abgerufen … · Nur manueller Abruf/);
  assert.deepEqual({ ...during, line: '' }, { line: '', now: true, refresh: true, spinning: true });
  assert.deepEqual(await subjects(page), ['Alpha', 'Beta', 'Gamma'], 'the list stays on screen meanwhile');
  await screenshot(page, 'busy-fetch-1380x900');
  // However often the user clicks, the one fetch runs.
  await page.evaluate(() => {
    document.getElementById('mail-refresh-now').click();
    document.querySelector('[data-refresh]').click();
  });
  await page.click('#mail-refresh-now', { force: true });
  assert.equal(native.mailCalls('list').length, lists + 1);

  slow.release();
  await until(page, () => document.querySelectorAll('.message-row').length === 4);
  await settle(() => quiet(page));
  const after = await fetchState(page);
  assert.match(after.line, /^Nur manueller Abruf · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen an$/);
  assert.deepEqual({ ...after, line: '' }, { line: '', now: false, refresh: false, spinning: false });
  assert.equal(native.mailCalls('list').length, lists + 1);
  await assertClean(opened);
});

test('a message that comes from the server shows that it is on its way, and a second click opens nothing else', async () => {
  const opened = await openMailbox(browser, server, { rows: sampleRows(['Alpha', 'Beta']), preferences: { pollSeconds: 0 } });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const slow = native.hold(mailOperation('get'));
  await page.click('.message-link:has-text("Alpha")');
  await slow.arrived;
  const waiting = await page.evaluate(() => ({
    heading: document.querySelector('#mail-heading .page-heading p:not(.eyebrow)').textContent,
    busy: [...document.querySelectorAll('.message-link[aria-busy="true"] .message-subject')].map((element) => element.textContent.trim()),
    reader: document.querySelector('.reader-card') !== null,
  }));
  assert.deepEqual(waiting, { heading: 'Nachricht wird geladen …', busy: ['Alpha'], reader: false });
  await screenshot(page, 'busy-opening-1380x900');
  await page.click('.message-link:has-text("Beta")');
  await page.click('.message-link:has-text("Alpha")');
  assert.equal(native.mailCalls('get').length, 1, 'one message is fetched');

  slow.release();
  await page.waitForSelector('.reader-card .reader-title:has-text("Alpha")');
  await settle(() => quiet(page));
  assert.equal(native.mailCalls('get').length, 1);
  assert.doesNotMatch(await page.textContent('#mail-heading'), /wird geladen/);

  // A failed fetch ends the waiting too: the list is back without the sign.
  await page.click('[data-reader-back]');
  native.hold(mailOperation('get')).fail('Die Nachricht wurde auf dem Server nicht gefunden.');
  await page.click('.message-link:has-text("Beta")');
  await until(page, () => document.getElementById('toast').textContent === 'Die Nachricht wurde auf dem Server nicht gefunden.');
  assert.doesNotMatch(await page.textContent('#mail-heading'), /wird geladen/);
  assert.equal(await page.locator('.message-link[aria-busy]').count(), 0);
  await assertClean(opened);
});
