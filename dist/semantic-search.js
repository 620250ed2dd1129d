// The search by meaning: the dialog that asks the local index of one mailbox with the user's own
// words, shows how far its indexing is, and queues loaded mail for indexing.
import { invoke } from './native.js';
import { icon } from './icons.js';
import { formAccepted } from './shared.js';

export const statusPollMilliseconds = 5000;
export const enqueueLimit = 100;
const queryLimit = 3800;

// The dialog's open session; a new one ends the one before.
let session = null;

const count = (value) => (Number.isFinite(value) ? value : 0);

export function statusText(status) {
  if (status?.enabled !== true) return 'Semantische Suche ist ausgeschaltet oder Ridgenote fehlt.';
  const failed = count(status.failed);
  return `${count(status.indexed)} Mails indexiert · ${count(status.pending)} warten${failed ? ` · ${failed} nicht lesbar` : ''}`;
}

// At most the first 100 loaded rows of the mailbox, as one id list per folder in the order met.
export function enqueueGroups(rows, { unified = false, accountId = '', folder = 'INBOX' } = {}) {
  const own = (Array.isArray(rows) ? rows : []).filter((row) => row && (!unified || row.accountId === accountId));
  const groups = new Map();
  for (const row of own.slice(0, enqueueLimit)) {
    const path = typeof row.folder === 'string' && row.folder !== '' ? row.folder : folder;
    const id = unified ? (row.sourceId ?? row.id) : row.id;
    if (!groups.has(path)) groups.set(path, []);
    groups.get(path).push(id);
  }
  return [...groups].map(([path, ids]) => ({ folder: path, ids }));
}

