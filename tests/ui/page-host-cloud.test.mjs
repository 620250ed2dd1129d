// The cloud account on the program's own command side with two devices: two test hosts, each
// with a data folder of its own, in one network with the fake account server of the first
// (tests/peers/README.md). Sign-in from the welcome screen, the background synchronisation
// between the devices, shared mailboxes and the two-factor sign-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage } from './support/browser.mjs';
import { startHostWorld, startSecondDevice } from './support/host-world.mjs';
import { settle, until } from './support/mailbox.mjs';

let first;
let second;
let browser;
let cloud;
before(async () => {
  first = await startHostWorld();
  second = await startSecondDevice(first);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await second?.close();
  await first?.close();
});

const email = 'ina@quill.test';
const password = 'Inas-Kontopasswort-1';
const pages = {};

async function open(world, { clock = false } = {}) {
  const opened = await openPage(browser, world, {
    host: true,
    before: async (page) => {
      if (clock) await page.clock.install();
      await page.addInitScript(() => localStorage.setItem('quillmarch-introduction-v1', '{"done":true}'));
    },
  });
  opened.page.on('dialog', (dialog) => dialog.accept());
  return opened;
}

// Signs in through the form in `place` (the welcome card or the dialog); the page reloads.
async function signIn(page, place, { otp = '' } = {}) {
  await page.waitForSelector(`${place} [name=email]`);
  await page.fill(`${place} [name=url]`, cloud.baseUrl);
  await page.fill(`${place} [name=email]`, email);
  await page.fill(`${place} [name=password]`, password);
  await page.fill(`${place} [name=otp]`, otp);
  await Promise.all([page.waitForEvent('load'), page.click(`${place} [type=submit]`)]);
}

const bridge = (page, command, args) =>
  page.evaluate(async ([name, values]) => (await import('/native.js')).invoke(name, values), [command, args]);

