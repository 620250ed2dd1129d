// The calendar's connections dialog, the rename dialog and the maintenance loop with its reminder
// toasts, against the fake command side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, assertClean, pickerByKeyboard, screenshot } from './support/browser.mjs';
import { openMailbox, quiet, settle, until, plainToastIs as toastIs, hideToast } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});


const remoteCalls = (native, operation) =>
  native.named('app_request', 'calendar_remote').filter((call) => call.args.payload.operation === operation).map((call) => call.args.payload.payload);

async function openCalendarArea(options = {}) {
  const opened = await openMailbox(browser, server, options);
  await opened.page.click('#area-calendar');
  await opened.page.waitForSelector('#calendar-connect');
  await settle(() => quiet(opened.page));
  return opened;
}

const dialogError = (page) => page.textContent('dialog.calendar-connections .form-error');
const vevent = (uid, summary, start) => ['BEGIN:VEVENT', `UID:${uid}`, `SUMMARY:${summary}`, `DTSTART:${start}`, 'END:VEVENT'];
const ics = (...events) => ['BEGIN:VCALENDAR', 'VERSION:2.0', ...events.flat(), 'END:VCALENDAR', ''].join('\r\n');

test('the connections dialog connects, synchronises and removes calendars and imports files within 10 MB', async () => {
  const opened = await openCalendarArea({
    setup: ({ native }) => {
      native.calendar.serve('https://dav.quill.test/lena/arbeit/', {
        username: 'lena',
        password: 'App-Passwort-Kalender',
        events: [{ id: 'planung', title: 'Planung', start: '2026-03-11T09:00', end: '2026-03-11T10:00', timezone: 'Europe/Berlin' }],
      });
    },
  });
  const { page, native } = opened;
  await page.click('#calendar-connect');
  await page.waitForSelector('dialog.calendar-connections[open]');
  assert.equal(await page.getAttribute('dialog.calendar-connections', 'aria-label'), 'Kalender verbinden');
  assert.deepEqual(
    await page.$$eval('dialog.calendar-connections label', (labels) => labels.map((label) => [...label.childNodes].filter((node) => node.nodeType === 3).map((node) => node.textContent).join('').trim())),
    ['Name', 'Verbindung', 'HTTPS-Kalenderadresse', 'Benutzername (CalDAV)', 'Passwort / App-Passwort (CalDAV)'],
  );
  assert.equal(await page.textContent('dialog.calendar-connections button:has(+ [name=calendar-file])'), 'Kalenderdatei importieren');
  assert.equal(await page.getAttribute('dialog.calendar-connections [name=calendar-file]', 'accept'), '.ics,.ical,text/calendar');

  // A native refusal lands in the error line unchanged.
  await page.fill('dialog.calendar-connections [name=name]', 'Arbeit');
  await page.selectOption('dialog.calendar-connections [name=kind]', 'caldav');
  await page.fill('dialog.calendar-connections [name=url]', 'http://dav.quill.test/lena/arbeit/');
  await page.click('dialog.calendar-connections button[type=submit]');
  await until(page, () => document.querySelector('dialog.calendar-connections .form-error').textContent !== '', undefined, 'the refusal');
  assert.equal(await dialogError(page), 'Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.');
  assert.equal(await page.isDisabled('dialog.calendar-connections button[type=submit]'), false, 'the buttons come back');

  await page.fill('dialog.calendar-connections [name=url]', 'https://dav.quill.test/lena/arbeit/');
  await page.fill('dialog.calendar-connections [name=username]', 'lena');
  await page.fill('dialog.calendar-connections [name=password]', 'App-Passwort-Kalender');
  await page.click('dialog.calendar-connections button[type=submit]');
  await toastIs(page, 'Kalender aktualisiert.');
  const [connect] = remoteCalls(native, 'connect').slice(-1);
  assert.match(connect.source.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const { id, ...typed } = connect.source;
  assert.deepEqual(typed, { name: 'Arbeit', kind: 'caldav', url: 'https://dav.quill.test/lena/arbeit/', username: 'lena', password: 'App-Passwort-Kalender' });
  assert.equal(connect.timezone, await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone));
  assert.equal(await page.inputValue('dialog.calendar-connections [name=name]'), '', 'the form is emptied');
  assert.equal(await page.inputValue('dialog.calendar-connections [name=password]'), '');
  assert.equal(await page.textContent('dialog.calendar-connections .calendar-connection'), 'ArbeitCalDAVSynchronisierenVerbindung entfernen');
  assert.deepEqual(
    await page.$$eval('#calendar-navigation .calendar-source-option label', (labels) => labels.map((label) => label.textContent.trim())),
    ['Quillmarch-Kalender', 'Arbeit'],
    'the screen behind the dialog is reloaded',
  );
  const occurrenceRequests = native.named('app_request', 'calendar_occurrences').length;

  await hideToast(page);
  await page.click('dialog.calendar-connections button:text-is("Synchronisieren")');
  await toastIs(page, 'Kalender aktualisiert.');
  assert.deepEqual(remoteCalls(native, 'sync').at(-1), { id, timezone: connect.timezone });
  await settle(() => quiet(page));
  assert.ok(native.named('app_request', 'calendar_occurrences').length > occurrenceRequests, 'the occurrence cache was dropped');

  // Import: one byte over the limit is refused before anything is sent; exactly the limit is sent.
  const head = ics(vevent('import-1', 'Importiert', '20260320T100000'));
  const padded = (size) => Buffer.concat([Buffer.from(head), Buffer.alloc(size - Buffer.byteLength(head), 0x20)]);
  const imports = () => native.named('app_request', 'calendar_import').length;
  await page.setInputFiles('dialog.calendar-connections [name=calendar-file]', { name: 'gross.ics', mimeType: 'text/calendar', buffer: padded(10000001) });
  await until(page, () => document.querySelector('dialog.calendar-connections .form-error').textContent !== '', undefined, 'the size refusal');
  assert.equal(await dialogError(page), 'Kalenderdatei überschreitet 10 MB.');
  assert.equal(imports(), 0, 'nothing was sent');
  assert.equal(await page.inputValue('dialog.calendar-connections [name=calendar-file]'), '', 'the file input is cleared');
  await hideToast(page);
  await page.setInputFiles('dialog.calendar-connections [name=calendar-file]', { name: 'genau.ics', mimeType: 'text/calendar', buffer: padded(10000000) });
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(imports(), 1);
  const sent = native.named('app_request', 'calendar_import')[0].args.payload;
  assert.equal(Buffer.byteLength(sent.text), 10000000);
  assert.equal(sent.timezone, connect.timezone);
  assert.equal(await dialogError(page), '');
  assert.deepEqual(native.calendar.events.filter((entry) => !entry.sourceId).map((entry) => entry.title), ['Importiert']);
  await page.setInputFiles('dialog.calendar-connections [name=calendar-file]', { name: 'leer.ics', mimeType: 'text/calendar', buffer: Buffer.from(ics()) });
  await until(page, () => document.querySelector('dialog.calendar-connections .form-error').textContent !== '', undefined, 'the import refusal');
  assert.equal(await dialogError(page), 'Die Datei enthält keine Termine.');

  // Removing asks nothing and reloads the screen.
  let asked = 0;
  page.on('dialog', (question) => {
    asked += 1;
    question.dismiss();
  });
  await hideToast(page);
  await page.click('dialog.calendar-connections button:text-is("Verbindung entfernen")');
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(asked, 0);
  assert.deepEqual(remoteCalls(native, 'disconnect').at(-1), { id, timezone: connect.timezone });
  assert.equal(await page.$('dialog.calendar-connections .calendar-connection'), null);
  assert.deepEqual(await page.$$eval('#calendar-navigation .calendar-source-option label', (labels) => labels.map((label) => label.textContent.trim())), ['Quillmarch-Kalender']);

  await page.click('dialog.calendar-connections [aria-label="Schließen"]');
  await page.waitForSelector('dialog.calendar-connections', { state: 'detached' });
  await assertClean(opened);
});

