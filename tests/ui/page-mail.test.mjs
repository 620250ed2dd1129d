// The gate, the account forms, "Alle Postfächer", search, paging and the message actions' refusals,
// against the fake command side; and the demo mailbox's reader in a plain browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { appPassword, openMailbox, quiet, sampleRows, settle, subjects, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const mailOperation = (operation, test = () => true) => (name, args) =>
  name === 'mail_request' && args.operation === operation && test(args.payload ?? {});

test('after a restart the gate unlocks, and the stored list shows before the server answers', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  native.unlocked = false;
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'masterPassword');
  assert.equal(await page.textContent('#connection-label'), 'Nicht angemeldet');
  assert.equal(await page.textContent('#cloud-account'), 'Bei Quillmarch anmelden');
  assert.deepEqual(await page.evaluate(() => ['compose', 'area-mail', 'area-calendar', 'search'].map((id) => document.getElementById(id).disabled)), [
    true,
    true,
    true,
    true,
  ]);

  const unlock = native.hold((name) => name === 'account_unlock');
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await unlock.arrived;
  assert.equal(await page.isDisabled('#startup-unlock [type=submit]'), true, 'the button waits with the request');
  const list = native.hold(mailOperation('list'));
  unlock.release();
  await list.arrived;
  await until(page, () => document.querySelectorAll('.message-row').length === 3);
  assert.deepEqual(await subjects(page), ['Alpha', 'Beta', 'Gamma']);
  assert.match(await page.textContent('#mail-heading'), /3 Nachrichten · 3 ungelesen/);
  assert.match(await page.textContent('#mail-refresh-text'), /Letzter Abruf \d\d:\d\d/, 'the stored copy brings its time');
  list.release();
  await settle(() => quiet(page));
  assert.equal(await page.evaluate(() => document.body.classList.contains('login-required')), false);
  await assertClean(opened);
});

test('an unlock from the backup of a damaged profile shows its warning at the gate', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  const sentence = 'Der Passwortspeicher war beschädigt und wurde aus der Sicherung geöffnet.';
  native.overrides.set('account_unlock', (args, side) => ({ ...side.unlock(args), warning: sentence }));
  native.unlocked = false;
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await until(page, () => document.querySelectorAll('.message-row').length === 3);
  assert.equal(await page.textContent('#toast'), sentence);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
  await settle(() => quiet(page));
  await assertClean(opened);
});

test('a profile without an active account leads through a second check to the welcome screen; a failed check can be retried', async () => {
  const opened = await openMailbox(browser, server, { rows: [], accounts: [], unlocked: false, wait: false });
  const { page, native } = opened;
  await page.waitForSelector('#startup-unlock');
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await page.waitForSelector('text=Postfach direkt einrichten');
  assert.deepEqual(
    native.calls.map((call) => call.name).filter((name) => ['account_status', 'account_unlock', 'cloud_team'].includes(name)),
    ['account_status', 'account_unlock', 'account_status', 'cloud_team'],
  );

  native.hold((name) => name === 'account_status').fail('App-Speicher ist gesperrt.');
  await page.reload();
  await page.waitForSelector('text=Das App-Profil konnte nicht geöffnet werden');
  assert.equal(await page.textContent('[role=alert]'), 'App-Speicher ist gesperrt.');
  await screenshot(page, 'gate-error');
  await page.click('text=Erneut versuchen');
  await page.waitForSelector('text=Postfach direkt einrichten');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), false, 'the welcome screen has no step back');
  await assertClean(opened);
});

