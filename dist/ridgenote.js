// The knowledge service's screens: its settings dialog, the analysis panel of the reading view and
// the reply proposal of the composer. The program talks to the service and keeps the jobs; these
// screens start analyses, poll them while they run and send corrections. Every text that comes
// from the service, a mail or the user goes into the page as text.
import { invoke, isInstalled } from './native.js';
import { icon } from './icons.js';
import { formAccepted } from './shared.js';
import { formatMail, personalizeReply } from './formatting.js';
import { replySuggestion } from './reply-suggestion.js';
import { kindLabel } from './mail-kind.js';

const serviceAddress = 'https://api.ridgenote.com';
// The same prefix the program's settings check requires of a mail key.
const mailKeyPrefix = 'rn_mail_';
const maxCategories = 100;

export const defaultCategories = [
  { id: 'sales', name: 'Vertrieb', description: 'Angebote, Kaufinteresse und Kundenanfragen' },
  { id: 'support', name: 'Support', description: 'Technische Probleme und Hilfestellungen' },
  { id: 'other', name: 'Sonstiges', description: 'Keine andere Kategorie passt' },
];

const statusTexts = {
  queued: 'Analyse wartet auf Verarbeitung …',
  running: 'Mail wird analysiert …',
  failed: 'Die Analyse ist fehlgeschlagen.',
  completed: 'Analyse abgeschlossen · bitte prüfen',
};

export function analysisStatusText(status) {
  return statusTexts[status] ?? 'Unbekannter Status';
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const text = (value) => (typeof value === 'string' ? value : '');
const running = (status) => status === 'queued' || status === 'running';

// Seconds from a job's retryAfter: 2 when missing or not positive, else held to 1–60.
export function pollSeconds(retryAfter) {
  const seconds = Number(retryAfter);
  if (!Number.isFinite(seconds) || seconds <= 0) return 2;
  return Math.min(60, Math.max(1, seconds));
}

// A small element builder: every text goes in as text.
function node(tag, options = {}, children = []) {
  const element = document.createElement(tag);
  const { className, textContent, ...attributes } = options;
  if (className) element.className = className;
  if (textContent !== undefined) element.textContent = textContent;
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === undefined || value === null) continue;
    if (name in element && typeof value !== 'string') element[name] = value;
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children) if (child) element.append(child);
  return element;
}

function button(label, onClick, { className = 'button small', disabled = false } = {}) {
  const element = node('button', { type: 'button', className, textContent: label });
  element.disabled = disabled;
  element.addEventListener('click', onClick);
  return element;
}

function labelled(caption, control) {
  const label = node('label');
  label.append(caption, control);
  return label;
}

function select(options, value, ariaLabel) {
  const element = node('select', ariaLabel ? { 'aria-label': ariaLabel } : {});
  for (const [optionValue, optionText] of options) element.append(node('option', { value: optionValue, textContent: optionText }));
  element.value = options.some(([optionValue]) => optionValue === value) ? value : options[0]?.[0] ?? '';
  return element;
}

function addresses(entries) {
  return (Array.isArray(entries) ? entries : []).map((entry) => text(entry?.address)).filter((address) => address !== '');
}

// The mail as the program's analysis takes it; missing texts go out empty.
function mailInput(message, { automatic, excludeFromKnowledge }) {
  return {
    automatic,
    sourceFolder: text(message.folder),
    sourceId: text(message.sourceId ?? message.id),
    expectedEmail: text(message.accountEmail),
    stableId: text(message.stableId),
    subject: text(message.subject),
    from: text(message.from?.address),
    to: addresses(message.to),
    receivedAt: text(message.date),
    text: text(message.body),
    excludeFromKnowledge,
  };
}

const messageKey = (message) => JSON.stringify([text(message?.accountId), text(message?.stableId)]);

function configuredCategories(status) {
  const listed = Array.isArray(status?.categories) ? status.categories.filter((entry) => isObject(entry) && text(entry.id) !== '') : [];
  return listed.length > 0 ? listed.map((entry) => ({ id: entry.id, name: text(entry.name) || entry.id, description: text(entry.description) })) : null;
}

// The categories an analysis offers: its own ids resolved against the settings, else the
// settings' categories, else the defaults.
function offeredCategories(job, status) {
  const configured = configuredCategories(status);
  const ids = Array.isArray(job?.categoryIds) ? job.categoryIds.filter((id) => typeof id === 'string' && id !== '') : [];
  if (ids.length > 0) {
    return ids.map((id) => ({ id, name: configured?.find((entry) => entry.id === id)?.name ?? id }));
  }
  return configured ?? defaultCategories;
}

