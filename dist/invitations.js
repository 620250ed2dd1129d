// Invitation cards of the reading view: the calendar data a message carries, shown read-only
// above its text, and the actions that take an event over into a calendar or answer it.
import { invoke } from './native.js';
import { escapeHtml, element } from './shared.js';
import { icon } from './icons.js';
import { appRequest } from './settings-extra.js';
import { teamRequest } from './team.js';

const kindLabels = {
  request: 'Termineinladung',
  update: 'Terminaktualisierung',
  cancel: 'Terminabsage',
  reply: 'Antwort auf eine Einladung',
  publish: 'Kalendertermin',
  counter: 'Neuer Terminvorschlag',
  declineCounter: 'Terminvorschlag abgelehnt',
  refresh: 'Aktuellen Terminstand angefragt',
};

const answerLabels = {
  ACCEPTED: 'Zugesagt',
  DECLINED: 'Abgesagt',
  TENTATIVE: 'Vorläufig zugesagt',
  'NEEDS-ACTION': 'Antwort ausstehend',
};

const pendingNote = 'Erkannt · noch nicht in den Kalender übernommen';

// The confirmations of done actions, per calendar member of a message (so per shown message) and
// event position: the reader redraws the same message often (read marks, automatic checks), and a
// card must not claim afterwards that its event is not taken over yet.
const confirmations = new WeakMap();
// The calendar member each drawn section shows.
const drawnSections = new WeakMap();

const text = (value) => (typeof value === 'string' ? value : '');
const list = (value) => (Array.isArray(value) ? value : []);
const kindLabel = (kind) => (typeof kind === 'string' && Object.hasOwn(kindLabels, kind) ? kindLabels[kind] : 'Terminnachricht');
const titleOf = (item) => text(item?.title) || 'Termin ohne Titel';

// The time as it was written, in its own zone: an unknown Outlook or VTIMEZONE name must never be
// taken for the device's zone, so nothing is converted.
export function invitationTime(time) {
  const value = text(time?.value);
  if (value === '') return 'Nicht angegeben';
  const split = value.indexOf('T');
  const date = split < 0 ? value : value.slice(0, split);
  const clock = split < 0 ? '' : value.slice(split + 1);
  const [year = '', month = '', day = ''] = date.split('-');
  let shown = `${day}.${month}.${year}`;
  if (clock !== '') shown += ` · ${clock.slice(0, 5)}`;
  if (time.allDay === true) shown += ' · ganztägig';
  if (clock !== '') shown += ` · ${text(time.timezone) || 'ohne Zeitzonenangabe'}`;
  return shown;
}

const hasSequence = (sequence) => sequence !== null && sequence !== undefined && sequence !== '';
const person = (entry) => text(entry?.name) || text(entry?.address);

function definitions(item) {
  const rows = [['Beginn', invitationTime(item.start)]];
  if (text(item.end?.value) !== '') rows.push([item.end.allDay === true ? 'Ende (exklusiv)' : 'Ende', invitationTime(item.end)]);
  else if (text(item.duration) !== '') rows.push(['Dauer', item.duration]);
  if (text(item.location) !== '') rows.push(['Ort', item.location]);
  const organizer = person(item.organizer);
  if (organizer !== '') {
    const address = text(item.organizer.address);
    rows.push(['Organisiert von', text(item.organizer.name) !== '' && address !== '' ? `${organizer} · ${address}` : organizer]);
  }
  return `<dl>${rows.map(([term, value]) => `<dt>${escapeHtml(term)}</dt><dd>${escapeHtml(value)}</dd>`).join('')}</dl>`;
}

function series(recurrence) {
  if (recurrence?.recurring !== true) return '';
  const instance = recurrence.instance;
  const line = text(instance?.value) !== '' ? `Einzeltermin einer Serie · ursprünglicher Termin: ${invitationTime(instance)}` : 'Terminserie';
  return `<p class="invitation-series">${escapeHtml(line)}</p>`;
}

function details(item) {
  const lines = [];
  if (text(item.description) !== '') lines.push(`<p class="invitation-text">${escapeHtml(item.description)}</p>`);
  const line = (label, value) => lines.push(`<p>${escapeHtml(label)}${escapeHtml(value)}</p>`);
  if (text(item.source) !== '') line('Quelle: ', item.source);
  if (text(item.uid) !== '') line('Termin-ID: ', item.uid);
  if (hasSequence(item.sequence)) line('Version: ', String(item.sequence));
  if (text(item.recurrence?.rule) !== '') line('Wiederholung: ', item.recurrence.rule);
  for (const excluded of list(item.recurrence?.excluded)) {
    const zone = text(excluded?.timezone);
    line('Ausnahme: ', `${text(excluded?.value)}${zone !== '' ? ` · ${zone}` : ''}`);
  }
  return `<details class="invitation-description"><summary>Termindetails</summary>${lines.join('')}</details>`;
}

