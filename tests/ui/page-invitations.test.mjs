// Invitation cards in the reading view against the fake command side: what a card shows of the
// message's calendar data, which buttons it offers, and the action dialog with its requests for a
// personal and for a shared mailbox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { openMailbox, quiet, settle } from './support/mailbox.mjs';
import { accountIdFor } from './support/fake-native.mjs';
import { toastText } from './support/compose-flow.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const berlin = (value) => ({ value, allDay: false, timezone: 'Europe/Berlin' });

const request = {
  kind: 'request',
  format: 'ICS',
  title: 'Planung <b>Q3</b>',
  location: 'Raum 4 & Flur',
  description: 'Agenda:\n1. Rückblick',
  source: 'Mailinhalt',
  uid: 'planung-q3@quill.test',
  sequence: 0,
  duration: '',
  start: berlin('2026-07-06T09:30:00'),
  end: { value: '2026-07-06T10:15', allDay: false, timezone: '' },
  organizer: { name: 'Jonas Weber', address: 'jonas@quill.test' },
  attendees: [
    { name: 'Anna Berg', address: 'anna@quill.test', status: 'NEEDS-ACTION' },
    { name: '', address: 'lea@quill.test', status: 'ACCEPTED' },
    { name: 'Ohne Status', address: 'ohne@quill.test', status: '' },
    { name: '', address: 'max@quill.test', status: 'DELEGATED' },
  ],
  recurrence: {
    recurring: true,
    instance: berlin('2026-07-06T09:00:00'),
    rule: 'FREQ=WEEKLY;COUNT=4',
    excluded: [berlin('2026-07-13T09:00:00')],
  },
  warnings: ['Die Einladung nennt eine andere Methode als ihr Mailteil.'],
};

const items = [
  request,
  {
    kind: 'publish',
    format: 'VCS',
    title: '',
    source: 'Anhang „ferien.vcs“',
    uid: 'ferien@quill.test',
    sequence: null,
    start: { value: '2026-08-03', allDay: true, timezone: '' },
    end: { value: '2026-08-06', allDay: true, timezone: '' },
    organizer: null,
    attendees: [],
    recurrence: { recurring: false, instance: null, rule: '', excluded: [] },
    warnings: [],
  },
  {
    kind: 'cancel',
    format: 'ICS',
    title: 'Jour fixe',
    uid: 'jour-fixe@quill.test',
    sequence: 3,
    start: berlin('2026-07-07T08:00'),
    end: berlin('2026-07-07T08:30'),
    organizer: { name: '', address: 'jonas@quill.test' },
    recurrence: { recurring: true, instance: null, rule: 'FREQ=DAILY', excluded: [] },
  },
  {
    kind: 'update',
    format: 'TNEF',
    title: 'Werkstatttermin',
    uid: 'werkstatt@quill.test',
    start: { value: '2026-09-01T14:00', allDay: false, timezone: '' },
    end: null,
    duration: 'PT1H',
    organizer: { name: 'Werkstatt', address: '' },
  },
  { kind: 'request', format: 'MSG', title: 'Ohne Kennung', uid: '', start: { value: '' } },
  { kind: 'seltsam', format: 'EML', title: 'Unbekannt', uid: 'unbekannt@quill.test' },
];

const issues = [
  {
    format: 'TNEF',
    source: 'Anhang „winmail.dat“',
    message: 'Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum Speichern verfügbar.',
  },
];

const invitationRow = (calendar, subject = 'Einladung: Planung Q3') => ({
  subject,
  from: { name: 'Jonas Weber', address: 'jonas@quill.test' },
  date: new Date(Date.now() - 600000).toISOString(),
  body: 'Hallo, hier die Einladung.',
  calendar,
});

async function openInvitation(page, subject = 'Einladung: Planung Q3') {
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForSelector('.reader-card .invitations');
  await settle(() => quiet(page));
}

