// The settings, the account import and the address book on the program's own command side (the
// test host): the real dispatcher, a real profile file, Dovecot and the SMTP sink, and the host's
// scripted web services standing in for the Microsoft identity platform.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, assertClean } from './support/browser.mjs';
import { startHostWorld, openUnlockedPage, unlockGate, runCommand } from './support/host-world.mjs';
import { until, toastIs } from './support/mailbox.mjs';
import { accountPair, code, pngFile, qrPng } from './support/thunderbird-qr.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const firstPassword = 'Erstes-App-Passwort';
const secondPassword = 'Zweites-App-Passwort';
// The shared-preferences test starts a new profile with it.
const thirdPassword = 'Drittes-App-Passwort';
let account = null;

const unlock = unlockGate;

// The next start of the program: the profile is locked, the gate asks.
const openUnlocked = (password, cached) => openUnlockedPage(world, browser, password, cached);

async function openGroup(page, group) {
  await page.click('#settings');
  await page.click(`[data-settings-group="${group}"]`);
}

test('the fetch preferences are saved in preferences.json and read back by the next panel', async () => {
  account = await world.mail.addMailbox({ email: 'lena@quill.test', name: 'Lena Sommer', password: 'Lena-Mail-1' });
  await world.createProfile({ password: firstPassword, account });
  const opened = await openUnlocked(firstPassword);
  const { page } = opened;
  await openGroup(page, 'poll');
  await page.waitForSelector('#poll-settings');
  // Background reporting would need the desktop keyring; the test keeps it off.
  await page.uncheck('#poll-settings [name=backgroundEnabled]');
  await page.selectOption('#poll-settings [name=pollSeconds]', { label: 'Jede Stunde' });
  await page.uncheck('#poll-settings [name=sentCopy]');
  await page.click('text=Abrufeinstellungen speichern');
  await toastIs(page, 'Abrufeinstellungen gespeichert.');

  await world.restartProgram();
  await page.reload();
  await unlock(page, firstPassword);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  await openGroup(page, 'poll');
  await page.waitForSelector('#poll-settings');
  assert.equal(await page.inputValue('#poll-settings [name=pollSeconds]'), '3600');
  assert.equal(await page.isChecked('#poll-settings [name=sentCopy]'), false);
  assert.equal(await page.isChecked('#poll-settings [name=backgroundEnabled]'), false);
  await until(page, () => document.getElementById('mail-refresh-text').textContent.includes('Abruf alle 60 Minuten'));
  await assertClean(opened);
});