// ------------------------------------------------------------------------------------------------
// The analysis panel of one shown message.

class ReaderPanel {
  constructor(owner, message) {
    this.owner = owner;
    this.message = message;
    this.key = messageKey(message);
    this.node = node('section', { className: 'ridgenote-panel', 'aria-label': 'Ridgenote-Analyse' });
    this.status = null;
    this.job = null;
    this.busy = false;
    this.starting = false;
    this.timer = null;
    this.excluded = false;
    this.choice = true;
    this.error = '';
    // A failed request stops the polling until the user acts again.
    this.stopped = false;
    this.dead = false;
    this.attached = false;
    this.open = new Set();
  }

  get configured() {
    return this.status?.configured === true;
  }

  shown() {
    return !this.dead && this.attached && this.node.isConnected;
  }

  stop() {
    this.dead = true;
    clearTimeout(this.timer);
    this.timer = null;
    this.node.remove();
  }

  // Puts the panel before the message body of the reading view that is on screen now.
  attach() {
    const content = document.querySelector('.reader-content');
    const anchor = content?.querySelector('.mail-display-controls') ?? content?.querySelector('.message-body');
    if (!anchor) return false;
    anchor.before(this.node);
    this.attached = true;
    return true;
  }

  async start() {
    let status;
    try {
      status = await invoke('rn_status', { messageId: this.message.stableId, accountId: this.message.accountId });
    } catch {
      // The panel stays away; mail works without the service.
      if (this.owner.reader === this) this.owner.reader = null;
      this.dead = true;
      return;
    }
    if (this.dead || this.owner.reader !== this) return;
    this.status = isObject(status) ? status : { configured: false };
    this.job = isObject(this.status.job) ? this.status.job : null;
    this.excluded = this.status.excludeFromKnowledge === true || this.job?.excludeFromKnowledge === true;
    if (!this.attach()) {
      this.stop();
      if (this.owner.reader === this) this.owner.reader = null;
      return;
    }
    this.render();
    if (this.configured && this.status.automaticSummaries !== false && !this.job && this.status.automaticSuppressed !== true) {
      this.summarize(true);
    }
  }

  // A job from elsewhere (the reply proposal) for the same message.
  update(job) {
    if (this.dead || !isObject(job)) return;
    this.job = job;
    if (job.excludeFromKnowledge === true) this.excluded = true;
    this.render();
  }

  analysis() {
    return isObject(this.job?.analysis) ? this.job.analysis : null;
  }