export function openSemanticSearch(provider, rows, folder, open = () => {}) {
  const dialog = document.getElementById('semantic-dialog');
  if (!dialog || !provider || provider.demo) return;
  session?.end();
  const accounts = (provider.unified ? provider.providers.map((member) => member.account) : [provider.account]).filter(Boolean);
  const loaded = Array.isArray(rows) ? [...rows] : [];

  dialog.innerHTML = `<div class="dialog-form semantic-search">
      <div class="dialog-header"><h2>Nach Bedeutung suchen</h2>
        <button type="button" class="icon-button" data-semantic-close aria-label="Schließen">${icon('close')}</button></div>
      <p class="settings-intro">Finde indexierte Mails mit eigenen Worten. Ridgenote erzeugt den Suchvektor; Quillmarch durchsucht den lokalen Index. Die Texte werden nicht ins Wissensarchiv übernommen.</p>
      <label>Postfach<select id="semantic-account"></select></label>
      <p class="field-hint semantic-status" role="status">Suchindex wird geprüft …</p>
      <form class="semantic-form" novalidate>
        <label>Wonach suchst du?<input name="query" type="search" required maxlength="${queryLimit}" autocomplete="off" placeholder="Zum Beispiel: Terminänderung für nächste Woche" /></label>
        <button type="submit" class="button primary">Suchen</button>
      </form>
      <p class="form-error semantic-error" role="alert"></p>
      <div class="semantic-results"></div>
      <details class="semantic-index"><summary>Vorhandene Mails indexieren</summary>
        <p class="field-hint">Die ersten bis zu 100 geladenen Mails dieses Postfachs werden als Text an Ridgenote geschickt. Neue Eingänge werden bei aktivierter automatischer Zusammenfassung bereits berücksichtigt.</p>
        <button type="button" class="button" id="semantic-enqueue">Geladene Mails indexieren</button></details>
      <p class="field-hint">Die normale Suche nach Absender oder Betreff funktioniert ohne KI.</p>
    </div>`;
  const $ = (selector) => dialog.querySelector(selector);
  const select = $('#semantic-account');
  const status = $('.semantic-status');
  const errorLine = $('.semantic-error');
  const results = $('.semantic-results');
  const form = $('.semantic-form');
  const searchButton = form.querySelector('[type=submit]');
  const enqueueButton = $('#semantic-enqueue');
  for (const account of accounts) {
    const option = document.createElement('option');
    option.value = account.id;
    option.textContent = account.email ?? account.id;
    select.append(option);
  }
  const primary = provider.account?.id;
  if (accounts.some((account) => account.id === primary)) select.value = primary;

  let generation = 0;
  let timer = null;
  let asking = null; // the generation whose status request runs
  let askAgain = false;
  let ended = false;
  const live = (mine) => !ended && dialog.open && mine === generation;
  const request = (accountId, operation, payload = {}) => invoke('semantic_request', { accountId, operation, payload });
  const stopPolling = () => {
    clearTimeout(timer);
    timer = null;
  };

  // One status request of a mailbox at a time; one asked for meanwhile follows the running one.
  // An answer for a mailbox no longer chosen is dropped, so its request does not hold up the next.
  async function askStatus() {
    stopPolling();
    // A poll due just as the dialog closes sends nothing.
    if (ended || !dialog.open) return;
    const mine = generation;
    if (asking === mine) {
      askAgain = true;
      return;
    }
    asking = mine;
    askAgain = false;
    try {
      const answer = await request(select.value, 'status');
      if (!live(mine)) return;
      status.textContent = statusText(answer);
      if (typeof answer?.error === 'string' && answer.error !== '') errorLine.textContent = answer.error;
      if (count(answer?.pending) !== 0 && !askAgain) timer = setTimeout(askStatus, statusPollMilliseconds);
    } catch (failure) {
      if (live(mine)) errorLine.textContent = failure.message;
    } finally {
      if (asking === mine) {
        asking = null;
        if (askAgain) {
          askAgain = false;
          askStatus();
        }
      }
    }
  }

  select.addEventListener('change', () => {
    generation += 1;
    stopPolling();
    results.replaceChildren();
    errorLine.textContent = '';
    status.textContent = 'Suchindex wird geprüft …';
    askStatus();
  });

  function showHits(hits, accountId) {
    results.replaceChildren();
    if (hits.length === 0) {
      const empty = document.createElement('p');
      empty.className = 'field-hint';
      empty.textContent = 'Keine passenden Mails im Index gefunden.';
      results.append(empty);
      return;
    }
    for (const hit of hits) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'semantic-hit';
      const subject = document.createElement('strong');
      subject.textContent = typeof hit?.subject === 'string' && hit.subject !== '' ? hit.subject : '(Ohne Betreff)';
      const line = document.createElement('span');
      line.textContent = typeof hit?.summary === 'string' && hit.summary !== '' ? hit.summary : String(hit?.folder ?? '');
      button.append(subject, line);
      button.addEventListener('click', () => {
        dialog.close();
        open(hit, accountId);
      });
      results.append(button);
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (searchButton.disabled || !formAccepted(form, errorLine)) return;
    const mine = generation;
    const accountId = select.value;
    searchButton.disabled = true;
    errorLine.textContent = '';
    try {
      const answer = await request(accountId, 'search', { query: form.elements.query.value });
      if (!live(mine)) return;
      showHits(Array.isArray(answer?.hits) ? answer.hits : [], accountId);
    } catch (failure) {
      if (live(mine)) errorLine.textContent = failure.message;
    } finally {
      searchButton.disabled = false;
    }
  });

  enqueueButton.addEventListener('click', async () => {
    if (enqueueButton.disabled) return;
    const mine = generation;
    const accountId = select.value;
    enqueueButton.disabled = true;
    errorLine.textContent = '';
    try {
      // Asked first: a service that cannot be used refuses before any mail text is read.
      await request(accountId, 'models');
      if (!live(mine)) return;
      const groups = enqueueGroups(loaded, { unified: provider.unified === true, accountId, folder });
      if (groups.length === 0) throw new Error('Für dieses Postfach sind keine Mails geladen.');
      for (const group of groups) {
        await request(accountId, 'enqueue', group);
        if (!live(mine)) return;
      }
      askStatus();
    } catch (failure) {
      if (live(mine)) errorLine.textContent = `Suchindex konnte nicht gestartet werden: ${failure.message}`;
    } finally {
      enqueueButton.disabled = false;
    }
  });

  const close = () => dialog.close();
  $('[data-semantic-close]').addEventListener('click', close);
  const onClose = () => current.end();
  const current = {
    end() {
      if (ended) return;
      ended = true;
      generation += 1;
      stopPolling();
      dialog.removeEventListener('close', onClose);
      if (session === current) session = null;
    },
  };
  session = current;
  dialog.addEventListener('close', onClose);
  if (!dialog.open) dialog.showModal();
  askStatus();
  form.elements.query.focus();
}
