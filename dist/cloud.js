// The cloud account: the account dialog (also drawn into the welcome stage) and the background
// synchronisation of the profile with its status line.
import { invoke, isNative } from './native.js';
import { formAccepted } from './shared.js';
import { openRecovery, openSecurity } from './security.js';
import { openTeam } from './team.js';

// The program's own default, for a status that names none.
const fallbackBaseUrl = 'https://cloud.quillmarch.app';
const syncInterval = 30000;
const wrongPassword = 'Passwort stimmt nicht';
const wrongPasswordHint =
  'E-Mail-Adresse oder Quillmarch-Passwort stimmt nicht. Das Passwort deines Mailpostfachs ist ein anderes.';

const directions = [
  ['auto', 'Jetzt synchronisieren'],
  ['connections', 'Postfächer & Kalender ergänzen'],
  ['download', 'Serverstand laden'],
  ['upload', 'Gerätestand hochladen'],
];

const accountMessage = (message) => (String(message).includes(wrongPassword) ? wrongPasswordHint : message);
const anyDialogOpen = () => document.querySelector('dialog[open]') !== null;
const clockTime = (date) => date.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });

function signedInMarkup() {
  return `<p>Angemeldet als <strong data-cloud-email></strong></p>
    <p class="field-hint">Postfächer, Kalender, Kontakte, KI-Einstellungen, Schreibbeispiele und gemeinsame Anzeigeeinstellungen werden automatisch abgeglichen.</p>
    <p class="field-hint">Du bleibst 30 Tage angemeldet. Jede Aktion mit Serververbindung verlängert die Frist erneut.</p>
    <p>Server: <span data-cloud-server-address></span>
      <button type="button" class="button quiet small" data-cloud-change-server>Server ändern</button></p>
    <div class="rn-buttons">
      ${directions.map(([direction, label]) => `<button type="button" class="button${direction === 'auto' ? ' primary' : ''}" data-direction="${direction}">${label}</button>`).join('')}
    </div>
    <p class="field-hint">„Postfächer &amp; Kalender ergänzen“ übernimmt fehlende Einträge in beide Richtungen. Bestehende Einträge und andere Einstellungen bleiben erhalten. „Serverstand laden“ ersetzt den lokalen Profilstand. „Gerätestand hochladen“ ersetzt den Serverstand. Nutze diese Auswahl, wenn beide Seiten geändert wurden. Der Ausschluss vom Wissensarchiv bleibt erhalten.</p>
    <div class="rn-buttons">
      <button type="button" class="button" data-cloud-security>Kontosicherheit &amp; Geräte</button>
      <button type="button" class="button" data-cloud-team>Gemeinsame Postfächer</button>
    </div>
    <div class="rn-buttons"><button type="button" class="button" data-cloud-logout>Abmelden und Synchronisierung trennen</button></div>`;
}

function signInMarkup(changeServer) {
  return `${changeServer ? '<p class="field-hint">Neuen Server eintragen und dort anmelden. Die bisherige Verbindung bleibt bis zur erfolgreichen Anmeldung erhalten. Deine lokalen Postfächer werden übernommen.</p>' : ''}
    <label>Quillmarch-Server<input name="url" type="url" required placeholder="https://konto.deine-domain.de" autocomplete="url" spellcheck="false" /></label>
    <label>E-Mail-Adresse für das Quillmarch-Konto<input name="email" type="email" required autocomplete="username" /></label>
    <label>Quillmarch-Passwort<input name="password" type="password" required autocomplete="current-password" /></label>
    <label>Authenticator-Code (falls eingerichtet)<input name="otp" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" autocomplete="one-time-code" /></label>
    <p class="field-hint">Das Quillmarch-Passwort ist unabhängig vom Passwort deines Mailpostfachs. Für ein neues Konto mindestens 12 Zeichen verwenden.</p>
    <p class="field-hint">Dein Server verarbeitet die Mailverbindungen der WebApp. Zugangsdaten werden verschlüsselt gespeichert und über HTTPS zwischen deinen Geräten und dem Server übertragen.</p>
    <p class="field-hint">Beim Anmelden werden zusätzliche lokale Postfächer, Kalender und Kontakte automatisch übernommen. Bei bereits vorhandenen Einträgen und KI-Einstellungen gilt dein Kontoprofil. Danach werden Änderungen in beide Richtungen abgeglichen.</p>
    <div class="rn-buttons">
      <button type="submit" class="button primary">Anmelden und Profil abgleichen</button>
      <button type="button" class="button" data-cloud-register>Quillmarch-Konto erstellen</button>
    </div>
    ${changeServer ? '<div class="rn-buttons"><button type="button" class="button" data-cloud-back>Zurück zur bestehenden Verbindung</button></div>' : ''}
    <button type="button" class="button quiet small" data-cloud-forgot>Passwort vergessen?</button>`;
}

export class CloudAccount {
  constructor(toast = () => {}) {
    this.toast = toast;
    this.syncing = false;
    this.pendingChanges = false;
    this.error = '';
    this.started = false;
  }

  status() {
    return invoke('cloud_status');
  }