  schedule() {
    clearTimeout(this.timer);
    this.timer = null;
    // While a reply proposal of the same message runs, it polls and hands the job over.
    if (!this.shown() || this.busy || this.stopped || this.owner.proposing(this.key)) return;
    const status = this.analysis()?.status;
    const kind = this.job?.mailKind;
    const kindRunning = this.status?.classifyMail !== false && status === 'completed' && running(kind?.status);
    if (!running(status) && !kindRunning) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.act('poll', {}, { polling: true });
    }, pollSeconds(this.job?.retryAfter) * 1000);
  }

  async act(operation, payload, { polling = false } = {}) {
    if (this.busy || !this.shown() || !text(this.job?.jobKey)) return;
    if (!polling) this.stopped = false;
    this.busy = true;
    this.error = '';
    clearTimeout(this.timer);
    this.timer = null;
    this.disableButtons();
    try {
      const answer = await invoke('rn_action', { jobKey: this.job.jobKey, operation, payload });
      if (this.dead) return;
      if (answer?.deleted === true) {
        this.job = null;
        this.owner.toast('Analysedaten gelöscht. Bereits übernommene Wissensnotizen bleiben bestehen.');
      } else {
        this.job = isObject(answer) ? answer : this.job;
        if (this.job?.excludeFromKnowledge === true) this.excluded = true;
        if (operation === 'feedback' || operation === 'kind_feedback') {
          this.owner.toast('Korrektur gespeichert. Automatisches Lernen ist noch nicht Bestandteil der Schnittstelle.');
        } else if (operation === 'knowledge') {
          this.owner.toast('In Ridgenote übernommen.');
        }
      }
      this.busy = false;
      window.dispatchEvent(new Event('summaries-changed'));
    } catch (failure) {
      if (this.dead) return;
      this.busy = false;
      this.error = failure.message;
      this.stopped = true;
    }
    this.render();
  }

  async summarize(automatic) {
    if (this.busy || !this.shown()) return;
    this.busy = true;
    this.starting = automatic;
    this.stopped = false;
    this.error = '';
    this.render();
    try {
      const answer = await invoke('rn_start', {
        accountId: this.message.accountId,
        message: mailInput(this.message, { automatic, excludeFromKnowledge: automatic ? true : this.excluded || this.choice }),
      });
      if (this.dead) return;
      this.job = isObject(answer) && answer.suppressed !== true ? answer : null;
      if (this.job?.excludeFromKnowledge === true) this.excluded = true;
      window.dispatchEvent(new Event('summaries-changed'));
    } catch (failure) {
      if (this.dead) return;
      this.error = failure.message;
      this.stopped = true;
    } finally {
      this.busy = false;
      this.starting = false;
    }
    this.render();
  }

  disableButtons() {
    for (const control of this.node.querySelectorAll('button')) control.disabled = true;
  }

  folding(name, className, summary, children) {
    const details = node('details', { className }, [node('summary', { textContent: summary }), ...children]);
    details.open = this.open.has(name);
    details.addEventListener('toggle', () => {
      if (details.open) this.open.add(name);
      else this.open.delete(name);
    });
    return details;
  }

  render() {
    if (this.dead) return;
    const analysis = this.analysis();
    const status = analysis?.status;
    const completed = status === 'completed';
    const result = isObject(analysis?.result) ? analysis.result : {};
    const feedback = isObject(analysis?.feedback) ? analysis.feedback : {};
    const kind = isObject(this.job?.mailKind) ? this.job.mailKind : null;
    const kinds = this.status?.classifyMail !== false;
    const categories = offeredCategories(this.job, this.status);
    const chosenId = Object.hasOwn(feedback, 'categoryId') ? feedback.categoryId : result.categoryId;
    const chosen = typeof chosenId === 'string' && chosenId !== '' ? categories.find((entry) => entry.id === chosenId) ?? { id: chosenId, name: chosenId } : null;

    const heading = node('p', { className: 'rn-heading' }, [node('strong', { textContent: 'Kurzfassung' })]);
    if (completed && chosen) heading.append(' ', node('span', { className: 'rn-category-label', textContent: chosen.name }));
    if (kind?.status === 'completed') {
      const label = kindLabel(kind.kind) || 'Nicht eindeutig';
      heading.append(
        ' ',
        node('span', {
          className: 'mail-kind',
          'data-kind': kindLabel(kind.kind) ? kind.kind : 'unknown',
          title: 'KI-Einstufung',
          textContent: `${label}${kind.corrected === true ? ' · korrigiert' : ''}`,
        }),
      );
    }
    if (completed && result.priority === 'high') heading.append(' ', node('span', { className: 'rn-priority', textContent: 'Hohe Priorität' }));

    const parts = [heading];
    if (completed) {
      const summary = node('div', { className: 'rn-summary formatted-mail' });
      summary.innerHTML = formatMail(text(result.summary));
      parts.push(summary);
    } else {
      let line = 'Noch keine Zusammenfassung.';
      if (!this.configured) line = 'Ridgenote ist noch nicht eingerichtet.';
      else if (analysis) line = analysisStatusText(status);
      parts.push(node('p', { className: 'rn-status', role: 'status', textContent: line }));
    }

    const buttons = node('div', { className: 'rn-buttons' });
    if (this.configured && !analysis) {
      buttons.append(
        button(this.starting ? 'Wird automatisch zusammengefasst …' : 'Mail zusammenfassen', () => this.summarize(false), {
          className: 'button small primary',
          disabled: this.busy,
        }),
      );
    }
    if (status === 'failed') buttons.append(button('Analyse wiederholen', () => this.act('retry', {})));
    if (buttons.childElementCount > 0) parts.push(buttons);

    const details = [button('Ridgenote-Einstellungen', () => this.owner.configure(), { className: 'button small quiet' })];
    if (this.configured) details.push(...this.detailParts({ analysis, status, result, kind, kinds, categories, chosen }));
    parts.push(this.folding('details', 'rn-details', 'KI-Details', details));
    parts.push(node('p', { className: 'rn-error', role: 'alert', textContent: this.error }));

    this.node.replaceChildren(...parts);
    if (this.busy) this.disableButtons();
    this.schedule();
  }

  detailParts({ analysis, status, result, kind, kinds, categories, chosen }) {
    const parts = [];
    const completed = status === 'completed';
    if (!completed) {
      const box = node('input', { type: 'checkbox' });
      box.checked = this.excluded || this.choice;
      box.disabled = this.excluded || Boolean(analysis);
      box.addEventListener('change', () => {
        this.choice = box.checked;
      });
      const label = node('label', { className: 'checkbox-label' }, [box]);
      label.append(' Diese Mail dauerhaft vom Wissensarchiv ausschließen');
      const notes =
        this.status?.useKnowledge === true ? 'Passende Wissensnotizen werden einbezogen.' : 'Vorhandene Wissensnotizen werden nicht einbezogen.';
      parts.push(
        node('div', { className: 'rn-exclusion' }, [
          label,
          node('p', {
            className: 'field-hint',
            textContent: `Die Analyse überträgt den aktuellen Mailtext an Ridgenote. ${notes} Anhänge und andere Mails werden nicht mitgeschickt.`,
          }),
        ]),
      );
    }
    if (running(status)) parts.push(button('Status erneut abfragen', () => this.act('poll', {})));
    if (completed) {
      if (text(result.categoryReason)) parts.push(node('p', { textContent: result.categoryReason }));
      const list = select([['', 'Keine Kategorie'], ...categories.map((entry) => [entry.id, entry.name])], chosen?.id ?? '');
      parts.push(
        node('div', { className: 'rn-buttons' }, [
          labelled('Kategorie', list),
          button('Kategorie zurückmelden', () => this.act('feedback', { categoryId: list.value === '' ? null : list.value })),
        ]),
      );
      if (this.excluded) {
        parts.push(node('p', { textContent: 'Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.' }));
      } else {
        const knowledge = isObject(analysis.knowledge) ? analysis.knowledge : null;
        const version = node('input', { type: 'text', placeholder: 'Bei einer vorhandenen Notiz erforderlich' });
        version.value = knowledge && knowledge.version !== undefined && knowledge.version !== null ? String(knowledge.version) : '';
        const transfer = (mode) => () => {
          const expected = version.value.trim();
          this.act('knowledge', expected === '' ? { mode } : { mode, expectedVersion: expected });
        };
        const inner = [
          node('p', {
            className: 'field-hint',
            textContent:
              '„Zusammenfassung“ speichert auch Kategorie und Mail-Metadaten. „Mit Mailtext“ speichert zusätzlich den aktuellen Mailtext. Verlauf und Antwortentwurf werden nicht übernommen.',
          }),
          labelled('Aktuelle Dokumentversion (nur für bewusstes Aktualisieren)', version),
          node('div', { className: 'rn-buttons' }, [
            button('Zusammenfassung übernehmen', transfer('summary')),
            button('Mit aktuellem Mailtext übernehmen', transfer('full')),
          ]),
        ];
        if (knowledge) inner.push(node('p', { textContent: `Gespeicherte Notiz: ${text(knowledge.path)} · ${text(knowledge.mode)}` }));
        parts.push(this.folding('knowledge', 'rn-knowledge', 'Ins Ridgenote-Wissen übernehmen', inner));
      }
      const used = Array.isArray(result.contextUsed) ? result.contextUsed.filter(isObject) : [];
      if (used.length > 0) {
        parts.push(
          this.folding(
            'notes',
            'rn-knowledge',
            'Verwendete Wissensnotizen',
            [node('ul', {}, used.map((note) => node('li', { textContent: `${text(note.path)} · ${note.version ?? ''}` })))],
          ),
        );
      }
      if (kinds) parts.push(this.kindBlock(kind));
    }
    if (analysis) {
      const kindBusy = kind?.status === 'running';
      parts.push(
        this.folding('management', 'rn-management', 'Analysedaten verwalten', [
          node('p', { textContent: text(analysis.analysisId) }),
          node('p', {
            className: 'field-hint',
            textContent:
              'Löscht die Analyse, die zusätzliche Einstufung und deren Feedback bei Ridgenote. Bereits übernommene Wissensnotizen und deren Historie bleiben bestehen.',
          }),
          button('Analysedaten löschen', () => this.act('delete', {}), {
            className: 'button small danger-text',
            disabled: status === 'running' || kindBusy,
          }),
        ]),
      );
    }
    return parts;
  }

  kindBlock(kind) {
    const block = node('div', { className: 'rn-kind-details' }, [node('strong', { textContent: 'KI-Einstufung' })]);
    if (!kind) {
      block.append(
        node('p', { textContent: 'Für diese ältere Analyse gibt es noch keine Einstufung.' }),
        button('Mail einstufen', () => {
          const { stableId, expectedEmail, subject, from, to, receivedAt, text: body } = mailInput(this.message, {});
          this.act('classify', { stableId, expectedEmail, subject, from, to, receivedAt, text: body, excludeFromKnowledge: true });
        }),
      );
    } else if (kind.status === 'completed') {
      block.append(node('p', { textContent: text(kind.reason) || 'Keine eindeutige Zuordnung.' }));
      const list = select(
        [
          ['', 'Nicht eindeutig'],
          ['human', 'Menschen-Mails'],
          ['process', 'Prozess-Mails'],
        ],
        kindLabel(kind.kind) ? kind.kind : '',
      );
      block.append(
        node('div', { className: 'rn-buttons' }, [
          labelled('Einstufung korrigieren', list),
          button('Einstufung zurückmelden', () => this.act('kind_feedback', { categoryId: list.value === '' ? null : list.value })),
        ]),
      );
    } else if (kind.status === 'failed') {
      block.append(
        node('p', { textContent: text(kind.error) || 'Die Einstufung ist fehlgeschlagen.' }),
        button('Einstufung wiederholen', () => this.act('kind_retry', {})),
      );
    } else {
      block.append(node('p', { textContent: 'Die Mail wird zusätzlich eingestuft …' }));
    }
    return block;
  }
}