test('the account form of an open profile: no app password, the address as user name, ports as numbers, sentences unchanged', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native, world } = opened;
  const second = world.addMailbox({ email: 'zweit@quill.test', name: 'Anna Berg', password: 'Zweites-1', imapHost: 'imap.zweit.test', smtpHost: 'smtp.zweit.test' });
  await page.click('#add-mailbox');
  const form = '#account-form';
  await page.waitForSelector(form);
  assert.equal(await page.locator(`${form} [name=masterPassword]`).count(), 0);
  assert.deepEqual(
    await page.evaluate((selector) => ['imapPort', 'smtpPort', 'name'].map((name) => document.querySelector(selector).elements[name].value), form),
    ['993', '587', 'Anna Berg'],
  );
  await page.fill(`${form} [name=email]`, second.email);
  await page.fill(`${form} [name=password]`, second.password);
  await page.fill(`${form} [name=imapHost]`, 'imap zweit.test');
  await page.fill(`${form} [name=smtpHost]`, second.smtpHost);
  await page.click(`${form} [type=submit]`);
  await until(page, () => document.getElementById('account-error').textContent !== '');
  assert.equal(await page.textContent('#account-error'), 'Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.');
  assert.deepEqual(native.named('account_connect').at(-1).args, {
    config: {
      name: 'Anna Berg',
      email: second.email,
      username: second.email,
      password: second.password,
      imapHost: 'imap zweit.test',
      imapPort: 993,
      smtpHost: second.smtpHost,
      smtpPort: 587,
      smtpUsername: '',
      smtpPassword: '',
    },
    masterPassword: '',
  });
  await page.fill(`${form} [name=imapHost]`, second.imapHost);
  await page.click(`${form} [type=submit]`);
  await until(page, () => document.getElementById('connection-label').textContent === 'zweit@quill.test');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
  assert.equal(await page.textContent('#toast'), 'Dein Mailkonto ist verbunden.');
  assert.deepEqual(await subjects(page), []);
  assert.match(await page.textContent('.empty-state'), /Hier ist noch Platz\./);
  await assertClean(opened);
});

test('the forms check themselves in German: the first refused field gets the focus and its sentence, nothing is sent', async () => {
  // The unlock gate of a locked profile.
  const locked = await openMailbox(browser, server, { unlocked: false, wait: false });
  await locked.page.waitForSelector('#startup-unlock');
  await locked.page.click('#startup-unlock [type=submit]');
  assert.equal(await locked.page.textContent('#startup-unlock-error'), 'Bitte fülle das Feld „App-Passwort“ aus.');
  assert.equal(await locked.page.evaluate(() => document.activeElement.name), 'masterPassword');
  assert.equal(locked.native.named('account_unlock').length, 0);
  await assertClean(locked);

  // The first mailbox of a new profile, with its app password.
  const fresh = await openMailbox(browser, server, {
    rows: [],
    accounts: [],
    unlocked: false,
    wait: false,
    setup: ({ native, world }) => {
      native.profile = null;
      world.addMailbox({ email: 'anna@quill.test', name: 'Anna Berg', password: 'Mail-0', imapHost: 'imap0.quill.test', smtpHost: 'smtp0.quill.test' });
    },
  });
  const { page, native } = fresh;
  await page.click('#start-onboarding');
  const form = '#account-form';
  await page.waitForSelector(form);
  const refusal = async (what) => {
    await page.click(`${form} [type=submit]`);
    return page.evaluate(() => [document.getElementById('account-error').textContent, document.activeElement.name]);
  };
  assert.deepEqual(await refusal(), ['Bitte fülle das Feld „Dein Name“ aus.', 'name']);
  await page.fill(`${form} [name=name]`, 'Anna Berg');
  await page.fill(`${form} [name=email]`, 'anna@');
  assert.deepEqual(await refusal(), ['Bitte gib bei „E-Mail-Adresse“ eine gültige E-Mail-Adresse an.', 'email']);
  await page.fill(`${form} [name=email]`, 'anna@quill.test');
  await page.fill(`${form} [name=password]`, 'Mail-0');
  await page.fill(`${form} [name=imapHost]`, 'imap0.quill.test');
  await page.fill(`${form} [name=imapPort]`, '70000');
  assert.deepEqual(await refusal(), ['Bitte gib bei „IMAP-Port (TLS)“ eine ganze Zahl von 1 bis 65535 an.', 'imapPort']);
  await page.fill(`${form} [name=imapPort]`, '993');
  await page.fill(`${form} [name=smtpHost]`, 'smtp0.quill.test');
  await page.type(`${form} [name=masterPassword]`, 'kurz');
  assert.deepEqual(await refusal(), ['Bitte gib bei „App-Passwort zum Verschlüsseln“ mindestens 8 Zeichen ein.', 'masterPassword']);
  assert.equal(native.named('account_connect').length, 0, 'nothing was sent meanwhile');
  await screenshot(page, 'form-refusal-1380x900');

  await page.type(`${form} [name=masterPassword]`, '-genug');
  await page.click(`${form} [type=submit]`);
  await until(page, () => document.getElementById('settings-dialog').open === false);
  assert.equal(native.named('account_connect').length, 1);
  assert.equal(await page.textContent('#toast'), 'Dein Mailkonto ist verbunden.');
  await assertClean(fresh);
});

