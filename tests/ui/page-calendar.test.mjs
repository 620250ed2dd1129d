// The calendar screen against the fake command side: the month grid and its days, the month
// overview, the calendar list, the event editor with its calendars, series and reminders, and the
// occurrence answers that come too late.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, assertClean } from './support/browser.mjs';
import { openMailbox, quiet, settle, until, plainToastIs as toastIs, hideToast } from './support/mailbox.mjs';
import { showMonth, occurrencesLoaded } from './support/calendar-page.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const event = (id, title, start, end, more = {}) => ({ id, title, start, end, allDay: false, timezone: 'Europe/Berlin', location: '', notes: '', color: 'blue', rrule: '', reminderMinutes: null, ...more });

// The calendar area on March 2026 (the 1st is a Sunday), its occurrences loaded.
async function openCalendar(options = {}) {
  const { events = [], sources = [], servers = [], setup = () => {}, year = 2026, month = 2, ...rest } = options;
  const opened = await openMailbox(browser, server, {
    ...rest,
    setup: (context) => {
      const calendar = context.native.calendar;
      calendar.events = structuredClone(events);
      for (const [url, contents] of servers) calendar.serve(url, contents);
      calendar.sources = structuredClone(sources);
      setup(context);
    },
  });
  const { page } = opened;
  await page.click('#area-calendar');
  await page.waitForSelector('.calendar-card');
  await showMonth(page, year, month);
  return opened;
}

const cellLabel = (page, key) => page.getAttribute(`[data-day="${key}"]`, 'aria-label');
const cellTitles = (page, key) => page.$$eval(`[data-day="${key}"] .calendar-event`, (items) => items.map((item) => item.lastChild.textContent.trim()));
const agendaTitles = (page) => page.$$eval('.agenda .agenda-event strong', (items) => items.map((item) => item.textContent));

async function openEditorFor(page, day, title) {
  await page.click(`[data-day="${day}"]`);
  await page.click(`.agenda .agenda-event:has(strong:text-is("${title}"))`);
  await page.waitForSelector('#event-dialog[open]');
}

