// Settings that travel through the core operation router, and the settings panels for mail
// fetching, the app password and the start with the desktop session.
import { invoke, isInstalled } from './native.js';
import { formAccepted, element, failureMessage as message } from './shared.js';
import { unlockSettings } from './unlock.js';
import { updateSettings } from './updates.js';

export function appRequest(operation, payload = {}) {
  return invoke('app_request', { operation, payload });
}

// What the panel assumes for members the record does not have.
const fetchDefaults = { pollSeconds: 30, backgroundEnabled: true, backgroundMinutes: 15, androidPush: false, badgeDays: 0, sentCopy: true };

const pollChoices = [
  [30, 'Alle 30 Sekunden'],
  [60, 'Jede Minute'],
  [300, 'Alle 5 Minuten'],
  [900, 'Alle 15 Minuten'],
  [1800, 'Alle 30 Minuten'],
  [3600, 'Jede Stunde'],
  [0, 'Nur manuell'],
];

function hint(text) {
  return element('p', 'field-hint', text);
}

function alertLine() {
  const line = element('p', 'form-error');
  line.setAttribute('role', 'alert');
  return line;
}

function labelled(text, control) {
  const label = element('label');
  label.append(text, control);
  return label;
}

function checkbox(name, text, checked) {
  const label = element('label', 'checkbox-label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.name = name;
  box.checked = checked;
  label.append(box, ` ${text}`);
  return { label, box };
}

function submitButton(text) {
  const button = element('button', 'button primary', text);
  button.type = 'submit';
  return button;
}

async function fetchPanel(slot, platform, toast) {
  const section = element('section', 'settings-extra');
  slot.append(section);
  let record;
  try {
    record = await appRequest('preferences_load', {});
  } catch (failure) {
    section.append(element('p', 'form-error', message(failure)));
    return false;
  }
  record = record !== null && typeof record === 'object' ? record : {};
  const shown = () => ({ ...fetchDefaults, ...record });

  section.append(
    element('h3', '', 'Mailabruf'),
    hint(
      'Geladene Nachrichten bleiben dauerhaft verschlüsselt auf diesem Gerät gespeichert. Fehlende Mailtexte werden nach dem Anzeigen im Hintergrund vorgeladen. Bereits heruntergeladene Anhänge bleiben ebenfalls verfügbar. Änderungen und Löschungen werden mit dem Mailserver abgeglichen.',
    ),
  );
  const form = element('form', 'account-form');
  form.id = 'poll-settings';
  form.noValidate = true;
  const select = document.createElement('select');
  select.name = 'pollSeconds';
  for (const [value, text] of pollChoices) {
    const option = element('option', '', text);
    option.value = String(value);
    select.append(option);
  }
  select.value = String(shown().pollSeconds);
  const sentCopy = checkbox('sentCopy', 'Gesendete Nachrichten im Postfach ablegen', shown().sentCopy !== false);
  form.append(
    labelled('Neue E-Mails abrufen', select),
    hint(
      'Dieses Intervall gilt bei sichtbarer App; unter Linux mit Hintergrundmeldungen auch im Infobereich. Linux nutzt zusätzlich direkte Servermeldungen (IMAP IDLE), wenn der Mailanbieter sie unterstützt. Unter Android kannst du den sofortigen Empfang separat einschalten. „Nur manuell“ schaltet automatische Mailabrufe aus.',
    ),
    sentCopy.label,
    hint('Ausschalten, wenn dein Mailanbieter gesendete Nachrichten bereits selbst ablegt.'),
  );
  const supported = platform?.supported === true;
  let background = null;
  if (supported) {
    background = checkbox('backgroundEnabled', 'Neue E-Mails und Terminerinnerungen im Hintergrund melden', shown().backgroundEnabled === true);
    form.append(
      background.label,
      hint(
        'Dafür wird der App-Schlüssel durch den Schlüsselbund deiner Desktop-Sitzung geschützt auf diesem Gerät gespeichert. Die App entsperrt sich damit auch nach Neustarts und Updates automatisch. Beim Schließen bleibt sie im Infobereich aktiv. Über „Beenden“ wird sie vollständig geschlossen.',
      ),
    );
  }
  const error = alertLine();
  const button = submitButton('Abrufeinstellungen speichern');
  form.append(error, button);
  section.append(form);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (button.disabled) return;
    button.disabled = true;
    const previous = record;
    const next = { ...record, pollSeconds: Number(select.value), sentCopy: sentCopy.box.checked };
    if (background) next.backgroundEnabled = background.box.checked;
    try {
      record = await appRequest('preferences_save', { preferences: next });
      if (supported) {
        try {
          await invoke('background_configure');
        } catch (failure) {
          // The protected key and the preferences must agree: put the previous record back.
          try {
            record = await appRequest('preferences_save', { preferences: previous });
          } catch {
            // The first failure is the one to show.
          }
          throw failure;
        }
      }
      window.dispatchEvent(new CustomEvent('mail-preferences-changed', { detail: record }));
      error.textContent = '';
      toast('Abrufeinstellungen gespeichert.');
    } catch (failure) {
      error.textContent = message(failure);
    } finally {
      const values = shown();
      select.value = String(values.pollSeconds);
      sentCopy.box.checked = values.sentCopy !== false;
      if (background) background.box.checked = values.backgroundEnabled === true;
      button.disabled = false;
    }
  });
  return true;
}

