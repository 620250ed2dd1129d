// The message display of the reading view: sender and recipients, the choice between the text and
// the rebuilt HTML of a message, remote images, and the settings panel "Mailanzeige".
import { invoke, isInstalled, isNative } from './native.js';
import { escapeHtml } from './shared.js';
import { renderMailHtml } from './mail-html.js';
import { saveProfilePreferences } from './profile-preferences.js';
import {
  cacheMailDisplayPreferences,
  mailDisplayPreferencesReady,
  readMailDisplayPreferences,
  senderAddressForm,
} from './mail-display-preferences.js';

// Per message, held weakly so that it disappears with the message object.
let choices = new WeakMap();
let openStates = new WeakMap();
let currentUpdate = null;

globalThis.window?.addEventListener?.('mail-display-changed', (event) => {
  if (event.detail?.initial !== true) {
    choices = new WeakMap();
    openStates = new WeakMap();
  }
  currentUpdate?.();
});

const normal = (address) => String(address ?? '').trim().toLowerCase();

function mailbox(entry) {
  const name = String(entry?.name ?? '');
  const address = String(entry?.address ?? '');
  if (name !== '' && address !== '') return `${name} <${address}>`;
  return address || name;
}

const mailboxes = (entries) => (Array.isArray(entries) ? entries : []).map(mailbox).filter((text) => text !== '').join(', ');

function disclosureOpen(message, preferences) {
  return openStates.has(message) ? openStates.get(message) : preferences.mailSenderDetails === true;
}

export function senderDisclosure(message) {
  const rows = [
    ['Von', mailbox(message?.from) || 'Unbekannter Absender'],
    ['An', mailboxes(message?.to)],
    ['Cc', mailboxes(message?.cc)],
    ['Antwort an', mailboxes(message?.replyTo)],
    ['Postfach', String(message?.accountEmail ?? '')],
  ]
    .filter(([, value]) => value !== '')
    .map(([label, value]) => `<dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd>`)
    .join('');
  const open = disclosureOpen(message, readMailDisplayPreferences());
  return `<details class="mail-address-details"${open ? ' open' : ''}><summary>Absender &amp; Empfänger</summary><dl>${rows}</dl></details>`;
}

function addressBookList() {
  return invoke('app_request', { operation: 'addressbook', payload: { operation: 'list', payload: {} } });
}

