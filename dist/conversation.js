// The quoted history of a plain-text body and the conversation block under an open message.
import { escapeHtml, element } from './shared.js';

const quotedLine = /^\s*>/;
const isBlank = (line) => line.trim() === '';

// A line as the header tests see it: without quote marks, bold or underline markers and edges.
const headerView = (line) => line.replace(/^[\s>]+/, '').replaceAll('**', '').replaceAll('__', '').trim();

const replyHeader = /^(Am .+schrieb.*:|On .+wrote:)/i;
const separator = /^-{2,}\s*(Original\s+Message|Ursprüngliche\s+Nachricht|Weitergeleitete\s+Nachricht|Forwarded\s+message)\s*-{2,}$/i;
const blockStart = /^(Von|From):\s+\S/i;
const blockFields = [/^(Gesendet|Sent|Datum|Date):\s+\S/i, /^(An|To):\s+\S/i, /^(Betreff|Subject):\s+\S/i];
const rule = /^[_=-]{5,}$/;

export function splitQuotedText(body = '') {
  const original = String(body ?? '');
  const lines = original.replace(/\r\n?/g, '\n').split('\n');
  const views = lines.map(headerView);
  // restQuiet[i]: line i and every line after it are blank or quoted.
  const restQuiet = new Array(lines.length + 1);
  restQuiet[lines.length] = true;
  for (let index = lines.length - 1; index >= 0; index -= 1) {
    restQuiet[index] = (isBlank(lines[index]) || quotedLine.test(lines[index])) && restQuiet[index + 1];
  }
  const firstQuotedAfter = (index) => {
    for (let next = index + 1; next < lines.length; next += 1) if (quotedLine.test(lines[next])) return next;
    return -1;
  };

  for (let index = 1; index < lines.length; index += 1) {
    // An answer written below a quoted passage must stay visible.
    if (quotedLine.test(lines[index]) && !restQuiet[index]) continue;
    let candidate = false;

    if (replyHeader.test(views.slice(index, index + 4).join(' '))) {
      const quotedSoon = lines.slice(index + 1, index + 8).some((line) => quotedLine.test(line));
      const quoted = firstQuotedAfter(index);
      if (quotedSoon && (quoted < 0 || restQuiet[quoted])) candidate = true;
    }
    if (!candidate && separator.test(views[index].replace(/^\s+|\s+$/g, ''))) candidate = true;
    if (!candidate && blockStart.test(views[index])) {
      const following = views.slice(index + 1, index + 17);
      if (blockFields.every((field) => following.some((view) => field.test(view)))) candidate = true;
    }
    if (!candidate) continue;

    const boundary = rule.test(lines[index - 1].replace(/\s/g, '')) ? index - 1 : index;
    const before = lines.slice(0, boundary);
    if (before.some((line) => !isBlank(line))) {
      return { text: before.join('\n').replace(/\s+$/, ''), quoted: lines.slice(boundary).join('\n') };
    }
  }
  return { text: original, quoted: '' };
}

export function quotedHistory(quoted) {
  const text = String(quoted ?? '');
  if (text === '') return '';
  return `<details class="thread-quote"><summary>Zitierten Verlauf anzeigen</summary><div class="thread-text">${escapeHtml(text)}</div></details>`;
}

// One state per message object, so that it lives exactly as long as the message.
const states = new WeakMap();

function freshState(open = false) {
  return { rows: null, loading: false, error: '', partial: false, open, bodies: new Map(), expanded: new Set(), draw: null };
}

function stateOf(message) {
  let state = states.get(message);
  if (!state) {
    state = freshState();
    states.set(message, state);
  }
  return state;
}

export function refreshConversation(message) {
  if (message && typeof message === 'object') states.set(message, freshState(true));
}

// Made at first use: the process's first formatter loads the locale's data (tens of ms), which
// the start screen does not need.
let dateFormat = null;

function dateText(value) {
  const date = new Date(value ?? '');
  if (Number.isNaN(date.getTime())) return '';
  dateFormat ??= new Intl.DateTimeFormat('de-DE', { dateStyle: 'medium', timeStyle: 'short' });
  return dateFormat.format(date);
}

const addresses = (entries) =>
  (Array.isArray(entries) ? entries : [])
    .map((entry) => String(entry?.address ?? ''))
    .filter((text) => text !== '')
    .join(', ');

function summaryText(state) {
  if (state.loading) return 'Verlauf wird verknüpft …';
  if (Array.isArray(state.rows)) {
    const count = state.rows.length;
    return `Verlauf (${count}${state.partial ? '+' : ''} weitere ${count === 1 ? 'Mail' : 'Mails'})`;
  }
  return 'Verlauf anzeigen';
}

