// The swipe action "summary": a short summary of a message in a dialog, without opening (and so
// without marking) the message. It takes a stored summary, the user's AI, or a knowledge-service
// analysis that it polls while the dialog stays open.
import { invoke } from './native.js';
import { formatMail } from './formatting.js';

const aiOff = 'KI-Funktionen sind ausgeschaltet. Du kannst sie unter Einstellungen → KI & Schreibstil aktivieren.';
const noRidgenote = 'Bitte zuerst Ridgenote unter Einstellungen → KI & Schreibstil einrichten.';
const notYet = 'Die Zusammenfassung ist noch nicht verfügbar. Bitte später erneut wischen.';
const noProvider = 'Bitte richte zuerst unter Einstellungen → KI & Schreibstil einen KI-Anbieter ein.';
const noStableId = 'Für diese Mail fehlt eine stabile Kennung. Bitte die Nachricht neu laden.';
const fallbackFailure = 'Die Zusammenfassung konnte nicht erstellt werden.';

const pollFor = 120000;
const running = new Set(['queued', 'running']);

const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));
const text = (value) => (typeof value === 'string' ? value : '');

class Closed extends Error {}

function pollDelay(job) {
  const seconds = typeof job?.retryAfter === 'number' && Number.isFinite(job.retryAfter) ? job.retryAfter : 2;
  return Math.min(10000, Math.max(1000, seconds * 1000));
}

function mailInput(full, message, provider, folder) {
  const addresses = (list) => (Array.isArray(list) ? list.map((entry) => text(entry?.address)).filter((address) => address !== '') : []);
  return {
    sourceFolder: text(full.folder) || text(folder),
    sourceId: text(full.sourceId) || text(full.id) || text(message.id),
    expectedEmail: text(full.accountEmail) || text(message.accountEmail) || text(provider?.account?.email),
    stableId: full.stableId,
    subject: text(full.subject),
    from: text(full.from?.address),
    to: addresses(full.to),
    receivedAt: text(full.date),
    text: text(full.body),
    excludeFromKnowledge: true,
  };
}

function buildDialog(subject) {
  const dialog = document.createElement('dialog');
  dialog.className = 'swipe-summary-dialog';
  dialog.setAttribute('aria-label', 'Zusammenfassung');
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2>Zusammenfassung</h2>
        <button type="button" class="icon-button" data-swipe-summary-close aria-label="Zusammenfassung schließen">×</button></div>
      <strong class="swipe-summary-subject"></strong>
      <div class="swipe-summary-body" role="status">Zusammenfassung wird geladen …</div>
      <p class="field-hint">Die Nachricht bleibt beim Einblenden ungelesen, wenn sie vorher ungelesen war.</p>
    </div>`;
  dialog.querySelector('.swipe-summary-subject').textContent = subject || '(Ohne Betreff)';
  return dialog;
}

// `timing` is for tests: `sleep(ms)` and `now()` in place of the page's timer and clock.
export function showSwipeSummary({ message, provider, folder, summaries, assistant, preferences } = {}, timing = {}) {
  const sleep = typeof timing.sleep === 'function' ? timing.sleep : pause;
  const now = typeof timing.now === 'function' ? timing.now : () => Date.now();
  const row = message ?? {};
  const dialog = buildDialog(text(row.subject));
  const body = dialog.querySelector('.swipe-summary-body');
  let closed = false;
  dialog.addEventListener('close', () => {
    closed = true;
    dialog.remove();
  });
  dialog.querySelector('[data-swipe-summary-close]').addEventListener('click', () => dialog.close());
  document.body.append(dialog);
  dialog.showModal();

  // Every step after a wait looks here first: a closed dialog gets nothing and asks nothing.
  const stillOpen = () => {
    if (closed) throw new Closed();
  };
  const show = (summary) => {
    body.classList.remove('form-error');
    body.innerHTML = formatMail(text(summary));
  };

  async function fromKnowledgeService(full) {
    const accountId = text(full.accountId) || text(row.accountId) || text(provider?.account?.id);
    const status = await invoke('rn_status', { messageId: full.stableId, accountId });
    stillOpen();
    if (status?.configured !== true) throw new Error(noRidgenote);
    let job = status.job;
    if (!job || typeof job !== 'object') {
      job = await invoke('rn_start', { accountId, message: mailInput(full, row, provider, folder) });
      stillOpen();
    }
    const started = now();
    while (running.has(job?.analysis?.status) && now() - started < pollFor) {
      body.classList.remove('form-error');
      body.textContent = 'Die KI erstellt die Zusammenfassung …';
      await sleep(pollDelay(job));
      stillOpen();
      job = await invoke('rn_action', { jobKey: job.jobKey, operation: 'poll', payload: {} });
      stillOpen();
    }
    if (job?.analysis?.status !== 'completed') throw new Error(text(job?.analysis?.error) || notYet);
    show(job.analysis.result?.summary);
    window.dispatchEvent(new Event('summaries-changed'));
  }

  async function fill() {
    if (preferences?.enabled !== true) throw new Error(aiOff);
    const stored = summaries?.preview?.(row);
    if (stored?.state === 'completed' && text(stored.text) !== '') {
      show(stored.text);
      return;
    }
    // The provider's `get` reads without marking the message read.
    const full = await provider.get(folder, row.id);
    stillOpen();
    if (preferences.openai || preferences.managed === true) {
      if (typeof assistant?.generate !== 'function') throw new Error(fallbackFailure);
      const generated = await assistant.generate('summary', full, '', '');
      stillOpen();
      show(generated);
      return;
    }
    if (preferences.ridgeNote) {
      if (typeof full?.stableId !== 'string' || full.stableId === '') throw new Error(noStableId);
      await fromKnowledgeService(full);
      return;
    }
    throw new Error(noProvider);
  }

  return fill().catch((failure) => {
    if (failure instanceof Closed || closed) return;
    const sentence = text(failure?.message) || (typeof failure === 'string' ? failure : '');
    body.textContent = sentence || fallbackFailure;
    body.classList.add('form-error');
  });
}