// ------------------------------------------------------------------------------------------------

export class Ridgenote {
  constructor(toast = () => {}, openComposer = () => {}, markDirty = () => {}) {
    this.toast = toast;
    this.openComposer = openComposer;
    this.markDirty = markDirty;
    this.reader = null;
    this.observer = null;
    this.proposals = new Set();
  }

  proposing(key) {
    for (const proposal of this.proposals) {
      if (!proposal.alive()) this.proposals.delete(proposal);
      else if (proposal.key === key && proposal.polling()) return true;
    }
    return false;
  }

  // A reading view redrawn for the same message keeps its panel, timer and job; a panel whose
  // reading view went away stops.
  watchReader() {
    const content = document.getElementById('mail-content');
    if (this.observer || !content) return;
    this.observer = new MutationObserver(() => {
      const panel = this.reader;
      if (panel?.attached && !panel.node.isConnected) {
        panel.stop();
        this.reader = null;
      }
    });
    this.observer.observe(content, { childList: true });
  }

  bindReader(message) {
    if (!isInstalled() || !isObject(message) || !text(message.stableId)) {
      this.reader?.stop();
      this.reader = null;
      return;
    }
    this.watchReader();
    const panel = this.reader;
    if (panel && !panel.dead && panel.key === messageKey(message)) {
      panel.message = message;
      // Redrawn around it: the same panel goes back in, its timer runs on.
      if (panel.attached && !panel.node.isConnected) panel.attach();
      return;
    }
    panel?.stop();
    this.reader = new ReaderPanel(this, message);
    this.reader.start();
  }