const readCards = (page) =>
  page.evaluate(() => {
    const section = document.querySelector('.reader-content .invitations');
    const lines = (card, selector) => [...card.querySelectorAll(selector)].map((node) => node.textContent);
    return {
      label: section.getAttribute('aria-label'),
      beforeBody: section.nextElementSibling?.classList.contains('message-body'),
      markup: section.querySelectorAll('b').length,
      cards: [...section.querySelectorAll('.invitation-card')].map((card) => ({
        cancelled: card.classList.contains('cancelled'),
        symbol: card.querySelector('.invitation-heading svg') !== null,
        heading: card.querySelector('.invitation-heading').textContent.trim(),
        title: card.querySelector('h3').textContent,
        rows: [...card.querySelectorAll('dt')].map((term) => `${term.textContent}: ${term.nextElementSibling.textContent}`),
        series: lines(card, '.invitation-series'),
        attendees: lines(card, '.invitation-attendee'),
        warnings: lines(card, '.invitation-warning'),
        details: lines(card, '.invitation-description > p'),
        note: card.querySelector('.invitation-note').textContent,
        buttons: lines(card, '.rn-buttons button'),
        primary: lines(card, '.rn-buttons button.primary'),
      })),
      issues: [...section.querySelectorAll(':scope > .invitation-warning[role=status]')].map((block) => ({
        bold: block.querySelector('strong').textContent,
        text: block.textContent,
      })),
    };
  });

// The fake's app_request with invitation_action answered by the test's `answer`; every other
// operation as before.
function answerInvitations(native, answer) {
  native.overrides.set('app_request', (args) =>
    args.operation === 'invitation_action' ? answer(args.payload) : native.appRequest(args.operation, args.payload),
  );
}

const invitationCalls = (native) => native.named('app_request', 'invitation_action').map((call) => call.args.payload);

const targets = {
  calendars: [
    { id: 'local', name: 'Quillmarch-Kalender', mailboxMatch: false, existing: false },
    { id: 'dav-arbeit', name: 'Arbeit <Team>', mailboxMatch: true, existing: true },
  ],
  selectedId: 'dav-arbeit',
};

