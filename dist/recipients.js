// The address fields "An" and "Cc": their parts, their sent form and the contact suggestions.
import { escapeHtml } from './shared.js';

// Parts lie between "," and ";" outside double quotes and angle brackets; in quotes a backslash
// makes the next character plain.
export function recipientParts(text) {
  const value = String(text ?? '');
  const parts = [];
  let start = 0;
  let quoted = false;
  let angle = false;
  for (let index = 0; index < value.length; index += 1) {
    const character = value[index];
    if (quoted) {
      if (character === '\\') index += 1;
      else if (character === '"') quoted = false;
    } else if (angle) {
      if (character === '>') angle = false;
    } else if (character === '"') {
      quoted = true;
    } else if (character === '<') {
      angle = true;
    } else if (character === ',' || character === ';') {
      parts.push({ start, end: index, text: value.slice(start, index) });
      start = index + 1;
    }
  }
  parts.push({ start, end: value.length, text: value.slice(start) });
  return parts;
}

export function recipientAt(text, cursor) {
  const value = String(text ?? '');
  const position = cursor ?? value.length;
  const parts = recipientParts(value);
  return parts.find((part) => part.end >= position) ?? parts[parts.length - 1];
}

export function recipientAddress(text) {
  const value = String(text ?? '');
  const inner = /<([^<>]+)>/.exec(value);
  return (inner ? inner[1] : value).trim().toLowerCase();
}

export function normalizeRecipients(text) {
  return recipientParts(text)
    .map((part) => part.text.trim())
    .filter((part) => part !== '')
    .join(', ');
}

export function insertRecipient(text, cursor, contact) {
  const value = String(text ?? '');
  const part = recipientAt(value, cursor);
  const name = String(contact?.name ?? '').replace(/[\r\n\t]/g, ' ').trim();
  const address = String(contact?.address ?? '');
  const mailbox = name !== '' ? `"${name.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}" <${address}>` : address;
  const prefix = value.slice(0, part.start);
  const gap = prefix !== '' && !/\s$/.test(prefix) ? ' ' : '';
  const head = `${prefix}${gap}${mailbox}`;
  return { text: head + value.slice(part.end), cursor: head.length };
}

const statuses = {
  searching: 'Kontakte werden gesucht …',
  unavailable: 'Kein durchsuchbarer Mailordner gefunden. Adresse direkt eingeben.',
  noneChecked: 'Keine Treffer im geprüften Verlauf. Adresse direkt eingeben.',
  none: 'Keine passenden Kontakte. Adresse direkt eingeben.',
  partial: 'Aus einem begrenzten Teil deiner bisherigen Mails.',
  addressbook: 'Aus deinem Adressbuch und bisherigen Mails',
  mail: 'Aus gesendeten und empfangenen Mails',
  failed: 'Kontakte gerade nicht erreichbar. Adresse direkt eingeben.',
};

const fieldLabels = { to: 'An', cc: 'Cc' };
const cacheLimit = 32;
const shownLimit = 8;
const quietMs = 300;
const blurMs = 150;