export function bindConversation({ message, provider, open } = {}) {
  const content = document.querySelector('.reader-card .reader-content');
  if (!content || !message || !provider) return;
  const state = stateOf(message);
  const folder = message.folder || 'INBOX';
  const id = message.sourceId ?? message.id;
  const ownAddress = String(provider.account?.email ?? '').toLowerCase();

  const block = element('details', 'mail-thread');
  const summary = element('summary', 'thread-toggle');
  const body = element('div', 'thread-content');
  block.append(summary, body);
  content.append(block);

  const current = () => states.get(message) === state;

  function search(retry = false) {
    if (state.loading) return;
    if (!retry && (Array.isArray(state.rows) || state.error !== '')) return;
    if (retry) {
      state.rows = null;
      state.expanded.clear();
    }
    state.loading = true;
    state.error = '';
    state.draw?.();
    Promise.resolve()
      .then(() => provider.thread(folder, id))
      .then(
        (reply) => {
          state.rows = Array.isArray(reply?.messages) ? reply.messages : [];
          state.partial = reply?.partial === true;
        },
        (error) => {
          state.error = error?.message ?? String(error);
        },
      )
      .finally(() => {
        state.loading = false;
        // The newest binding of this message shows the answer, even after a re-render.
        state.draw?.();
      });
  }

  function loadRow(row) {
    const key = JSON.stringify([row.folder, row.id]);
    let entry = state.bodies.get(key);
    if (!entry) {
      entry = { settled: false, value: null, error: null };
      entry.promise = Promise.resolve()
        .then(() => provider.get(row.folder, row.id))
        .then(
          (value) => {
            entry.value = value;
          },
          (error) => {
            entry.error = error?.message ?? String(error);
            // A failed load is forgotten, so that the next unfold asks again.
            if (state.bodies.get(key) === entry) state.bodies.delete(key);
          },
        )
        .finally(() => {
          entry.settled = true;
        });
      state.bodies.set(key, entry);
    }
    return entry;
  }

  function fillEntry(container, row, entry) {
    container.replaceChildren();
    if (entry.error !== null) {
      container.append(element('p', 'thread-note', entry.error));
      container.lastChild.setAttribute('role', 'alert');
      const again = element('button', 'button small thread-load-retry', 'Erneut versuchen');
      again.type = 'button';
      again.addEventListener('click', () => showEntry(container, row));
      container.append(again);
      return;
    }
    const full = entry.value ?? {};
    container.append(element('p', 'thread-addresses', `Von: ${addresses(full.from ? [full.from] : [])}`));
    container.append(element('p', 'thread-addresses', `An: ${addresses(full.to)}`));
    const { text, quoted } = splitQuotedText(String(full.body ?? ''));
    container.append(element('div', 'thread-text', text.trim() === '' ? 'Kein darstellbarer Mailtext.' : text));
    container.insertAdjacentHTML('beforeend', quotedHistory(quoted));
    const openButton = element('button', 'button small thread-open', 'Als Mail öffnen');
    openButton.type = 'button';
    openButton.addEventListener('click', async () => {
      openButton.disabled = true;
      try {
        await open?.(row);
      } catch (error) {
        if (container.isConnected) container.append(element('p', 'thread-note', error?.message ?? String(error)));
      } finally {
        openButton.disabled = false;
      }
    });
    container.append(openButton);
  }

  function showEntry(container, row) {
    const entry = loadRow(row);
    if (entry.settled) {
      fillEntry(container, row, entry);
      return;
    }
    container.replaceChildren(element('p', 'thread-note', 'Nachricht wird geladen …'));
    entry.promise.then(() => {
      if (container.isConnected) fillEntry(container, row, entry);
    });
  }

  function entryFor(row, position) {
    const item = element('details', 'thread-message');
    const head = element('summary');
    const from = row?.from ?? {};
    const senderAddress = String(from.address ?? '');
    const sender =
      senderAddress !== '' && senderAddress.toLowerCase() === ownAddress
        ? 'Du'
        : String(from.name ?? '') || senderAddress || 'Unbekannter Absender';
    head.append(element('span', 'thread-sender', sender));
    if (row?.read !== true) head.append(' ', element('span', 'thread-unread', 'Ungelesen'));
    head.append(' ', element('time', '', dateText(row?.date)));
    head.append(' ', element('span', 'thread-subject', String(row?.subject ?? '') || '(Ohne Betreff)'));
    head.append(' ', element('span', 'thread-folder', String(row?.folder ?? '')));
    const inner = element('div', 'thread-message-content');
    item.append(head, inner);
    const expanded = state.expanded.has(position);
    item.open = expanded;
    if (expanded) showEntry(inner, row);
    item.addEventListener('toggle', () => {
      if (item.open === state.expanded.has(position)) return;
      if (item.open) {
        state.expanded.add(position);
        showEntry(inner, row);
      } else {
        state.expanded.delete(position);
      }
    });
    return item;
  }

  function retryButton(text) {
    const button = element('button', 'button small thread-retry', text);
    button.type = 'button';
    button.addEventListener('click', () => search(true));
    return button;
  }

  function draw() {
    if (!block.isConnected || !current()) return;
    // A mail without a conversation gets no line at all; a partial answer keeps its retry.
    block.hidden = !state.loading && state.error === '' && Array.isArray(state.rows) && state.rows.length === 0 && !state.partial;
    if (block.open !== state.open) block.open = state.open;
    summary.textContent = summaryText(state);
    body.replaceChildren();
    if (state.loading) {
      const status = element('p', 'thread-note', 'Zugehörige Nachrichten werden gesucht …');
      status.setAttribute('role', 'status');
      body.append(status);
      return;
    }
    if (state.error !== '') {
      const alert = element('p', 'thread-note', state.error);
      alert.setAttribute('role', 'alert');
      body.append(alert, retryButton('Erneut versuchen'));
      return;
    }
    if (!Array.isArray(state.rows)) return;
    if (state.partial) {
      body.append(
        element('p', 'thread-note', 'Ein Teil des Verlaufs konnte nicht geladen werden. Einige Nachrichten können fehlen.'),
        retryButton('Erneut laden'),
      );
    }
    if (state.rows.length === 0) {
      body.append(element('p', 'thread-note', 'Keine weiteren zugehörigen Mails gefunden.'));
      return;
    }
    state.rows.forEach((row, position) => body.append(entryFor(row, position)));
  }

  block.addEventListener('toggle', () => {
    if (!current() || block.open === state.open) return;
    state.open = block.open;
    if (state.open) search();
  });

  state.draw = draw;
  draw();
  search();
}
