// An invitation on the program's own command side: a text/calendar REQUEST delivered to Dovecot,
// opened in the reader, answered from its card; the REPLY reaches the SMTP sink and the event
// stands in the program's calendar file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';
import { startHostWorld } from './support/host-world.mjs';

let world;
let browser;
pageSuite(startHostWorld, (side, opened) => {
  world = side;
  browser = opened;
});

const appPassword = 'Mein-App-Passwort';
const crlf = '\r\n';

function invitationMail({ to, uid }) {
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
    'SUMMARY:Projektstart <Phase 1>',
    'LOCATION:Raum 2',
    'ORGANIZER;CN=Jonas Weber:mailto:jonas.weber@quill.test',
    `ATTENDEE;CN=Erika Einladung;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:${to}`,
    'END:VEVENT',
    'END:VCALENDAR',
  ].join(crlf);
  return [
    'From: Jonas Weber <jonas.weber@quill.test>',
    `To: ${to}`,
    'Subject: Einladung: Projektstart',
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

test('an invitation from Dovecot is accepted from its card: the REPLY goes to the organizer and the event into the calendar', async () => {
  const mailbox = await world.mail.addMailbox({ email: 'erika.einladung@quill.test', name: 'Erika Einladung', smtpPort: 465 });
  await world.createProfile({ password: appPassword, account: mailbox });
  await world.restartProgram();
  const uid = 'projektstart-2027@quill.test';
  await world.mail.deliverRaw(mailbox.email, 'INBOX', invitationMail({ to: mailbox.email, uid }));

  const opened = await openPage(browser, world, { host: true });
  const { page } = opened;
  await page.waitForSelector('#startup-unlock');
  await page.fill('#startup-unlock [name=masterPassword]', appPassword);
  await page.click('#startup-unlock [type=submit]');
  await page.waitForSelector('.message-link:has-text("Einladung: Projektstart")');
  await page.click('.message-link:has-text("Einladung: Projektstart")');
  await page.waitForSelector('.reader-card .invitation-card .rn-buttons');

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
  const dialog = 'dialog.invitation-dialog';
  await page.waitForFunction(
    (selector) => {
      const element = document.querySelector(selector);
      return element && (!element.querySelector('[name=calendarId]').disabled || element.querySelector('.form-error').textContent !== '');
    },
    dialog,
  );
  assert.equal(await page.textContent(`${dialog} .form-error`), '');
  const choices = await page.$$eval(`${dialog} [name=calendarId] option`, (options) => options.map((option) => [option.value, option.textContent]));
  assert.deepEqual(choices[0], ['', 'Bitte Kalender auswählen']);
  assert.ok(
    choices.some(([value, label]) => value === 'local' && label.startsWith('Quillmarch-Kalender')),
    JSON.stringify(choices),
  );
  await page.selectOption(`${dialog} [name=calendarId]`, 'local');
  await page.selectOption(`${dialog} [name=response]`, 'ACCEPTED');
  await screenshot(page, 'host-invitation-dialog-1380x900');
  await page.click(`${dialog} [type=submit]`);
  await page.waitForFunction(
    (selector) => !document.querySelector(selector) || document.querySelector(`${selector} .form-error`).textContent !== '',
    dialog,
  );
  assert.equal(await page.locator(dialog).count(), 0, await page.locator(`${dialog} .form-error`).textContent().catch(() => ''));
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

  const events = await page.evaluate(() => window.__DESKHOST__.core.invoke('calendar_load', {}));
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