test('the cards show every event as written, in its own zone, with the buttons its kind allows', async () => {
  const opened = await openMailbox(browser, server, { rows: [invitationRow({ items, issues })] });
  const { page } = opened;
  await openInvitation(page);
  const shown = await readCards(page);
  assert.equal(shown.label, 'Erkannte Termine');
  assert.equal(shown.beforeBody, true);
  assert.equal(shown.markup, 0, 'mail text is never markup');
  const note = 'Erkannt · noch nicht in den Kalender übernommen';
  assert.deepEqual(shown.cards, [
    {
      cancelled: false,
      symbol: true,
      heading: 'Termineinladung · ICS',
      title: 'Planung <b>Q3</b>',
      rows: [
        'Beginn: 06.07.2026 · 09:30 · Europe/Berlin',
        'Ende: 06.07.2026 · 10:15 · ohne Zeitzonenangabe',
        'Ort: Raum 4 & Flur',
        'Organisiert von: Jonas Weber · jonas@quill.test',
      ],
      series: ['Einzeltermin einer Serie · ursprünglicher Termin: 06.07.2026 · 09:00 · Europe/Berlin'],
      attendees: ['Anna Berg: Antwort ausstehend', 'lea@quill.test: Zugesagt', 'max@quill.test: DELEGATED'],
      warnings: ['Die Einladung nennt eine andere Methode als ihr Mailteil.'],
      details: [
        'Agenda:\n1. Rückblick',
        'Quelle: Mailinhalt',
        'Termin-ID: planung-q3@quill.test',
        'Version: 0',
        'Wiederholung: FREQ=WEEKLY;COUNT=4',
        'Ausnahme: 2026-07-13T09:00:00 · Europe/Berlin',
      ],
      note,
      buttons: ['In Kalender übernehmen', 'Auf Einladung antworten'],
      primary: ['Auf Einladung antworten'],
    },
    {
      cancelled: false,
      symbol: true,
      heading: 'Kalendertermin · VCS',
      title: 'Termin ohne Titel',
      rows: ['Beginn: 03.08.2026 · ganztägig', 'Ende (exklusiv): 06.08.2026 · ganztägig'],
      series: [],
      attendees: [],
      warnings: [],
      details: ['Quelle: Anhang „ferien.vcs“', 'Termin-ID: ferien@quill.test'],
      note,
      buttons: ['In Kalender übernehmen'],
      primary: [],
    },
    {
      cancelled: true,
      symbol: true,
      heading: 'Terminabsage · ICS',
      title: 'Jour fixe',
      rows: [
        'Beginn: 07.07.2026 · 08:00 · Europe/Berlin',
        'Ende: 07.07.2026 · 08:30 · Europe/Berlin',
        'Organisiert von: jonas@quill.test',
      ],
      series: ['Terminserie'],
      attendees: [],
      warnings: [],
      details: ['Termin-ID: jour-fixe@quill.test', 'Version: 3', 'Wiederholung: FREQ=DAILY'],
      note,
      buttons: ['Absage im Kalender übernehmen'],
      primary: [],
    },
    {
      cancelled: false,
      symbol: true,
      heading: 'Terminaktualisierung · TNEF',
      title: 'Werkstatttermin',
      rows: ['Beginn: 01.09.2026 · 14:00 · ohne Zeitzonenangabe', 'Dauer: PT1H', 'Organisiert von: Werkstatt'],
      series: [],
      attendees: [],
      warnings: [],
      details: ['Termin-ID: werkstatt@quill.test'],
      note,
      buttons: ['In Kalender übernehmen'],
      primary: [],
    },
    {
      cancelled: false,
      symbol: true,
      heading: 'Termineinladung · MSG',
      title: 'Ohne Kennung',
      rows: ['Beginn: Nicht angegeben'],
      series: [],
      attendees: [],
      warnings: [],
      details: [],
      note,
      buttons: [],
      primary: [],
    },
    {
      cancelled: false,
      symbol: true,
      heading: 'Terminnachricht · EML',
      title: 'Unbekannt',
      rows: ['Beginn: Nicht angegeben'],
      series: [],
      attendees: [],
      warnings: [],
      details: ['Termin-ID: unbekannt@quill.test'],
      note,
      buttons: ['In Kalender übernehmen'],
      primary: [],
    },
  ]);
  assert.deepEqual(shown.issues, [
    {
      bold: 'TNEF · Anhang „winmail.dat“',
      text: 'TNEF · Anhang „winmail.dat“ Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum Speichern verfügbar.',
    },
  ]);
  await screenshot(page, 'invitation-cards-1380x900');
  await assertClean(opened);
});

test('a message with issues only shows the issue blocks, one without calendar data no section', async () => {
  const rows = [invitationRow({ items: [], issues }, 'Nur Probleme'), invitationRow({ items: [], issues: [] }, 'Ganz normal')];
  const opened = await openMailbox(browser, server, { rows });
  const { page } = opened;
  await openInvitation(page, 'Nur Probleme');
  const shown = await readCards(page);
  assert.deepEqual(shown.cards, []);
  assert.equal(shown.issues.length, 1);
  await page.click('[data-reader-back]');
  await page.click('.message-link:has-text("Ganz normal")');
  await page.waitForFunction(() => document.querySelector('.reader-title')?.textContent.startsWith('Ganz normal'));
  assert.equal(await page.locator('.invitations').count(), 0);
  await assertClean(opened);
});

