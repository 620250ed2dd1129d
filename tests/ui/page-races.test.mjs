// Overlapping answers in the mail list and the reader, played out in a chosen order: commands are
// held at the fake command side until the test lets them go, and the page's clock is the test's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { folderCount, openMailbox, quiet, sampleRows, settle, subjects, unreadSubjects, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const mailOperation = (operation, test = () => true) => (name, args) =>
  name === 'mail_request' && args.operation === operation && test(args.payload ?? {});

const toast = (page) => page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').classList.contains('error')]);

test('an explicit "unread" wins over the automatic read receipt still on its way, and nothing is counted twice', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native, world, configs } = opened;
  const email = configs[0].email;
  await until(page, () => document.querySelector('[data-folder="INBOX"] .folder-count')?.textContent === '3');

  // A first reading stores the whole message; back in the list it is marked unread again.
  await page.click('.message-link:has-text("Alpha")');
  await page.waitForSelector('.reader-card');
  await page.click('[data-reader-back]');
  // The row's own button appears on hover.
  await page.hover('.message-row:has-text("Alpha")');
  await page.click('.message-row:has-text("Alpha") [data-unread]');
  await until(page, () => document.querySelector('.message-row.unread .message-subject')?.textContent === 'Alpha');
  await settle(() => quiet(page));
  assert.equal(await folderCount(page, 'INBOX'), '3');

  // Opened again it shows the stored copy at once; the receipt is done at the server, but its
  // answer is late, and the user's "unread" is answered first.
  const receipt = native.hold(mailOperation('flags', (payload) => payload.read === true), 'answer');
  await page.click('.message-link:has-text("Alpha")');
  await receipt.arrived;
  await page.waitForSelector('.reader-card .reader-title:has-text("Alpha")');
  await page.click('.reader-actions [data-action="unread"]');
  await until(page, () => document.getElementById('toast').textContent === 'Als ungelesen markiert.');
  receipt.release();
  await settle(() => quiet(page));

  const flags = native.mailCalls('flags').map((call) => call.args.payload.read);
  assert.deepEqual(flags.slice(-2), [true, false], 'the receipt went first, the explicit change after it');
  assert.equal(world.mailbox(email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha').seen, false);
  assert.equal(await page.evaluate(() => document.querySelector('.reader-title').textContent.includes('Ungelesen')), true);
  await page.click('[data-reader-back]');
  assert.deepEqual(await unreadSubjects(page), ['Alpha', 'Beta', 'Gamma']);
  assert.equal(await folderCount(page, 'INBOX'), '3', 'the cancelled receipt changed no count');
  await assertClean(opened);
});

test('an optimistic read in the unread view rolls back, selection and count included, when the server refuses', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await page.click('#unread-inbox');
  await until(page, () => document.title === 'Quillmarch – Ungelesen' && document.querySelectorAll('.message-row').length === 3);
  await settle(() => quiet(page));
  await page.check('.message-row:has-text("Beta") [data-select]');

  const change = native.hold(mailOperation('flags'));
  await page.click('.selection-actions [data-action="read"]');
  await change.arrived;
  // At once: the row leaves the unread view, the counts move, the selection is gone.
  assert.deepEqual(await subjects(page), ['Alpha', 'Gamma']);
  assert.equal(await folderCount(page, 'INBOX'), '2');
  assert.match(await page.textContent('#mail-heading'), /2 ungelesene Nachrichten · Posteingang/);
  assert.equal(await page.locator('.selected-count').count(), 0);
  await screenshot(page, 'races-optimistic-read');

  change.fail('Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.');
  await until(page, () => document.getElementById('toast').classList.contains('error'));
  assert.deepEqual(await toast(page), ['Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.', true]);
  assert.deepEqual(await subjects(page), ['Alpha', 'Beta', 'Gamma']);
  assert.deepEqual(await unreadSubjects(page), ['Alpha', 'Beta', 'Gamma']);
  assert.equal(await folderCount(page, 'INBOX'), '3');
  assert.match(await page.textContent('#mail-heading'), /3 ungelesene Nachrichten · Posteingang/);
  assert.equal(await page.textContent('.selected-count'), '1 ausgewählt');
  assert.equal(await page.isChecked('.message-row:has-text("Beta") [data-select]'), true);
  await assertClean(opened);
});

test('a check that began before a flag change is dropped, so an optimistic change is not lost', async () => {
  const rows = sampleRows(['Alpha', 'Beta', 'Gamma']);
  rows[1].seen = true;
  const opened = await openMailbox(browser, server, { clock: true, rows });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);

  const check = native.hold(mailOperation('list'));
  await page.clock.runFor(31000);
  await check.arrived;
  assert.match(await page.textContent('#mail-refresh-text'), /^Mails werden abgerufen … · Abruf alle 30 Sekunden/);

  // While the check waits at the server, the user marks Beta unread; the change queues behind it.
  await page.hover('.message-row:has-text("Beta")');
  await page.click('.message-row:has-text("Beta") [data-unread]');
  assert.deepEqual(await unreadSubjects(page), ['Alpha', 'Beta', 'Gamma']);
  check.release();
  await settle(() => quiet(page));
  await until(page, () => document.getElementById('toast').textContent === 'Als ungelesen markiert.');

  assert.deepEqual(await unreadSubjects(page), ['Alpha', 'Beta', 'Gamma'], 'the older answer did not mark Beta read again');
  assert.equal(await folderCount(page, 'INBOX'), '3');
  assert.equal(world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Beta').seen, false);
  await assertClean(opened);
});