test('"Alle Postfächer": rows of an account that fails stay, with its failure as a warning', async () => {
  const accounts = [
    { email: 'anna@quill.test', name: 'Anna Berg' },
    { email: 'team@quill.test', name: 'Anna Berg' },
  ];
  const rows = [
    ...sampleRows(['Privat 1', 'Privat 2']),
    ...sampleRows(['Team 1']).map((row) => ({ ...row, account: 'team@quill.test', date: new Date(Date.now() - 15 * 60000).toISOString() })),
  ];
  const opened = await openMailbox(browser, server, { rows, accounts });
  const { page, world } = opened;
  await settle(() => quiet(page));
  await page.selectOption('#account-switch', 'all');
  await until(page, () => document.querySelectorAll('.message-row').length === 3);
  assert.deepEqual(await subjects(page), ['Privat 1', 'Team 1', 'Privat 2']);
  await until(page, () => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '3');

  world.setReachable('team@quill.test', false);
  await page.click('#mail-refresh-now');
  await until(page, () => document.getElementById('toast').classList.contains('error'));
  assert.equal(await page.textContent('#toast'), 'team@quill.test: Der IMAP-Server ist nicht erreichbar.');
  assert.deepEqual(await subjects(page), ['Privat 1', 'Team 1', 'Privat 2']);
  await screenshot(page, 'unified-warning');

  // Back to one account: the switcher asks the program to make it the active one.
  await page.selectOption('#account-switch', { label: 'anna@quill.test' });
  await until(page, () => document.getElementById('connection-label').textContent === 'anna@quill.test');
  assert.deepEqual(await subjects(page), ['Privat 1', 'Privat 2']);
  await assertClean(opened);
});

test('search asks the server once, 350 ms after the last key, and says when nothing was found', async () => {
  const opened = await openMailbox(browser, server, { clock: true });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);
  const searches = () => native.mailCalls('list').filter((call) => call.args.payload.query);
  await page.focus('#search');
  await page.keyboard.type('Bet');
  await page.clock.runFor(349);
  await settle(() => quiet(page));
  assert.equal(searches().length, 0);
  await page.clock.runFor(1);
  await settle(async () => searches().length === 1 && (await quiet(page)));
  assert.equal(searches()[0].args.payload.query, 'Bet');
  await until(page, () => document.querySelectorAll('.message-row').length === 1);
  assert.deepEqual(await subjects(page), ['Beta']);

  await page.fill('#search', 'nirgends');
  await page.clock.runFor(400);
  await settle(async () => searches().length === 2 && (await quiet(page)));
  await until(page, () => document.querySelector('.empty-state')?.textContent.includes('Keine Treffer.'));
  assert.match(await page.textContent('.empty-state'), /Versuche einen anderen Absender oder Betreff\./);
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true, 'a step back leaves the search');
  await until(page, () => document.querySelectorAll('.message-row').length === 3);
  assert.equal(await page.inputValue('#search'), '');
  await assertClean(opened);
});