test('the app password changes in the profile file (with background reporting off): the old one no longer unlocks, the new one does', async () => {
  const opened = await openUnlocked(firstPassword);
  const { page } = opened;
  await openGroup(page, 'security');
  await page.fill('#password-settings [name=currentPassword]', firstPassword);
  await page.fill('#password-settings [name=newPassword]', secondPassword);
  await page.fill('#password-settings [name=repeat]', secondPassword);
  await page.click('#password-settings [type=submit]');
  await toastIs(page, 'App-Passwort geändert.');

  await world.restartProgram();
  await page.reload();
  await unlock(page, firstPassword);
  await page.waitForFunction(() => document.getElementById('startup-unlock-error').textContent !== '');
  assert.equal(await page.textContent('#startup-unlock-error'), 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  await unlock(page, secondPassword);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  assert.equal(await page.textContent('#connection-label'), 'lena@quill.test');
  await assertClean(opened);
});

test('two accounts from a QR image are tested against Dovecot and the SMTP sink and kept in the profile', async () => {
  const bert = await world.mail.addMailbox({ email: 'bert@quill.test', name: 'Bert', password: 'Bert-Mail-1', smtpPort: 465 });
  const clara = await world.mail.addMailbox({ email: 'clara@quill.test', name: 'Clara', password: 'Clara-Mail-1', smtpPort: 587 });
  const wrong = { ...clara, email: 'dora@quill.test', username: 'dora@quill.test', password: 'falsch' };
  const opened = await openUnlocked(secondPassword);
  const { page } = opened;
  await openGroup(page, 'accounts');
  await page.click('#thunderbird-import-open');
  await page.waitForSelector('#thunderbird-import[open]');
  await page.setInputFiles('#tb-image', pngFile(await qrPng(code(1, 1, accountPair(account), accountPair(bert), accountPair(clara), accountPair(wrong)))));
  await until(page, () => document.getElementById('tb-progress').textContent === '1 von 1 QR-Codes eingelesen. Bitte die Konten prüfen.');
  assert.equal(await page.locator('.tb-account').nth(0).locator('[type=checkbox]').isDisabled(), true, 'lena is connected already');
  await page.click('#tb-import');
  await until(page, () => document.querySelector('.tb-account:nth-of-type(4) .tb-result')?.textContent.length > 0 && document.getElementById('tb-import') && !document.getElementById('tb-import').disabled, undefined, 'the import ran');
  assert.equal(await page.locator('.tb-account').nth(1).locator('.tb-result').textContent(), 'Verbunden.');
  assert.equal(await page.locator('.tb-account').nth(2).locator('.tb-result').textContent(), 'Verbunden.');
  assert.match(await page.locator('.tb-account').nth(3).locator('.tb-result').textContent(), /IMAP-Anmeldung fehlgeschlagen/);
  assert.equal(await page.textContent('#tb-error'), '2 Postfächer verbunden. Bitte die Hinweise bei den übrigen Konten prüfen.');
  assert.equal(await page.locator('.tb-account').nth(1).locator('[type=checkbox]').isDisabled(), true, 'an imported account stays disabled');

  await page.click('[aria-label="Import schließen"]');
  await world.restartProgram();
  await page.reload();
  await unlock(page, secondPassword);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  const listed = await page.evaluate(async () => (await import('/native.js')).invoke('account_list'));
  assert.deepEqual(listed.accounts.map((entry) => entry.email).sort(), ['bert@quill.test', 'clara@quill.test', 'lena@quill.test']);
  await assertClean(opened);
});

test('imported contacts are kept in the encrypted profile', async () => {
  const opened = await openUnlocked(secondPassword);
  const { page } = opened;
  await page.click('#addressbook');
  await page.waitForSelector('.addressbook-dialog[open]');
  const cards = ['BEGIN:VCARD', 'VERSION:4.0', 'FN:Eva Lang', 'EMAIL:eva@quill.test', 'EMAIL:eva.privat@quill.test', 'TEL:+49 40 2', 'END:VCARD', ''].join('\r\n');
  await page.setInputFiles('#contact-import', { name: 'eva.vcf', mimeType: 'text/vcard', buffer: Buffer.from(cards) });
  await toastIs(page, '2 Kontakte importiert.');
  await page.setInputFiles('#contact-import', { name: 'eva.vcf', mimeType: 'text/vcard', buffer: Buffer.from(cards.replaceAll('eva@', 'EVA@')) });
  await toastIs(page, '0 Kontakte importiert.');

  await world.restartProgram();
  await page.reload();
  await unlock(page, secondPassword);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  await page.click('#addressbook');
  await page.waitForSelector('.addressbook-dialog .contact-row');
  assert.deepEqual(
    await page.$$eval('.contact-row', (rows) => rows.map((row) => row.textContent)),
    ['Eva Langeva@quill.test', 'Eva Langeva.privat@quill.test'],
  );
  await assertClean(opened);
});

test('the Microsoft sign-in reaches the host\'s identity service through the seam, and closing the dialog cancels it', async () => {
  const { https } = await world.web.services();
  await world.web.clear();
  await world.web.script([
    {
      method: 'POST',
      path: '/consumers/oauth2/v2.0/devicecode',
      json: { device_code: 'geraet-1', user_code: 'HOST-CODE', verification_uri: 'https://microsoft.com/devicelogin', expires_in: 600, interval: 5 },
    },
  ]);
  const opened = await openUnlocked(secondPassword);
  const { page } = opened;
  await openGroup(page, 'accounts');
  await page.click('#outlook-settings');
  await page.waitForSelector('#outlook-dialog[open]');
  await page.fill('#outlook-dialog [name=email]', 'lena@firma.example');
  await page.fill('#outlook-dialog [name=clientId]', '11111111-2222-4333-8444-555555555555');
  await page.selectOption('#outlook-dialog [name=kind]', 'consumers');
  await page.click('text=Bei Microsoft anmelden');
  await until(page, () => !document.querySelector('#outlook-dialog .outlook-code').hidden, undefined, 'the code is shown');
  assert.equal(await page.inputValue('#outlook-dialog [name=userCode]'), 'HOST-CODE');
  assert.equal(await page.textContent('#outlook-dialog .outlook-expiry'), 'Der Code ist ungefähr 10 Minuten gültig.');
  const [request] = await world.web.requests('localhost');
  assert.equal(request.method, 'POST');
  assert.equal(request.target, '/consumers/oauth2/v2.0/devicecode');
  assert.match(request.body, /client_id=11111111-2222-4333-8444-555555555555/);
  assert.ok(https.startsWith('https://localhost:'));

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__hostAnswered.includes('outlook_cancel'));
  await assertClean(opened);
});