test('the first list load of the dialog shows its failure; every button waits while an action runs', async () => {
  const opened = await openCalendarArea({
    setup: ({ native }) => {
      native.calendar.serve('https://abo.quill.test/feiertage.ics', { events: [] });
      native.calendar.sources = [{ id: 'feiertage', name: 'Feiertage', url: 'https://abo.quill.test/feiertage.ics', kind: 'ical', username: '', password: '' }];
    },
  });
  const { page, native } = opened;
  const held = native.hold((name, args) => name === 'app_request' && args.payload?.operation === 'list');
  await page.click('#calendar-connect');
  await held.arrived;
  held.fail('Bitte zuerst anmelden oder entsperren.');
  await until(page, () => document.querySelector('dialog.calendar-connections .form-error').textContent !== '', undefined, 'the list failure');
  assert.equal(await dialogError(page), 'Bitte zuerst anmelden oder entsperren.');
  await page.click('dialog.calendar-connections [aria-label="Schließen"]');

  await page.click('#calendar-connect');
  await page.waitForSelector('dialog.calendar-connections .calendar-connection');
  assert.equal(await page.textContent('dialog.calendar-connections .calendar-connection .field-hint'), 'Abonnement · schreibgeschützt');
  const sync = native.hold((name, args) => name === 'app_request' && args.payload?.operation === 'sync');
  await page.click('dialog.calendar-connections button:text-is("Synchronisieren")');
  await sync.arrived;
  const enabled = await page.$$eval('dialog.calendar-connections button, dialog.calendar-connections input[type=file]', (controls) => controls.filter((control) => !control.disabled).length);
  assert.equal(enabled, 0, 'all buttons of the dialog wait');
  sync.fail('Kalenderanfrage fehlgeschlagen (HTTP 500).');
  await until(page, () => document.querySelector('dialog.calendar-connections .form-error').textContent !== '', undefined, 'the sync failure');
  assert.equal(await dialogError(page), 'Kalenderanfrage fehlgeschlagen (HTTP 500).');
  assert.equal(await page.isDisabled('dialog.calendar-connections button:text-is("Synchronisieren")'), false);
  await assertClean(opened);
});