test('the answer for a view that was left never shows; one request per list key; a retained list shows at once', async () => {
  const rows = [...sampleRows(['Alpha', 'Beta']), { ...sampleRows(['Archiviert'])[0], folder: 'Archive' }];
  const opened = await openMailbox(browser, server, { rows });
  const { page, native } = opened;
  await settle(() => quiet(page));

  // A refresh of the inbox waits at the server; pressing it again sends nothing more.
  const inbox = native.hold(mailOperation('list', (payload) => payload.folder === 'INBOX'));
  const listsBefore = native.mailCalls('list').length;
  await page.click('#mail-refresh-now');
  await inbox.arrived;
  await page.evaluate(() => document.getElementById('mail-refresh-now').click());
  await page.evaluate(() => document.querySelector('[data-refresh]').click());
  assert.equal(native.mailCalls('list').length, listsBefore + 1);

  // The user goes to the archive before the inbox answers; that answer is dropped.
  await page.evaluate(() => {
    window.__seen = new Set();
    new MutationObserver(() => {
      for (const element of document.querySelectorAll('.message-subject')) window.__seen.add(element.textContent.trim());
    }).observe(document.getElementById('mail-content'), { childList: true, subtree: true });
  });
  const archive = native.hold(mailOperation('list', (payload) => payload.folder === 'Archive'));
  await page.click('[data-folder="Archive"]');
  inbox.release();
  await archive.arrived;
  // The mail lock answers the inbox first, so its late answer is in the page before the archive's.
  assert.equal(await page.title(), 'Quillmarch – Archiv');
  // Even when the archive's own answer fails, the inbox's late rows are not shown in its place.
  archive.fail('Nachrichten konnten nicht geladen werden.');
  await until(page, () => document.getElementById('toast').classList.contains('error'));
  assert.equal(await page.textContent('#toast'), 'Nachrichten konnten nicht geladen werden.');
  assert.deepEqual(await page.evaluate(() => [...window.__seen]), []);
  assert.match(await page.textContent('.empty-state'), /Hier ist noch Platz\./);
  await page.click('#mail-refresh-now');
  await until(page, () => document.querySelector('.message-subject')?.textContent === 'Archiviert');
  await settle(() => quiet(page));

  // Back to the inbox: its retained rows show before the server answers, without a stored-copy read.
  const again = native.hold(mailOperation('list', (payload) => payload.folder === 'INBOX'));
  const cachedBefore = native.mailCalls('cached').length;
  await page.click('[data-folder="INBOX"]');
  await again.arrived;
  assert.deepEqual(await subjects(page), ['Alpha', 'Beta']);
  assert.doesNotMatch(await page.textContent('#mail-heading'), /Nachrichten werden geladen/);
  assert.equal(native.mailCalls('cached').length, cachedBefore);
  assert.deepEqual(native.mailCalls('list').at(-1).args.payload.loadedIds.sort(), [rows[0].id, rows[1].id].sort());
  again.release();
  await settle(() => quiet(page));
  await assertClean(opened);
});

test('automatic checks: the reader and a selection stay untouched, the list is drawn when the reader closes', async () => {
  const opened = await openMailbox(browser, server, { clock: true });
  const { page, native, world, configs } = opened;
  const email = configs[0].email;
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);

  await page.click('.message-link:has-text("Beta")');
  await page.waitForSelector('.reader-card');
  await settle(() => quiet(page));
  await page.evaluate(() => (document.querySelector('.reader-card').dataset.drawn = 'once'));
  world.deliver(email, 'INBOX', { ...sampleRows(['Neu im Reader'])[0], date: new Date().toISOString() });
  const lists = native.mailCalls('list').length;
  await page.clock.runFor(31000);
  await settle(async () => native.mailCalls('list').length === lists + 1 && (await quiet(page)));
  await until(page, () => !document.getElementById('mail-refresh-text').textContent.startsWith('Mails werden abgerufen'));
  assert.equal(await page.evaluate(() => document.querySelector('.reader-card').dataset.drawn), 'once', 'the reader was not redrawn');
  await page.click('[data-reader-back]');
  assert.deepEqual(await subjects(page), ['Neu im Reader', 'Alpha', 'Beta', 'Gamma']);

  // With a row selected the check's rows are not taken, so the selection stays as it is.
  await page.check('.message-row:has-text("Gamma") [data-select]');
  world.deliver(email, 'INBOX', { ...sampleRows(['Neu bei Auswahl'])[0], date: new Date().toISOString() });
  await page.clock.runFor(31000);
  await settle(async () => native.mailCalls('list').length === lists + 2 && (await quiet(page)));
  assert.deepEqual(await subjects(page), ['Neu im Reader', 'Alpha', 'Beta', 'Gamma']);
  assert.equal(await page.textContent('.selected-count'), '1 ausgewählt');
  await assertClean(opened);
});