test('month grids start on Monday; every cell shows its own day, and the overlap rules hold', async () => {
  const opened = await openCalendar({
    events: [
      event('zero', 'Anruf', '2026-03-10T09:00', '2026-03-10T09:00'),
      event('ganz', 'Messe', '2026-03-03T00:00', '2026-03-06T00:00', { allDay: true }),
      event('nacht', 'Nachtzug', '2026-03-12T22:00', '2026-03-13T06:00'),
      event('april', 'Ostern', '2026-04-05T11:00', '2026-04-05T12:00', { color: 'green' }),
      event('b', 'Zweiter', '2026-03-20T10:00', '2026-03-20T11:00'),
      event('a', 'Erster', '2026-03-20T08:00', '2026-03-20T09:00'),
      event('c', 'Dritter', '2026-03-20T12:00', '2026-03-20T13:00'),
    ],
  });
  const { page } = opened;
  const grids = await page.evaluate(async () => {
    const { monthDays, dateKey } = await import('/calendar.js');
    const keys = (year, month) => monthDays(year, month).map(dateKey);
    return { june: keys(2026, 5), march: keys(2026, 2) };
  });
  assert.equal(grids.june.length, 42);
  assert.equal(grids.june[0], '2026-06-01', 'June 2026 starts on a Monday: its 1st is the first cell');
  assert.equal(grids.march[0], '2026-02-23', 'March 2026 starts on a Sunday: six days of February lead');
  assert.equal(grids.march[6], '2026-03-01');
  assert.equal(grids.march[41], '2026-04-05');

  const cells = await page.$$eval('.month-grid .day-cell', (buttons) => buttons.map((button) => [button.dataset.day, button.classList.contains('outside')]));
  assert.equal(cells.length, 42);
  assert.deepEqual(cells.filter(([, outside]) => outside).map(([day]) => day), ['2026-02-23', '2026-02-24', '2026-02-25', '2026-02-26', '2026-02-27', '2026-02-28', '2026-04-01', '2026-04-02', '2026-04-03', '2026-04-04', '2026-04-05']);
  assert.deepEqual(await page.$$eval('.weekdays span', (days) => days.map((day) => day.textContent)), ['Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa', 'So']);
  assert.equal(await page.textContent('.calendar-toolbar h2'), 'März 2026');

  assert.deepEqual(await cellTitles(page, '2026-04-05'), ['Ostern'], 'the last cell, in the next month, shows its day');
  assert.equal(await page.getAttribute('[data-day="2026-04-05"] .calendar-event', 'class'), 'calendar-event green');
  assert.equal(await cellLabel(page, '2026-03-10'), 'Dienstag, 10. März, 1 Termin');
  assert.equal(await cellLabel(page, '2026-03-11'), 'Mittwoch, 11. März, 0 Termine', 'an event without duration is on its start day only');
  assert.equal(await cellLabel(page, '2026-03-09'), 'Montag, 9. März, 0 Termine');
  for (const day of ['03', '04', '05']) assert.deepEqual(await cellTitles(page, `2026-03-${day}`), ['Messe']);
  assert.deepEqual(await cellTitles(page, '2026-03-06'), [], 'the exclusive end of an all-day event is not one of its days');
  assert.equal(await page.textContent('[data-day="2026-03-03"] .calendar-event b'), 'Ganztägig');
  assert.deepEqual(await cellTitles(page, '2026-03-13'), ['Nachtzug'], 'an event over midnight is on both days');

  // Two items per cell, the rest counted; the agenda lists the day by its start text.
  assert.deepEqual(await cellTitles(page, '2026-03-20'), ['Erster', 'Zweiter']);
  assert.equal(await page.textContent('[data-day="2026-03-20"] .more-events'), '+1 weitere');
  assert.notEqual(await page.$('[data-day="2026-03-20"] .mobile-event-dot'), null);
  assert.equal(await page.$('[data-day="2026-03-24"] .mobile-event-dot'), null);
  await page.click('[data-day="2026-03-20"]');
  assert.equal(await page.getAttribute('[data-day="2026-03-20"]', 'aria-pressed'), 'true');
  assert.deepEqual(await agendaTitles(page), ['Erster', 'Zweiter', 'Dritter']);
  assert.equal(await page.textContent('.agenda h3'), 'Freitag, 20. März 2026');
  assert.equal(await page.textContent('.agenda .agenda-event span span:nth-child(2)'), '08:00 – 09:00');
  assert.equal(await page.textContent('.calendar-local'), 'Auf diesem Gerät gespeichert');
  await page.click('[data-day="2026-03-24"]');
  assert.equal(await page.textContent('.agenda-empty'), 'Platz für etwas Schönes.Für diesen Tag stehen noch keine Termine an.');

  // The month overview: only the shown month, by start text and then title.
  await page.click('[data-calendar-mode="agenda"]');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quillmarch-calendar-view')), 'agenda');
  assert.equal(await page.getAttribute('[data-calendar-mode="agenda"]', 'aria-pressed'), 'true');
  assert.equal(await page.$('.month-grid'), null);
  const rows = await page.$$eval('.calendar-overview-event strong', (items) => items.map((item) => item.textContent));
  assert.deepEqual(rows, ['Messe', 'Anruf', 'Nachtzug', 'Erster', 'Zweiter', 'Dritter']);
  assert.equal(await page.textContent('.calendar-overview-heading span'), '6 Termine');
  assert.equal(await page.textContent('.calendar-overview-event .calendar-overview-time'), 'Di., 03. März · Ganztägig');
  assert.equal(await page.textContent('.calendar-overview-event:nth-of-type(2) .calendar-overview-time'), 'Di., 10. März · 09:00');
  assert.match(await page.textContent('.calendar-overview-event .calendar-overview-detail'), /^Quillmarch-Kalender · Keine Erinnerung$/);
  await page.click('#calendar-next');
  await occurrencesLoaded(page, 2026, 3);
  assert.deepEqual(await page.$$eval('.calendar-overview-event strong', (items) => items.map((item) => item.textContent)), ['Ostern']);
  await page.click('#calendar-next');
  await occurrencesLoaded(page, 2026, 4);
  assert.equal(await page.textContent('.calendar-agenda-overview .agenda-empty'), 'In diesem Monat stehen in den ausgewählten Kalendern keine Termine.');
  await page.click('[data-calendar-mode="month"]');
  assert.notEqual(await page.$('.month-grid'), null);
  await assertClean(opened);
});