test('two devices: sign in on both, a mailbox of one reaches the other with the next 30 s sync, a contact changed on both is the labelled conflict, sign out', async () => {
  cloud = await first.cloud.start({ accounts: [{ email, password }] });
  const a = await open(first);
  pages.a = a;
  await a.page.waitForSelector('#login-container:not([hidden]) [name=url]');
  // The wrong password goes to the server, which refuses it.
  await a.page.fill('#login-container [name=url]', cloud.baseUrl);
  await a.page.fill('#login-container [name=email]', email);
  await a.page.fill('#login-container [name=password]', 'nicht-das-passwort');
  await a.page.click('#login-container [type=submit]');
  await until(a.page, () => document.querySelector('#login-container .cloud-error').textContent !== '');
  assert.equal(await a.page.textContent('#login-container .cloud-error'), 'E-Mail-Adresse oder Passwort ist falsch.');
  await signIn(a.page, '#login-container');
  await a.page.waitForSelector('#login-container [data-cloud-logout]');
  assert.equal(await a.page.textContent('#login-container [data-cloud-email]'), email);
  await until(a.page, (address) => document.getElementById('cloud-sync-status')?.textContent.startsWith(`Mit ${address} abgeglichen · `), email);

  const b = await open(second, { clock: true });
  pages.b = b;
  await signIn(b.page, '#login-container');
  await b.page.waitForSelector('#login-container [data-cloud-logout]');
  await until(b.page, (address) => document.getElementById('cloud-sync-status')?.textContent.startsWith(`Mit ${address} abgeglichen · `), email);

  // A mailbox connected on the first device: its change goes up at once.
  const mailbox = await first.mail.addMailbox({ email: 'ina.post@quill.test', name: 'Ina Post', password: 'Inas-Postfach-1' });
  await first.mail.deliver(mailbox.email, 'INBOX', { subject: 'Vom ersten Gerät', from: { name: 'Kai', address: 'kai@quill.test' }, body: 'Hallo.' });
  const config = { ...mailbox, smtpUsername: '', smtpPassword: '' };
  await bridge(a.page, 'account_connect', { config, masterPassword: password });
  await settle(async () => JSON.stringify((await first.cloud.profile(email)).snapshot).includes(mailbox.email));

  // The second device takes it with its next tick and opens the mailbox.
  assert.equal(await b.page.$('.message-row'), null);
  await b.page.clock.runFor(30000);
  await b.page.waitForSelector('.message-row:has-text("Vom ersten Gerät")');
  assert.equal(await b.page.textContent('#connection-label'), mailbox.email);

  // One contact, then changed on both devices before either knows the other's change.
  const contact = { id: '5f0c2d7e-1a2b-4c3d-8e9f-0a1b2c3d4e5f', name: 'Kai', email: 'kai@quill.test', phone: '', notes: '' };
  const save = (page, changes) => bridge(page, 'app_request', { operation: 'addressbook', payload: { operation: 'save', payload: { contact: { ...contact, ...changes } } } });
  await save(a.page, {});
  await settle(async () => JSON.stringify((await first.cloud.profile(email)).snapshot).includes(contact.id));
  await b.page.clock.runFor(30000);
  await settle(async () => (await bridge(b.page, 'app_request', { operation: 'addressbook', payload: { operation: 'list', payload: {} } })).some((entry) => entry.id === contact.id));

  await save(a.page, { phone: '0301111' });
  await settle(async () => JSON.stringify((await first.cloud.profile(email)).snapshot).includes('0301111'));
  await b.page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(toast.textContent)).observe(toast, { childList: true });
  });
  await save(b.page, { phone: '0302222' });
  const conflict = 'Adressbuch: Derselbe Eintrag wurde gleichzeitig geändert. Die bestehenden Daten bleiben erhalten.';
  await until(b.page, (text) => document.getElementById('cloud-sync-status').textContent === `Abgleich ausstehend: ${text}`, conflict, 'the conflict in the status line');
  assert.equal(await b.page.$eval('#cloud-sync-status', (line) => line.classList.contains('has-error')), true);
  assert.deepEqual(await b.page.evaluate(() => window.__toasts), [`Synchronisierung: ${conflict}`]);
  // The next tick fails the same way: the line again, no second toast.
  await b.page.clock.runFor(30000);
  await settle(async () => (await b.page.evaluate(() => window.__hostCalls.filter((name) => name === 'cloud_sync').length)) >= 4);
  await until(b.page, (text) => document.getElementById('cloud-sync-status').textContent === `Abgleich ausstehend: ${text}`, conflict);
  assert.deepEqual(await b.page.evaluate(() => window.__toasts), [`Synchronisierung: ${conflict}`]);

  // "Serverstand laden" settles it for the second device, without a reload.
  await b.page.click('#cloud-account');
  await b.page.click('#cloud-dialog [data-direction=download]');
  await until(b.page, () => document.getElementById('toast').textContent === 'Profil abgeglichen.');
  const book = await bridge(b.page, 'app_request', { operation: 'addressbook', payload: { operation: 'list', payload: {} } });
  assert.equal(book.find((entry) => entry.id === contact.id).phone, '0301111');

  // Signing out reloads; the device keeps its data but no longer synchronises.
  await b.page.click('#cloud-account');
  await Promise.all([b.page.waitForEvent('load'), b.page.click('#cloud-dialog [data-cloud-logout]')]);
  await until(b.page, () => document.getElementById('cloud-sync-status')?.textContent === 'Nur auf diesem Gerät · Für den Abgleich bei Quillmarch anmelden');
  assert.equal((await bridge(b.page, 'cloud_status', {})).connected, false);
  assert.deepEqual(await b.watch.violations(), []);
  assert.deepEqual(b.watch.problems, []);
});