test('the shared preferences: a cached compact choice moves into a new profile, is saved there, and the profile wins on the next device', async () => {
  const sharedPreferences = (page) =>
    page.evaluate(async () => (await import('/native.js')).invoke('app_request', { operation: 'profile_preferences', payload: {} }));
  await world.createProfile({ password: thirdPassword, account });
  // A device that chose the compact list before its choices travelled with the profile.
  const first = await openUnlocked(thirdPassword, { 'corvalis-compact': 'true' });
  await first.page.waitForSelector('.mail-card.compact');
  await until(first.page, () => document.querySelector('[data-density]')?.getAttribute('aria-pressed') === 'true', undefined, 'the compact list');
  assert.equal((await sharedPreferences(first.page)).compact, true, 'moved into the profile on unlocking');
  await first.page.click('[data-density]');
  await first.page.waitForSelector('.mail-card:not(.compact)');
  assert.equal((await sharedPreferences(first.page)).compact, false);
  assert.equal(await first.page.evaluate(() => localStorage.getItem('corvalis-compact')), 'false');
  await assertClean(first);

  // Another device still remembers the compact list: the profile's choice wins there.
  const second = await openUnlocked(thirdPassword, { 'corvalis-compact': 'true' });
  await until(second.page, () => localStorage.getItem('corvalis-compact') === 'false', undefined, 'the cache following the profile');
  await second.page.waitForSelector('.mail-card:not(.compact)');
  assert.equal((await sharedPreferences(second.page)).compact, false);
  await assertClean(second);
});

