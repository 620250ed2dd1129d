// "Postfächer aus Thunderbird": the accounts of Thunderbird's mobile export, read from QR images
// in the page, reviewed, then connected one after the other. The codes hold passwords: they stay
// in this dialog's memory only, and the decoded pixels are wiped.
import { invoke } from './native.js';
import { escapeHtml } from './shared.js';
import { ThunderbirdExport } from './thunderbird-format.js';

const maxImageBytes = 20000000;
const maxPixels = 25000000;
const maxSide = 2400;
const imageTypes = new Set(['image/png', 'image/jpeg', 'image/webp']);

let decoder = null;

// jsQR is a classic script; loaded once, on the first image.
function loadDecoder() {
  if (!decoder) {
    decoder = new Promise((resolve, reject) => {
      if (typeof globalThis.jsQR === 'function') {
        resolve(globalThis.jsQR);
        return;
      }
      const script = document.createElement('script');
      script.src = '/vendor/jsQR.js';
      script.onload = () => (typeof globalThis.jsQR === 'function' ? resolve(globalThis.jsQR) : reject(new Error('QR-Leser fehlt.')));
      script.onerror = () => reject(new Error('QR-Leser konnte nicht geladen werden.'));
      document.head.append(script);
    }).catch((failure) => {
      decoder = null;
      throw failure;
    });
  }
  return decoder;
}

// The text of the QR code in an image file, or a German sentence thrown.
export async function readQRImage(file) {
  if (!file || file.size > maxImageBytes || !imageTypes.has(file.type)) {
    throw new Error('Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.');
  }
  const decode = await loadDecoder();
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error('Bitte ein QR-Bild als PNG, JPG oder WebP bis 20 MB wählen.');
  }
  let canvas = null;
  let pixels = null;
  try {
    if (bitmap.width * bitmap.height > maxPixels) throw new Error('Das Bild ist zu groß. Bitte auf den QR-Code zuschneiden.');
    const scale = Math.min(1, maxSide / Math.max(bitmap.width, bitmap.height));
    const width = Math.max(1, Math.round(bitmap.width * scale));
    const height = Math.max(1, Math.round(bitmap.height * scale));
    canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0, width, height);
    pixels = context.getImageData(0, 0, width, height);
    const found = decode(pixels.data, width, height, { inversionAttempts: 'attemptBoth' });
    if (!found || typeof found.data !== 'string') {
      throw new Error('Kein QR-Code erkannt. Bitte ein scharfes Bild mit dem vollständigen Code wählen.');
    }
    return found.data;
  } finally {
    pixels?.data.fill(0);
    if (canvas) {
      canvas.width = 0;
      canvas.height = 0;
    }
    bitmap.close();
  }
}

const identityText = (identity) => (identity.name ? `${identity.name} · ${identity.email}` : identity.email);
const serverText = (identity) => `IMAP: ${identity.imapHost}:${identity.imapPort} · SMTP: ${identity.smtpHost}:${identity.smtpPort}`;
const lower = (text) => String(text ?? '').toLowerCase();