  async open(options = {}) {
    const { changeServer = false, container = null } = options;
    let status;
    try {
      status = await this.status();
    } catch (error) {
      this.toast(error.message, true);
      return;
    }
    if (container && !container.isConnected) return;
    const signedIn = status?.connected === true && !changeServer;
    const dialog = container ? null : document.getElementById('cloud-dialog');
    const place = container ?? dialog;
    if (!place) return;

    place.innerHTML = `<form class="dialog-form" novalidate>
        <div class="dialog-header"><h2 class="cloud-title">Dein Quillmarch-Konto</h2>
          ${dialog ? '<button type="button" class="button quiet" data-cloud-close>Schließen</button>' : ''}</div>
        ${signedIn ? signedInMarkup() : signInMarkup(changeServer)}
        <p class="form-error cloud-error" role="alert"></p>
      </form>`;
    if (dialog) {
      // The dialog is labelled by its title; the welcome card carries no ids of its own.
      place.querySelector('.cloud-title').id = 'cloud-title';
      place.querySelector('.cloud-error').id = 'cloud-error';
    }
    container?.removeAttribute('hidden');
    const form = place.querySelector('form');
    const errorLine = place.querySelector('.cloud-error');
    const close = () => {
      if (dialog?.open) dialog.close();
    };

    // Every action: all buttons off, the work, then the dialog closes and the page reloads or
    // the toast follows; a failure stays in the error line. The buttons come back in every case.
    const act = async (work, after) => {
      const buttons = [...form.querySelectorAll('button')];
      for (const button of buttons) button.disabled = true;
      errorLine.textContent = '';
      try {
        await work();
        close();
        after();
      } catch (error) {
        errorLine.textContent = accountMessage(error.message);
      } finally {
        for (const button of buttons) button.disabled = false;
      }
    };
    const reload = () => location.reload();

    form.querySelector('[data-cloud-close]')?.addEventListener('click', close);
    if (signedIn) {
      form.querySelector('[data-cloud-email]').textContent = status.email ?? '';
      form.querySelector('[data-cloud-server-address]').textContent = status.baseUrl ?? '';
      form.querySelector('[data-cloud-change-server]').addEventListener('click', () => this.open({ changeServer: true, container }));
      for (const button of form.querySelectorAll('[data-direction]')) {
        button.addEventListener('click', () =>
          act(
            () => invoke('cloud_sync', { direction: button.dataset.direction }),
            () => this.toast('Profil abgeglichen.'),
          ),
        );
      }
      form.querySelector('[data-cloud-security]').addEventListener('click', () => {
        close();
        openSecurity(this.toast);
      });
      form.querySelector('[data-cloud-team]').addEventListener('click', () => {
        close();
        openTeam(this.toast);
      });
      form.querySelector('[data-cloud-logout]').addEventListener('click', () => act(() => invoke('cloud_logout'), reload));
      form.addEventListener('submit', (event) => event.preventDefault());
    } else {
      const field = (name) => form.elements.namedItem(name);
      field('url').value = status?.defaultBaseUrl || fallbackBaseUrl;
      field('email').value = status?.email ?? '';
      const signIn = (register) => {
        if (!formAccepted(form, errorLine)) return;
        const args = {
          url: field('url').value,
          email: field('email').value,
          password: field('password').value,
          register,
          otp: field('otp').value,
        };
        act(() => invoke('cloud_login', args), reload);
      };
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        signIn(false);
      });
      form.querySelector('[data-cloud-register]').addEventListener('click', () => signIn(true));
      form.querySelector('[data-cloud-back]')?.addEventListener('click', () => this.open({ container }));
      form.querySelector('[data-cloud-forgot]').addEventListener('click', () =>
        openRecovery(field('url').value, field('email').value, this.toast),
      );
    }
    if (dialog && !dialog.open) dialog.showModal();
  }

  // The status line after the sidebar's account button; made on first use.
  paint(message, error = false) {
    let line = document.getElementById('cloud-sync-status');
    if (!line) {
      const anchor = document.getElementById('cloud-account');
      if (!anchor) return;
      line = document.createElement('button');
      line.type = 'button';
      line.id = 'cloud-sync-status';
      line.className = 'cloud-sync-status';
      line.addEventListener('click', () => this.open());
      anchor.after(line);
    }
    line.textContent = message;
    line.classList.toggle('has-error', error);
  }

  async synchronize(options = {}) {
    const { changed = false } = options;
    if (!isNative()) return;
    if (document.visibilityState === 'hidden' && !changed) return;
    if (this.syncing) {
      // One catch-up at most, however many changes arrive meanwhile.
      if (changed) this.pendingChanges = true;
      return;
    }
    if (!changed && anyDialogOpen()) return;
    this.syncing = true;
    try {
      const status = await this.status();
      if (status?.connected !== true) {
        this.paint('Nur auf diesem Gerät · Für den Abgleich bei Quillmarch anmelden');
        return;
      }
      this.paint('Profil wird abgeglichen …');
      await invoke('cloud_sync', { direction: 'auto' });
      this.error = '';
      this.paint(`Mit ${status.email ?? ''} abgeglichen · ${clockTime(new Date())}`);
    } catch (error) {
      const message = error.message;
      this.paint(`Abgleich ausstehend: ${message}`, true);
      if (message !== this.error) this.toast(`Synchronisierung: ${message}`, true);
      this.error = message;
    } finally {
      this.syncing = false;
      if (this.pendingChanges) {
        this.pendingChanges = false;
        this.synchronize({ changed: true });
      }
    }
  }

  start() {
    if (!isNative() || this.started) return;
    this.started = true;
    this.synchronize();
    setInterval(() => this.synchronize(), syncInterval);
    window.addEventListener('profile-changed', () => this.synchronize({ changed: true }));
    window.addEventListener('online', () => this.synchronize());
    window.addEventListener('focus', () => this.synchronize());
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.synchronize();
    });
  }
}