test('each occurrence request covers the grid from seven days before the 1st, and late answers are dropped', async () => {
  const opened = await openCalendar({
    events: [event('m', 'Montagsrunde', '2026-03-02T09:00', '2026-03-02T10:00', { rrule: 'FREQ=WEEKLY;COUNT=3' }), event('alt', 'Alter Stand', '2026-04-06T09:00', '2026-04-06T10:00')],
  });
  const { page, native } = opened;
  const requests = native.named('app_request', 'calendar_occurrences').map((call) => call.args.payload);
  const march = requests.at(-1);
  const local = (iso) => page.evaluate((text) => {
    const date = new Date(text);
    return `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()} ${date.getHours()}:${date.getMinutes()}`;
  }, iso);
  assert.equal(await local(march.from), '2026-2-22 0:0', '00:00 seven days before the 1st');
  assert.equal(await local(march.to), '2026-4-6 0:0', '00:00 of the day after the last cell');
  assert.match(march.from, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  assert.deepEqual(await cellTitles(page, '2026-03-16'), ['Montagsrunde'], 'the series is expanded by the native side');
  assert.deepEqual(await cellTitles(page, '2026-03-23'), [], 'COUNT=3 ends it');

  // An answer made before a change arrives after it: it is not shown.
  const held = native.hold((name, args) => name === 'app_request' && args.operation === 'calendar_occurrences', 'answer');
  await page.click('#calendar-next');
  await held.arrived;
  native.calendar.events = [event('neu', 'Neuer Stand', '2026-04-07T09:00', '2026-04-07T10:00')];
  await page.evaluate(async () => {
    const { calendar } = await import('/app.js');
    await calendar.init();
    calendar.render();
  });
  await until(page, () => document.querySelector('[data-day="2026-04-07"] .calendar-event') !== null, undefined, 'the new expansion');
  held.release();
  await settle(() => quiet(page));
  assert.deepEqual(await cellTitles(page, '2026-04-07'), ['Neuer Stand']);
  assert.deepEqual(await cellTitles(page, '2026-04-06'), [], 'the late answer held the old list: it is not shown');

  // A cut expansion is said; a failed request shows its sentence.
  native.calendar.limited = true;
  await hideToast(page);
  await page.click('#calendar-previous');
  await toastIs(page, 'Die Terminserie überschreitet die Darstellungsgrenze.', true);
  native.calendar.limited = false;
  native.overrides.set('app_request', (args, self) => {
    if (args.operation === 'calendar_occurrences') throw 'Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.';
    return self.appRequest(args.operation, args.payload);
  });
  await hideToast(page);
  await page.click('#calendar-previous');
  await toastIs(page, 'Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen.', true);
  await assertClean(opened);
});

test('the editor: all-day ends both ways, validation sentences, reminders outside the list, and a local save', async () => {
  const opened = await openCalendar({
    events: [
      event('ganz', 'Messe', '2026-03-03T00:00', '2026-03-06T00:00', { allDay: true, reminderMinutes: 7, location: 'Halle 4' }),
    ],
  });
  const { page, native } = opened;
  await openEditorFor(page, '2026-03-04', 'Messe');
  assert.equal(await page.textContent('#event-title'), 'Termin bearbeiten');
  assert.equal(await page.getAttribute('#event-dialog [name=start]', 'type'), 'date');
  assert.equal(await page.inputValue('#event-dialog [name=start]'), '2026-03-03');
  assert.equal(await page.inputValue('#event-dialog [name=end]'), '2026-03-05', 'the stored exclusive end shows as the last day');
  assert.equal(await page.inputValue('#event-dialog [name=reminderMinutes]'), '', 'a reminder not on offer shows as none');
  assert.equal(await page.inputValue('#event-dialog [name=sourceId]'), 'local');
  assert.equal(await page.isChecked('#event-dialog [name=useAsDefault]'), false, 'an existing local event does not set the default');

  // An end day before the start day is refused; the whole day of the start itself is fine.
  await page.fill('#event-dialog [name=end]', '2026-03-02');
  await page.click('#event-save');
  assert.equal(await page.textContent('#event-error'), 'Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.');
  await page.fill('#event-dialog [name=title]', '   ');
  await page.fill('#event-dialog [name=end]', '2026-03-05');
  await page.click('#event-save');
  assert.equal(await page.textContent('#event-error'), 'Bitte gib deinem Termin einen Titel.', 'blanks are no title');
  assert.equal(
    await page.evaluate(async () => {
      const { validateEvent } = await import('/calendar.js');
      const sentence = (value) => {
        try {
          validateEvent(value);
          return 'ok';
        } catch (error) {
          return error.message;
        }
      };
      return [
        sentence({ title: '  ', start: '2026-03-03T10:00', end: '2026-03-03T11:00' }),
        sentence({ title: 'X', start: 'morgen', end: '2026-03-03T11:00' }),
        sentence({ title: 'X', start: '2026-03-03T10:00', end: '2026-03-03T09:59' }),
        sentence({ title: 'X', start: '2026-03-03T00:00', end: '2026-03-03T00:00', allDay: true }),
        sentence({ title: ' X ', start: '2026-03-03T10:00', end: '2026-03-03T10:00' }),
      ].join('\n');
    }),
    [
      'Bitte gib deinem Termin einen Titel.',
      'Bitte wähle gültige Zeiten.',
      'Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.',
      'Das Ende darf nicht vor dem Beginn liegen; ganztägige Termine dauern mindestens einen Tag.',
      'ok',
    ].join('\n'),
  );
  await page.fill('#event-dialog [name=title]', ' Messe neu ');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).');
  const saved = native.named('calendar_save').at(-1).args.events;
  assert.equal(saved.length, 1);
  assert.deepEqual(
    { title: saved[0].title, start: saved[0].start, end: saved[0].end, allDay: saved[0].allDay, reminderMinutes: saved[0].reminderMinutes, sourceId: saved[0].sourceId, location: saved[0].location },
    { title: ' Messe neu ', start: '2026-03-03T00:00', end: '2026-03-06T00:00', allDay: true, reminderMinutes: null, sourceId: '', location: 'Halle 4' },
  );
  for (const member of ['useAsDefault', 'repeat', 'editScope']) assert.equal(Object.hasOwn(saved[0], member), false, member);

  // A new event on the selected day; switching to all-day and back keeps the dates.
  await page.click('[data-day="2026-03-12"]');
  await page.click('#compose');
  await page.waitForSelector('#event-dialog[open]');
  assert.equal(await page.textContent('#event-title'), 'Neuer Termin');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'title');
  assert.equal(await page.inputValue('#event-dialog [name=start]'), '2026-03-12T10:00');
  assert.equal(await page.inputValue('#event-dialog [name=end]'), '2026-03-12T11:00');
  assert.equal(await page.inputValue('#event-dialog [name=timezone]'), await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone));
  assert.equal(await page.$('#event-delete'), null, 'a new event has nothing to delete');
  await page.check('#event-dialog [name=allDay]');
  assert.equal(await page.inputValue('#event-dialog [name=start]'), '2026-03-12');
  await page.uncheck('#event-dialog [name=allDay]');
  assert.equal(await page.inputValue('#event-dialog [name=end]'), '2026-03-12T11:00');
  await page.fill('#event-dialog [name=title]', 'Zahnarzt');
  await page.selectOption('#event-dialog [name=reminderMinutes]', '15');
  await page.selectOption('#event-dialog [name=repeat]', 'FREQ=WEEKLY');
  assert.equal(await page.inputValue('#event-dialog [name=rrule]'), 'FREQ=WEEKLY');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).');
  const created = native.calendar.events.find((entry) => entry.title === 'Zahnarzt');
  assert.match(created.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(created.reminderMinutes, 15);
  assert.equal(created.rrule, 'FREQ=WEEKLY');
  assert.deepEqual(native.named('app_request', 'calendar_preferences').at(-1).args.payload, { id: 'local' }, 'a new event sets the default');
  await occurrencesLoaded(page, 2026, 2);
  assert.deepEqual(await cellTitles(page, '2026-03-19'), ['Zahnarzt'], 'the saved series is drawn from a new expansion');

  // Deleting asks nothing.
  await openEditorFor(page, '2026-03-04', 'Messe neu');
  await hideToast(page);
  await page.click('#event-delete');
  await toastIs(page, 'Termin gelöscht.');
  assert.deepEqual(native.calendar.events.map((entry) => entry.title), ['Zahnarzt']);
  await assertClean(opened);
});

