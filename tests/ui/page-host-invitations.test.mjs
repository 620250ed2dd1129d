// An invitation on the program's own command side: a text/calendar REQUEST delivered to Dovecot,
// opened in the reader, answered from its card; the REPLY reaches the SMTP sink and the event
// stands in the program's calendar file, or on Radicale for a connected CalDAV calendar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { startHostWorld, unlockGate } from './support/host-world.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Mein-App-Passwort';
const crlf = '\r\n';

function invitationMail({ to, uid, title = 'Projektstart <Phase 1>' }) {
  const boundary = `=_einladung_${randomUUID()}`;
  const calendar = [
    'BEGIN:VCALENDAR',
    'VERSION:2.0',
    'PRODID:-//Quill Test//Einladungen//DE',
    'METHOD:REQUEST',
    'BEGIN:VEVENT',
    `UID:${uid}`,
    'SEQUENCE:0',
    'DTSTAMP:20261201T090000Z',
    'DTSTART;TZID=Europe/Berlin:20270112T100000',
    'DTEND;TZID=Europe/Berlin:20270112T113000',
    `SUMMARY:${title}`,
    'LOCATION:Raum 2',
    'ORGANIZER;CN=Jonas Weber:mailto:jonas.weber@quill.test',
    `ATTENDEE;CN=Erika Einladung;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:${to}`,
    'END:VEVENT',
    'END:VCALENDAR',
  ].join(crlf);
  return [
    'From: Jonas Weber <jonas.weber@quill.test>',
    `To: ${to}`,
    `Subject: Einladung: ${title}`,
    'Date: Tue, 15 Dec 2026 09:00:00 +0000',
    `Message-ID: <${randomUUID()}@quill.test>`,
    'MIME-Version: 1.0',
    `Content-Type: multipart/alternative; boundary="${boundary}"`,
    '',
    `--${boundary}`,
    'Content-Type: text/plain; charset=utf-8',
    '',
    'Hallo Erika, bitte sag kurz zu.',
    `--${boundary}`,
    'Content-Type: text/calendar; charset=utf-8; method=REQUEST',
    '',
    calendar,
    `--${boundary}--`,
    '',
  ].join(crlf);
}

const unlock = (page) => unlockGate(page, appPassword);

async function openInvitation(page, subject) {
  await page.waitForSelector(`.message-link:has-text("${subject}")`);
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForSelector('.reader-card .invitation-card .rn-buttons');
}

const dialog = 'dialog.invitation-dialog';

// Waits for the target list (or its failure) and answers what the selector offers.
async function targetChoices(page) {
  await page.waitForFunction(
    (selector) => {
      const element = document.querySelector(selector);
      return element && (!element.querySelector('[name=calendarId]').disabled || element.querySelector('.form-error').textContent !== '');
    },
    dialog,
  );
  assert.equal(await page.textContent(`${dialog} .form-error`), '');
  return page.$$eval(`${dialog} [name=calendarId] option`, (options) => options.map((option) => [option.value, option.textContent]));
}

// Submits and waits until the dialog closed, or failed with a sentence (which the assertion shows).
async function submitDialog(page) {
  await page.click(`${dialog} [type=submit]`);
  await page.waitForFunction(
    (selector) => !document.querySelector(selector) || document.querySelector(`${selector} .form-error`).textContent !== '',
    dialog,
  );
  assert.equal(await page.locator(dialog).count(), 0, await page.locator(`${dialog} .form-error`).textContent().catch(() => ''));
}

const invoke = (page, name, args = {}) => page.evaluate(([command, values]) => window.__DESKHOST__.core.invoke(command, values), [name, args]);