test('renaming: blanks are refused without a request, a name is saved trimmed and the list shows it', async () => {
  const opened = await openCalendarArea({
    setup: ({ native }) => {
      native.calendar.serve('https://dav.quill.test/lena/arbeit/', { username: 'lena', password: 'x' });
      native.calendar.sources = [{ id: 'arbeit', name: 'Arbeit', url: 'https://dav.quill.test/lena/arbeit/', kind: 'caldav', username: 'lena', password: 'x' }];
    },
  });
  const { page, native } = opened;
  await page.click('[aria-label="Arbeit umbenennen"]');
  await page.waitForSelector('dialog.calendar-name-dialog[open]');
  assert.equal(await page.getAttribute('dialog.calendar-name-dialog', 'aria-label'), 'Kalender umbenennen');
  assert.equal(await page.inputValue('dialog.calendar-name-dialog [name=name]'), 'Arbeit');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'name');
  await page.fill('dialog.calendar-name-dialog [name=name]', '   ');
  await page.click('dialog.calendar-name-dialog button:text-is("Speichern")');
  assert.equal(await page.textContent('dialog.calendar-name-dialog .form-error'), 'Bitte einen Anzeigenamen eingeben.');
  assert.equal(remoteCalls(native, 'rename').length, 0);

  await page.fill('dialog.calendar-name-dialog [name=name]', '  Büro  ');
  await page.click('dialog.calendar-name-dialog button:text-is("Speichern")');
  await toastIs(page, 'Kalendername in Quillmarch gespeichert.');
  assert.deepEqual(remoteCalls(native, 'rename'), [{ id: 'arbeit', name: 'Büro', timezone: await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone) }]);
  await page.waitForSelector('dialog.calendar-name-dialog', { state: 'detached' });
  assert.notEqual(await page.$('[aria-label="Büro umbenennen"]'), null, 'the screen was reloaded');

  native.overrides.set('app_request', (args, self) => {
    if (args.payload?.operation === 'rename') throw 'Kalender nicht gefunden.';
    return self.appRequest(args.operation, args.payload);
  });
  await page.click('[aria-label="Büro umbenennen"]');
  await page.click('dialog.calendar-name-dialog button:text-is("Speichern")');
  await until(page, () => document.querySelector('dialog.calendar-name-dialog .form-error').textContent !== '', undefined, 'the failure');
  assert.equal(await page.textContent('dialog.calendar-name-dialog .form-error'), 'Kalender nicht gefunden.');
  assert.equal(await page.isDisabled('dialog.calendar-name-dialog button:text-is("Speichern")'), false);
  await page.click('dialog.calendar-name-dialog button:text-is("Abbrechen")');
  await page.waitForSelector('dialog.calendar-name-dialog', { state: 'detached' });
  await assertClean(opened);
});

// The page's clock stands still; only runFor moves it. The occurrences are answered around the
// time of the first reminder request, so that the due times are exact to the millisecond.
async function openMaintained(preferences) {
  const opened = await openMailbox(browser, server, {
    pausedClock: true,
    preferences,
    setup: ({ native }) => {
      let base = null;
      native.overrides.set('app_request', (args, self) => {
        if (args.operation !== 'calendar_occurrences') return self.appRequest(args.operation, args.payload);
        base ??= Date.parse(args.payload.from) + 86400000;
        const due = (id, title, offset, minutes) => ({ id, occurrence: `${id}-1`, title, start: new Date(base + offset + minutes * 60000).toISOString(), reminderMinutes: minutes });
        return {
          events: [
            due('zwanzig', 'Zwanzig', -20000, 0),
            due('dreissig', 'Dreißig', -30000, 15),
            due('alt', 'Einundsechzig', -61000, 5),
            due('ohne', 'Ohne Erinnerung', -10000, null),
            due('spaeter', 'Später', 15000, 0),
          ],
          limited: false,
        };
      });
    },
  });
  await opened.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) window.__toasts.push(node.textContent);
    }).observe(document.getElementById('toast'), { childList: true });
  });
  return opened;
}

