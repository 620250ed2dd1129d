// "Outlook verbinden": the Microsoft sign-in by device code. The backend holds the sign-in; the
// dialog shows the code and polls until the account is connected.
import { invoke } from './native.js';
import { escapeHtml, formAccepted } from './shared.js';
import { icon } from './icons.js';

const minimumPollSeconds = 5;

const pollDelay = (seconds) => Math.max(minimumPollSeconds, Number.isFinite(seconds) ? seconds : minimumPollSeconds) * 1000;

export async function connectOutlook(account = {}, onConnected = () => {}) {
  let status = null;
  try {
    status = await invoke('account_status');
  } catch {
    status = null;
  }
  const askPassword = status?.configured !== true;
  const microsoft = account?.authType === 'microsoft';
  const dialog = document.getElementById('outlook-dialog');
  dialog.innerHTML = `<form class="dialog-form" id="outlook-form" novalidate>
      <div class="dialog-header"><h2>Outlook verbinden</h2>
        <button type="button" class="icon-button" data-outlook-close aria-label="Microsoft-Anmeldung schließen">${icon('close')}</button></div>
      <p>Melde dich im Browser direkt bei Microsoft an. Quillmarch erhält Zugriff auf dein Postfach; dein Microsoft-Passwort gibst du hier nicht ein.</p>
      <div class="outlook-fields">
        <label>Dein Name<input name="name" required autocomplete="name" value="${escapeHtml(account?.name ?? '')}" /></label>
        <label>Outlook-E-Mail-Adresse<input name="email" type="email" required autocomplete="email" value="${escapeHtml(microsoft ? (account?.email ?? '') : '')}" /></label>
        <label>Kontotyp<select name="kind">
          <option value="organizations">Microsoft 365 · Arbeit oder Schule</option>
          <option value="consumers">Outlook.com · Persönlich</option></select></label>
        <label>Microsoft-App-ID<input name="clientId" required placeholder="Anwendungs-ID aus Microsoft Entra" value="${escapeHtml(account?.clientId ?? '')}" /></label>
        ${
          askPassword
            ? '<label>App-Passwort zum Verschlüsseln<input name="masterPassword" type="password" minlength="8" required autocomplete="new-password" /></label>'
            : ''
        }
        <p class="field-hint">Die App-Registrierung benötigt öffentliche Clientflows sowie die delegierten Freigaben für IMAP und SMTP. Die App-ID kann dein Administrator bereitstellen.</p>
      </div>
      <div class="outlook-code" hidden>
        <p>Öffne diese Adresse in deinem Browser und gib den Code ein:</p>
        <label>Microsoft-Anmeldeseite<input name="verificationUri" readonly /></label>
        <label>Dein Anmeldecode<input name="userCode" readonly /></label>
        <p class="outlook-status" aria-live="polite">Warte auf deine Anmeldung bei Microsoft …</p>
        <p class="field-hint outlook-expiry"></p>
      </div>
      <p class="form-error" role="alert"></p>
      <div class="dialog-footer">
        <button type="button" class="button" data-outlook-retry hidden>Status erneut prüfen</button>
        <button type="submit" class="button primary" data-outlook-start>Bei Microsoft anmelden</button>
      </div>
    </form>`;
  const form = dialog.querySelector('#outlook-form');
  const fields = dialog.querySelector('.outlook-fields');
  const code = dialog.querySelector('.outlook-code');
  const error = dialog.querySelector('.form-error');
  const start = dialog.querySelector('[data-outlook-start]');
  const retry = dialog.querySelector('[data-outlook-retry]');

  // One sign-in per dialog; `open` turns false once the dialog is closed in any way.
  let open = true;
  let masterPassword = '';
  let loginId = null;
  let finished = false;
  let timer = null;

  const schedule = (seconds) => {
    clearTimeout(timer);
    timer = setTimeout(poll, pollDelay(seconds));
  };

  async function poll() {
    timer = null;
    if (!open || loginId === null || finished) return;
    retry.hidden = true;
    error.textContent = '';
    const asked = loginId;
    let reply;
    try {
      reply = await invoke('outlook_poll', { loginId: asked, masterPassword });
    } catch (failure) {
      if (!open) return;
      error.textContent = failure.message;
      retry.hidden = false;
      return;
    }
    if (!open) return;
    if (reply?.status === 'completed') {
      finished = true;
      dialog.close();
      onConnected(reply.account);
      return;
    }
    schedule(reply?.interval);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (start.disabled || loginId !== null || !formAccepted(form, error)) return;
    start.disabled = true;
    error.textContent = '';
    const value = (name) => form.elements.namedItem(name)?.value ?? '';
    masterPassword = value('masterPassword');
    const kind = value('kind') === 'consumers' ? 'consumers' : 'organizations';
    const config = { clientId: value('clientId').trim(), email: value('email').trim(), name: value('name').trim(), tenant: kind, personal: kind === 'consumers' };
    let begun;
    try {
      begun = await invoke('outlook_begin', { config });
    } catch (failure) {
      if (open) {
        error.textContent = failure.message;
        start.disabled = false;
      }
      return;
    }
    if (!open) {
      // Closed while the sign-in started: it must not stay pending in the backend.
      invoke('outlook_cancel', { loginId: begun?.loginId }).catch(() => {});
      return;
    }
    loginId = begun?.loginId ?? null;
    form.elements.namedItem('verificationUri').value = begun?.verificationUri ?? '';
    form.elements.namedItem('userCode').value = begun?.userCode ?? '';
    dialog.querySelector('.outlook-expiry').textContent = `Der Code ist ungefähr ${Math.ceil(Number(begun?.expiresIn) / 60)} Minuten gültig.`;
    fields.hidden = true;
    start.hidden = true;
    code.hidden = false;
    schedule(begun?.interval);
  });

  retry.addEventListener('click', () => {
    if (timer === null) poll();
  });
  dialog.querySelector('[data-outlook-close]').addEventListener('click', () => dialog.close());
  dialog.addEventListener(
    'close',
    () => {
      open = false;
      clearTimeout(timer);
      timer = null;
      masterPassword = '';
      if (loginId !== null && !finished) invoke('outlook_cancel', { loginId }).catch(() => {});
    },
    { once: true },
  );
  dialog.showModal();
  form.elements.namedItem('name').focus();
}
