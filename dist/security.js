// Account security (password, recovery key, two-factor sign-in, signed-in devices) and the
// recovery of an account with its recovery key.
import { invoke } from './native.js';
import { formAccepted } from './shared.js';

const newPasswordRefused = 'Bitte ein neues Passwort mit mindestens 12 Zeichen zweimal gleich eingeben.';
const characters = (text) => [...String(text)].length;
const dateTime = (seconds) =>
  new Date(Number(seconds) * 1000).toLocaleString('de-DE', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });

// A dialog of its own, removed from the page when it closes.
function securityDialog(title, closeMarkup) {
  const dialog = document.createElement('dialog');
  dialog.className = 'security-dialog';
  dialog.setAttribute('aria-label', title);
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2></h2>${closeMarkup}</div>
      <div class="security-content"></div>
      <p class="form-error" role="alert"></p>
    </div>`;
  dialog.querySelector('h2').textContent = title;
  dialog.querySelector('[data-security-close]')?.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  return {
    dialog,
    content: dialog.querySelector('.security-content'),
    errorLine: dialog.querySelector('.form-error'),
  };
}

function readOnlyResult(area, hint, label, value) {
  area.replaceChildren();
  const text = document.createElement('p');
  text.className = 'field-hint';
  text.textContent = hint;
  const field = document.createElement('label');
  field.textContent = label;
  const input = document.createElement('input');
  input.readOnly = true;
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.value = String(value);
  field.append(input);
  area.append(text, field);
}

function sessionEntry(session) {
  const entry = document.createElement('div');
  entry.className = 'security-session';
  const name = document.createElement('strong');
  name.textContent = `${session?.device ?? ''}${session?.current === true ? ' · dieses Gerät' : ''}`;
  const seen = document.createElement('span');
  seen.className = 'field-hint';
  seen.textContent = `Letzte Aktivität: ${dateTime(session?.lastActive)}`;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'button quiet small';
  button.dataset.revoke = String(session?.id ?? '');
  button.textContent = 'Gerät abmelden';
  entry.append(name, seen, button);
  return entry;
}

export function openSecurity(toast = () => {}) {
  const { dialog, content, errorLine } = securityDialog(
    'Kontosicherheit',
    '<button type="button" class="icon-button" data-security-close aria-label="Schließen">×</button>',
  );

  function draw(status) {
    const totp = status?.totpEnabled === true;
    content.innerHTML = `<form class="account-form" novalidate>
        <label>Aktuelles Kontopasswort<input type="password" name="password" required maxlength="500" autocomplete="current-password" /></label>
        <label>Authenticator-Code${totp ? '' : ' (bei der Einrichtung)'}<input name="otp" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" autocomplete="one-time-code"${totp ? ' required' : ''} /></label>
        <section><h3>Kontopasswort ändern</h3>
          <label>Neues Kontopasswort<input type="password" name="newPassword" maxlength="500" autocomplete="new-password" /></label>
          <label>Neues Kontopasswort wiederholen<input type="password" name="newPasswordRepeat" maxlength="500" autocomplete="new-password" /></label>
          <p class="field-hint">Alle Geräte werden vom Konto abgemeldet. Das lokale Entsperrpasswort deiner Apps bleibt erhalten.</p>
          <button type="button" class="button" data-operation="password">Kontopasswort ändern</button></section>
        <section><h3>Wiederherstellung</h3>
          <p class="field-hint">${status?.recoveryEnabled === true ? 'Ein Wiederherstellungsschlüssel ist eingerichtet. Ein neuer Schlüssel ersetzt den bisherigen.' : 'Lege jetzt einen Wiederherstellungsschlüssel an, um dein Konto und seine verschlüsselten Daten bei vergessenem Passwort wieder öffnen zu können.'}</p>
          <button type="button" class="button" data-operation="recovery_create">Wiederherstellungsschlüssel erstellen</button></section>
        <section><h3>Zwei-Faktor-Anmeldung</h3>
          ${totp ? '<p class="field-hint">Authenticator ist aktiv.</p><button type="button" class="button" data-operation="totp_disable">Authenticator deaktivieren</button>' : '<p class="field-hint">Verbinde eine Authenticator-App über den Einrichtungsschlüssel.</p><button type="button" class="button" data-operation="totp_begin">Authenticator einrichten</button>'}
          <button type="button" class="button primary" data-operation="totp_confirm" hidden>Authenticator-Code bestätigen</button>
          <div class="security-result"></div></section>
        <section><h3>Angemeldete Geräte</h3>
          <div class="security-devices"></div>
          <button type="button" class="button" data-revoke="others">Alle anderen Geräte abmelden</button></section>
      </form>`;
    const form = content.querySelector('form');
    const devices = content.querySelector('.security-devices');
    const result = content.querySelector('.security-result');
    const sessions = Array.isArray(status?.sessions) ? status.sessions : [];
    for (const session of sessions) devices.append(sessionEntry(session));
    const field = (name) => form.elements.namedItem(name);
    form.addEventListener('submit', (event) => event.preventDefault());

    const send = async (payload) => {
      const buttons = [...dialog.querySelectorAll('button')];
      for (const button of buttons) button.disabled = true;
      errorLine.textContent = '';
      try {
        const answer = await invoke('cloud_security', { payload });
        if (answer?.loggedOut === true) {
          dialog.close();
          toast('Bitte mit deinem Kontopasswort erneut anmelden.');
          location.reload();
        } else if (answer?.recoveryKey !== undefined && answer.recoveryKey !== null) {
          readOnlyResult(result, 'Bewahre diesen Schlüssel außerhalb der App sicher auf. Er wird nur jetzt angezeigt.', 'Wiederherstellungsschlüssel', answer.recoveryKey);
        } else if (answer?.secret !== undefined && answer.secret !== null) {
          readOnlyResult(
            result,
            'In deiner Authenticator-App einen zeitbasierten Schlüssel hinzufügen. Danach den sechsstelligen Code oben eingeben und bestätigen.',
            'Authenticator-Schlüssel',
            answer.secret,
          );
          form.querySelector('[data-operation="totp_confirm"]').hidden = false;
        } else if (answer !== null && typeof answer === 'object' && ((Object.hasOwn(answer, 'revoked') && answer.revoked !== false) || Object.hasOwn(answer, 'totpEnabled'))) {
          dialog.close();
          toast('Kontoeinstellungen gespeichert.');
          openSecurity(toast);
        }
      } catch (error) {
        errorLine.textContent = error.message;
      } finally {
        if (dialog.isConnected) for (const button of buttons) button.disabled = false;
      }
    };

    for (const button of form.querySelectorAll('[data-operation]')) {
      button.addEventListener('click', () => {
        if (!formAccepted(form, errorLine)) return;
        const operation = button.dataset.operation;
        const newPassword = field('newPassword').value;
        if (operation === 'password' && (characters(newPassword) < 12 || newPassword !== field('newPasswordRepeat').value)) {
          errorLine.textContent = newPasswordRefused;
          field('newPassword').focus();
          return;
        }
        send({ operation, password: field('password').value, newPassword, otp: field('otp').value });
      });
    }
    for (const button of form.querySelectorAll('[data-revoke]')) {
      button.addEventListener('click', () => send({ operation: 'revoke', sessionId: button.dataset.revoke }));
    }
  }

  invoke('cloud_security', { payload: { operation: 'status' } })
    .then((status) => {
      if (dialog.isConnected) draw(status);
    })
    .catch((error) => {
      errorLine.textContent = error.message;
    });
  return dialog;
}

export function openRecovery(url, email, toast = () => {}) {
  const { dialog, content, errorLine } = securityDialog(
    'Konto wiederherstellen',
    '<button type="button" class="icon-button" data-security-close aria-label="Schließen">×</button>',
  );
  content.innerHTML = `<p class="field-hint">Verwende den zuvor eingerichteten Wiederherstellungsschlüssel. Er erhält deine verschlüsselten Kontodaten. Alle Gerätesitzungen und der bisherige Authenticator werden zurückgesetzt.</p>
    <form class="account-form" novalidate>
      <label>E-Mail-Adresse<input type="email" name="email" required autocomplete="username" /></label>
      <label>Wiederherstellungsschlüssel<input name="recoveryKey" required autocomplete="off" spellcheck="false" autocapitalize="off" /></label>
      <label>Neues Kontopasswort<input type="password" name="newPassword" required minlength="12" maxlength="500" autocomplete="new-password" /></label>
      <label>Neues Kontopasswort wiederholen<input type="password" name="newPasswordRepeat" required minlength="12" maxlength="500" autocomplete="new-password" /></label>
      <div class="dialog-footer"><button type="submit" class="button primary">Konto wiederherstellen</button></div>
    </form>`;
  const form = content.querySelector('form');
  const field = (name) => form.elements.namedItem(name);
  field('email').value = email ?? '';
  const submit = form.querySelector('[type=submit]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!formAccepted(form, errorLine)) return;
    const newPassword = field('newPassword').value;
    if (newPassword !== field('newPasswordRepeat').value) {
      errorLine.textContent = 'Die neuen Passwörter stimmen nicht überein.';
      return;
    }
    submit.disabled = true;
    try {
      await invoke('cloud_recover', {
        url,
        payload: { email: field('email').value, recoveryKey: field('recoveryKey').value, newPassword },
      });
      dialog.close();
      toast('Konto wiederhergestellt. Bitte mit dem neuen Passwort anmelden.');
    } catch (error) {
      errorLine.textContent = error.message;
    } finally {
      submit.disabled = false;
    }
  });
  return dialog;
}