test('a series: one occurrence changed or cancelled through overrides, the series itself kept', async () => {
  const opened = await openCalendar({
    events: [event('serie', 'Jour fixe', '2026-03-02T09:00', '2026-03-02T10:00', { rrule: 'FREQ=WEEKLY;COUNT=4', overrides: { '2026-03-02T09:00': { start: '2026-03-02T08:00', end: '2026-03-02T09:00', title: 'Früher', location: '', notes: '', reminderMinutes: null } } })],
  });
  const { page, native } = opened;
  await openEditorFor(page, '2026-03-16', 'Jour fixe');
  assert.deepEqual(await page.$$eval('#event-dialog [name=editScope] option', (options) => options.map((option) => `${option.value} ${option.textContent}`)), ['series Ganze Serie', 'one Diese Wiederholung']);
  assert.equal(await page.inputValue('#event-dialog [name=repeat]'), 'custom', 'a rule that is no preset is a rule of its own');
  assert.equal(await page.getAttribute('#event-dialog details', 'open'), '', 'a rule with ";" opens the folding part');
  await page.selectOption('#event-dialog [name=editScope]', 'one');
  assert.equal(await page.inputValue('#event-dialog [name=start]'), '2026-03-16T09:00', 'the instance, not the series start');
  assert.equal(await page.isDisabled('#event-dialog [name=rrule]'), true);
  assert.equal(await page.isDisabled('#event-dialog [name=repeat]'), true);
  await page.selectOption('#event-dialog [name=editScope]', 'series');
  assert.equal(await page.inputValue('#event-dialog [name=start]'), '2026-03-02T09:00');
  await page.selectOption('#event-dialog [name=editScope]', 'one');
  await page.fill('#event-dialog [name=start]', '2026-03-16T11:00');
  await page.fill('#event-dialog [name=end]', '2026-03-16T12:00');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).');
  let stored = native.calendar.events.find((entry) => entry.id === 'serie');
  assert.equal(stored.start, '2026-03-02T09:00', 'the series keeps its start');
  assert.equal(stored.rrule, 'FREQ=WEEKLY;COUNT=4');
  assert.deepEqual(Object.keys(stored.overrides).sort(), ['2026-03-02T09:00', '2026-03-16T09:00'], 'the existing map is kept');
  assert.deepEqual(stored.overrides['2026-03-16T09:00'], { start: '2026-03-16T11:00', end: '2026-03-16T12:00', title: 'Jour fixe', location: '', notes: '', reminderMinutes: null });

  await openEditorFor(page, '2026-03-23', 'Jour fixe');
  await page.selectOption('#event-dialog [name=editScope]', 'one');
  await hideToast(page);
  await page.click('#event-delete');
  await toastIs(page, 'Termin gelöscht.');
  stored = native.calendar.events.find((entry) => entry.id === 'serie');
  assert.equal(stored.overrides['2026-03-23T09:00'], null, '"Diese Wiederholung" maps its key to nothing');
  assert.equal(native.calendar.events.length, 1);
  await occurrencesLoaded(page, 2026, 2);
  assert.deepEqual(await cellTitles(page, '2026-03-23'), []);
  assert.deepEqual(await cellTitles(page, '2026-03-09'), ['Jour fixe']);
  await assertClean(opened);
});

