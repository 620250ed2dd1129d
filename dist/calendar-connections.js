// The dialog that connects CalDAV calendars and iCalendar subscriptions, synchronises or removes
// them, and imports calendar files.
import { appRequest } from './settings-extra.js';
import { formAccepted, element, failureMessage as message } from './shared.js';
import { systemZone } from './calendar-target.js';

const maxImportBytes = 10000000;

function field(text, control) {
  const label = element('label');
  label.append(text, control);
  return label;
}

function input(name, type, { required = false, maxLength, autocomplete = 'off' } = {}) {
  const node = document.createElement('input');
  node.name = name;
  node.type = type;
  node.required = required;
  if (maxLength) node.maxLength = maxLength;
  node.autocomplete = autocomplete;
  return node;
}

const remote = (operation, payload = {}) => appRequest('calendar_remote', { operation, payload: { ...payload, timezone: systemZone() } });

export function calendarConnections(calendar) {
  const dialog = element('dialog', 'calendar-connections');
  dialog.setAttribute('aria-label', 'Kalender verbinden');
  const close = element('button', 'icon-button', '×');
  close.type = 'button';
  close.setAttribute('aria-label', 'Schließen');
  const header = element('div', 'dialog-header');
  header.append(element('h2', '', 'Kalender verbinden'), close);
  const list = element('div', 'calendar-connection-list');
  const error = element('p', 'form-error');
  error.setAttribute('role', 'alert');

  const form = element('form', 'account-form');
  form.noValidate = true;
  const name = input('name', 'text', { required: true, maxLength: 200 });
  const kind = document.createElement('select');
  kind.name = 'kind';
  for (const [value, text] of [
    ['ical', 'iCalendar-Abonnement (Google/Outlook/andere)'],
    ['caldav', 'CalDAV-Kalender'],
  ]) {
    const option = element('option', '', text);
    option.value = value;
    kind.append(option);
  }
  const url = input('url', 'url', { required: true });
  const username = input('username', 'text', { autocomplete: 'username' });
  const password = input('password', 'password', { autocomplete: 'current-password' });
  const connect = element('button', 'button primary', 'Kalender verbinden');
  connect.type = 'submit';
  form.append(
    field('Name', name),
    field('Verbindung', kind),
    field('HTTPS-Kalenderadresse', url),
    field('Benutzername (CalDAV)', username),
    field('Passwort / App-Passwort (CalDAV)', password),
    connect,
  );
  const file = input('calendar-file', 'file');
  file.accept = '.ics,.ical,text/calendar';
  file.hidden = true;
  // A button, not a label around the hidden input, so that the keyboard reaches the picker.
  const pick = element('button', 'button', 'Kalenderdatei importieren');
  pick.type = 'button';
  pick.addEventListener('click', () => file.click());

  const content = element('div', 'dialog-form');
  content.append(
    header,
    element(
      'p',
      'field-hint',
      'CalDAV synchronisiert Termine in beide Richtungen. Google- und Outlook-Kalender lassen sich über ihre private iCalendar-Abonnementadresse lesend einbinden.',
    ),
    list,
    form,
    pick,
    file,
    error,
  );
  dialog.append(content);
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());

  const controls = () => [...dialog.querySelectorAll('button'), file];
  let running = false;

  function drawList(sources) {
    list.replaceChildren();
    for (const source of sources) {
      if (!source || typeof source.id !== 'string') continue;
      const row = element('div', 'calendar-connection');
      const sync = element('button', 'button small', 'Synchronisieren');
      sync.type = 'button';
      const remove = element('button', 'button quiet small', 'Verbindung entfernen');
      remove.type = 'button';
      sync.addEventListener('click', () => action(() => remote('sync', { id: source.id })));
      remove.addEventListener('click', () => action(() => remote('disconnect', { id: source.id })));
      row.append(
        element('strong', '', String(source.name ?? '')),
        element('span', 'field-hint', source.kind === 'ical' ? 'Abonnement · schreibgeschützt' : 'CalDAV'),
        sync,
        remove,
      );
      list.append(row);
    }
  }

  async function loadList() {
    const sources = await remote('list');
    drawList(Array.isArray(sources) ? sources : []);
  }

  async function action(run) {
    if (running) return;
    running = true;
    for (const control of controls()) control.disabled = true;
    error.textContent = '';
    try {
      await run();
      await loadList();
      await calendar.init();
      calendar.occurrenceKey = null;
      calendar.render();
      calendar.toast('Kalender aktualisiert.');
    } catch (failure) {
      error.textContent = message(failure);
    } finally {
      for (const control of controls()) control.disabled = false;
      running = false;
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (running || !formAccepted(form, error)) return;
    const source = {
      id: crypto.randomUUID(),
      name: name.value,
      kind: kind.value,
      url: url.value,
      username: username.value,
      password: password.value,
    };
    action(async () => {
      await remote('connect', { source });
      form.reset();
    });
  });

  file.addEventListener('change', () => {
    const chosen = file.files?.[0];
    file.value = '';
    if (!chosen) return;
    action(async () => {
      if (chosen.size > maxImportBytes) throw new Error('Kalenderdatei überschreitet 10 MB.');
      await appRequest('calendar_import', { text: await chosen.text(), timezone: systemZone() });
    });
  });

  document.body.append(dialog);
  dialog.showModal();
  loadList().catch((failure) => {
    error.textContent = message(failure);
  });
  return dialog;
}