test('the assistant and the knowledge service reach the host\'s HTTPS fake: a typed server directly, the fixed addresses through connect-to', async () => {
  const { https, names } = await world.web.services();
  const [knowledgeHost, defaultAiHost] = names;
  await world.web.clear();
  await world.web.script([
    {
      host: 'localhost',
      method: 'POST',
      path: '/v1/chat/completions',
      json: { choices: [{ finish_reason: 'stop', message: { role: 'assistant', content: 'Kurz gefasst.' } }] },
    },
    {
      host: defaultAiHost,
      method: 'POST',
      path: '/v1/responses',
      json: { status: 'completed', output: [{ type: 'message', content: [{ type: 'output_text', text: 'Vom voreingestellten Server.' }] }] },
    },
    { host: knowledgeHost, method: 'GET', path: '/api/mail/capabilities', json: { apiVersion: '1', kind: 'personal', knowledgeAllowed: true } },
  ]);
  const opened = await openUnlocked(thirdPassword);
  const { page } = opened;
  const run = (name, args) => runCommand(page, name, args);
  const message = { subject: 'Angebot', from: 'lena@quill.test', text: 'Bitte bis Freitag antworten.' };

  assert.equal(await run('ai_set_enabled', { enabled: true }), null);
  const typed = { baseUrl: `${https}/v1`, protocol: 'chat-completions', apiKey: 'ki-schluessel-1', model: 'klein', examples: [] };
  assert.equal(await run('ai_configure', { config: typed, masterPassword: '' }), null);
  assert.equal(await run('ai_request', { mode: 'summary', message, draft: '', instruction: '' }), 'Kurz gefasst.');
  const [asked] = await world.web.requests('localhost');
  assert.equal(asked.target, '/v1/chat/completions');
  assert.equal(asked.headers.Authorization, 'Bearer ki-schluessel-1');

  const preset = { apiKey: 'ki-schluessel-2', model: 'klein', examples: [] };
  assert.equal(await run('ai_configure', { config: preset, masterPassword: '' }), null);
  assert.equal(await run('ai_request', { mode: 'summary', message, draft: '', instruction: '' }), 'Vom voreingestellten Server.');
  const [fixed] = await world.web.requests(defaultAiHost);
  assert.equal(fixed.target, '/v1/responses');
  assert.equal(fixed.headers.Authorization, 'Bearer ki-schluessel-2');

  const key = `rn_mail_${'a'.repeat(48)}${'0'.repeat(15)}1`;
  const settings = { apiKey: key, categories: [{ id: 'rechnung', name: 'Rechnungen' }], replyStyle: 'neutral', knowledgeStorage: true };
  assert.equal(await run('rn_configure', { config: settings, masterPassword: '' }), null);
  const status = await run('rn_status', {});
  assert.equal(status.knowledgeExportAllowed, true, JSON.stringify(status));
  const [capabilities] = await world.web.requests(knowledgeHost);
  assert.equal(capabilities.target, '/api/mail/capabilities');
  assert.equal(capabilities.headers.Authorization, `Bearer ${key}`);
  await assertClean(opened);
});