test('a mailbox shared on the first device is listed on the second; a member is granted; ending the share asks first', async () => {
  const { a, b } = pages;
  await first.cloud.start({ accounts: [{ email: 'ben@quill.test', password: 'Bens-Kontopasswort-1' }] });
  // The second device signs in again, from the account dialog.
  await b.page.click('#cloud-account');
  await signIn(b.page, '#cloud-dialog');
  await b.page.waitForSelector('.message-row');

  await a.page.click('#cloud-account');
  await a.page.click('#cloud-dialog [data-cloud-team]');
  const dialog = 'dialog.security-dialog[open]';
  await a.page.waitForSelector(`${dialog} [name=accountId] option`, { state: 'attached' });
  assert.deepEqual(await a.page.$$eval(`${dialog} [name=accountId] option`, (options) => options.map((option) => option.textContent)), ['ina.post@quill.test']);
  await a.page.fill(`${dialog} [name=name]`, 'Büro');
  await a.page.click(`${dialog} button:text-is("Postfach bereitstellen")`);
  await until(a.page, () => document.getElementById('toast').textContent === 'Gemeinsames Postfach angelegt.');
  await a.page.waitForSelector(`${dialog} .team-entry`);
  assert.equal(await a.page.textContent(`${dialog} .team-entry .field-hint`), 'ina.post@quill.test · Eigentümer');

  await a.page.click(`${dialog} button:text-is("Mitglieder verwalten")`);
  await a.page.fill(`${dialog} .team-members [name=email]`, 'niemand@quill.test');
  await a.page.click(`${dialog} button:text-is("Zugriff speichern")`);
  await until(a.page, () => document.querySelector('dialog.security-dialog .form-error').textContent !== '');
  assert.equal(await a.page.textContent(`${dialog} .form-error`), 'Auf diesem Server gibt es kein anderes Konto mit dieser Adresse.');
  assert.equal(await a.page.isEnabled(`${dialog} button:text-is("Zugriff speichern")`), true);
  await a.page.fill(`${dialog} .team-members [name=email]`, 'ben@quill.test');
  await a.page.click(`${dialog} button:text-is("Zugriff speichern")`);
  await until(a.page, () => document.querySelector('dialog.security-dialog .team-members') === null && document.querySelector('dialog.security-dialog .team-entry') !== null);
  await a.page.click(`${dialog} button:text-is("Mitglieder verwalten")`);
  await a.page.waitForSelector(`${dialog} .team-member`);
  assert.equal(await a.page.textContent(`${dialog} .team-member span`), 'ben@quill.test · Nur Lesen');

  // The second device of the same account lists the share, and its switcher offers it.
  await b.page.click('#cloud-account');
  await b.page.click('#cloud-dialog [data-cloud-team]');
  await b.page.waitForSelector(`${dialog} .team-entry`);
  assert.equal(await b.page.textContent(`${dialog} .team-entry strong`), 'Büro');
  await b.page.keyboard.press('Escape');
  // The next start appends it to the account list.
  await b.page.reload();
  await b.page.waitForSelector('.message-row');
  await until(b.page, () => [...document.querySelectorAll('#account-switch option')].some((option) => option.value.startsWith('team:') && option.textContent === 'ina.post@quill.test'));

  await a.page.click(`${dialog} button:text-is("Freigabe beenden")`);
  await a.page.waitForSelector(`${dialog} .security-content p:text-is("Noch keine gemeinsamen Postfächer.")`);
  await a.page.keyboard.press('Escape');
  const left = await bridge(b.page, 'cloud_team', { payload: { operation: 'list' } });
  assert.deepEqual(left, []);
});

