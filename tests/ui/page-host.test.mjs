// The page on the program's own command side: the test host serves the page files the program
// carries, under the program's policy, and answers every command with the real dispatcher on a
// data folder of its own (support/host-world.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { contentSecurityPolicy } from './support/csp.mjs';
import { attachFiles, attachmentNames, composer, fillComposer, sendComposer } from './support/compose-flow.mjs';
import { startHostWorld } from './support/host-world.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Mein-App-Passwort';
const account = {
  name: 'Anna Berg',
  email: 'anna.berg@quill.test',
  username: 'anna.berg@quill.test',
  password: 'Anna-Mail-1',
  imapHost: 'localhost',
  imapPort: 993,
  smtpHost: 'localhost',
  smtpPort: 465,
};

const sent = (page, name) => page.evaluate((command) => window.__hostCalls.filter((call) => call === command).length, name);

test('the page files are served as the program serves them, and the commands only with the token', async () => {
  const page = await fetch(`${world.origin}/mail/inbox`);
  assert.equal(page.headers.get('content-type'), 'text/html');
  assert.equal(page.headers.get('content-security-policy'), contentSecurityPolicy(world.origin));
  assert.match(page.headers.get('content-security-policy'), new RegExp(`; connect-src ipc: ${world.origin.replaceAll('.', '\\.')}; `));
  const html = await page.text();
  assert.match(html, /<script type="module" blocking="render" src="\/app\.js"><\/script>/);
  // A new user's data folder: the document itself says so.
  assert.match(html, /^<!doctype html>\s*<html data-start="new" lang="de">/);
  const script = await fetch(`${world.origin}/app.js`);
  assert.equal(script.headers.get('content-type'), 'text/javascript');
  assert.equal(script.headers.get('content-security-policy'), null);

  const call = (token) =>
    fetch(`${world.origin}/__command`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...(token ? { 'x-quill-token': token } : {}) },
      body: JSON.stringify({ name: 'account_status', args: {} }),
    });
  assert.equal((await call(null)).status, 403);
  assert.equal((await call('falsch')).status, 403);
  assert.deepEqual(await (await call(world.token)).json(), {
    ok: true,
    value: { configured: false, locked: false, aiConfigured: false, account: null },
  });
});

test('the unlock gate opens a real profile file: the wrong password\'s sentence, then the mailbox', async () => {
  await world.createProfile({ password: appPassword, account });
  // A stored profile's document names the password gate, which the page then draws unasked.
  assert.match(await (await fetch(world.origin)).text(), /<html data-start="locked" lang="de">/);
  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  await page.waitForSelector('#startup-unlock');
  assert.equal(await page.title(), 'Quillmarch – Entsperren');
  assert.match(await page.textContent('#mail-heading'), /Willkommen zurück\./);

  await page.fill('#startup-unlock [name=masterPassword]', 'nicht-richtig');
  await page.click('#startup-unlock [type=submit]');
  await page.waitForFunction(() => document.getElementById('startup-unlock-error').textContent !== '');
  assert.equal(await page.textContent('#startup-unlock-error'), 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  assert.equal(await page.isEnabled('#startup-unlock [type=submit]'), true);
  await screenshot(page, 'host-unlock-failed-1380x900');

  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  assert.equal(await page.textContent('#connection-label'), account.email);
  assert.equal(await page.textContent('#profile'), 'AB');
  // The gate's road: the document named it, so neither the profile's state nor the unlock method
  // was asked before the two unlock attempts.
  const calls = await page.evaluate(() => window.__hostCalls);
  const beforeUnlock = calls.slice(0, calls.indexOf('account_unlock'));
  assert.ok(calls.includes('account_unlock'), calls.join(', '));
  assert.ok(!beforeUnlock.includes('account_status') && !beforeUnlock.includes('device_unlock_status'), calls.join(', '));
  assert.equal(await sent(page, 'account_unlock'), 2);
  await screenshot(page, 'host-unlocked-1380x900');

  // The host's own event reaches the page: a window that got the focus checks its mail at once.
  await page.waitForFunction(() => window.__hostAnswered.includes('mail_request'));
  const before = await sent(page, 'mail_request');
  await world.emit('mail-window-resumed');
  await page.waitForFunction((count) => window.__hostCalls.filter((call) => call === 'mail_request').length > count, before);

  // The next start of the program: the same profile, locked again.
  await world.restartProgram();
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  assert.equal(await page.title(), 'Quillmarch – Entsperren');
  // The narrow step: the gate fits the width of a small window, nothing scrolls sideways.
  await page.setViewportSize({ width: 360, height: 600 });
  assert.equal(await page.isVisible('#startup-unlock [type=submit]'), true);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 360);
  await screenshot(page, 'host-unlock-360x600');
  assert.deepEqual(await opened.watch.violations(), []);
  await opened.context.close();
});