const caldavSources = [
  { id: 'arbeit', name: 'Arbeit', url: 'https://dav.quill.test/arbeit/', kind: 'caldav', username: 'lena', password: 'geheim' },
  { id: 'privat', name: 'Privat', url: 'https://dav.quill.test/privat/', kind: 'caldav', username: 'lena', password: 'geheim' },
  { id: 'feiertage', name: 'Feiertage', url: 'https://abo.quill.test/feiertage.ics', kind: 'ical', username: '', password: '' },
];
const caldavServers = [
  ['https://dav.quill.test/arbeit/', { username: 'lena', password: 'geheim', events: [event('planung', 'Planung', '2026-03-11T09:00', '2026-03-11T10:00')] }],
  ['https://dav.quill.test/privat/', { username: 'lena', password: 'geheim' }],
  ['https://abo.quill.test/feiertage.ics', { events: [event('karfreitag', 'Karfreitag', '2026-04-03T00:00', '2026-04-04T00:00', { allDay: true })] }],
];
const sourceCopies = () => [
  { ...event('planung', 'Planung', '2026-03-11T09:00', '2026-03-11T10:00'), sourceId: 'arbeit', sourceName: 'Arbeit', readOnly: false },
  { ...event('karfreitag', 'Karfreitag', '2026-04-03T00:00', '2026-04-04T00:00', { allDay: true }), sourceId: 'feiertage', sourceName: 'Feiertage', readOnly: true },
];