function card(item, index, done) {
  const event = item !== null && typeof item === 'object' ? item : {};
  const format = text(event.format);
  const attendees = list(event.attendees)
    .filter((attendee) => text(attendee?.status) !== '')
    .map((attendee) => {
      const status = attendee.status;
      const answer = Object.hasOwn(answerLabels, status) ? answerLabels[status] : status;
      return `<p class="invitation-attendee">${escapeHtml(`${person(attendee)}: ${answer}`)}</p>`;
    })
    .join('');
  const warnings = list(event.warnings)
    .map((warning) => `<p class="invitation-warning">${escapeHtml(String(warning ?? ''))}</p>`)
    .join('');
  return `<article class="invitation-card${event.kind === 'cancel' ? ' cancelled' : ''}">
      <p class="invitation-heading">${icon('calendar')} ${escapeHtml(kindLabel(event.kind))}${format !== '' ? ` · ${escapeHtml(format)}` : ''}</p>
      <h3 class="invitation-title">${escapeHtml(titleOf(event))}</h3>
      ${definitions(event)}${series(event.recurrence)}${attendees}${warnings}${details(event)}
      <p class="invitation-note">${escapeHtml(done?.get(index) ?? pendingNote)}</p>
    </article>`;
}

function issue(entry) {
  const where = [text(entry?.format), text(entry?.source)].filter((part) => part !== '').join(' · ');
  return `<div class="invitation-warning" role="status"><strong>${escapeHtml(where)}</strong> ${escapeHtml(text(entry?.message))}</div>`;
}

export function invitationCards(calendar) {
  const items = list(calendar?.items);
  const issues = list(calendar?.issues);
  if (items.length === 0 && issues.length === 0) return '';
  const done = calendar !== null && typeof calendar === 'object' ? confirmations.get(calendar) : undefined;
  return `<section class="invitations" aria-label="Erkannte Termine">${items.map((item, index) => card(item, index, done)).join('')}${issues.map(issue).join('')}</section>`;
}

// ---------------------------------------------------------------------------------------------
// Actions

const dialogTitles = { respond: 'Auf Einladung antworten', cancel: 'Terminabsage übernehmen', import: 'Termin übernehmen' };
const responses = [
  ['ACCEPTED', 'Zusagen'],
  ['TENTATIVE', 'Vorläufig zusagen'],
  ['DECLINED', 'Absagen'],
];

function option(value, label) {
  const node = document.createElement('option');
  node.value = value;
  node.textContent = label;
  return node;
}

const messageOf = (error) => error?.message ?? String(error);

// The calendar screen reloads after every change; a failure of that reload counts as a failure
// of the submit, although the action itself was done.
async function reloadCalendar(calendar) {
  if (!calendar) return;
  await calendar.init?.();
  calendar.occurrenceKey = null;
}

// The bound card shows it at once; when the reader was redrawn meanwhile, the card now shown for
// the same message does.
function confirm(calendar, index, confirmation, note) {
  if (calendar !== null && typeof calendar === 'object') {
    if (!confirmations.has(calendar)) confirmations.set(calendar, new Map());
    confirmations.get(calendar).set(index, confirmation);
  }
  note.textContent = confirmation;
  const section = document.querySelector('.reader-content .invitations');
  if (section && drawnSections.get(section) === calendar) {
    const shown = section.querySelectorAll(':scope > .invitation-card')[index]?.querySelector('.invitation-note');
    if (shown) shown.textContent = confirmation;
  }
}