test('an invitation from Dovecot is accepted from its card: the REPLY goes to the organizer and the event into the calendar', async () => {
  const mailbox = await world.mail.addMailbox({ email: 'erika.einladung@quill.test', name: 'Erika Einladung', smtpPort: 465 });
  await world.createProfile({ password: appPassword, account: mailbox });
  await world.restartProgram();
  const uid = 'projektstart-2027@quill.test';
  await world.mail.deliverRaw(mailbox.email, 'INBOX', invitationMail({ to: mailbox.email, uid }));

  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  await unlock(page);
  await openInvitation(page, 'Einladung: Projektstart');

  const card = await page.evaluate(() => {
    const element = document.querySelector('.invitation-card');
    return {
      heading: element.querySelector('.invitation-heading').textContent.trim(),
      title: element.querySelector('h3').textContent,
      rows: [...element.querySelectorAll('dt')].map((term) => `${term.textContent}: ${term.nextElementSibling.textContent}`),
      attendees: [...element.querySelectorAll('.invitation-attendee')].map((line) => line.textContent),
      buttons: [...element.querySelectorAll('.rn-buttons button')].map((button) => button.textContent),
    };
  });
  assert.deepEqual(card, {
    heading: 'Termineinladung · ICS',
    title: 'Projektstart <Phase 1>',
    rows: [
      'Beginn: 12.01.2027 · 10:00 · Europe/Berlin',
      'Ende: 12.01.2027 · 11:30 · Europe/Berlin',
      'Ort: Raum 2',
      'Organisiert von: Jonas Weber · jonas.weber@quill.test',
    ],
    attendees: ['Erika Einladung: Antwort ausstehend'],
    buttons: ['In Kalender übernehmen', 'Auf Einladung antworten'],
  });

  await page.click('[data-invitation-action="respond"]');
  const choices = await targetChoices(page);
  assert.deepEqual(choices[0], ['', 'Bitte Kalender auswählen']);
  assert.ok(
    choices.some(([value, label]) => value === 'local' && label.startsWith('Quillmarch-Kalender')),
    JSON.stringify(choices),
  );
  await page.selectOption(`${dialog} [name=calendarId]`, 'local');
  await page.selectOption(`${dialog} [name=response]`, 'ACCEPTED');
  await screenshot(page, 'host-invitation-dialog-1380x900');
  const loadsBefore = await page.evaluate(() => window.__hostCalls.filter((name) => name === 'calendar_load').length);
  await submitDialog(page);
  // The calendar screen loaded the file again.
  assert.ok(await page.evaluate((count) => window.__hostCalls.filter((name) => name === 'calendar_load').length > count, loadsBefore));
  assert.equal(await page.textContent('.invitation-note'), 'Antwort gesendet · Kalender „Quillmarch-Kalender (ohne CalDAV)“ aktualisiert');

  const replies = (await world.mail.sent()).filter((message) => message.rcptTo.includes('jonas.weber@quill.test'));
  assert.equal(replies.length, 1);
  assert.deepEqual(replies[0].mailFrom, mailbox.email);
  const data = replies[0].data.replace(/\r\n[ \t]/g, '');
  assert.match(data, /^Subject: Zusage: Projektstart <Phase 1>\r$/m);
  assert.match(data, /text\/calendar; method=REPLY/);
  const ics = Buffer.from(
    data
      .split(/\r\n\r\n/)
      .find((_, index, parts) => index > 0 && /text\/calendar/.test(parts[index - 1]))
      ?.split(/\r\n--/)[0]
      .replace(/\s+/g, '') ?? '',
    'base64',
  ).toString();
  assert.match(ics, /METHOD:REPLY/);
  assert.match(ics, new RegExp(`UID:${uid.replaceAll('.', '\\.')}`));
  assert.match(ics.replace(/\r\n[ \t]/g, ''), /ATTENDEE[^\r\n]*PARTSTAT=ACCEPTED[^\r\n]*:mailto:erika\.einladung@quill\.test/i);

  const events = await invoke(page, 'calendar_load');
  const event = events.find((entry) => entry.uid === uid);
  assert.ok(event, JSON.stringify(events));
  assert.equal(event.title, 'Projektstart <Phase 1>');
  assert.equal(event.start, '2027-01-12T10:00');
  assert.equal(event.timezone, 'Europe/Berlin');
  assert.equal(event.response, 'ACCEPTED');
  await screenshot(page, 'host-invitation-accepted-1380x900');
  assert.deepEqual(await opened.watch.violations(), []);
  assert.deepEqual(opened.watch.problems, []);
  await opened.context.close();
});

test('an invitation taken over into a connected CalDAV calendar lands on Radicale, without an answer mail', async () => {
  const mailbox = await world.mail.addMailbox({ email: 'paul.kalender@quill.test', name: 'Paul Kalender', smtpPort: 465 });
  const dav = await world.radicale({
    users: [{ name: mailbox.email, password: 'Paul-Kalender-1' }],
    calendars: [{ user: mailbox.email, id: 'termine', name: 'Termine' }],
  });
  await world.createProfile({ password: appPassword, account: mailbox });
  await world.restartProgram();
  const uid = 'werkstatt-2027@quill.test';
  await world.mail.deliverRaw(mailbox.email, 'INBOX', invitationMail({ to: mailbox.email, uid, title: 'Werkstatt' }));
  const sentBefore = (await world.mail.sent()).length;

  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  await unlock(page);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  const source = {
    id: '6c1e2f3a-4b5d-4e6f-8a7b-9c0d1e2f3a4b',
    name: 'Termine',
    url: dav.programCalendars.termine,
    kind: 'caldav',
    username: mailbox.email,
    password: 'Paul-Kalender-1',
  };
  const connect = { operation: 'calendar_remote', payload: { operation: 'connect', payload: { source, timezone: 'Europe/Berlin' } } };
  assert.deepEqual(await invoke(page, 'app_request', connect), { connected: true });

  await openInvitation(page, 'Einladung: Werkstatt');
  await page.click('[data-invitation-action="import"]');
  const choices = await targetChoices(page);
  assert.deepEqual(
    choices.find(([value]) => value === source.id),
    [source.id, 'Termine · dieses Postfach'],
  );
  assert.equal(await page.inputValue(`${dialog} [name=calendarId]`), source.id);
  assert.equal(await page.textContent(`${dialog} .invitation-target-hint`), 'Der passende Kalender ist vorausgewählt. Du kannst die Auswahl ändern.');
  await submitDialog(page);
  assert.equal(await page.textContent('.invitation-note'), 'Kalender „Termine“ aktualisiert');
  assert.equal((await world.mail.sent()).length, sentBefore, 'taking over sends no mail');

  // What the server holds comes back with a new synchronisation of that calendar.
  await invoke(page, 'app_request', { operation: 'calendar_remote', payload: { operation: 'sync', payload: { id: source.id, timezone: 'Europe/Berlin' } } });
  const events = await invoke(page, 'calendar_load');
  const event = events.find((entry) => entry.uid === uid);
  assert.ok(event, JSON.stringify(events));
  assert.equal(event.sourceId, source.id);
  assert.equal(event.title, 'Werkstatt');
  assert.equal(event.start, '2027-01-12T10:00');
  assert.deepEqual(await opened.watch.violations(), []);
  assert.deepEqual(opened.watch.problems, []);
  await opened.context.close();
});