test('target calendars: no choice with two CalDAV calendars, the default fills in, a local event moves with localId', async () => {
  const opened = await openCalendar({
    events: [event('lokal', 'Lokal', '2026-03-12T09:00', '2026-03-12T10:00'), ...sourceCopies()],
    sources: caldavSources,
    servers: caldavServers,
  });
  const { page, native } = opened;
  await page.click('[data-day="2026-03-12"]');
  await page.click('#new-event');
  await page.waitForSelector('#event-dialog[open]');
  await settle(() => quiet(page));
  assert.deepEqual(
    await page.$$eval('#event-dialog [name=sourceId] option', (options) => options.map((option) => option.textContent)),
    ['Bitte Kalender auswählen', 'Quillmarch-Kalender (ohne CalDAV)', 'Arbeit · CalDAV', 'Privat · CalDAV'],
    'a subscription is never a target',
  );
  assert.equal(await page.inputValue('#event-dialog [name=sourceId]'), '', 'two CalDAV calendars and no default: nothing is chosen');
  assert.equal(await page.textContent('#event-dialog .calendar-target .field-hint'), 'Wähle, in welchem Kalender der Termin gespeichert werden soll.');
  await page.fill('#event-dialog [name=title]', 'Kickoff');
  await page.click('#event-save');
  assert.equal(await page.textContent('#event-error'), 'Bitte fülle das Feld „Zielkalender“ aus.');
  assert.equal(native.named('app_request', 'calendar_remote').filter((call) => call.args.payload.operation === 'save').length, 0);
  assert.equal(native.named('calendar_save').length, 0);
  await page.selectOption('#event-dialog [name=sourceId]', 'privat');
  assert.equal(await page.textContent('#event-dialog .calendar-target .field-hint'), 'Speichern überträgt diesen Termin direkt in den gewählten CalDAV-Kalender.');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin in Privat beim Kalenderanbieter gespeichert.');
  const save = native.named('app_request', 'calendar_remote').find((call) => call.args.payload.operation === 'save').args.payload.payload;
  assert.equal(save.id, 'privat');
  assert.equal(save.event.sourceId, 'privat');
  assert.equal(save.event.title, 'Kickoff');
  assert.equal(Object.hasOwn(save, 'localId'), false);
  assert.equal(native.calendar.defaultId, 'privat', 'the new event set the default');

  // The stored default fills in the next new event.
  await page.click('#new-event');
  await until(page, () => document.querySelector('#event-dialog [name=sourceId]').value === 'privat', undefined, 'the default calendar chosen');
  await page.click('#event-dialog [aria-label="Schließen"]');

  // A local event moves into a CalDAV calendar and leaves the local list.
  await openEditorFor(page, '2026-03-12', 'Lokal');
  assert.equal(await page.inputValue('#event-dialog [name=sourceId]'), 'local');
  assert.equal(await page.isChecked('#event-dialog [name=useAsDefault]'), false);
  await page.selectOption('#event-dialog [name=sourceId]', 'arbeit');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin in Arbeit beim Kalenderanbieter gespeichert.');
  const move = native.named('app_request', 'calendar_remote').filter((call) => call.args.payload.operation === 'save').at(-1).args.payload.payload;
  assert.equal(move.localId, 'lokal');
  assert.equal(move.id, 'arbeit');
  assert.deepEqual(native.calendar.events.filter((entry) => !entry.sourceId).map((entry) => entry.id), [], 'the local copy is gone');
  assert.equal(native.calendar.servers.get('https://dav.quill.test/arbeit/').events.some((entry) => entry.id === 'lokal'), true);

  // A remote event keeps its calendar; a subscription opens read-only.
  await openEditorFor(page, '2026-03-11', 'Planung');
  assert.equal(await page.textContent('#event-dialog .calendar-target p'), 'Kalender: Arbeit');
  assert.equal(await page.textContent('#event-dialog .calendar-target .field-hint'), 'Änderungen werden direkt beim Kalenderanbieter gespeichert.');
  await page.fill('#event-dialog [name=end]', '2026-03-11T11:30');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin in Arbeit beim Kalenderanbieter gespeichert.');
  assert.equal(native.calendar.servers.get('https://dav.quill.test/arbeit/').events.find((entry) => entry.id === 'planung').end, '2026-03-11T11:30');

  await showMonth(page, 2026, 3, 3);
  await page.click('.agenda .agenda-event');
  await page.waitForSelector('#event-dialog[open]');
  assert.equal(await page.textContent('#event-dialog .info-box'), 'Dieser abonnierte Kalender ist schreibgeschützt. Änderungen erfolgen beim Kalenderanbieter.');
  assert.equal(await page.textContent('#event-dialog .calendar-target .field-hint'), 'Kalenderabonnement · schreibgeschützt');
  const enabled = await page.$$eval('#event-dialog input, #event-dialog select, #event-dialog textarea, #event-save, #event-delete', (fields) => fields.filter((field) => !field.disabled).map((field) => field.name || field.id));
  assert.deepEqual(enabled, [], 'every field and both buttons are disabled');
  await page.click('#event-dialog [aria-label="Schließen"]');
  assert.equal(await page.evaluate(() => document.getElementById('event-dialog').open), false, 'closing works');

  // A remote delete goes to the provider.
  await showMonth(page, 2026, 2, 12);
  await page.click('.agenda .agenda-event');
  await hideToast(page);
  await page.click('#event-delete');
  await toastIs(page, 'Termin gelöscht.');
  const removed = native.named('app_request', 'calendar_remote').find((call) => call.args.payload.operation === 'delete').args.payload.payload;
  assert.equal(removed.id, 'arbeit');
  assert.equal(removed.event.id, 'lokal');
  await assertClean(opened);
});