export function bindMailDisplay(message, options = {}) {
  const own = (Array.isArray(options.ownAddresses) ? options.ownAddresses : []).map(normal).filter((text) => text !== '');
  const toast = typeof options.toast === 'function' ? options.toast : () => {};
  const content = document.querySelector('.reader-content');
  if (!content || !message) return;
  const details = content.querySelector('.mail-address-details');
  const textBody = content.querySelector('.message-body');
  const hasHtml = typeof message.bodyHtml === 'string' && message.bodyHtml.trim() !== '';

  // The disclosure fires "toggle" for our own changes too; only the user's are remembered.
  let expectedOpen;
  details?.addEventListener('toggle', () => {
    if (expectedOpen !== undefined && details.open === expectedOpen) {
      expectedOpen = undefined;
      return;
    }
    expectedOpen = undefined;
    openStates.set(message, details.open);
  });

  let controls = null;
  let select = null;
  let note = null;
  let imagesButton = null;
  let htmlHost = null;
  if (hasHtml && textBody) {
    controls = document.createElement('div');
    controls.className = 'mail-display-controls';
    controls.innerHTML =
      '<label>Diese Mail anzeigen <select aria-label="Darstellung dieser Mail">' +
      '<option value="text">Nur Text</option><option value="html">HTML gerendert</option></select></label>' +
      '<p class="mail-display-note"></p>' +
      '<button type="button" class="button small mail-images-toggle" hidden>Externe Bilder laden</button>';
    select = controls.querySelector('select');
    note = controls.querySelector('.mail-display-note');
    imagesButton = controls.querySelector('.mail-images-toggle');
    textBody.before(controls);
    htmlHost = document.createElement('div');
    htmlHost.className = 'message-html';
    htmlHost.setAttribute('role', 'region');
    htmlHost.setAttribute('aria-label', 'Formatierter Mailinhalt');
    htmlHost.hidden = true;
    textBody.after(htmlHost);
  }

  const sender = normal(message.from?.address);
  let book; // undefined: not asked, null: on its way, array: the entries of this binding
  let renderedKey = null;
  let hasRemoteImages = false;

  function classify(preferences) {
    let known = false;
    let ready = true;
    const listed = sender !== '' && preferences.mailKnownSenders.some((address) => normal(address) === sender);
    if (listed || (sender !== '' && preferences.mailKnownOwn && own.includes(sender))) {
      known = true;
    } else if (sender === '' || !preferences.mailKnownContacts) {
      known = false;
    } else if (Array.isArray(book)) {
      known = book.some((contact) => normal(contact?.email) === sender);
    } else {
      ready = false;
      if (book === undefined) {
        book = null;
        addressBookList()
          .then((entries) => (Array.isArray(entries) ? entries : []))
          .catch(() => [])
          .then((entries) => {
            book = entries;
            update();
          });
      }
    }
    // Until the profile's own choices are known, the installed app shows every message as text.
    if (isInstalled() && !mailDisplayPreferencesReady()) ready = false;
    return { known, ready };
  }

  function update() {
    if (!content.isConnected) return;
    const preferences = readMailDisplayPreferences();
    if (details) {
      const open = disclosureOpen(message, preferences);
      if (details.open !== open) {
        expectedOpen = open;
        details.open = open;
      }
    }
    if (!controls) return;
    const { known, ready } = classify(preferences);
    const choice = choices.get(message) ?? {};
    const mode = choice.mode ?? (!ready ? 'text' : known ? preferences.mailDisplay : preferences.mailUnknownDisplay);
    const images = choice.images ?? (ready && (preferences.mailRemoteImages === 'always' || (preferences.mailRemoteImages === 'known' && known)));
    const links = preferences.mailHtmlLinks !== false;
    const html = mode === 'html';

    select.value = mode;
    textBody.hidden = html;
    for (const quote of content.querySelectorAll(':scope > .thread-quote')) quote.hidden = html;
    htmlHost.hidden = !html;

    if (html) {
      note.textContent =
        (images
          ? 'Externe Bilder sind freigegeben; dadurch können auch Tracking-Pixel geladen werden.'
          : 'Externe Bilder und Tracking-Pixel werden nicht geladen.') + (links ? '' : ' Links sind deaktiviert.');
    } else {
      note.textContent =
        ready && !known
          ? 'Unbekannter Absender · Textansicht. HTML kannst du für diese Mail einschalten.'
          : 'HTML-Version vorhanden. Links sind in der Textansicht nicht aktiv.';
    }

    const key = `${images}|${links}`;
    if (html) {
      if (key !== renderedKey) {
        const root = renderMailHtml(htmlHost, message.bodyHtml, { remoteImages: images, links });
        hasRemoteImages = root.querySelector('.remote-mail-image') !== null;
        renderedKey = key;
      }
    } else if (renderedKey !== null) {
      // Nothing remote stays loaded behind the text view.
      htmlHost.shadowRoot?.replaceChildren();
      renderedKey = null;
      hasRemoteImages = false;
    }
    imagesButton.hidden = !(html && hasRemoteImages);
    imagesButton.textContent = images ? 'Externe Bilder blockieren' : 'Externe Bilder für diese Mail laden';
    imagesButton.dataset.images = String(images);
  }

  if (controls) {
    select.addEventListener('change', () => {
      choices.set(message, { ...(choices.get(message) ?? {}), mode: select.value });
      update();
    });
    imagesButton.addEventListener('click', () => {
      const images = imagesButton.dataset.images === 'true';
      choices.set(message, { ...(choices.get(message) ?? {}), images: !images });
      update();
    });
    // Links in the mail never navigate the page: the program opens them in the browser.
    const linkOf = (event) =>
      event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.hasAttribute('href')) ?? null;
    htmlHost.addEventListener('click', (event) => {
      const link = linkOf(event);
      if (!link) return;
      event.preventDefault();
      invoke('open_external', { url: link.href }).catch((error) => toast(error.message, true));
    });
    htmlHost.addEventListener('auxclick', (event) => {
      if (linkOf(event)) event.preventDefault();
    });
  }

  currentUpdate = update;
  update();
}

const displaySelect = (name) =>
  `<select name="${name}"><option value="text">Nur Text</option><option value="html">HTML gerendert</option></select>`;
const checkbox = (name, text) => `<label class="checkbox-label"><input type="checkbox" name="${name}" /> ${text}</label>`;

