// The address book dialog: search, add, edit, delete and import contacts of the profile.
import { appRequest } from './settings-extra.js';
import { escapeHtml, formAccepted } from './shared.js';
import { parseContacts } from './contact-import.js';

const maxFileBytes = 5000000;
const shownAtMost = 100;

const book = (operation, payload = {}) => appRequest('addressbook', { operation, payload });

export function openAddressbook(toast = () => {}) {
  document.querySelector('dialog.addressbook-dialog')?.remove();
  const dialog = document.createElement('dialog');
  dialog.className = 'addressbook-dialog';
  dialog.setAttribute('aria-label', 'Adressbuch');
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2>Adressbuch</h2>
        <button type="button" class="icon-button" data-addressbook-close aria-label="Adressbuch schließen">×</button></div>
      <input type="search" id="contact-search" placeholder="Kontakte suchen" aria-label="Kontakte suchen" autocomplete="off" />
      <div class="rn-buttons">
        <button type="button" class="button" id="contact-new">Kontakt hinzufügen</button>
        <button type="button" class="button" id="contact-import-pick">Kontakte importieren</button>
        <input type="file" id="contact-import" hidden
          accept=".csv,.vcf,.vcard,.json,text/csv,text/vcard,application/json" />
      </div>
      <p class="field-hint">CSV, vCard oder JSON. Bereits vorhandene E-Mail-Adressen werden übersprungen.</p>
      <div id="contact-list"></div>
      <div id="contact-editor"></div>
      <p class="form-error" role="alert"></p>
    </div>`;
  document.body.append(dialog);
  const $ = (selector) => dialog.querySelector(selector);
  const list = $('#contact-list');
  const editor = $('#contact-editor');
  const alertLine = $('.form-error');
  const search = $('#contact-search');
  let contacts = [];

  const accept = (reply) => {
    contacts = Array.isArray(reply) ? reply : [];
  };

  function drawList() {
    const needle = search.value.toLowerCase();
    const matches = contacts
      .filter((contact) => `${contact?.name ?? ''} ${contact?.email ?? ''}`.toLowerCase().includes(needle))
      .slice(0, shownAtMost);
    if (matches.length === 0) {
      list.innerHTML = '<p class="field-hint">Noch keine passenden Kontakte.</p>';
      return;
    }
    list.innerHTML = matches
      .map(
        (contact) =>
          `<button type="button" class="contact-row" data-contact="${escapeHtml(contact.id)}"><strong>${escapeHtml(contact.name || contact.email)}</strong><span>${escapeHtml(contact.email)}</span></button>`,
      )
      .join('');
  }

  function closeEditor() {
    editor.replaceChildren();
  }

  function openEditor(contact, existing) {
    editor.innerHTML = `<form class="account-form" novalidate>
        <h3>${existing ? 'Kontakt bearbeiten' : 'Neuer Kontakt'}</h3>
        <label>Name<input name="name" maxlength="300" autocomplete="off" /></label>
        <label>E-Mail-Adresse<input name="email" type="email" required autocomplete="off" /></label>
        <label>Telefon<input name="phone" maxlength="100" autocomplete="off" /></label>
        <label>Notizen<textarea name="notes" maxlength="10000" rows="3"></textarea></label>
        <div class="dialog-footer">
          ${existing ? '<button type="button" class="button" data-contact-delete>Kontakt löschen</button>' : ''}
          <button type="submit" class="button primary">Kontakt speichern</button>
        </div>
      </form>`;
    const form = editor.querySelector('form');
    for (const field of ['name', 'email', 'phone', 'notes']) form.elements.namedItem(field).value = contact[field] ?? '';
    const buttons = () => form.querySelectorAll('button');
    const run = async (operation, payload, done) => {
      for (const button of buttons()) button.disabled = true;
      try {
        accept(await book(operation, payload));
        closeEditor();
        drawList();
        alertLine.textContent = '';
        toast(done);
      } catch (failure) {
        alertLine.textContent = failure.message;
        for (const button of buttons()) button.disabled = false;
      }
    };
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!formAccepted(form, alertLine)) return;
      const value = (name) => form.elements.namedItem(name).value;
      run('save', { contact: { id: contact.id, name: value('name'), email: value('email'), phone: value('phone'), notes: value('notes') } }, 'Kontakt gespeichert.');
    });
    form.querySelector('[data-contact-delete]')?.addEventListener('click', () => run('delete', { id: contact.id }, 'Kontakt gelöscht.'));
    form.elements.namedItem('name').focus();
  }

  search.addEventListener('input', drawList);
  $('#contact-new').addEventListener('click', () => openEditor({ id: crypto.randomUUID(), name: '', email: '', phone: '', notes: '' }, false));
  list.addEventListener('click', (event) => {
    const row = event.target.closest('[data-contact]');
    const contact = row && contacts.find((candidate) => candidate?.id === row.dataset.contact);
    if (contact) openEditor(contact, true);
  });
  // A button, not a label around the hidden input, so that the keyboard reaches the picker.
  $('#contact-import-pick').addEventListener('click', () => $('#contact-import').click());
  $('#contact-import').addEventListener('change', async (event) => {
    const input = event.target;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    try {
      if (file.size > maxFileBytes) throw new Error('Die Datei überschreitet 5 MB.');
      const imported = parseContacts(await file.text());
      const before = contacts.length;
      accept(await book('import', { contacts: imported }));
      drawList();
      alertLine.textContent = '';
      toast(`${contacts.length - before} Kontakte importiert.`);
    } catch (failure) {
      alertLine.textContent = failure.message;
    }
  });
  $('[data-addressbook-close]').addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());
  dialog.showModal();
  drawList();
  book('list')
    .then((reply) => {
      accept(reply);
      drawList();
    })
    .catch((failure) => {
      alertLine.textContent = failure.message;
    });
}