test('with "Nur manuell" nothing fetches on its own; unknown intervals are ignored', async () => {
  const opened = await openMailbox(browser, server, { clock: true, preferences: { pollSeconds: 0 } });
  const { page, native } = opened;
  await until(page, () => document.getElementById('mail-refresh-text').textContent.startsWith('Nur manueller Abruf'));
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);
  const lists = native.mailCalls('list').length;
  await page.clock.runFor(3600 * 1000);
  await page.evaluate(() => {
    window.__hostEmit('mail-inbox-changed');
    window.__hostEmit('mail-window-resumed');
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('online'));
  });
  await page.clock.runFor(5000);
  await settle(() => quiet(page));
  assert.equal(native.mailCalls('list').length, lists);

  const line = () => page.textContent('#mail-refresh-text');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('mail-preferences-changed', { detail: { pollSeconds: 45 } })));
  assert.match(await line(), /^Nur manueller Abruf/);
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent('mail-preferences-changed', { detail: { pollSeconds: 60, backgroundEnabled: false } })),
  );
  assert.match(await line(), /^Abruf alle 1 Minuten · Letzter Abruf \d\d:\d\d · Hintergrundmeldungen aus$/);
  // A resume makes the next check due at once; a second within a second counts once.
  await page.evaluate(() => {
    window.__hostEmit('mail-window-resumed');
    window.__hostEmit('mail-window-resumed');
  });
  await settle(async () => native.mailCalls('list').length === lists + 1 && (await quiet(page)));
  await page.clock.runFor(500);
  await settle(() => quiet(page));
  assert.equal(native.mailCalls('list').length, lists + 1);
  await assertClean(opened);
});

test('a read message stays in the unread view until refreshed; a failed check shows the sentence and the last fetch', async () => {
  const opened = await openMailbox(browser, server);
  const { page, world, configs } = opened;
  await page.click('#unread-inbox');
  await until(page, () => document.title === 'Quillmarch – Ungelesen' && document.querySelectorAll('.message-row').length === 3);
  await page.click('.message-link:has-text("Beta")');
  await page.waitForSelector('.reader-card');
  await settle(() => quiet(page));
  await page.click('[data-reader-back]');
  assert.deepEqual(await subjects(page), ['Alpha', 'Beta', 'Gamma']);
  assert.deepEqual(await unreadSubjects(page), ['Alpha', 'Gamma']);
  assert.match(await page.textContent('#mail-heading'), /2 ungelesene Nachrichten · Posteingang/);
  assert.match(await page.textContent('#mail-heading'), /Gerade gelesene Mails bleiben bis zum Aktualisieren oder Verlassen dieser Ansicht sichtbar\./);
  await screenshot(page, 'races-read-view');

  // Refreshing lets it go; a server that cannot be reached is reported in the line.
  await page.click('#mail-refresh-now');
  await until(page, () => document.querySelectorAll('.message-row').length === 2);
  assert.deepEqual(await subjects(page), ['Alpha', 'Gamma']);
  world.setReachable(configs[0].email, false);
  await page.click('#mail-refresh-now');
  await until(page, () => document.getElementById('mail-refresh-status').classList.contains('has-error'));
  assert.match(await page.textContent('#mail-refresh-text'), /^Abruf fehlgeschlagen: Der IMAP-Server ist nicht erreichbar\. · Letzter Abruf \d\d:\d\d$/);
  assert.deepEqual(await subjects(page), ['Alpha', 'Gamma'], 'the rows stay');
  assert.equal(await page.isHidden('#toast'), true, 'no toast while rows are shown');
  await assertClean(opened);
});

test('a search typed and cleared while the first list is on its way does not leave the list loading', async () => {
  let first;
  const opened = await openMailbox(browser, server, { clock: true, wait: false, setup: ({ native }) => (first = native.hold(mailOperation('list'))) });
  const { page } = opened;
  await first.arrived;
  await until(page, () => document.querySelector('.empty-state')?.textContent.includes('Deine Mails kommen gleich.'));
  await page.clock.pauseAt(Date.now() + 1000);
  await page.fill('#search', 'x');
  await page.fill('#search', '');
  await page.clock.runFor(400);
  first.release();
  await until(page, () => document.querySelectorAll('.message-row').length === 3, undefined, 'the list arrived');
  assert.doesNotMatch(await page.textContent('#mail-heading'), /Nachrichten werden geladen/);
  await assertClean(opened);
});
