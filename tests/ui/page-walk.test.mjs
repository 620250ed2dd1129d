// A new user's whole way through the program's window, driven only through the page: first start,
// introduction, first mailbox, reading, flagging, archiving, deleting, a second mailbox, "Alle
// Postfächer", new mail by the automatic check, and the next start behind the unlock gate.
// The walk knows only the members of the world (support/world.mjs), so the same steps can run
// against another command side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { startWorld } from './support/world.mjs';

let world;
let browser;
pageSuite(startWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();
const subjects = (page) => page.$$eval('.message-row .message-subject', (elements) => elements.map((element) => element.textContent.trim()));
const folderCount = (page, path) =>
  page.evaluate((folder) => document.querySelector(`[data-folder="${folder}"] .folder-count`)?.textContent ?? '', path);
const toastText = (page) => page.textContent('#toast');

async function waitForSubjects(page, expected) {
  await page.waitForFunction(
    (wanted) =>
      JSON.stringify([...document.querySelectorAll('.message-row .message-subject')].map((element) => element.textContent.trim())) ===
      JSON.stringify(wanted),
    expected,
  );
}

async function openFolder(page, path) {
  await page.click(`[data-folder="${path}"]`);
  await page.waitForFunction(() => !document.querySelector('#mail-heading').textContent.includes('Nachrichten werden geladen'));
}

test('a new user sets up, reads, sorts, adds a mailbox, sees new mail and unlocks on the next start', async () => {
  const anna = await world.mail.addMailbox({ email: 'anna.berg@quill.test', name: 'Anna Berg', password: 'Anna-Mail-1' });
  const work = await world.mail.addMailbox({
    email: 'anna@werkstatt.test',
    name: 'Anna Berg',
    password: 'Werkstatt-2',
    imapHost: 'imap.werkstatt.test',
    smtpHost: 'mail.werkstatt.test',
    smtpPort: 465,
  });
  await world.mail.deliver(anna.email, 'INBOX', {
    from: { name: 'Jonas Weber', address: 'jonas@quill.test' },
    to: [{ name: 'Anna Berg', address: anna.email }],
    subject: 'Projektplan März',
    date: minutesAgo(10),
    body: 'Hallo Anna,\n\nanbei der Plan für März.\n\nJonas',
    attachments: [{ filename: 'Plan.txt', contentType: 'text/plain', base64: Buffer.from('Plan für März\n').toString('base64') }],
  });
  await world.mail.deliver(anna.email, 'INBOX', {
    from: { name: 'Stadtwerke', address: 'service@stadtwerke.test' },
    subject: 'Ihr Abschlag',
    date: minutesAgo(60),
    body: 'Ihr Abschlag bleibt gleich.',
  });
  await world.mail.deliver(anna.email, 'INBOX', {
    from: { name: 'Mira Hoffmann', address: 'mira@quill.test' },
    subject: 'Testumgebung bereit',
    date: minutesAgo(120),
    body: 'Die Testumgebung läuft.',
  });
  await world.mail.deliver(work.email, 'INBOX', {
    from: { name: 'Werkstatt', address: 'termine@werkstatt.test' },
    subject: 'Termin bestätigt',
    date: minutesAgo(30),
    body: 'Ihr Termin ist bestätigt.',
  });

  // Every error toast of the walk, across reloads: none is expected, and one that a later toast
  // hides (the background key's, shown just after the first inbox) still counts.
  const errorToasts = [];
  const recordErrorToasts = async (page) => {
    await page.exposeFunction('recordErrorToast', (text) => errorToasts.push(text));
    await page.addInitScript(() =>
      document.addEventListener('DOMContentLoaded', () => {
        const element = document.getElementById('toast');
        new MutationObserver(() => {
          if (!element.hidden && element.classList.contains('error')) window.recordErrorToast(element.textContent);
        }).observe(element, { attributes: true, childList: true, characterData: true, subtree: true });
      }),
    );
  };
  const opened = await openPage(browser, world, {
    host: true,
    before: async (page) => {
      await page.clock.install();
      await recordErrorToasts(page);
    },
  });
  const { page } = opened;

  // First start: the introduction, then the welcome screen.
  await page.waitForSelector('#mail-content .introduction-card');
  await screenshot(page, 'walk-01-introduction');
  await page.click('text=Weiter');
  await page.click('text=Weiter');
  await page.click('text=Zur Einrichtung');
  await page.waitForSelector('text=Postfach direkt einrichten');
  assert.equal(await page.title(), 'Quillmarch – Einrichten');
  await screenshot(page, 'walk-02-welcome');

  // The first mailbox: a wrong mail password first, then the right one.
  await page.click('text=Einrichtungsassistent starten');
  const dialog = page.locator('#settings-dialog');
  await dialog.locator('#account-form').waitFor();
  assert.equal(await page.textContent('#settings-title'), 'Dein erstes Postfach');
  assert.equal(await dialog.locator('.settings-ai').isVisible(), false);
  const form = '#account-form';
  await page.fill(`${form} [name=name]`, anna.name);
  await page.fill(`${form} [name=email]`, anna.email);
  await page.fill(`${form} [name=password]`, 'falsch');
  await page.fill(`${form} [name=imapHost]`, anna.imapHost);
  await page.fill(`${form} [name=imapPort]`, String(anna.imapPort));
  await page.fill(`${form} [name=smtpHost]`, anna.smtpHost);
  await page.selectOption(`${form} [name=smtpPort]`, String(anna.smtpPort));
  await page.fill(`${form} [name=masterPassword]`, 'Mein-App-Passwort');
  await screenshot(page, 'walk-03-first-mailbox');
  await page.click(`${form} [type=submit]`);
  await page.waitForFunction(() => document.getElementById('account-error').textContent !== '');
  assert.equal(
    await page.textContent('#account-error'),
    'IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.',
  );
  assert.equal(await page.textContent(`${form} [type=submit]`), 'Verbindung prüfen & speichern');
  await screenshot(page, 'walk-04-connect-failed');
  await page.fill(`${form} [name=password]`, anna.password);
  await page.click(`${form} [type=submit]`);

  // The inbox: newest first, the unread count beside the folder.
  await waitForSubjects(page, ['Projektplan März', 'Ihr Abschlag', 'Testumgebung bereit']);
  assert.equal(await toastText(page), 'Dein Mailkonto ist verbunden.');
  assert.equal(await page.evaluate(() => document.body.classList.contains('login-required')), false);
  assert.equal(await page.title(), 'Quillmarch – Posteingang');
  assert.equal(await page.textContent('#connection-label'), anna.email);
  assert.equal(await page.textContent('#profile'), 'AB');
  await page.waitForFunction(() => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '3');
  assert.match(await page.textContent('#mail-refresh-text'), /^Abruf alle 30 Sekunden · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen an$/);
  await screenshot(page, 'walk-05-inbox');

  // Reading marks the message read on the server; the attachment is saved through the program.
  await page.click('.message-link:has-text("Projektplan März")');
  await page.waitForSelector('.reader-card');
  // A body fetched ahead shows at once and loses its unread badge once the server has the read.
  await page.waitForFunction(() => document.querySelector('.reader-title')?.textContent === 'Projektplan März');
  assert.match(await page.textContent('.message-body'), /anbei der Plan für März/);
  assert.equal(await page.textContent('.attachment-area').then((text) => text.replace(/\s+/g, ' ').trim()), 'Plan.txt1 KB');
  await page.waitForFunction(() => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '2');
  assert.deepEqual((await world.mail.flags(anna.email, 'INBOX'))['Projektplan März'], { seen: true, flagged: false });
  await page.click('[data-attachment="0"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Anhang gespeichert.');
  assert.deepEqual((await world.savedFiles()).map((file) => [file.filename, file.bytes.toString()]), [['Plan.txt', 'Plan für März\n']]);
  await screenshot(page, 'walk-06-reader');
  await page.click('[data-reader-back]');
  await page.waitForSelector('.message-list');
  assert.equal(await page.locator('.message-row.unread').count(), 2);

  // A star and an archived message from the reader.
  await page.click('.message-row:has-text("Ihr Abschlag") [data-star]');
  await page.waitForSelector('.message-row:has-text("Ihr Abschlag") .star-button.starred');
  await page.waitForFunction(() => !document.querySelector('[data-star]:disabled'));
  assert.deepEqual((await world.mail.flags(anna.email, 'INBOX'))['Ihr Abschlag'], { seen: false, flagged: true });
  await page.click('.message-link:has-text("Testumgebung bereit")');
  await page.waitForSelector('.reader-card');
  await page.click('.reader-actions [data-action="archive"]');
  await waitForSubjects(page, ['Projektplan März', 'Ihr Abschlag']);
  assert.equal(await toastText(page), 'Nachricht archiviert.');
  await openFolder(page, 'Archive');
  await waitForSubjects(page, ['Testumgebung bereit']);
  assert.equal(await page.title(), 'Quillmarch – Archiv');
  await screenshot(page, 'walk-07-archive');

  // Deleting a selection moves it to the trash.
  await openFolder(page, 'INBOX');
  await page.check('.message-row:has-text("Ihr Abschlag") [data-select]');
  assert.equal(await page.textContent('.selected-count'), '1 ausgewählt');
  await screenshot(page, 'walk-08-selection');
  await page.click('.selection-actions [data-action="trash"]');
  await waitForSubjects(page, ['Projektplan März']);
  assert.equal(await toastText(page), 'In den Papierkorb verschoben.');
  await openFolder(page, 'Trash');
  await waitForSubjects(page, ['Ihr Abschlag']);

  // A second mailbox; the open profile needs no app password for it.
  await page.click('#add-mailbox');
  await dialog.locator('#account-form').waitFor();
  assert.equal(await dialog.locator('[name=masterPassword]').count(), 0);
  assert.equal(await dialog.getAttribute('data-settings-active'), 'accounts');
  assert.equal(await page.inputValue(`${form} [name=name]`), 'Anna Berg');
  await page.fill(`${form} [name=email]`, work.email);
  await page.fill(`${form} [name=password]`, work.password);
  await page.fill(`${form} [name=imapHost]`, work.imapHost);
  await page.fill(`${form} [name=imapPort]`, String(work.imapPort));
  await page.fill(`${form} [name=smtpHost]`, work.smtpHost);
  await page.selectOption(`${form} [name=smtpPort]`, String(work.smtpPort));
  await page.click(`${form} [type=submit]`);
  await waitForSubjects(page, ['Termin bestätigt']);
  assert.equal(await page.textContent('#connection-label'), work.email);
  const options = await page.$$eval('#account-switch option', (elements) => elements.map((element) => [element.textContent, element.selected]));
  // The accounts come in the order of their ids, after the combined view.
  assert.deepEqual(options[0], ['Alle Postfächer', false]);
  assert.deepEqual(options.slice(1).sort(), [
    [anna.email, false],
    [work.email, true],
  ]);

  // All mailboxes in one list, each row with its mailbox.
  await page.selectOption('#account-switch', 'all');
  await waitForSubjects(page, ['Projektplan März', 'Termin bestätigt']);
  assert.equal(await page.title(), 'Quillmarch – Gemeinsamer Posteingang');
  assert.equal(await page.textContent('#connection-label'), 'Alle verbundenen Postfächer');
  assert.deepEqual(await page.$$eval('.mailbox-origin', (elements) => elements.map((element) => element.textContent)), [anna.email, work.email]);
  await page.waitForFunction(() => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '1');
  await screenshot(page, 'walk-09-all-mailboxes');

  // New mail: the automatic check after the interval brings it in.
  await world.mail.deliver(anna.email, 'INBOX', {
    from: { name: 'Clara Sommer', address: 'clara@quill.test' },
    subject: 'Kuchen am Sonntag',
    date: new Date().toISOString(),
    body: 'Bringst du den Kuchen mit?',
  });
  await page.clock.fastForward(31000);
  await waitForSubjects(page, ['Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt']);
  await page.waitForFunction(() => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '2');
  await screenshot(page, 'walk-10-new-mail');
  // The server watcher reports a change: checked at once.
  await world.mail.deliver(work.email, 'INBOX', {
    from: { name: 'Werkstatt', address: 'termine@werkstatt.test' },
    subject: 'Rechnung',
    date: new Date().toISOString(),
    body: 'Ihre Rechnung.',
  });
  await world.emit('mail-inbox-changed');
  await waitForSubjects(page, ['Rechnung', 'Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt']);
  await page.clock.fastForward(1000);

  // The next start: locked, a wrong app password, then the right one; the view is where it was.
  await world.restartProgram();
  await page.reload();
  await page.waitForSelector('#startup-unlock');
  assert.equal(await page.title(), 'Quillmarch – Entsperren');
  assert.match(await page.textContent('#mail-heading'), /Willkommen zurück\./);
  await page.fill('#startup-unlock [name=masterPassword]', 'nicht-richtig');
  await page.click('#startup-unlock [type=submit]');
  await page.waitForFunction(() => document.getElementById('startup-unlock-error').textContent !== '');
  assert.equal(await page.textContent('#startup-unlock-error'), 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.');
  await screenshot(page, 'walk-11-locked');
  await page.fill('#startup-unlock [name=masterPassword]', 'Mein-App-Passwort');
  await page.click('#startup-unlock [type=submit]');
  await waitForSubjects(page, ['Rechnung', 'Kuchen am Sonntag', 'Projektplan März', 'Termin bestätigt']);
  assert.equal(await page.textContent('#connection-label'), 'Alle verbundenen Postfächer');
  await screenshot(page, 'walk-12-unlocked');

  await page.setViewportSize({ width: 360, height: 600 });
  // The drawer slides away within 0.2 s when the width step turns it into one.
  await page.clock.runFor(300);
  await page.waitForTimeout(300);
  await screenshot(page, 'walk-12-unlocked-360x600');
  assert.deepEqual(errorToasts, []);
  assert.deepEqual(await opened.watch.violations(), []);
  assert.deepEqual(opened.watch.problems, []);
  await opened.context.close();
});