  async configure() {
    let status = { configured: false };
    if (isInstalled()) {
      try {
        const answer = await invoke('rn_status');
        if (isObject(answer)) status = answer;
      } catch (failure) {
        this.toast(failure.message, true);
        return;
      }
    }
    const dialog = document.getElementById('ai-dialog');
    if (!dialog) return;
    settingsForm(dialog, status, {
      saved: () => {
        // The panel on screen asks for the new settings with its next drawing.
        this.reader?.stop();
        this.reader = null;
        this.toast('Ridgenote-Einstellungen gespeichert.');
        window.dispatchEvent(new Event('ridgenote-configured'));
      },
    });
    if (!dialog.open) dialog.showModal();
  }

  async bindComposer(message, form, account) {
    if (!isInstalled() || !isObject(message) || !text(message.stableId) || !form) return;
    const dialog = form.closest('dialog');
    const key = messageKey(message);
    let box = null;
    let busy = false;
    let timer = null;
    let retry = null;
    let feedback = null;
    let job = null;
    const alive = () => form.isConnected && (!dialog || dialog.open) && (!box || box.live());
    const stop = () => {
      clearTimeout(timer);
      timer = null;
    };
    // Its own polls cover the analysis; a kind job that runs on afterwards is the panel's.
    const proposal = { key, alive, polling: () => busy || running(job?.analysis?.status) };
    dialog?.addEventListener(
      'close',
      () => {
        stop();
        // The reader's panel polls again on its own.
        this.proposals.delete(proposal);
        if (this.reader?.key === key) this.reader.schedule();
      },
      { once: true },
    );

    let status;
    try {
      status = await invoke('rn_status', { messageId: message.stableId, accountId: message.accountId });
    } catch (failure) {
      if (alive()) this.toast(failure.message, true);
      return;
    }
    if (!alive() || status?.configured !== true) return;
    box = replySuggestion(form, { id: 'rn', label: 'Antwortvorschlag · Ridgenote', dirty: this.markDirty });
    this.proposals.add(proposal);
    if (this.reader?.key === key) this.reader.schedule();

    const removeRetry = () => {
      retry?.remove();
      retry = null;
    };
    const offerRetry = (operation) => {
      removeRetry();
      retry = button('Erneut versuchen', () => {
        removeRetry();
        step(operation);
      });
      box.box.querySelector('.suggestion-status').after(retry);
    };

    const show = (shown) => {
      job = isObject(shown) ? shown : null;
      if (this.reader && !this.reader.dead && this.reader.key === key && job) this.reader.update(job);
      const analysis = isObject(job?.analysis) ? job.analysis : null;
      const state = analysis?.status;
      if (state === 'completed') {
        const sent = isObject(analysis.feedback) && typeof analysis.feedback.replyDraft === 'string' ? analysis.feedback.replyDraft : null;
        box.setText(sent ?? personalizeReply(text(analysis.result?.replyDraft), text(account?.name)));
        if (!feedback) {
          feedback = node('details', { className: 'suggestion-feedback' }, [
            node('summary', { textContent: 'Antwort als Feedback zurückmelden' }),
            node('p', { className: 'field-hint', textContent: 'Übermittelt deinen aktuellen Entwurf an Ridgenote.' }),
            button('Aktuellen Entwurf zurückmelden', () => step('feedback')),
          ]);
          box.box.append(feedback);
        }
      } else if (state === 'failed') {
        box.setText('');
        box.setStatus('Der Antwortvorschlag konnte nicht erstellt werden.');
        offerRetry('retry');
      } else {
        box.setStatus('Antwortvorschlag wird vorbereitet …');
        stop();
        timer = setTimeout(() => {
          timer = null;
          step('poll');
        }, pollSeconds(job?.retryAfter) * 1000);
      }
    };

    const step = async (operation) => {
      if (busy || !alive()) return;
      if (operation !== 'start' && !text(job?.jobKey)) return;
      busy = true;
      stop();
      removeRetry();
      box.setStatus('Antwortvorschlag wird vorbereitet …');
      try {
        const answer =
          operation === 'start'
            ? await invoke('rn_start', { accountId: message.accountId, message: mailInput(message, { automatic: false, excludeFromKnowledge: true }) })
            : await invoke('rn_action', {
                jobKey: job.jobKey,
                operation,
                payload: operation === 'feedback' ? { replyDraft: form.elements.body?.value ?? '' } : {},
              });
        busy = false;
        if (!alive()) return;
        window.dispatchEvent(new Event('summaries-changed'));
        show(answer);
        if (operation === 'feedback') box.setStatus('Antwortkorrektur gespeichert.');
      } catch (failure) {
        busy = false;
        if (!alive()) return;
        box.setStatus(failure.message);
        offerRetry(operation);
      }
    };

    if (isObject(status.job)) show(status.job);
    else step('start');
  }
}

