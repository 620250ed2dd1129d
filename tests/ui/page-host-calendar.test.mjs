// The calendar screens on the program's own command side (the test host): a Radicale calendar
// connected through the dialog, synchronised, and events written to it from the editor, each
// step checked in Radicale's own storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageSuite, assertClean } from './support/browser.mjs';
import { startHostWorld, unlockGate } from './support/host-world.mjs';
import { quiet, settle, plainToastIs as toastIs, hideToast } from './support/mailbox.mjs';
import { showMonth } from './support/calendar-page.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Kalender-App-Passwort';
const user = 'lena@quill.test';
const davPassword = 'Lena-Kalender';

const ics = (uid, summary, start, end) =>
  ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Quill Test//DE', 'BEGIN:VEVENT', `UID:${uid}`, 'DTSTAMP:20261201T080000Z', `DTSTART:${start}`, `DTEND:${end}`, `SUMMARY:${summary}`, 'END:VEVENT', 'END:VCALENDAR', ''].join('\r\n');

const agendaTitles = (page) => page.$$eval('.agenda .agenda-event strong', (items) => items.map((item) => item.textContent));
const stored = async () => (await world.radicaleEvents(user, 'arbeit')).map((entry) => entry.ics);
const withSummary = (files, summary) => files.filter((text) => text.includes(`SUMMARY:${summary}\r\n`));

test('a Radicale calendar through the program: connect, sync, and an event created, moved into it, changed and deleted', async () => {
  const account = await world.mail.addMailbox({ email: user, name: 'Lena Sommer', password: 'Lena-Mail-1' });
  await world.createProfile({ password: appPassword, account });
  const dav = await world.radicale({
    users: [{ name: user, password: davPassword }],
    calendars: [{ user, id: 'arbeit', name: 'Arbeit', events: [{ file: 'planung.ics', ics: ics('planung-1', 'Planung', '20270112T090000Z', '20270112T100000Z') }] }],
  });

  const opened = await openPage(browser, world, {
    host: true,
    before: (page) => page.addInitScript(() => localStorage.setItem('quillmarch-introduction-v1', '{"done":true}')),
  });
  const { page } = opened;
  await unlockGate(page, appPassword);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  await page.click('#area-calendar');
  await page.waitForSelector('#calendar-connect');

  // Connect through the dialog, under the address the program reaches Radicale by.
  await page.click('#calendar-connect');
  await page.fill('dialog.calendar-connections [name=name]', 'Arbeit');
  await page.selectOption('dialog.calendar-connections [name=kind]', 'caldav');
  await page.fill('dialog.calendar-connections [name=url]', dav.programCalendars.arbeit);
  await page.fill('dialog.calendar-connections [name=username]', user);
  await page.fill('dialog.calendar-connections [name=password]', davPassword);
  await hideToast(page);
  await page.click('dialog.calendar-connections button[type=submit]');
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(await page.textContent('dialog.calendar-connections .calendar-connection strong'), 'Arbeit');
  await page.click('dialog.calendar-connections [aria-label="Schließen"]');
  await showMonth(page, 2027, 0, 12);
  assert.deepEqual(await agendaTitles(page), ['Planung'], 'the server event came in with the connection');

  // A local event first, then moved into the CalDAV calendar.
  await showMonth(page, 2027, 0, 14);
  await page.click('#new-event');
  await page.waitForSelector('#event-dialog[open]');
  await settle(() => quiet(page));
  await page.fill('#event-dialog [name=title]', 'Kickoff');
  await page.selectOption('#event-dialog [name=sourceId]', 'local');
  await page.uncheck('#event-dialog [name=useAsDefault]');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).');
  assert.deepEqual(withSummary(await stored(), 'Kickoff'), [], 'a local event stays on the device');

  await showMonth(page, 2027, 0, 14);
  await page.click('.agenda .agenda-event:has(strong:text-is("Kickoff"))');
  await page.waitForSelector('#event-dialog[open]');
  await page.selectOption('#event-dialog [name=sourceId]', { label: 'Arbeit · CalDAV' });
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin in Arbeit beim Kalenderanbieter gespeichert.');
  let kickoff = withSummary(await stored(), 'Kickoff');
  assert.equal(kickoff.length, 1, 'the event is on the server');
  assert.match(kickoff[0], /DTSTART[^:\r\n]*:20270114T100000/);
  const events = await page.evaluate(async () => (await import('/native.js')).invoke('calendar_load'));
  assert.deepEqual(
    events.filter((entry) => entry.title === 'Kickoff').map((entry) => Boolean(entry.sourceId)),
    [true],
    'the local copy left the local list',
  );

  // Moved to another day: the server's event changes in place.
  await showMonth(page, 2027, 0, 14);
  await page.click('.agenda .agenda-event:has(strong:text-is("Kickoff"))');
  await page.waitForSelector('#event-dialog[open]');
  assert.equal(await page.textContent('#event-dialog .calendar-target p'), 'Kalender: Arbeit');
  await page.fill('#event-dialog [name=start]', '2027-01-15T14:00');
  await page.fill('#event-dialog [name=end]', '2027-01-15T15:30');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin in Arbeit beim Kalenderanbieter gespeichert.');
  kickoff = withSummary(await stored(), 'Kickoff');
  assert.equal(kickoff.length, 1);
  assert.match(kickoff[0], /DTSTART[^:\r\n]*:20270115T140000/);
  assert.match(kickoff[0], /DTEND[^:\r\n]*:20270115T153000/);
  await showMonth(page, 2027, 0, 15);
  assert.deepEqual(await agendaTitles(page), ['Kickoff']);

  // A change made on the server comes in with "Kalender aktualisieren".
  await world.radicale({ calendars: [{ user, id: 'arbeit', name: 'Arbeit', events: [{ file: 'extern.ics', ics: ics('extern-1', 'Vom Server', '20270115T080000Z', '20270115T083000Z') }] }] });
  await hideToast(page);
  await page.click('#calendar-refresh');
  await toastIs(page, 'Kalender aktualisiert.');
  await showMonth(page, 2027, 0, 15);
  assert.deepEqual(await agendaTitles(page), ['Vom Server', 'Kickoff']);

  // Deleted from the editor: gone from the server.
  await page.click('.agenda .agenda-event:has(strong:text-is("Kickoff"))');
  await page.waitForSelector('#event-dialog[open]');
  await hideToast(page);
  await page.click('#event-delete');
  await toastIs(page, 'Termin gelöscht.');
  assert.deepEqual(withSummary(await stored(), 'Kickoff'), []);
  assert.equal(withSummary(await stored(), 'Planung').length, 1, 'the other events stay');
  await showMonth(page, 2027, 0, 15);
  assert.deepEqual(await agendaTitles(page), ['Vom Server']);
  await assertClean(opened);
});