const reminderToasts = (page) => page.evaluate(() => window.__toasts.filter((text) => text.startsWith('Terminerinnerung')));

async function runFor(page, ms) {
  await page.clock.runFor(ms);
  await settle(() => quiet(page));
}

test('the maintenance loop: first tick after 10 s, every 30 s, sync each 15 minutes, reminders of the last 60 s once', async () => {
  const opened = await openMaintained({ backgroundEnabled: false, pollSeconds: 0 });
  const { page, native } = opened;
  const syncs = () => remoteCalls(native, 'sync_all').length;
  const reads = () => native.named('app_request', 'calendar_occurrences').filter((call) => call.args.payload.to !== undefined && Date.parse(call.args.payload.to) - Date.parse(call.args.payload.from) === 30 * 86400000).length;
  await settle(() => quiet(page));
  await runFor(page, 9000);
  assert.equal(syncs(), 0, 'nothing before 10 s');
  await runFor(page, 1000);
  await until(page, () => window.__toasts.filter((text) => text.startsWith('Terminerinnerung')).length >= 2, undefined, 'the first reminders');
  assert.equal(syncs(), 1, 'the first tick synchronises');
  assert.deepEqual(await reminderToasts(page), ['Terminerinnerung: Zwanzig', 'Terminerinnerung: Dreißig'], 'due 20 and 30 s ago: shown; due 61 s ago: not');
  const request = native.named('app_request', 'calendar_occurrences').at(-1).args.payload;
  assert.equal(Date.parse(request.to) - Date.parse(request.from), 30 * 86400000, 'from a day before to 29 days after');

  await runFor(page, 30000);
  await until(page, () => window.__toasts.includes('Terminerinnerung: Später'), undefined, 'the next reminder');
  assert.deepEqual(await reminderToasts(page), ['Terminerinnerung: Zwanzig', 'Terminerinnerung: Dreißig', 'Terminerinnerung: Später'], 'one still in its window is not shown again');
  assert.equal(syncs(), 1, 'no second sync within 15 minutes');
  assert.equal(reads(), 2);

  // A hidden page runs no ticks; the next visible one synchronises at once, 15 minutes on.
  await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }));
  await runFor(page, 16 * 60000);
  assert.equal(reads(), 2, 'no tick while hidden');
  assert.equal(syncs(), 1);
  await page.evaluate(() => delete document.visibilityState);
  await runFor(page, 30000);
  await settle(async () => syncs() === 2 && reads() === 3);
  assert.deepEqual(await reminderToasts(page), ['Terminerinnerung: Zwanzig', 'Terminerinnerung: Dreißig', 'Terminerinnerung: Später'], 'old reminders stay out');
  await assertClean(opened);
});

test('with background fetch on the loop synchronises but shows no reminder toasts', async () => {
  const opened = await openMaintained({ backgroundEnabled: true, pollSeconds: 0 });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await runFor(page, 10000);
  await runFor(page, 30000);
  await settle(() => remoteCalls(native, 'sync_all').length === 1);
  assert.equal(native.named('app_request', 'calendar_occurrences').filter((call) => Date.parse(call.args.payload.to) - Date.parse(call.args.payload.from) === 30 * 86400000).length, 0);
  assert.deepEqual(await reminderToasts(page), []);
  await assertClean(opened);
});

test('"Kalenderdatei importieren" is a button of the dialog\'s look that the keyboard reaches and that opens the file chooser', async () => {
  const opened = await openCalendarArea();
  const { page, native } = opened;
  await page.click('#calendar-connect');
  await page.waitForSelector('dialog.calendar-connections[open]');
  // The dialog's buttons wait while its list loads.
  await settle(() => quiet(page));
  await until(page, () => !document.querySelector('dialog.calendar-connections button[type=submit]').disabled);
  await page.focus('dialog.calendar-connections button[type=submit]');
  const picker = await pickerByKeyboard(page, 'dialog.calendar-connections', 'Kalenderdatei importieren');
  assert.deepEqual(picker.passed, ['Kalenderdatei importieren'], 'the control after "Kalender verbinden"');
  assert.deepEqual(picker.focus, { tag: 'button', focusVisible: true, outline: true });
  assert.deepEqual(picker.rest, picker.plain, 'looks like a button of the dialog');
  assert.equal(await picker.chooser.element().evaluate((input) => input.name), 'calendar-file');
  await screenshot(page, 'calendar-connections-picker-1380x900');
  await picker.chooser.setFiles({ name: 'termin.ics', mimeType: 'text/calendar', buffer: Buffer.from(ics(vevent('tanz', 'Tanzkurs', '20260312T180000Z'))) });
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(native.named('app_request', 'calendar_import').length, 1);
  await assertClean(opened);
});
