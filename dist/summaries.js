// The knowledge service's short summaries and mail kinds of the list rows: asked for the loaded
// rows of the shown folder every few seconds and painted into the rows in place, so that a new
// summary never redraws the list under the user's pointer.
import { invoke } from './native.js';
import { kindLabel } from './mail-kind.js';

const refreshMs = 5000;
const idsPerRequest = 100;

const bodyText = (message) =>
  String(message?.body ?? '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 150);

export function summaryPreview(message, entry) {
  if (message?.demoSummary && typeof message.demoSummary === 'string') {
    return { text: message.demoSummary, label: 'Demo-Kurzfassung', state: 'completed' };
  }
  const status = entry?.status;
  if (typeof entry?.summary === 'string' && entry.summary !== '' && status === 'completed') {
    return { text: entry.summary, label: 'KI-Kurzfassung', state: 'completed' };
  }
  if (status === 'queued' || status === 'running') {
    return { text: 'Wird automatisch zusammengefasst …', label: 'KI-Kurzfassung', state: 'pending' };
  }
  if (status === 'failed') {
    return { text: 'Zusammenfassung fehlgeschlagen · Mail öffnen zum Wiederholen', label: 'KI-Kurzfassung', state: 'failed' };
  }
  return { text: bodyText(message) || 'Noch keine Kurzfassung', label: '', state: 'empty' };
}

// The mail kind of an entry, when its classification is done: { kind, corrected }.
function finishedKind(entry) {
  const kind = entry?.mailKind;
  if (!kind || typeof kind !== 'object' || kind.status !== 'completed') return null;
  return { kind: kind.kind === 'human' || kind.kind === 'process' ? kind.kind : '', corrected: kind.corrected === true };
}

function kindList(items) {
  return JSON.stringify(
    [...items]
      .map(([id, entry]) => [id, entry?.mailKind?.kind ?? null, entry?.mailKind?.status ?? null])
      .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)),
  );
}

export class SummaryIndex {
  constructor(aiEnabled = () => true) {
    this.aiEnabled = aiEnabled;
    this.items = new Map();
    this.generation = 0;
    this.provider = null;
    this.folder = null;
    this.rows = [];
    this.loading = false;
    this.timer = null;
    // Rows handed in while a refresh was under way: asked for as soon as it ends.
    this.again = false;
  }

  real() {
    return Boolean(this.provider) && !this.provider.demo;
  }

  context(provider, folder, rows) {
    if (provider !== this.provider || folder !== this.folder) {
      this.items = new Map();
      this.generation += 1;
    }
    this.provider = provider;
    this.folder = folder;
    this.rows = Array.isArray(rows) ? rows : [];
    clearTimeout(this.timer);
    this.timer = null;
    if (this.real() && this.rows.length > 0) {
      if (this.loading) this.again = true;
      else this.refresh();
    }
  }

  preview(message) {
    return summaryPreview(message, this.items.get(message?.id));
  }

  kind(message) {
    if (!this.aiEnabled()) return null;
    return finishedKind(this.items.get(message?.id))?.kind || null;
  }

  groups() {
    const groups = new Map();
    for (const row of this.rows) {
      if (!row || typeof row !== 'object') continue;
      const accountId = row.accountId ?? this.provider.account?.id;
      const folder = row.folder ?? this.folder;
      if (typeof accountId !== 'string' || typeof folder !== 'string') continue;
      const key = JSON.stringify([accountId, folder]);
      if (!groups.has(key)) groups.set(key, { accountId, folder, rows: [] });
      const group = groups.get(key);
      if (group.rows.length < idsPerRequest) group.rows.push(row);
    }
    return [...groups.values()];
  }

  async refresh() {
    if (!this.aiEnabled() || this.loading || !this.provider || this.provider.demo || this.rows.length === 0) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.loading = true;
    this.again = false;
    const generation = this.generation;
    try {
      const answers = await Promise.allSettled(
        this.groups().map(async (group) => {
          const ids = group.rows.map((row) => String(row.sourceId ?? row.id));
          const reply = await invoke('rn_summaries', { accountId: group.accountId, folder: group.folder, ids });
          return { group, messages: reply && typeof reply.messages === 'object' && reply.messages !== null ? reply.messages : {} };
        }),
      );
      if (generation !== this.generation) return;
      const items = new Map();
      for (const answer of answers) {
        if (answer.status !== 'fulfilled') continue;
        const { group, messages } = answer.value;
        for (const row of group.rows) {
          const key = String(row.sourceId ?? row.id);
          if (Object.hasOwn(messages, key) && messages[key] && typeof messages[key] === 'object') items.set(row.id, messages[key]);
        }
      }
      const kindsChanged = kindList(items) !== kindList(this.items);
      this.items = items;
      this.paint();
      if (kindsChanged) window.dispatchEvent(new Event('mail-kinds-changed'));
    } catch {
      // The mail stays usable without the service.
    } finally {
      this.loading = false;
      if (this.real()) {
        if (this.again) this.refresh();
        else this.timer = setTimeout(() => this.refresh(), refreshMs);
      }
    }
  }

  paint() {
    const enabled = this.aiEnabled();
    const rows = new Map(this.rows.filter((row) => row && typeof row === 'object').map((row) => [String(row.id), row]));
    for (const element of document.querySelectorAll('[data-summary-id]')) {
      const row = rows.get(element.dataset.summaryId);
      if (!row) continue;
      const preview = enabled ? this.preview(row) : { text: bodyText(row), label: '', state: 'empty' };
      element.textContent = preview.label ? `${preview.label}: ${preview.text}` : preview.text;
      element.title = preview.text;
      element.dataset.state = preview.state;
      const badge = [...(element.closest('li, .message-row')?.querySelectorAll('[data-kind-id]') ?? [])].find(
        (candidate) => candidate.dataset.kindId === element.dataset.summaryId,
      );
      if (!badge) continue;
      const kind = enabled ? finishedKind(this.items.get(row.id)) : null;
      badge.hidden = kind === null;
      if (kind === null) continue;
      const label = kindLabel(kind.kind) || 'Nicht eindeutig';
      const name = `${label} · KI-Einstufung${kind.corrected ? ' · korrigiert' : ''}`;
      badge.textContent = label;
      badge.dataset.kind = kind.kind || 'unknown';
      badge.title = name;
      badge.setAttribute('aria-label', name);
    }
  }
}