test('the update panel against the host\'s update server: settings saved, a signed offer checked, downloaded and verified, and the installer started after the confirm', async () => {
  const { https } = await world.web.services();
  // 2,345,678 bytes: announced as 2.3 MB.
  const installer = `#!/bin/sh\n# Quillmarch 0.8.0\n${'#'.repeat(2345678 - 30)}\n`;
  const offer = await world.updates.offer({ version: '0.8.0', notes: 'Schnellere Suche.', installer });
  assert.equal(offer.size, 2345678);
  await world.web.clear();
  await world.web.script([
    { host: 'localhost', method: 'GET', path: '/updates/stable.json', body: offer.envelope, contentType: 'application/json' },
    { host: 'localhost', method: 'GET', path: `/updates/${offer.file}`, body: installer, contentType: 'application/octet-stream' },
  ]);
  const opened = await openUnlocked(thirdPassword);
  const { page } = opened;
  await openGroup(page, 'app');
  await page.waitForSelector('.update-settings');
  const status = () => page.textContent('.update-settings .update-status');
  const statusIs = async (text) => {
    try {
      await until(page, (expected) => document.querySelector('.update-settings .update-status').textContent === expected, text, `the status "${text}"`);
    } catch (failure) {
      assert.equal(await status(), text, failure.message);
    }
  };
  assert.match(await page.textContent('.update-settings'), /Installierte Version: \d+\.\d+\.\d+/);
  // The line under the panels names the same version, from the program.
  const installed = (await page.textContent('.update-settings h3 + p')).replace('Installierte Version: ', '');
  await until(page, (version) => document.querySelector('.settings-version').textContent === `Quillmarch ${version} · Linux, Android & Web`, installed, 'the version line');

  await page.fill('#update-settings [name=server]', `${https}/`);
  await page.uncheck('#update-settings [name=automatic]');
  await page.click('text=Update-Einstellungen speichern');
  await statusIs('Update-Einstellungen gespeichert.');
  const saved = await page.evaluate(async () => (await import('/native.js')).invoke('update_request', { operation: 'status', payload: {} }));
  assert.equal(saved.server, https);
  assert.equal(saved.automatic, false);
  await page.click('.update-settings button:text-is("Nach Updates suchen")');
  await statusIs('Version 0.8.0 verfügbar (2.3 MB). Schnellere Suche.');
  assert.equal(await page.isVisible('.update-settings button:text-is("Herunterladen")'), true);
  assert.equal(await page.isVisible('.update-settings button:text-is("Update installieren")'), false);
  await page.click('.update-settings button:text-is("Herunterladen")');
  await statusIs('Version 0.8.0 wurde geprüft und ist bereit zur Installation.');

  const asked = [];
  page.once('dialog', (dialog) => {
    asked.push(dialog.message());
    dialog.accept();
  });
  await page.click('.update-settings button:text-is("Update installieren")');
  // The installer's start is recorded before the program's request to end: wait for both.
  let installs = [];
  const recorded = () => installs.length > 0 && installs[0].ended != null;
  for (let attempt = 0; attempt < 100 && !recorded(); attempt += 1) {
    installs = await world.updates.installs();
    if (!recorded()) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.deepEqual(asked, ['Update jetzt installieren? Unter Linux wird die App geschlossen und der Installer geöffnet.']);
  assert.equal(installs.length, 1);
  assert.match(installs[0].path, /\/update-cache\/Corvalis-Update\.run$/);
  assert.equal(installs[0].bytes, installer, 'the verified download is what starts');
  assert.equal(installs[0].ended, 0, 'the program asks to end with status 0');
  assert.equal(await status(), 'Installation wird geöffnet …');

  const seen = (await world.web.requests('localhost')).map((request) => `${request.method} ${request.target}`);
  assert.deepEqual(seen, ['GET /updates/stable.json', `GET /updates/${offer.file}`]);
  await assertClean(opened);
});

test('Radicale starts in the host on first use with its calendars, and the program connects one through its CalDAV seams', async () => {
  const dav = await world.radicale({
    users: [{ name: 'lena@quill.test', password: 'Lena-Kalender' }],
    calendars: [{ user: 'lena@quill.test', id: 'arbeit', name: 'Arbeit' }],
  });
  assert.match(dav.baseUrl, /^https:\/\/localhost:\d+$/);
  assert.equal(dav.calendars.arbeit, `${dav.baseUrl}/lena%40quill.test/arbeit/`);
  assert.equal(dav.programCalendars.arbeit, 'https://kalender.test/lena%40quill.test/arbeit/');
  const ics = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Quill Test//DE', 'BEGIN:VEVENT', 'UID:planung-1', 'DTSTAMP:20261201T080000Z', 'DTSTART:20261218T090000Z', 'DTEND:20261218T100000Z', 'SUMMARY:Planung', 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');
  const again = await world.radicale({ calendars: [{ user: 'lena@quill.test', id: 'privat', events: [{ file: 'planung.ics', ics }] }] });
  assert.equal(again.port, dav.port, 'one Radicale per host');

  // The program connects the calendar under its public-looking name, through the CalDAV seams.
  const opened = await openUnlocked(thirdPassword);
  const { page } = opened;
  const app = (operation, payload) =>
    page.evaluate(
      async ([name, values]) => {
        try {
          return await (await import('/settings-extra.js')).appRequest(name, values);
        } catch (error) {
          return { failure: error.message };
        }
      },
      [operation, payload],
    );
  const source = { id: '4a1f6c2e-8d3b-4f5a-9c7e-2b6d8e0f1a3c', name: 'Privat', url: again.programCalendars.privat, kind: 'caldav', username: 'lena@quill.test', password: 'Lena-Kalender' };
  assert.deepEqual(await app('calendar_remote', { operation: 'connect', payload: { source, timezone: 'Europe/Berlin' } }), { connected: true });
  const events = await app('calendar_load', {});
  assert.deepEqual(
    events.filter((event) => event.sourceId === source.id).map((event) => event.title ?? event.summary),
    ['Planung'],
    JSON.stringify(events),
  );
  const wrong = { ...source, id: '5b2a7d3f-9e4c-4a6b-8d8f-3c7e9f1b2a4d', password: 'falsch' };
  const refused = await app('calendar_remote', { operation: 'connect', payload: { source: wrong } });
  assert.equal(refused.failure, 'Kalenderanfrage fehlgeschlagen (HTTP 401).', 'Radicale itself refused the password');
  await assertClean(opened);
});