test('the default calendar: the cloud first, the device when the cloud cannot be read, and one CalDAV calendar alone', async () => {
  const opened = await openCalendar({
    events: [],
    sources: caldavSources.filter((source) => source.id !== 'privat'),
    servers: caldavServers,
    setup: ({ native }) => {
      native.overrides.set('cloud_status', () => ({ connected: true }));
      native.overrides.set('cloud_calendar_preferences', () => {
        throw 'Der Quillmarch-Server ist nicht erreichbar.';
      });
    },
  });
  const { page, native } = opened;
  await page.click('#new-event');
  await until(page, () => document.querySelector('#event-dialog [name=sourceId]').value === 'arbeit', undefined, 'the only CalDAV calendar');
  assert.deepEqual(native.named('cloud_calendar_preferences').at(-1).args, { payload: {} });
  assert.deepEqual(native.named('app_request', 'calendar_preferences').at(-1).args.payload, {}, 'a failed cloud read falls back to the device');
  await page.fill('#event-dialog [name=title]', 'Review');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin gespeichert; der Standardkalender konnte nicht gespeichert werden: Der Quillmarch-Server ist nicht erreichbar.', true);
  assert.deepEqual(native.named('cloud_calendar_preferences').at(-1).args, { payload: { id: 'arbeit' } });
  assert.equal(native.calendar.defaultId, null, 'a failed cloud setting does not fall back');

  native.overrides.set('cloud_calendar_preferences', (args) => ({ id: args.payload.id ?? 'local' }));
  await page.click('#new-event');
  await until(page, () => document.querySelector('#event-dialog [name=sourceId]').value === 'local', undefined, 'the cloud default');
  await page.click('#event-dialog [aria-label="Schließen"]');

  native.overrides.set('cloud_status', () => ({ connected: false }));
  native.overrides.set('app_request', (args, self) => {
    if (args.operation === 'calendar_preferences') throw 'Kalender ist beschäftigt.';
    return self.appRequest(args.operation, args.payload);
  });
  await page.click('#new-event');
  await until(
    page,
    () => document.querySelector('#event-dialog .calendar-target .field-hint').textContent === 'Standardkalender konnte nicht geladen werden: Kalender ist beschäftigt.',
    undefined,
    'the failed default',
  );
  await assertClean(opened);
});