test('answering: the targets load into the dialog, a failed submit is repeated with the same key, the card confirms', async () => {
  const opened = await openMailbox(browser, server, { rows: [invitationRow({ items, issues: [] })] });
  const { page, native, configs } = opened;
  const outcomes = ['Der Kalenderserver antwortet nicht.', { saved: true, responded: true, calendarId: 'dav-arbeit', calendarName: 'Arbeit <Team>' }];
  answerInvitations(native, (payload) => {
    if (payload.payload.operation === 'targets') return targets;
    const outcome = outcomes.shift();
    if (typeof outcome === 'string') throw outcome;
    return outcome;
  });
  await openInvitation(page);

  const held = native.hold((name, args) => name === 'app_request' && args.payload?.payload?.operation === 'targets');
  await page.click('.invitation-card:nth-of-type(1) [data-invitation-action="respond"]');
  await held.arrived;
  const dialog = 'dialog.invitation-dialog';
  const loading = await page.evaluate((selector) => {
    const element = document.querySelector(selector);
    return {
      open: element.open,
      title: element.querySelector('h2').textContent,
      lines: [...element.querySelectorAll('.field-hint')].map((line) => line.textContent),
      target: [...element.querySelectorAll('[name=calendarId] option')].map((option) => option.textContent),
      targetDisabled: element.querySelector('[name=calendarId]').disabled,
      responses: [...element.querySelectorAll('[name=response] option')].map((option) => `${option.value} ${option.textContent}`),
      submit: element.querySelector('[type=submit]').textContent,
      submitDisabled: element.querySelector('[type=submit]').disabled,
      cardButton: document.querySelector('.invitation-card [data-invitation-action="respond"]').disabled,
    };
  }, dialog);
  assert.deepEqual(loading, {
    open: true,
    title: 'Auf Einladung antworten',
    lines: ['Planung <b>Q3</b> · Empfangen über anna@quill.test', '', 'Die Antwort wird von anna@quill.test an jonas@quill.test gesendet.'],
    target: ['Kalender werden geladen …'],
    targetDisabled: true,
    responses: ['ACCEPTED Zusagen', 'TENTATIVE Vorläufig zusagen', 'DECLINED Absagen'],
    submit: 'Antwort senden',
    submitDisabled: true,
    cardButton: true,
  });
  held.release();
  await page.waitForSelector(`${dialog} [name=calendarId]:not([disabled])`);
  assert.deepEqual(
    await page.$$eval(`${dialog} [name=calendarId] option`, (options) => options.map((option) => [option.value, option.textContent])),
    [
      ['', 'Bitte Kalender auswählen'],
      ['local', 'Quillmarch-Kalender'],
      ['dav-arbeit', 'Arbeit <Team> · dieses Postfach · Termin vorhanden'],
    ],
  );
  assert.equal(await page.inputValue(`${dialog} [name=calendarId]`), 'dav-arbeit');
  assert.equal(await page.textContent(`${dialog} .invitation-target-hint`), 'Der passende Kalender ist vorausgewählt. Du kannst die Auswahl ändern.');

  await page.selectOption(`${dialog} [name=response]`, 'TENTATIVE');
  await page.click(`${dialog} [type=submit]`);
  await page.waitForFunction((selector) => document.querySelector(`${selector} .form-error`).textContent !== '', dialog);
  assert.equal(await page.textContent(`${dialog} .form-error`), 'Der Kalenderserver antwortet nicht.');
  assert.equal(await page.isEnabled(`${dialog} [type=submit]`), true);
  assert.equal(await page.isEnabled(`${dialog} [name=calendarId]`), true);
  await screenshot(page, 'invitation-dialog-failed-1380x900');

  await page.click(`${dialog} [type=submit]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  const confirmation = 'Antwort gesendet · Kalender „Arbeit <Team>“ aktualisiert';
  assert.deepEqual(await toastText(page), { text: confirmation, error: false });
  assert.equal(await page.textContent('.invitation-card:nth-of-type(1) .invitation-note'), confirmation);
  assert.equal(await page.isEnabled('.invitation-card:nth-of-type(1) [data-invitation-action="respond"]'), true);
  // The reader is drawn again (a read mark, an automatic check): the card keeps its confirmation.
  await page.evaluate(async () => (await import('/app.js')).render());
  assert.equal(await page.textContent('.invitation-card:nth-of-type(1) .invitation-note'), confirmation);
  assert.equal(await page.textContent('.invitation-card:nth-of-type(2) .invitation-note'), 'Erkannt · noch nicht in den Kalender übernommen');

  const calls = invitationCalls(native);
  const accountId = accountIdFor(configs[0].email);
  assert.deepEqual(calls[0], { accountId, payload: { operation: 'targets', uid: 'planung-q3@quill.test' } });
  const [first, second] = calls.slice(1);
  assert.match(first.payload.idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(first, second, 'the repeated submit sends the same key');
  const messageId = native.mailCalls('get').at(-1).args.payload.id;
  assert.deepEqual(first, {
    accountId,
    payload: {
      operation: 'respond',
      response: 'TENTATIVE',
      calendarId: 'dav-arbeit',
      index: 0,
      uid: 'planung-q3@quill.test',
      folder: 'INBOX',
      id: messageId,
      idempotencyKey: first.payload.idempotencyKey,
    },
  });
  assert.equal(native.named('cloud_sync').length, 0, 'a personal mailbox needs no synchronisation');
  // The calendar screen loads its events again after the action, and only after it.
  const names = native.calls.map((call) => (call.name === 'app_request' ? call.args.payload?.payload?.operation ?? call.args.operation : call.name));
  assert.equal(names.lastIndexOf('calendar_load') > names.lastIndexOf('respond'), true, names.join(', '));

  // A new dialog is a new attempt with a key of its own.
  await page.click('.invitation-card:nth-of-type(1) [data-invitation-action="respond"]');
  await page.waitForSelector(`${dialog} [name=calendarId]:not([disabled])`);
  outcomes.push({ saved: true, responded: true, calendarName: 'Arbeit' });
  await page.click(`${dialog} [type=submit]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  const third = invitationCalls(native).at(-1);
  assert.notEqual(third.payload.idempotencyKey, first.payload.idempotencyKey);
  assert.equal(third.payload.response, 'ACCEPTED');
  await assertClean(opened);
});

test('taking an event over: no calendar chosen sends nothing, a failed target list leaves no choice, a closed dialog stays closed', async () => {
  const opened = await openMailbox(browser, server, { rows: [invitationRow({ items, issues: [] })] });
  const { page, native } = opened;
  let targetFailure = null;
  answerInvitations(native, (payload) => {
    if (payload.payload.operation === 'targets') {
      if (targetFailure) throw targetFailure;
      return { calendars: targets.calendars, selectedId: null };
    }
    return { saved: true, responded: false, calendarId: 'local' };
  });
  await openInvitation(page);
  const dialog = 'dialog.invitation-dialog';
  const publish = '.invitation-card:nth-of-type(2) [data-invitation-action="import"]';

  await page.click(publish);
  await page.waitForSelector(`${dialog} [name=calendarId]:not([disabled])`);
  assert.equal(await page.textContent(`${dialog} h2`), 'Termin übernehmen');
  assert.equal(await page.textContent(`${dialog} [type=submit]`), 'Übernehmen');
  assert.equal(await page.locator(`${dialog} [name=response]`).count(), 0);
  assert.equal(await page.inputValue(`${dialog} [name=calendarId]`), '');
  assert.equal(
    await page.textContent(`${dialog} .invitation-target-hint`),
    'Für diese Mail gibt es keine eindeutige Kalenderzuordnung. Bitte wähle den Zielkalender.',
  );
  await page.click(`${dialog} [type=submit]`);
  assert.equal(await page.textContent(`${dialog} .form-error`), 'Bitte einen Zielkalender auswählen.');
  assert.equal(invitationCalls(native).length, 1, 'only the target list was asked');

  await page.selectOption(`${dialog} [name=calendarId]`, 'local');
  await page.click(`${dialog} [type=submit]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.equal(await page.textContent('.invitation-card:nth-of-type(2) .invitation-note'), 'Kalender „Quillmarch“ aktualisiert');
  assert.deepEqual(
    (({ operation, calendarId, index, uid }) => ({ operation, calendarId, index, uid }))(invitationCalls(native).at(-1).payload),
    { operation: 'import', calendarId: 'local', index: 1, uid: 'ferien@quill.test' },
  );
  assert.equal(Object.hasOwn(invitationCalls(native).at(-1).payload, 'response'), false);

  // The cancellation's dialog; its target list fails and the sentence stays in the dialog.
  targetFailure = 'Kalender ist beschäftigt.';
  await page.click('.invitation-card:nth-of-type(3) [data-invitation-action="cancel"]');
  await page.waitForFunction((selector) => document.querySelector(`${selector} .form-error`)?.textContent !== '', dialog);
  assert.equal(await page.textContent(`${dialog} h2`), 'Terminabsage übernehmen');
  assert.equal(await page.textContent(`${dialog} .form-error`), 'Kalender ist beschäftigt.');
  assert.equal(await page.isDisabled(`${dialog} [type=submit]`), true);
  assert.equal(await page.isDisabled(`${dialog} [name=calendarId]`), true);
  await page.click(`${dialog} button:has-text("Abbrechen")`);
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.equal(await page.isEnabled('.invitation-card:nth-of-type(3) [data-invitation-action="cancel"]'), true);

  // Closed with Escape while the targets are on their way: the late answer writes nothing.
  targetFailure = null;
  const held = native.hold((name, args) => name === 'app_request' && args.payload?.payload?.operation === 'targets');
  await page.click('.invitation-card:nth-of-type(6) [data-invitation-action="import"]');
  await held.arrived;
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  held.release();
  await settle(() => quiet(page));
  assert.equal(await page.locator('dialog.invitation-dialog').count(), 0);
  assert.equal(await page.isEnabled('.invitation-card:nth-of-type(6) [data-invitation-action="import"]'), true);
  await assertClean(opened);
});

test('a shared mailbox answers through the team channel and synchronises before it confirms; a failed synchronisation fails the submit', async () => {
  const team = { id: 'team:planung', name: 'Planung', email: 'planung@quill.test', role: 'write', shared: true };
  const calendar = {
    items: [{ ...request, attendees: [{ name: '', address: team.email, status: 'NEEDS-ACTION' }] }],
    issues: [],
  };
  const opened = await openMailbox(browser, server, {
    rows: [],
    wait: false,
    setup: ({ native, world }) => {
      world.addMailbox({ email: team.email });
      world.deliver(team.email, 'INBOX', invitationRow(calendar));
      native.teams = [{ summary: team, email: team.email }];
      const teamAnswer = native.team.bind(native);
      native.overrides.set('cloud_team', (args) => {
        const payload = args.payload;
        if (payload?.operation !== 'invitation') return teamAnswer(payload);
        if (payload.payload.operation === 'targets') return { calendars: [targets.calendars[0]], selectedId: 'local' };
        return { saved: true, responded: true, calendarId: 'local', calendarName: 'Quillmarch-Kalender' };
      });
    },
  });
  const { page, native } = opened;
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  await settle(() => quiet(page));
  await page.selectOption('#account-switch', team.id);
  await page.waitForSelector('.message-row');
  await openInvitation(page);
  await page.click('[data-invitation-action="respond"]');
  const dialog = 'dialog.invitation-dialog';
  await page.waitForSelector(`${dialog} [name=calendarId]:not([disabled])`);
  assert.match(await page.textContent(`${dialog} .field-hint`), / · Empfangen über planung@quill\.test$/);
  await page.selectOption(`${dialog} [name=response]`, 'DECLINED');
  // The answer is out, the synchronisation is not: the dialog stays and says why.
  await page.click(`${dialog} [type=submit]`);
  await page.waitForFunction((selector) => document.querySelector(`${selector} .form-error`).textContent !== '', dialog);
  assert.equal(await page.textContent(`${dialog} .form-error`), 'Bitte zuerst am Quillmarch-Konto anmelden.');
  assert.equal(await page.textContent('.invitation-note'), 'Erkannt · noch nicht in den Kalender übernommen');
  native.sync = () => {};
  await page.click(`${dialog} [type=submit]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.equal(await page.textContent('.invitation-note'), 'Antwort gesendet · Kalender „Quillmarch-Kalender“ aktualisiert');

  assert.equal(invitationCalls(native).length, 0, 'nothing goes through the personal router');
  const sequence = native.calls
    .filter((call) => (call.name === 'cloud_team' && call.args.payload.operation === 'invitation') || call.name === 'cloud_sync')
    .map((call) => (call.name === 'cloud_sync' ? `cloud_sync ${call.args.direction}` : call.args.payload.payload.operation));
  assert.deepEqual(sequence, ['targets', 'respond', 'cloud_sync auto', 'respond', 'cloud_sync auto']);
  const [action, repeated] = native
    .named('cloud_team')
    .filter((call) => call.args.payload.payload?.operation === 'respond')
    .map((call) => call.args.payload);
  assert.deepEqual(repeated, action, 'the repeated submit sends the same key');
  assert.equal(action.id, team.id);
  assert.equal(action.payload.response, 'DECLINED');
  assert.equal(action.payload.calendarId, 'local');
  await assertClean(opened);
});

test('in "Alle Postfächer" the request goes out for the account that received the mail', async () => {
  const accounts = [
    { email: 'anna@quill.test', name: 'Anna Berg' },
    { email: 'zweit@quill.test', name: 'Anna Berg' },
  ];
  const rows = [{ ...invitationRow({ items: [request], issues: [] }), account: 'zweit@quill.test' }];
  const opened = await openMailbox(browser, server, { accounts, rows, wait: false });
  const { page, native } = opened;
  answerInvitations(native, () => targets);
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  await settle(() => quiet(page));
  await page.selectOption('#account-switch', 'all');
  await page.waitForFunction(() => document.querySelectorAll('.message-row').length === 1);
  await openInvitation(page);
  await page.click('[data-invitation-action="import"]');
  await page.waitForSelector('dialog.invitation-dialog [name=calendarId]:not([disabled])');
  assert.match(await page.textContent('dialog.invitation-dialog .field-hint'), / · Empfangen über zweit@quill\.test$/);
  assert.equal(invitationCalls(native).at(-1).accountId, accountIdFor('zweit@quill.test'));
  await assertClean(opened);
});

test('after an action the calendar screen is loaded again and its occurrences dropped; a failed reload fails the submit', async () => {
  const opened = await openMailbox(browser, server, { rows: [], wait: false });
  const { page, native } = opened;
  await page.waitForFunction(() => !document.body.classList.contains('login-required'));
  let done = 0;
  answerInvitations(native, (payload) =>
    payload.payload.operation === 'targets' ? targets : { saved: true, responded: false, calendarName: `Lauf ${(done += 1)}` },
  );
  await page.evaluate(async (calendar) => {
    const { invitationCards, bindInvitationActions } = await import('/invitations.js');
    const { MailProvider } = await import('/native.js');
    const content = document.createElement('div');
    content.className = 'reader-content';
    content.innerHTML = `${invitationCards(calendar)}<pre class="message-body"></pre>`;
    document.body.append(content);
    window.__calendar = {
      occurrenceKey: '2026-6',
      inits: 0,
      failure: 'Kalender konnte nicht gelesen werden.',
      async init() {
        this.inits += 1;
        if (this.failure) {
          const failure = this.failure;
          this.failure = null;
          throw new Error(failure);
        }
      },
    };
    window.__toasts = [];
    const provider = new MailProvider({ id: 'mailbox-test', email: 'anna@quill.test' });
    const message = { id: '7:1', folder: 'INBOX', calendar };
    bindInvitationActions(message, provider, window.__calendar, (text, error = false) => window.__toasts.push({ text, error }));
  }, { items: [request], issues: [] });

  const dialog = 'dialog.invitation-dialog';
  await page.click('.reader-content [data-invitation-action="import"]');
  await page.waitForSelector(`${dialog} [name=calendarId]:not([disabled])`);
  await page.click(`${dialog} [type=submit]`);
  await page.waitForFunction((selector) => document.querySelector(`${selector} .form-error`).textContent !== '', dialog);
  assert.equal(await page.textContent(`${dialog} .form-error`), 'Kalender konnte nicht gelesen werden.');
  assert.deepEqual(await page.evaluate(() => [window.__calendar.inits, window.__calendar.occurrenceKey]), [1, '2026-6']);

  await page.click(`${dialog} [type=submit]`);
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.deepEqual(await page.evaluate(() => [window.__calendar.inits, window.__calendar.occurrenceKey]), [2, null]);
  assert.deepEqual(await page.evaluate(() => window.__toasts), [{ text: 'Kalender „Lauf 2“ aktualisiert', error: false }]);
  const keys = invitationCalls(native).slice(1).map((call) => call.payload.idempotencyKey);
  assert.equal(keys.length, 2);
  assert.equal(keys[0], keys[1]);
  // A message without `sourceId` is named by its `id`.
  assert.equal(invitationCalls(native).at(-1).payload.id, '7:1');
  await assertClean(opened);
});