function openActionDialog({ operation, item, index, message, account, request, calendar, toast, button, note }) {
  const dialog = element('dialog', 'invitation-dialog');
  dialog.setAttribute('aria-label', dialogTitles[operation]);
  const form = element('form', 'dialog-form');
  form.noValidate = true;
  const header = element('div', 'dialog-header');
  header.append(element('h2', '', dialogTitles[operation]));
  form.append(header, element('p', 'field-hint', `${titleOf(item)} · Empfangen über ${account.email}`));

  const target = document.createElement('select');
  target.name = 'calendarId';
  target.required = true;
  target.disabled = true;
  target.append(option('', 'Kalender werden geladen …'));
  const targetLabel = element('label', '', 'Zielkalender');
  targetLabel.append(target);
  const hint = element('p', 'field-hint invitation-target-hint');
  form.append(targetLabel, hint);

  let response = null;
  if (operation === 'respond') {
    form.append(element('p', 'field-hint', `Die Antwort wird von ${account.email} an ${text(item.organizer?.address)} gesendet.`));
    response = document.createElement('select');
    response.name = 'response';
    for (const [value, label] of responses) response.append(option(value, label));
    const responseLabel = element('label', '', 'Deine Antwort');
    responseLabel.append(response);
    form.append(responseLabel);
  }

  const alertLine = element('p', 'form-error');
  alertLine.setAttribute('role', 'alert');
  const footer = element('div', 'dialog-footer');
  const cancel = element('button', 'button', 'Abbrechen');
  cancel.type = 'button';
  const submit = element('button', 'button primary', operation === 'respond' ? 'Antwort senden' : 'Übernehmen');
  submit.type = 'submit';
  submit.disabled = true;
  footer.append(cancel, submit);
  form.append(alertLine, footer);
  dialog.append(form);
  document.body.append(dialog);

  // One key for every submit of this dialog: a repeated submit cannot send a second answer.
  const idempotencyKey = crypto.randomUUID();
  let closed = false;
  let sending = false;
  dialog.addEventListener('close', () => {
    closed = true;
    button.disabled = false;
    dialog.remove();
  });
  cancel.addEventListener('click', () => dialog.close());

  request({ operation: 'targets', uid: item.uid }).then(
    (reply) => {
      if (closed) return;
      const selectedId = typeof reply?.selectedId === 'string' ? reply.selectedId : '';
      target.replaceChildren(option('', 'Bitte Kalender auswählen'));
      for (const entry of list(reply?.calendars)) {
        const label = `${text(entry?.name)}${entry?.mailboxMatch ? ' · dieses Postfach' : ''}${entry?.existing ? ' · Termin vorhanden' : ''}`;
        target.append(option(text(entry?.id), label));
      }
      target.value = selectedId;
      if (target.value !== selectedId) target.value = '';
      target.disabled = false;
      submit.disabled = false;
      hint.textContent =
        selectedId !== ''
          ? 'Der passende Kalender ist vorausgewählt. Du kannst die Auswahl ändern.'
          : 'Für diese Mail gibt es keine eindeutige Kalenderzuordnung. Bitte wähle den Zielkalender.';
    },
    (error) => {
      if (!closed) alertLine.textContent = messageOf(error);
    },
  );

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (sending || submit.disabled) return;
    if (target.value === '') {
      alertLine.textContent = 'Bitte einen Zielkalender auswählen.';
      return;
    }
    sending = true;
    submit.disabled = true;
    target.disabled = true;
    alertLine.textContent = '';
    const inner = { operation };
    if (response) inner.response = response.value;
    Object.assign(inner, {
      calendarId: target.value,
      index,
      uid: item.uid,
      folder: message.folder,
      id: message.sourceId ?? message.id,
      idempotencyKey,
    });
    try {
      const reply = await request(inner);
      if (account.shared) await invoke('cloud_sync', { direction: 'auto' });
      await reloadCalendar(calendar);
      const confirmation = `${reply?.responded === true ? 'Antwort gesendet · ' : ''}Kalender „${text(reply?.calendarName) || 'Quillmarch'}“ aktualisiert`;
      confirm(message.calendar, index, confirmation, note);
      toast(confirmation);
      if (!closed) dialog.close();
    } catch (error) {
      if (closed) toast(messageOf(error), true);
      else alertLine.textContent = messageOf(error);
    } finally {
      sending = false;
      submit.disabled = false;
      target.disabled = false;
    }
  });

  dialog.showModal();
}

// `calendar` is the calendar screen, loaded again with `init` after a change. The receiving
// account is taken now, so that a later switch of mailbox cannot redirect a request.
export function bindInvitationActions(message, provider, calendar, toast = () => {}) {
  const section = document.querySelector('.reader-content .invitations');
  const owner = provider?.account;
  if (!section || !owner || !message) return;
  const account = { id: owner.id, email: String(owner.email ?? ''), shared: owner.shared === true };
  const request = (inner) =>
    account.shared
      ? teamRequest({ operation: 'invitation', id: account.id, payload: inner })
      : appRequest('invitation_action', { accountId: account.id, payload: inner });
  const notify = typeof toast === 'function' ? toast : () => {};
  const items = list(message.calendar?.items);
  if (message.calendar !== null && typeof message.calendar === 'object') drawnSections.set(section, message.calendar);
  section.querySelectorAll(':scope > .invitation-card').forEach((cardElement, index) => {
    const item = items[index];
    if (!item || text(item.uid) === '') return;
    const operations =
      item.kind === 'cancel'
        ? [['cancel', 'Absage im Kalender übernehmen', false]]
        : [
            ['import', 'In Kalender übernehmen', false],
            ...((item.kind === 'request' || item.kind === 'update') && text(item.organizer?.address) !== ''
              ? [['respond', 'Auf Einladung antworten', true]]
              : []),
          ];
    const row = element('div', 'rn-buttons');
    const note = cardElement.querySelector('.invitation-note');
    for (const [operation, label, primary] of operations) {
      const button = element('button', primary ? 'button primary' : 'button', label);
      button.type = 'button';
      button.dataset.invitationAction = operation;
      button.addEventListener('click', () => {
        button.disabled = true;
        openActionDialog({ operation, item, index, message, account, request, calendar, toast: notify, button, note });
      });
      row.append(button);
    }
    cardElement.append(row);
  });
}