function passwordField(name, text, autocomplete, limits) {
  const input = document.createElement('input');
  input.type = 'password';
  input.name = name;
  input.required = true;
  input.autocomplete = autocomplete;
  if (limits) {
    input.minLength = 8;
    input.maxLength = 500;
  }
  return labelled(text, input);
}

function passwordPanel(slot, platform, toast) {
  const heading = element('h3', '', 'App-Passwort ändern');
  const form = element('form', 'account-form');
  form.id = 'password-settings';
  form.noValidate = true;
  const error = alertLine();
  const button = submitButton('App-Passwort ändern');
  form.append(
    passwordField('currentPassword', 'Bisheriges App-Passwort', 'current-password', false),
    passwordField('newPassword', 'Neues App-Passwort', 'new-password', true),
    passwordField('repeat', 'Neues App-Passwort wiederholen', 'new-password', true),
    hint('Ändert das Entsperrpasswort auf diesem Gerät. Deine Konten und Einstellungen bleiben erhalten.'),
    error,
    button,
  );
  slot.append(heading, form);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (button.disabled || !formAccepted(form, error)) return;
    const value = (name) => form.elements.namedItem(name).value;
    if (value('newPassword') !== value('repeat')) {
      error.textContent = 'Die neuen Passwörter stimmen nicht überein.';
      return;
    }
    button.disabled = true;
    try {
      const reply = await invoke('account_change_password', { currentPassword: value('currentPassword'), newPassword: value('newPassword') });
      let renewed = true;
      if (platform?.supported === true) {
        let backgroundOn = false;
        try {
          backgroundOn = (await appRequest('preferences_load', {}))?.backgroundEnabled === true;
        } catch {
          backgroundOn = false;
        }
        if (backgroundOn) {
          try {
            await invoke('background_configure');
          } catch {
            renewed = false;
          }
        }
      }
      form.reset();
      error.textContent = '';
      // One notice line: the key that could not be renewed must not be covered by the success.
      if (!renewed) toast('Passwort geändert. Bitte den Hintergrundabruf erneut speichern, um den Geräteschlüssel zu erneuern.', true);
      else if (typeof reply?.warning === 'string' && reply.warning !== '') toast(reply.warning, true);
      else toast('App-Passwort geändert.');
    } catch (failure) {
      error.textContent = message(failure);
    } finally {
      button.disabled = false;
    }
  });
}

async function autostartPanel(slot, toast) {
  let current;
  try {
    current = await invoke('autostart');
  } catch (failure) {
    toast(message(failure), true);
    return;
  }
  if (current?.supported !== true) return;
  const { label, box } = checkbox('autostart', 'Beim Anmelden am Desktop starten', current.enabled === true);
  box.name = '';
  box.id = 'autostart-enabled';
  slot.append(label);
  box.addEventListener('change', async () => {
    const enabled = box.checked;
    box.disabled = true;
    try {
      await invoke('autostart', { enabled });
      toast(enabled ? 'Autostart beim Anmelden aktiviert.' : 'Autostart beim Anmelden deaktiviert.');
    } catch (failure) {
      box.checked = !enabled;
      toast(message(failure), true);
    } finally {
      box.disabled = false;
    }
  });
}

// The further panels of the settings dialog; `navigation.slot(id)` gives a category's content.
export async function extraSettings(dialog, status, toast, navigation) {
  // Every panel here needs the program: the browser preview has none of them.
  if (status?.locked === true || !isInstalled()) return;
  let platform = null;
  let platformFailed = false;
  try {
    platform = await invoke('background_status');
  } catch (failure) {
    platformFailed = true;
    toast(message(failure), true);
  }
  const poll = navigation.slot('poll');
  if (poll && !(await fetchPanel(poll, platform, toast))) return;
  const security = navigation.slot('security');
  if (security && status?.configured === true) {
    passwordPanel(security, platform, toast);
    await unlockSettings(security, toast);
  }
  const app = navigation.slot('app');
  if (!app) return;
  if (!platformFailed) await autostartPanel(app, toast);
  if (dialog.isConnected) await updateSettings(app, toast);
}