// ------------------------------------------------------------------------------------------------
// The settings dialog.

function customerMailLine(customer) {
  const count = (value) => (Number.isFinite(value) ? value : 0);
  const entry = isObject(customer) ? customer : {};
  let line = `${count(entry.mailboxes)} gemeldete Postfächer`;
  if (text(entry.mailboxError)) line += ` · ${entry.mailboxError}`;
  line += ` · ${count(entry.sources)} freigegebene Quellen · ${count(entry.stored)} Übernahmen seit App-/Serverstart`;
  if (text(entry.error)) line += ` · ${entry.error}`;
  return line;
}

function checkbox(name, checked, caption, hint) {
  const box = node('input', { type: 'checkbox', name });
  box.checked = checked;
  const label = node('label', { className: 'checkbox-label' }, [box]);
  label.append(` ${caption}`);
  return [label, hint ? node('p', { className: 'field-hint', textContent: hint }) : null];
}

function settingsForm(dialog, status, { saved }) {
  const bridge = isInstalled();
  const configured = status.configured === true;
  const form = node('form', { className: 'dialog-form', novalidate: true });
  const close = button('', () => dialog.close(), { className: 'icon-button' });
  close.setAttribute('aria-label', 'Schließen');
  close.innerHTML = icon('close');
  const intro = node('p', { className: 'settings-intro' });
  intro.append('Ridgenote liefert Kategorie, Zusammenfassung und einen Antwortvorschlag. ', node('span', { textContent: serviceAddress }));

  const key = node('input', { type: 'password', name: 'apiKey', autocomplete: 'off' });
  key.required = !configured;
  key.placeholder = configured ? 'Gespeicherten Schlüssel behalten' : `${mailKeyPrefix}…`;
  const parts = [
    node('div', { className: 'dialog-header' }, [node('h2', { id: 'ai-title', textContent: 'Ridgenote verbinden' }), close]),
    intro,
    labelled('Mail-API-Key', key),
    node('p', {
      className: 'field-hint',
      textContent:
        'Verwende den fest an deinen Workspace gebundenen Mail-Schlüssel. Der persönliche Verwaltungstoken wird hier nicht benötigt. Ein Schlüsselwechsel entfernt die lokalen Auftragsverknüpfungen; Daten auf dem Server bleiben bestehen.',
    }),
  ];
  let password = null;
  if (!configured) {
    password = node('input', { type: 'password', name: 'masterPassword', autocomplete: 'new-password', minlength: '8' });
    password.placeholder = 'Zum Verschlüsseln, falls noch kein Postfach eingerichtet';
    parts.push(labelled('App-Passwort', password));
  }
  parts.push(
    ...checkbox(
      'automaticSummaries',
      status.automaticSummaries !== false,
      'Neue Mails automatisch kurz zusammenfassen',
      'Neue Eingänge werden ungefähr alle 30 Sekunden geprüft und als Klartext an Ridgenote übertragen. Die Automatik übernimmt keine Mail ins Wissensarchiv. Mit einer aktivierten Speicherfreigabe bleiben neue Analysen für eine spätere manuelle Übernahme verfügbar. Der vorhandene Postfachbestand wird nicht gesammelt analysiert.',
    ),
    ...checkbox(
      'classifyMail',
      status.classifyMail !== false,
      'Zusätzlich in Menschen-Mails und Prozess-Mails einstufen',
      'Unterscheidet persönliche Korrespondenz von automatischen oder standardisierten Nachrichten. Dafür wird der Mailtext mit demselben Modell in einem zusätzlichen Analyseauftrag verarbeitet. Unklare Fälle bleiben offen; deine bisherigen Kategorien bleiben erhalten.',
    ),
  );
  const style = select(
    [
      ['neutral', 'Neutral'],
      ['friendly', 'Freundlich'],
      ['formal', 'Formell'],
    ],
    text(status.replyStyle) || 'neutral',
  );
  style.name = 'replyStyle';
  const model = node('input', { type: 'text', name: 'model', autocomplete: 'off' });
  model.placeholder = 'Automatische Auswahl durch Ridgenote';
  model.value = text(status.model);
  parts.push(labelled('Tonlage', style), labelled('Modell (optional)', model));
  parts.push(
    ...checkbox(
      'knowledgeStorage',
      status.knowledgeStorage === true,
      'Übernahme in meinen eigenen Ridgenote-Wissensspeicher erlauben',
      'Gilt nur mit deinem eigenen Mail-Schlüssel. Erlaube den Wissenszugriff zusätzlich in Ridgenote unter Einstellungen → Mail-Schlüssel und Wissensspeicher. Danach kannst du einzelne Mails übernehmen oder freigegebene Kundenkontakte automatisch zufließen lassen. Bereits dauerhaft ausgeschlossene Mails bleiben ausgeschlossen.',
    ),
    ...checkbox(
      'customerMailSync',
      status.customerMailSync === true,
      'Mailverkehr freigegebener Kunden automatisch in Ridgenote übernehmen',
      'Wähle in Ridgenote unter Medien & Kontakte → Postfach einem Kunden zuordnen ein gemeldetes Postfach oder lege unter Kontaktquellen einzelne Kontaktadressen fest und wähle denselben persönlichen Mail-Schlüssel. Ein ganzes Postfach gehört ausschließlich zum zugeordneten Kunden. Quillmarch prüft neue Eingänge und den Gesendet-Ordner ab Aktivierung. Mailtext, Betreff, Absender und Empfänger werden übernommen. Anhänge und vorhandener Postfachbestand bleiben außen vor. Wiki verarbeitet die Quellen beim nächsten Wissenslauf; Doku ergänzt auf Wunsch den Verlauf.',
    ),
    node('p', { className: 'field-hint rn-customer-mail', textContent: customerMailLine(status.customerMail) }),
  );
  const unconfirmed = node('p', {
    className: 'field-hint rn-export-note',
    textContent: 'Die Speicherfreigabe deines Schlüssels wurde noch nicht bestätigt. Bis dahin bleibt „nicht aufnehmen“ aktiv.',
  });
  parts.push(
    unconfirmed,
    ...checkbox(
      'useKnowledge',
      status.useKnowledge === true,
      'Passende Wissensnotizen für die Analyse verwenden',
      'Das Lesen vorhandener Notizen übernimmt die Mail noch nicht ins Wissensarchiv.',
    ),
  );

  // Categories and the fallback among them.
  const rows = node('div', { className: 'rn-category-list' });
  const fallback = node('select', { name: 'fallbackCategoryId' });
  let fallbackChoice = text(status.fallbackCategoryId);
  const rebuildFallback = () => {
    const entries = [...rows.querySelectorAll('.rn-category-row')].map((row) => [row.querySelector('[name=id]').value.trim(), row.querySelector('[name=name]').value]);
    fallback.replaceChildren(node('option', { value: '', textContent: 'Keine Auffangkategorie' }));
    for (const [id, name] of entries) fallback.append(node('option', { value: id, textContent: name }));
    fallback.value = entries.some(([id]) => id === fallbackChoice) ? fallbackChoice : '';
  };
  fallback.addEventListener('change', () => {
    fallbackChoice = fallback.value;
  });
  const addRow = (category = { id: '', name: '', description: '' }) => {
    if (rows.childElementCount >= maxCategories) return;
    const field = (name, caption, value, required) => {
      const input = node('input', { type: 'text', name, autocomplete: 'off' });
      input.value = text(value);
      input.required = required;
      return labelled(caption, input);
    };
    const row = node('div', { className: 'rn-category-row' }, [
      field('id', 'ID', category.id, true),
      field('name', 'Name', category.name, true),
      field('description', 'Beschreibung', category.description, false),
    ]);
    row.append(
      button('Entfernen', () => {
        row.remove();
        rebuildFallback();
      }),
    );
    row.addEventListener('input', rebuildFallback);
    rows.append(row);
    rebuildFallback();
  };
  for (const category of (configuredCategories(status) ?? defaultCategories).slice(0, maxCategories)) addRow(category);
  parts.push(
    node('p', { className: 'section-caption', textContent: 'ERLAUBTE KATEGORIEN' }),
    rows,
    button('Kategorie hinzufügen', () => addRow(), { className: 'button small quiet' }),
    labelled('Auffangkategorie', fallback),
    node('p', {
      className: 'field-hint',
      textContent:
        'Mit deinem eigenen persönlichen Ridgenote-Schlüssel meldet Quillmarch die Namen und Adressen deiner eingerichteten Postfächer für die Kundenauswahl. Diese Liste enthält keine Passwörter oder Mailinhalte und benötigt keine Wissensfreigabe.',
    }),
    node('p', {
      className: 'field-hint',
      textContent:
        'Übertragen werden der aktuelle Mailtext und die angezeigten Analyseoptionen. Anhänge werden nicht übermittelt. Eigene Schreibbeispiele und Überarbeitungsanweisungen unterstützt diese Schnittstelle noch nicht.',
    }),
  );
  if (!bridge) parts.push(node('p', { className: 'field-hint', textContent: 'Die Browser-Vorschau stellt keine Verbindung zu Ridgenote her.' }));
  const error = node('p', { className: 'form-error rn-error', role: 'alert' });
  const save = node('button', { type: 'submit', className: 'button primary', textContent: 'Speichern' });
  save.disabled = !bridge;
  parts.push(error, node('div', { className: 'dialog-footer' }, [save]));
  form.replaceChildren(...parts);
  dialog.replaceChildren(form);

  const fields = form.elements;
  const showUnconfirmed = () => {
    unconfirmed.hidden = !(fields.knowledgeStorage.checked && status.knowledgeExportAllowed !== true);
  };
  fields.knowledgeStorage.addEventListener('change', showUnconfirmed);
  showUnconfirmed();

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!bridge || save.disabled || !formAccepted(form, error)) return;
    save.disabled = true;
    const categories = [...rows.querySelectorAll('.rn-category-row')].map((row) => ({
      id: row.querySelector('[name=id]').value.trim(),
      name: row.querySelector('[name=name]').value.trim(),
      description: row.querySelector('[name=description]').value.trim(),
    }));
    const storage = fields.knowledgeStorage.checked;
    const config = {
      apiKey: key.value.trim(),
      knowledgeStorage: storage,
      customerMailSync: storage && fields.customerMailSync.checked,
      automaticSummaries: fields.automaticSummaries.checked,
      classifyMail: fields.classifyMail.checked,
      model: model.value.trim(),
      replyStyle: style.value,
      useKnowledge: fields.useKnowledge.checked,
      categories,
      fallbackCategoryId: fallback.value === '' ? null : fallback.value,
    };
    try {
      await invoke('rn_configure', { config, masterPassword: password?.value ?? '' });
      dialog.close();
      saved();
    } catch (failure) {
      error.textContent = failure.message;
    } finally {
      save.disabled = false;
    }
  });
}