// The query of the part at the cursor, or null when that part starts no lookup.
function queryOf(field) {
  const part = recipientAt(field.value, field.selectionStart ?? field.value.length);
  const query = part.text.trim().replace(/^"/, '');
  if (query.length < 2 || query.length > 100 || /[<>\r\n]/.test(query)) return null;
  return query;
}

export function bindRecipients(form, getProvider) {
  const dialog = form.closest('dialog');
  const fields = ['to', 'cc'].map((name) => form.elements[name]).filter(Boolean);
  const listeners = new AbortController();
  const signal = listeners.signal;
  const cache = new Map();
  const lists = new Map();
  let serial = 0;
  let timer = null;
  let running = false;
  let waiting = null;
  let disposed = false;
  const shown = new Map(); // field -> the contacts listed

  const live = () => !disposed && form.isConnected && (dialog ? dialog.open : true);

  for (const field of fields) {
    const label = fieldLabels[field.name];
    field.parentElement?.classList.add('recipient-row');
    const list = document.createElement('ul');
    list.className = 'recipient-suggestions';
    list.id = `recipient-options-${field.name}`;
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', `Kontaktvorschläge für ${label}`);
    list.hidden = true;
    field.after(list);
    lists.set(field, list);
    field.setAttribute('role', 'combobox');
    field.setAttribute('aria-autocomplete', 'list');
    field.setAttribute('aria-expanded', 'false');
    field.setAttribute('aria-controls', list.id);
    field.spellcheck = false;
    field.setAttribute('autocomplete', 'off');
  }

  function closeList(field) {
    const list = lists.get(field);
    if (!list) return;
    list.hidden = true;
    list.replaceChildren();
    shown.delete(field);
    field.setAttribute('aria-expanded', 'false');
    field.removeAttribute('aria-activedescendant');
  }

  function closeAll() {
    for (const field of fields) closeList(field);
  }

  function cancel() {
    serial += 1;
    clearTimeout(timer);
    timer = null;
    waiting = null;
  }

  function reset() {
    cancel();
    closeAll();
  }

  function openList(field, status, contacts = []) {
    const list = lists.get(field);
    list.replaceChildren();
    contacts.forEach((contact, position) => {
      const option = document.createElement('li');
      option.className = 'recipient-option';
      option.id = `${list.id}-${position}`;
      option.setAttribute('role', 'option');
      option.setAttribute('aria-selected', 'false');
      option.innerHTML = `<strong>${escapeHtml(contact.name || contact.address)}</strong><small>${escapeHtml(contact.address)}</small>`;
      option.addEventListener('pointerdown', (event) => {
        // Keep the focus in the field, so that the choice lands at its cursor.
        if (event.pointerType !== 'touch') event.preventDefault();
      });
      option.addEventListener('click', (event) => {
        event.preventDefault();
        choose(field, position);
      });
      list.append(option);
    });
    const line = document.createElement('li');
    line.className = 'recipient-status';
    line.setAttribute('role', 'presentation');
    line.setAttribute('aria-live', 'polite');
    line.textContent = status;
    list.append(line);
    list.hidden = false;
    field.setAttribute('aria-expanded', 'true');
    shown.set(field, contacts);
    if (contacts.length > 0) activate(field, 0);
    else field.removeAttribute('aria-activedescendant');
  }

  function activeIndex(field) {
    const list = lists.get(field);
    return [...list.querySelectorAll('.recipient-option')].findIndex((option) => option.getAttribute('aria-selected') === 'true');
  }

  function activate(field, index) {
    const options = [...lists.get(field).querySelectorAll('.recipient-option')];
    options.forEach((option, position) => option.setAttribute('aria-selected', String(position === index)));
    const option = options[index];
    if (!option) return;
    field.setAttribute('aria-activedescendant', option.id);
    option.scrollIntoView?.({ block: 'nearest' });
  }

  function choose(field, index) {
    const contact = shown.get(field)?.[index];
    if (!contact || !live()) return;
    const { text, cursor } = insertRecipient(field.value, field.selectionStart ?? field.value.length, contact);
    field.value = text;
    closeList(field);
    field.focus();
    field.setSelectionRange(cursor, cursor);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    // The input just sent would look the new text up again; the list stays closed.
    cancel();
  }

  // Every address already written in both fields, except the part being edited.
  function presentAddresses(editing) {
    const present = new Set();
    for (const field of fields) {
      const parts = recipientParts(field.value);
      const edited = field === editing ? recipientAt(field.value, field.selectionStart ?? field.value.length) : null;
      for (const part of parts) {
        if (edited && part.start === edited.start) continue;
        const address = recipientAddress(part.text);
        if (address !== '') present.add(address);
      }
    }
    return present;
  }

  function suggestionsFrom(reply, field) {
    const present = presentAddresses(field);
    const seen = new Set();
    const picked = [];
    for (const contact of Array.isArray(reply?.contacts) ? reply.contacts : []) {
      const address = String(contact?.address ?? '').trim();
      const key = address.toLowerCase();
      if (address === '' || seen.has(key) || present.has(key)) continue;
      seen.add(key);
      picked.push({ name: String(contact?.name ?? '').trim(), address });
      if (picked.length === shownLimit) break;
    }
    return picked;
  }

  function statusFor(reply, count) {
    if (count === 0) {
      if (reply?.available === false) return statuses.unavailable;
      if (reply?.partial === true) return statuses.noneChecked;
      return statuses.none;
    }
    if (reply?.partial === true) return statuses.partial;
    if (reply?.addressbook === true) return statuses.addressbook;
    return statuses.mail;
  }

  const stillCurrent = (job) =>
    live() &&
    job.field.isConnected &&
    document.activeElement === job.field &&
    job.serial === serial &&
    getProvider() === job.provider &&
    job.field.value === job.text &&
    (job.field.selectionStart ?? job.field.value.length) === job.cursor;

  function cacheKey(provider, query) {
    const account = provider?.account ?? {};
    return `${account.id || account.email || ''}\n${query.toLowerCase()}`;
  }

  async function run(job) {
    if (running) {
      waiting = job;
      return;
    }
    running = true;
    try {
      if (job.serial !== serial || disposed) return;
      const key = cacheKey(job.provider, job.query);
      let reply;
      let failed = false;
      if (cache.has(key)) {
        reply = cache.get(key);
      } else {
        try {
          reply = await job.provider.contacts(job.query);
          if (cache.size >= cacheLimit) cache.delete(cache.keys().next().value);
          cache.set(key, reply);
        } catch {
          failed = true;
        }
      }
      if (!stillCurrent(job)) return;
      if (failed) {
        openList(job.field, statuses.failed);
        return;
      }
      const contacts = suggestionsFrom(reply, job.field);
      openList(job.field, statusFor(reply, contacts.length), contacts);
    } finally {
      running = false;
      const next = waiting;
      waiting = null;
      if (next && !disposed) run(next);
    }
  }

  function schedule(field) {
    reset();
    if (!live()) return;
    const query = queryOf(field);
    if (query === null) return;
    const provider = getProvider();
    if (!provider || typeof provider.contacts !== 'function') return;
    const job = {
      serial,
      field,
      provider,
      query,
      text: field.value,
      cursor: field.selectionStart ?? field.value.length,
    };
    timer = setTimeout(() => {
      timer = null;
      if (job.serial !== serial || !stillCurrent(job)) return;
      openList(field, statuses.searching);
      run(job);
    }, quietMs);
  }

  for (const field of fields) {
    field.addEventListener('input', (event) => {
      if (!event.isComposing) schedule(field);
    }, { signal });
    field.addEventListener('compositionend', () => schedule(field), { signal });
    field.addEventListener('focus', () => schedule(field), { signal });
    field.addEventListener('click', () => schedule(field), { signal });
    field.addEventListener('keydown', (event) => {
      if (event.isComposing) return;
      const list = lists.get(field);
      const open = !list.hidden;
      const count = shown.get(field)?.length ?? 0;
      switch (event.key) {
        case 'Enter':
          // Enter never sends the message; only the send button does.
          event.preventDefault();
          if (open && count > 0) {
            const index = activeIndex(field);
            if (index >= 0) choose(field, index);
          }
          break;
        case 'ArrowDown':
        case 'ArrowUp':
          if (open && count > 0) {
            event.preventDefault();
            const index = activeIndex(field);
            const step = event.key === 'ArrowDown' ? 1 : -1;
            activate(field, ((index < 0 ? 0 : index + step) + count) % count);
          }
          break;
        case 'Escape':
          if (open) {
            event.preventDefault();
            event.stopPropagation();
            reset();
          }
          break;
        case 'Tab':
        case 'ArrowLeft':
        case 'ArrowRight':
        case 'Home':
        case 'End':
          if (open) reset();
          break;
        default:
          break;
      }
    }, { signal });
  }

  form.addEventListener('focusout', () => {
    setTimeout(() => {
      if (!fields.includes(document.activeElement)) reset();
    }, blurMs);
  }, { signal });

  function dispose() {
    if (disposed) return;
    reset();
    disposed = true;
    cache.clear();
    listeners.abort();
  }

  dialog?.addEventListener('close', dispose, { signal });
  window.addEventListener('profile-synchronized', () => {
    reset();
    cache.clear();
  }, { signal });

  return { reset, dispose };
}