test('save_attachment goes through the program\'s save dialog: the proposed name, a cancel, the old file kept', async () => {
  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  const save = (filename, text) =>
    page.evaluate(
      ({ filename, text }) =>
        window.__DESKHOST__.core.invoke('save_attachment', { filename, bytes: [...new TextEncoder().encode(text)] }).then(
          (value) => ({ value }),
          (failure) => ({ failure }),
        ),
      { filename, text },
    );
  assert.deepEqual(await save('C:\\Users\\anna\\Plan.txt', 'Plan für März\n'), { value: null });
  const files = async () => (await world.savedFiles()).map((file) => [file.filename, file.bytes.toString()]);
  assert.deepEqual(await files(), [['Plan.txt', 'Plan für März\n']]);

  await world.planSaveDialog([{ cancel: true }]);
  assert.deepEqual(await save('Plan.txt', 'anders'), { failure: 'Speichern abgebrochen.' });
  await world.planSaveDialog([{ location: 'https://example.org/Plan.txt' }]);
  assert.deepEqual(await save('Plan.txt', 'anders'), { failure: 'Der Speicherort konnte nicht geöffnet werden.' });
  assert.deepEqual(await files(), [['Plan.txt', 'Plan für März\n']]);

  // Bytes that are not byte values never reach the dialog.
  const refused = await page.evaluate(() =>
    window.__DESKHOST__.core.invoke('save_attachment', { filename: 'Plan.txt', bytes: 'UGxhbg==' }).catch((failure) => failure),
  );
  assert.match(refused, /^invalid argument `bytes` of command `save_attachment`/);
  assert.deepEqual(await files(), [['Plan.txt', 'Plan für März\n']]);
  await opened.context.close();
});

test('a message with an attachment is written, sent through the SMTP sink and read again when it comes back', async () => {
  const mailbox = await world.mail.addMailbox({ email: 'erika.post@quill.test', name: 'Erika Post', smtpPort: 465 });
  await world.createProfile({ password: appPassword, account: mailbox });
  await world.restartProgram();
  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  await page.waitForSelector('#startup-unlock');
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));

  await page.click('#compose');
  await page.waitForSelector(`${composer}[open]`);
  await fillComposer(page, { to: mailbox.email, subject: 'Notizen für Dienstag', body: 'Hallo Erika,\nanbei die Notizen.' });
  await attachFiles(page, [{ name: 'Notizen.txt', mimeType: 'text/plain', buffer: Buffer.from('Punkt eins\nPunkt zwei\n') }]);
  assert.deepEqual(await attachmentNames(page), ['Notizen.txt · 1 KB']);
  await screenshot(page, 'host-compose-attachment-1380x900');
  assert.equal(await sendComposer(page), false, await page.textContent(`${composer} #compose-error`));

  const delivered = (await world.mail.sent()).filter((message) => message.rcptTo.includes(mailbox.email));
  assert.equal(delivered.length, 1);
  const bytes = delivered[0].data;
  assert.match(bytes, /^Subject: Notizen =\?UTF-8\?B\?ZsO8cg==\?= Dienstag\r$/m);
  assert.match(bytes, /filename="?Notizen\.txt"?/);
  assert.match(bytes, /UHVua3QgZWlucwpQdW5rdCB6d2VpCg==/); // the attachment in Base64

  // The message comes back into the inbox; the next check shows it and it opens with its attachment.
  await world.mail.deliverRaw(mailbox.email, 'INBOX', bytes);
  await world.emit('mail-inbox-changed');
  await page.waitForSelector('.message-link:has-text("Notizen für Dienstag")');
  await page.click('.message-link:has-text("Notizen für Dienstag")');
  await page.waitForSelector('.reader-card');
  assert.match(await page.textContent('.message-body'), /anbei die Notizen/);
  assert.match(await page.textContent('.attachment-area'), /Notizen\.txt/);
  await page.click('[data-attachment="0"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Anhang gespeichert.');
  const saved = (await world.savedFiles()).find((file) => file.filename === 'Notizen.txt');
  assert.equal(saved?.bytes.toString(), 'Punkt eins\nPunkt zwei\n');
  assert.deepEqual(await opened.watch.violations(), []);
  await opened.context.close();
});
