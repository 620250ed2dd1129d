// Long work shows that it is under way and a second click does not start it again: a fetch over a
// list already on screen, a message that comes from the server, and the steps of the start screen. Requests are held at the fake
// command side until the test lets them go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot, assertClean } from './support/browser.mjs';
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

// A command the test answers when it lets it go.
function held() {
  let release;
  const gate = new Promise((done) => {
    release = done;
  });
  return { gate, release };
}

// The busy look in the page: aria-busy on the button, and the spinner beside its label (its
// opacity; null when the button has none).
const busyLookOf = (selector) => {
  const button = document.querySelector(selector);
  const after = getComputedStyle(button, '::after');
  return { busy: button.getAttribute('aria-busy'), spinner: after.content === 'none' || after.content === 'normal' ? null : after.opacity };
};
const busyLook = (page, selector) => page.evaluate(busyLookOf, selector);
// Until the spinner shows: it fades in once the work has taken about 0.3 s.
const spinnerShows = (page, selector) =>
  until(
    page,
    (chosen) => {
      const button = document.querySelector(chosen);
      const after = getComputedStyle(button, '::after');
      return button.getAttribute('aria-busy') === 'true' && after.content !== 'none' && after.opacity === '1';
    },
    selector,
    'the spinner',
  );

test('the start screen\'s steps show that they are under way, and a second press starts nothing', async () => {
  let status = { configured: false, locked: false, account: null };
  let pending = null;
  const calls = [];
  server.setDispatcher(async (name) => {
    calls.push(name);
    if (name === 'account_status') {
      if (pending) await pending.gate;
      return status;
    }
    if (name === 'account_unlock') {
      await pending.gate;
      throw 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.';
    }
    if (name === 'cloud_status') return { connected: false, defaultBaseUrl: 'https://cloud.quillmarch.app' };
    if (name === 'cloud_touch') return {};
    throw 'Unbekannter Befehl.';
  });
  const opened = await openPage(browser, server, { host: true, before: (page) => page.addInitScript(() => localStorage.setItem('quillmarch-introduction-v1', '{"done":true}')) });
  const { page } = opened;
  await page.waitForSelector('#start-onboarding');
  assert.deepEqual(await busyLook(page, '#start-onboarding'), { busy: null, spinner: null }, 'nothing under way at first');

  // "Einrichtungsassistent starten" asks for the profile's state before the dialog opens.
  pending = held();
  const asked = calls.filter((name) => name === 'account_status').length;
  await page.click('#start-onboarding');
  await until(page, () => document.getElementById('start-onboarding').getAttribute('aria-busy') === 'true');
  await spinnerShows(page, '#start-onboarding');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
  await screenshot(page, 'busy-start-onboarding-1380x900');
  await page.click('#start-onboarding');
  pending.release();
  await page.waitForSelector('#settings-dialog[open] #account-form');
  assert.deepEqual(await busyLook(page, '#start-onboarding'), { busy: null, spinner: null }, 'the button is back to rest');
  assert.equal(calls.filter((name) => name === 'account_status').length, asked + 1, 'the second press asked nothing');
  await page.click('[data-settings-close]');

  // The unlock gate while the password is checked: both ways in are off, the pressed one busy.
  status = { configured: true, locked: true, account: null };
  pending = null;
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  pending = held();
  await page.fill('#startup-unlock [name=masterPassword]', 'falsch-1234');
  await page.click('#startup-unlock [type=submit]');
  await until(page, () => document.querySelector('#startup-unlock [type=submit]').getAttribute('aria-busy') === 'true');
  assert.equal(await page.evaluate(() => document.querySelector('#startup-unlock [type=submit]').disabled), true);
  await spinnerShows(page, '#startup-unlock [type=submit]');
  pending.release();
  await until(page, () => document.getElementById('startup-unlock-error').textContent !== '');
  assert.equal(await page.textContent('#startup-unlock-error'), 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  assert.deepEqual(await busyLook(page, '#startup-unlock [type=submit]'), { busy: null, spinner: null });
  await assertClean(opened);
});