// Splits the typed sender list; null when it holds more than 200 or an unusable entry.
export function parseKnownSenders(text) {
  const seen = new Set();
  for (const piece of String(text ?? '').split(/[\s,;]+/)) {
    const address = piece.trim().toLowerCase();
    if (address !== '') seen.add(address);
  }
  const list = [...seen];
  if (list.length > 200 || list.some((address) => address.length > 254 || !senderAddressForm.test(address))) return null;
  return list;
}

// Through the profile in the program; the browser preview keeps its choices on the device.
async function saveDisplayPatch(patch) {
  if (isNative()) await saveProfilePreferences(patch);
  else cacheMailDisplayPreferences({ ...readMailDisplayPreferences(), ...patch });
}

export function mailDisplaySettings(container, toast, options = {}) {
  if (!container) return;
  const save = typeof options.save === 'function' ? options.save : saveDisplayPatch;
  const notify = typeof toast === 'function' ? toast : () => {};
  const values = readMailDisplayPreferences();
  container.insertAdjacentHTML(
    'beforeend',
    `<form id="mail-display-settings" class="mail-display-settings" novalidate>
      <label>Bekannte Absender anzeigen${displaySelect('mailDisplay')}</label>
      <label>Unbekannte Absender anzeigen${displaySelect('mailUnknownDisplay')}</label>
      <p class="field-hint">Ohne HTML-Version bleibt die Mail in der Textansicht. Die Darstellung lässt sich in jeder Mail einzeln umschalten.</p>
      <label>Externe Bilder in HTML-Mails<select name="mailRemoteImages">
        <option value="never">Blockieren (manuell laden)</option>
        <option value="known">Nur bei bekannten Absendern</option>
        <option value="always">Bei allen Absendern laden</option></select></label>
      <p class="field-hint">Externe Bilder können Tracking-Pixel enthalten und dem Absender das Öffnen der Mail melden. Es werden nur externe HTTPS-Bilder geladen. In der Textansicht werden keine Bilder geladen.</p>
      ${checkbox('mailHtmlLinks', 'Links in HTML-Mails anklickbar machen')}
      ${checkbox('mailSenderDetails', 'Absender &amp; Empfänger standardmäßig aufklappen')}
      <details class="mail-known-settings"><summary>Welche Absender gelten als bekannt?</summary>
        ${checkbox('mailKnownContacts', 'Gespeicherte Kontakte')}
        ${checkbox('mailKnownOwn', 'Eigene verbundene Mailadressen')}
        <label>Weitere bekannte Absender<textarea name="mailKnownSenders" rows="3" placeholder="name@example.org"></textarea></label>
        <p class="field-hint">Vollständige E-Mail-Adressen, getrennt durch Zeilenumbrüche, Kommas oder Semikolons; höchstens 200. Die Zuordnung verwendet die Absenderadresse der Mail, nicht ihren Anzeigenamen.</p>
      </details>
      <p class="field-hint">Skripte, Formulare und eingebettete Webseiten bleiben gesperrt.</p>
      <p class="form-error" role="alert"></p>
      <button type="submit" class="button primary">Mailanzeige speichern</button>
    </form>`,
  );
  const form = container.querySelector('#mail-display-settings');
  const fields = form.elements;
  for (const name of ['mailDisplay', 'mailUnknownDisplay', 'mailRemoteImages']) fields[name].value = values[name];
  for (const name of ['mailHtmlLinks', 'mailSenderDetails', 'mailKnownContacts', 'mailKnownOwn']) fields[name].checked = values[name] === true;
  fields.mailKnownSenders.value = values.mailKnownSenders.join('\n');
  const alert = form.querySelector('.form-error');
  const submit = form.querySelector('[type=submit]');

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    alert.textContent = '';
    const senders = parseKnownSenders(fields.mailKnownSenders.value);
    if (senders === null) {
      alert.textContent = 'Bitte höchstens 200 gültige E-Mail-Adressen eintragen.';
      return;
    }
    const patch = {
      mailDisplay: fields.mailDisplay.value,
      mailUnknownDisplay: fields.mailUnknownDisplay.value,
      mailRemoteImages: fields.mailRemoteImages.value,
      mailHtmlLinks: fields.mailHtmlLinks.checked,
      mailSenderDetails: fields.mailSenderDetails.checked,
      mailKnownContacts: fields.mailKnownContacts.checked,
      mailKnownOwn: fields.mailKnownOwn.checked,
      mailKnownSenders: senders,
    };
    submit.disabled = true;
    try {
      await save(patch);
      notify('Mailanzeige gespeichert.');
    } catch (error) {
      alert.textContent = error?.message ?? String(error);
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}