test('the calendar list: visibility through the shared preferences, refresh with a failing source, the account hint', async () => {
  const opened = await openCalendar({
    events: [event('lokal', 'Lokal', '2026-03-11T08:00', '2026-03-11T09:00'), ...sourceCopies()],
    sources: caldavSources,
    servers: caldavServers,
  });
  const { page, native } = opened;
  const options = await page.$$eval('#calendar-navigation .calendar-source-option', (rows) => rows.map((row) => `${row.querySelector('label').textContent.trim()} ${row.querySelector('.calendar-source-count').textContent}`));
  assert.deepEqual(options, ['Quillmarch-Kalender 1 Eintrag', 'Arbeit 1 Eintrag', 'Privat 0 Einträge', 'Feiertage 1 Eintrag']);
  assert.deepEqual(await page.$$eval('#calendar-navigation .calendar-rename', (buttons) => buttons.map((button) => button.getAttribute('aria-label'))), ['Arbeit umbenennen', 'Privat umbenennen', 'Feiertage umbenennen']);
  assert.equal(await page.textContent('.calendar-local'), 'Termine aus allen eingeblendeten Kalendern');
  assert.deepEqual(await cellTitles(page, '2026-03-11'), ['Lokal', 'Planung']);

  await page.uncheck('[data-calendar="local"]');
  await until(page, () => document.querySelector('[data-day="2026-03-11"]').getAttribute('aria-label').endsWith(', 1 Termin'), undefined, 'the local calendar hidden');
  assert.deepEqual(native.named('app_request', 'profile_preferences').at(-1).args.payload, { patch: { hiddenCalendars: ['local'] } });
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-hidden-calendars')), '["local"]');
  native.overrides.set('app_request', (args, self) => {
    if (args.operation === 'profile_preferences' && args.payload?.patch) throw 'Bitte den App-Speicher entsperren.';
    return self.appRequest(args.operation, args.payload);
  });
  await hideToast(page);
  // One click: uncheck() would click the box again when the failure's redraw has replaced it
  // before uncheck looked at it, and so ask a second time.
  const saves = native.named('app_request', 'profile_preferences').length;
  await page.click('[data-calendar="arbeit"]');
  await toastIs(page, 'Bitte den App-Speicher entsperren.', true);
  assert.deepEqual(
    native.named('app_request', 'profile_preferences').slice(saves).map((call) => call.args.payload),
    [{ patch: { hiddenCalendars: ['local', 'arbeit'] } }],
  );
  assert.equal(await page.isChecked('[data-calendar="arbeit"]'), true, 'the previous set comes back');
  assert.deepEqual(await cellTitles(page, '2026-03-11'), ['Planung']);
  await hideToast(page);
  await page.click('#calendar-show-all');
  await toastIs(page, 'Bitte den App-Speicher entsperren.', true);
  assert.equal(await page.isChecked('[data-calendar="local"]'), false, 'a failed "Alle anzeigen" keeps the set');
  native.overrides.delete('app_request');
  await page.click('#calendar-show-all');
  await until(page, () => document.querySelector('[data-calendar="local"]').checked, undefined, 'all shown');
  assert.deepEqual(native.named('app_request', 'profile_preferences').at(-1).args.payload, { patch: { hiddenCalendars: [] } });

  // One failing source: its name and sentence under the list, no success toast.
  native.calendar.failing.set('privat', 'Kalenderanfrage fehlgeschlagen (HTTP 503).');
  native.calendar.servers.get('https://dav.quill.test/arbeit/').events.push(event('neu', 'Vom Server', '2026-03-12T09:00', '2026-03-12T10:00'));
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) window.__toasts.push(node.textContent);
    }).observe(document.getElementById('toast'), { childList: true });
  });
  await page.click('#calendar-refresh');
  await until(page, () => document.getElementById('calendar-source-error')?.textContent === 'Privat: Kalenderanfrage fehlgeschlagen (HTTP 503).', undefined, 'the failure under the list');
  assert.equal(await page.textContent('#calendar-refresh'), 'Kalender aktualisieren');
  assert.deepEqual(await page.evaluate(() => window.__toasts), [], 'no success toast');
  await occurrencesLoaded(page, 2026, 2);
  assert.deepEqual(await cellTitles(page, '2026-03-12'), ['Vom Server'], 'the other calendars were read');
  native.calendar.failing.clear();
  const held = native.hold((name, args) => name === 'app_request' && args.payload?.operation === 'sync_all');
  await page.click('#calendar-refresh');
  await held.arrived;
  assert.equal(await page.textContent('#calendar-refresh'), 'Lädt …');
  assert.equal(await page.isDisabled('#calendar-refresh'), true);
  held.release();
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(await page.$('#calendar-source-error'), null);

  // No source: the hint and the account button, by the cloud state.
  native.calendar.sources = [];
  native.overrides.set('cloud_status', () => ({ connected: true }));
  native.sync = () => {};
  await hideToast(page);
  await page.click('#calendar-refresh');
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(
    await page.textContent('.calendar-source-bar .field-hint'),
    'Auf diesem Gerät ist noch kein externer Kalender verbunden. Mit „Kalender aktualisieren“ werden auch Änderungen aus deinem Quillmarch-Konto abgeglichen.',
  );
  assert.equal(await page.textContent('#calendar-account'), 'Quillmarch-Konto & Abgleich');
  await hideToast(page);
  await page.click('#calendar-refresh');
  await toastIs(page, 'Kalender aktualisiert.');
  assert.equal(native.named('cloud_sync').length, 1, 'a signed-in refresh runs the profile synchronisation');
  assert.deepEqual(native.named('cloud_sync')[0].args, { direction: 'auto' });
  await assertClean(opened);
});

test('without the program the calendar keeps its events in the page and has no calendar list', async () => {
  server.setDispatcher(async () => {
    throw 'Unbekannter Befehl.';
  });
  const opened = await openPage(browser, server, {
    before: (page) => page.addInitScript(() => localStorage.setItem('corvalis-calendar-v1', JSON.stringify([{ id: 'alt', title: 'Gespeichert', start: '2026-03-05T10:00', end: '2026-03-05T11:00', rrule: 'FREQ=DAILY', timezone: 'Europe/Berlin' }]))),
  });
  const { page } = opened;
  await page.waitForSelector('.message-row');
  await page.click('#area-calendar');
  await page.waitForSelector('.calendar-card');
  await page.evaluate(async () => {
    const { calendar } = await import('/app.js');
    calendar.date = new Date(2026, 2, 1);
    calendar.selected = '2026-03-05';
    calendar.render();
  });
  assert.deepEqual(await cellTitles(page, '2026-03-05'), ['Gespeichert']);
  assert.deepEqual(await cellTitles(page, '2026-03-06'), [], 'rules are not applied without the program');
  assert.equal(await page.$('.calendar-source-bar'), null);
  assert.equal(await page.$('#calendar-connect'), null);
  assert.notEqual(await page.$('#calendar-navigation .calendar-view-switch'), null);
  await page.click('#agenda-add');
  await page.fill('#event-dialog [name=title]', 'Im Browser');
  await hideToast(page);
  await page.click('#event-save');
  await toastIs(page, 'Termin im Quillmarch-Kalender gespeichert (ohne CalDAV).');
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('corvalis-calendar-v1')).map((entry) => entry.title));
  assert.deepEqual(stored, ['Gespeichert', 'Im Browser']);
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-calendar-default')), 'local');
  await assertClean(opened);
});