test('two-factor sign-in against the fake: set up with the code, then every action and the next sign-in need it', async () => {
  const { a } = pages;
  const dialog = 'dialog.security-dialog[open]';
  await a.page.click('#cloud-account');
  await a.page.click('#cloud-dialog [data-cloud-security]');
  await a.page.waitForSelector(`${dialog} [data-operation=totp_begin]`);
  assert.match(await a.page.textContent(`${dialog} .security-devices`), /Desktop-App · dieses Gerät/);
  await a.page.fill(`${dialog} [name=password]`, password);
  await a.page.click(`${dialog} [data-operation=totp_begin]`);
  await a.page.waitForSelector(`${dialog} [data-operation=totp_confirm]:visible`);
  assert.equal(await a.page.inputValue(`${dialog} .security-result input`), 'JBSWY3DPEHPK3PXP');
  await a.page.fill(`${dialog} [name=otp]`, '000000');
  await a.page.click(`${dialog} [data-operation=totp_confirm]`);
  await until(a.page, () => document.querySelector('dialog.security-dialog .form-error').textContent !== '');
  assert.equal(await a.page.textContent(`${dialog} .form-error`), 'Der Authenticator-Code ist falsch.');
  await a.page.fill(`${dialog} [name=otp]`, cloud.authenticatorCode);
  await a.page.click(`${dialog} [data-operation=totp_confirm]`);
  await until(a.page, () => document.getElementById('toast').textContent === 'Kontoeinstellungen gespeichert.');
  await a.page.waitForSelector(`${dialog} [data-operation=totp_disable]`);

  // With two-factor sign-in on, the page holds the action back until a code is there.
  const before = await a.page.evaluate(() => window.__hostCalls.filter((name) => name === 'cloud_security').length);
  await a.page.fill(`${dialog} [name=password]`, password);
  await a.page.click(`${dialog} [data-operation=recovery_create]`);
  assert.equal(await a.page.textContent(`${dialog} .form-error`), 'Bitte fülle das Feld „Authenticator-Code“ aus.');
  assert.equal(await a.page.evaluate(() => window.__hostCalls.filter((name) => name === 'cloud_security').length), before);
  await a.page.fill(`${dialog} [name=otp]`, cloud.authenticatorCode);
  await a.page.click(`${dialog} [data-operation=recovery_create]`);
  await a.page.waitForSelector(`${dialog} .security-result input`);
  assert.match(await a.page.inputValue(`${dialog} .security-result input`), /^WIEDER-/);

  // The other device is signed out from here; then this one signs out and needs the code again.
  assert.equal(await a.page.$$eval(`${dialog} .security-session`, (entries) => entries.length), 2);
  await a.page.click(`${dialog} [data-revoke=others]`);
  // The dialog opens anew with this device alone.
  await until(a.page, () => document.querySelectorAll('dialog.security-dialog[open] .security-session').length === 1, undefined, 'one session left');
  assert.match(await a.page.textContent(`${dialog} .security-session`), /^Desktop-App · dieses Gerät/);
  await a.page.keyboard.press('Escape');
  await a.page.click('#cloud-account');
  await Promise.all([a.page.waitForEvent('load'), a.page.click('#cloud-dialog [data-cloud-logout]')]);
  // The profile now holds the mailbox: the page opens it, and the sign-in is in the dialog.
  await a.page.waitForSelector('.message-row');
  await a.page.click('#cloud-account');
  await a.page.waitForSelector('#cloud-dialog [name=otp]');
  await a.page.fill('#cloud-dialog [name=url]', cloud.baseUrl);
  await a.page.fill('#cloud-dialog [name=email]', email);
  await a.page.fill('#cloud-dialog [name=password]', password);
  await a.page.click('#cloud-dialog [type=submit]');
  await until(a.page, () => document.getElementById('cloud-error').textContent !== '');
  assert.equal(await a.page.textContent('#cloud-error'), 'E-Mail-Adresse oder Passwort ist falsch.');
  await signIn(a.page, '#cloud-dialog', { otp: cloud.authenticatorCode });
  await a.page.waitForSelector('.message-row');
  await until(a.page, (address) => document.getElementById('cloud-sync-status')?.textContent.startsWith(`Mit ${address} abgeglichen · `), email);
  assert.deepEqual(await a.watch.violations(), []);
  assert.deepEqual(a.watch.problems, []);
});