export async function importThunderbird({ status, onConnected = () => {}, toast = () => {} } = {}) {
  const connected = new Set();
  try {
    const list = await invoke('account_list');
    for (const account of Array.isArray(list?.accounts) ? list.accounts : []) connected.add(lower(account?.email));
  } catch {
    // No profile yet on the first setup: nothing is connected.
  }
  const askPassword = status?.configured !== true;
  document.getElementById('thunderbird-import')?.remove();
  const dialog = document.createElement('dialog');
  dialog.id = 'thunderbird-import';
  dialog.className = 'modal';
  dialog.setAttribute('aria-labelledby', 'tb-title');
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2 id="tb-title">Postfächer aus Thunderbird</h2>
        <button type="button" class="button quiet" data-tb-close aria-label="Import schließen">Schließen</button></div>
      <p>Öffne in Thunderbird am Computer „Extras → Für Mobilgerät exportieren“. Wähle dort deine Postfächer und scanne anschließend alle angezeigten QR-Codes.</p>
      <p class="field-hint">Die Codes werden auf diesem Gerät gelesen. Erst nach deiner Bestätigung prüft Quillmarch die Mailverbindungen und speichert die Zugangsdaten verschlüsselt. Nachrichten, Kontakte und Kalender werden nicht über den QR-Code übertragen.</p>
      <div class="rn-buttons">
        <button type="button" class="button" id="tb-scan" hidden>QR-Code scannen</button>
        <button type="button" class="button" id="tb-image-pick">QR-Bild auswählen</button>
        <input type="file" id="tb-image" accept="image/png,image/jpeg,image/webp" hidden />
        <button type="button" class="button" id="tb-reset">Neu beginnen</button>
      </div>
      <p id="tb-progress" aria-live="polite">Noch kein Code eingelesen.</p>
      <p class="form-error" id="tb-error" role="alert"></p>
      <div id="tb-warnings"></div>
      <form id="tb-form" class="account-form" novalidate>
        <div id="tb-accounts"></div>
        ${
          askPassword
            ? '<label>App-Passwort zum Verschlüsseln<input type="password" name="masterPassword" minlength="8" autocomplete="new-password" placeholder="Mindestens 8 Zeichen" /></label>'
            : ''
        }
        <div class="dialog-footer"><button type="submit" class="button primary" id="tb-import" disabled>Ausgewählte Postfächer verbinden</button></div>
      </form>
    </div>`;
  document.body.append(dialog);
  const $ = (selector) => dialog.querySelector(selector);
  const progress = $('#tb-progress');
  const alertLine = $('#tb-error');
  const accountsBox = $('#tb-accounts');
  const importButton = $('#tb-import');
  const form = $('#tb-form');

  const batch = new ThunderbirdExport();
  let entries = [];
  let busy = false;
  let closed = false;

  function choose(entry) {
    const identity = entry.account.identities[Number(entry.select.value)] ?? entry.account.identities[0];
    entry.server.textContent = serverText(identity);
    entry.password.value = identity.password;
    entry.smtpPassword.value = identity.smtpPassword;
    const known = connected.has(lower(identity.email));
    entry.box.checked = !known && !entry.imported;
    markKnown(entry, known);
  }

  // An address already connected cannot be chosen again.
  function markKnown(entry, known) {
    entry.box.disabled = known || entry.imported;
    if (entry.box.disabled) entry.box.checked = false;
    entry.note.hidden = !known || entry.imported;
  }

  function buildEntries() {
    accountsBox.replaceChildren();
    entries = batch.accounts.map((account, index) => {
      const group = document.createElement('fieldset');
      group.className = 'tb-account';
      group.innerHTML = `<legend>${escapeHtml(account.label)}</legend>
        <label class="checkbox-label"><input type="checkbox" name="take-${index}" /> Dieses Postfach übernehmen</label>
        <label>Absender<select name="identity-${index}">${account.identities
          .map((identity, choice) => `<option value="${choice}">${escapeHtml(identityText(identity))}</option>`)
          .join('')}</select></label>
        <p class="tb-server"></p>
        <p class="field-hint tb-known" hidden>Dieses Postfach ist bereits verbunden und wird nicht überschrieben.</p>
        <label>Mail-Passwort<input type="password" name="password-${index}" autocomplete="off" /></label>
        <label>SMTP-Passwort (falls abweichend)<input type="password" name="smtp-password-${index}" autocomplete="off" placeholder="Leer: dasselbe Passwort wie IMAP" /></label>
        <p class="tb-result" aria-live="polite"></p>`;
      accountsBox.append(group);
      const entry = {
        account,
        group,
        imported: false,
        box: group.querySelector('[type=checkbox]'),
        select: group.querySelector('select'),
        server: group.querySelector('.tb-server'),
        note: group.querySelector('.tb-known'),
        password: group.querySelector(`[name="password-${index}"]`),
        smtpPassword: group.querySelector(`[name="smtp-password-${index}"]`),
        result: group.querySelector('.tb-result'),
      };
      entry.select.addEventListener('change', () => choose(entry));
      choose(entry);
      return entry;
    });
  }

  function draw() {
    const codes = batch.ordered.length;
    const warnings = $('#tb-warnings');
    warnings.replaceChildren(
      ...batch.warnings.map((warning) => {
        const line = document.createElement('p');
        line.className = 'field-hint';
        line.textContent = warning;
        return line;
      }),
    );
    if (codes === 0) {
      progress.textContent = 'Noch kein Code eingelesen.';
      accountsBox.replaceChildren();
      entries = [];
      importButton.disabled = true;
      return;
    }
    let text = `${codes} von ${batch.total} QR-Codes eingelesen.${batch.complete ? ' Bitte die Konten prüfen.' : ' Bitte den nächsten Code scannen.'}`;
    if (!batch.complete) {
      accountsBox.replaceChildren();
      entries = [];
      importButton.disabled = true;
    } else {
      buildEntries();
      importButton.disabled = entries.length === 0;
      if (entries.length === 0) text += ' Keine unterstützten IMAP-Konten gefunden.';
    }
    progress.textContent = text;
  }

  function setBusy(value) {
    busy = value;
    for (const control of dialog.querySelectorAll('button, input, select')) control.disabled = value;
    if (!value) {
      $('#tb-scan').disabled = false;
      for (const entry of entries) {
        for (const control of [entry.select, entry.password, entry.smtpPassword]) control.disabled = entry.imported;
        const identity = entry.account.identities[Number(entry.select.value)] ?? entry.account.identities[0];
        markKnown(entry, connected.has(lower(identity.email)));
      }
      importButton.disabled = entries.length === 0;
    }
  }

  // A button, not a label around the hidden input, so that the keyboard reaches the picker.
  $('#tb-image-pick').addEventListener('click', () => $('#tb-image').click());
  $('#tb-image').addEventListener('change', async (event) => {
    const input = event.target;
    const file = input.files?.[0];
    input.value = '';
    if (!file || busy) return;
    try {
      const code = await readQRImage(file);
      if (closed) return;
      const added = batch.add(code);
      alertLine.textContent = '';
      if (added) draw();
      else progress.textContent = 'Dieser Code wurde bereits eingelesen.';
    } catch (failure) {
      if (!closed) alertLine.textContent = failure.message;
    }
  });
  $('#tb-reset').addEventListener('click', () => {
    if (busy) return;
    batch.clear();
    alertLine.textContent = '';
    draw();
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (busy || !batch.complete) return;
    const chosen = entries.filter((entry) => entry.box.checked && !entry.box.disabled);
    if (chosen.length === 0) {
      alertLine.textContent = 'Bitte mindestens ein neues Postfach auswählen.';
      return;
    }
    const masterPassword = askPassword ? form.elements.namedItem('masterPassword').value : '';
    if (askPassword && [...masterPassword].length < 8) {
      alertLine.textContent = 'Bitte ein App-Passwort mit mindestens 8 Zeichen wählen.';
      return;
    }
    if (chosen.some((entry) => entry.password.value === '')) {
      alertLine.textContent = 'Bitte die fehlenden Mail-Passwörter ergänzen.';
      return;
    }
    alertLine.textContent = '';
    setBusy(true);
    let count = 0;
    let last = null;
    for (const entry of chosen) {
      const identity = entry.account.identities[Number(entry.select.value)] ?? entry.account.identities[0];
      const config = { ...identity, password: entry.password.value, smtpPassword: entry.smtpPassword.value };
      if (connected.has(lower(config.email))) {
        entry.result.textContent = 'Bereits verbunden.';
        continue;
      }
      entry.result.textContent = 'Verbindung wird geprüft …';
      try {
        last = await invoke('account_connect', { config, masterPassword });
        connected.add(lower(config.email));
        count += 1;
        entry.imported = true;
        entry.box.checked = false;
        entry.password.value = '';
        entry.smtpPassword.value = '';
        entry.result.textContent = 'Verbunden.';
      } catch (failure) {
        entry.result.textContent = failure.message;
      }
    }
    setBusy(false);
    if (count > 0) onConnected(last);
    if (count === chosen.length) {
      dialog.close();
      toast(`${count} ${count === 1 ? 'Postfach' : 'Postfächer'} aus Thunderbird verbunden.`);
    } else {
      alertLine.textContent = `${count} Postfächer verbunden. Bitte die Hinweise bei den übrigen Konten prüfen.`;
    }
  });

  $('[data-tb-close]').addEventListener('click', () => {
    if (!busy) dialog.close();
  });
  dialog.addEventListener('cancel', (event) => {
    if (busy) event.preventDefault();
  });
  dialog.addEventListener('close', () => {
    closed = true;
    batch.clear();
    for (const entry of entries) {
      entry.password.value = '';
      entry.smtpPassword.value = '';
    }
    entries = [];
    dialog.remove();
  });
  dialog.showModal();
}