test('pages of 30, more rows on request, and the step back through reader, selection and folder', async () => {
  const rows = sampleRows(Array.from({ length: 130 }, (_, index) => `Nachricht ${String(index + 1).padStart(3, '0')}`));
  const opened = await openMailbox(browser, server, { rows });
  const { page, native } = opened;
  await settle(() => quiet(page));
  assert.equal(await page.textContent('.pagination > span'), '1–30 von 100');
  assert.match(await page.textContent('#mail-heading'), /130 Nachrichten · 100 ungelesen geladen/);
  await page.click('[data-page="next"]');
  assert.equal(await page.textContent('.pagination > span'), '31–60 von 100');
  assert.equal((await subjects(page))[0], 'Nachricht 031');
  await page.click('text=Weitere Nachrichten laden');
  await until(page, () => document.querySelector('.pagination > span').textContent === '31–60 von 130');
  assert.equal(native.mailCalls('list').at(-1).args.payload.cursor, rows[99].id);
  assert.equal(await page.locator('text=Weitere Nachrichten laden').count(), 0);

  await page.click('.message-link:has-text("Nachricht 031")');
  await page.waitForSelector('.reader-card');
  await settle(() => quiet(page));
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  await page.waitForSelector('.message-list');
  assert.equal(await page.textContent('.pagination > span'), '31–60 von 130', 'back on the same page');
  await page.check('.message-row:has-text("Nachricht 032") [data-select]');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  assert.equal(await page.locator('.selected-count').count(), 0);
  await page.click('[data-folder="Sent"]');
  await until(page, () => document.title === 'Quillmarch – Gesendet');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  await until(page, () => document.title === 'Quillmarch – Posteingang');
  await settle(() => quiet(page));
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), false, 'the overview is the last step');
  await assertClean(opened);
});

test('archive and trash are refused before any server call when the folder is missing or already shown', async () => {
  // A server without an archive whose trash is only known by its German name.
  const rows = [...sampleRows(['Alpha']), { ...sampleRows(['Alt'])[0], folder: 'Papierkorb' }];
  const folders = [
    ['INBOX', ''],
    ['Papierkorb', ''],
  ];
  const opened = await openMailbox(browser, server, { rows, accounts: [{ email: 'anna@quill.test', name: 'Anna', folders }] });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.check('.message-row:has-text("Alpha") [data-select]');
  await page.click('.selection-actions [data-action="archive"]');
  assert.equal(await page.textContent('#toast'), 'Es wurde kein Archivordner gefunden. Bitte richte ihn beim Mailanbieter ein.');
  await page.click('[data-folder="Papierkorb"]');
  await until(page, () => document.title === 'Quillmarch – Papierkorb');
  await page.click('.message-link:has-text("Alt")');
  await page.waitForSelector('.reader-card');
  await page.click('.reader-actions [data-action="trash"]');
  assert.equal(await page.textContent('#toast'), 'Die Nachricht liegt bereits in diesem Ordner.');
  assert.equal(native.mailCalls('move').length, 0);
  assert.equal(await page.locator('.reader-card').count(), 1, 'the reader stays');
  await assertClean(opened);
});

test('the demo mailbox reads, marks and archives in a plain browser, and the AI switch works without the program', async () => {
  server.setDispatcher(async () => {
    throw 'Unbekannter Befehl.';
  });
  const opened = await openPage(browser, server);
  const { page } = opened;
  await page.waitForSelector('.message-row');
  await until(page, () => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '4');
  await page.click('.message-link[data-open="2"]');
  await page.waitForSelector('.reader-card');
  assert.equal(await page.textContent('.reader-title'), 'Testumgebung ist bereit');
  assert.match(await page.textContent('.demo-summary'), /^Kurz zusammengefasst · Demo/);
  await until(page, () => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '3');
  await screenshot(page, 'demo-reader');
  await page.click('.reader-actions [data-action="archive"]');
  await page.waitForSelector('.message-list');
  assert.equal(await page.textContent('#toast'), 'Nachricht archiviert.');
  assert.equal(await page.locator('.message-link[data-open="2"]').count(), 0);
  await page.click('[data-folder="Archive"]');
  await page.waitForSelector('.message-link[data-open="2"]');

  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.uncheck('#ai-enabled');
  await until(page, () => document.getElementById('toast').textContent === 'Quillmarch läuft ohne KI.');
  assert.equal(await page.evaluate(() => localStorage.getItem('corvalis-ai-disabled')), 'true');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.click('.message-link[data-open="2"]');
  await page.waitForSelector('.reader-card');
  assert.equal(await page.locator('.demo-summary').count(), 0);
  assert.equal(await page.isHidden('#mail-refresh-status'), true);
  assert.deepEqual(server.calls, [], 'the demo mailbox sends no command');
  await assertClean(opened);
});
