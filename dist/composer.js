// The composer: a new message, a reply, a reply to all, a forward or a reopened draft, sent or
// saved through the sending account's provider. The page hands in what it knows through
// `configureComposer`; the composer keeps no copy of the page's state.
import { MailProvider } from './native.js';
import { icon } from './icons.js';
import { addressText, escapeHtml, replyRecipients, subjectFor } from './shared.js';
import { bindRecipients, normalizeRecipients } from './recipients.js';
import { formatMail } from './formatting.js';
import { bindAttachments } from './attachments.js';
import { refreshConversation } from './conversation.js';

const titles = { replyAll: 'Allen antworten', reply: 'Antworten', forward: 'Weiterleiten', new: 'Neue Nachricht' };
const readOnlyMailbox = 'Du hast für dieses gemeinsame Postfach nur Leserechte.';
const noSender = 'Bitte ein Absenderkonto auswählen.';
const noRecipient = 'Bitte gib mindestens einen Empfänger an.';

let context = {
  gate: () => false,
  provider: () => null,
  accounts: () => [],
  shownFolder: () => 'INBOX',
  shownFolderType: () => '',
  openMessage: () => null,
  toast: () => {},
  render: () => {},
  refreshFolders: async () => {},
  reloadList: async () => {},
  panels: null,
  makeProvider: (account) => new MailProvider(account),
};

let composeDirty = false;
let generation = 0;
let session = null;
let guardsInstalled = false;

export function composerDirty() {
  return composeDirty;
}

export function markComposerDirty() {
  if (session) composeDirty = true;
}

function installGuards() {
  if (guardsInstalled) return;
  guardsInstalled = true;
  window.addEventListener('beforeunload', (event) => {
    if (!composeDirty) return;
    event.preventDefault();
    event.returnValue = '';
  });
  // The updater asks before it closes the program; an unsaved draft says no.
  window.addEventListener('before-app-update', (event) => {
    if (composeDirty) event.preventDefault();
  });
}

export function configureComposer(options = {}) {
  context = { ...context, ...options };
  installGuards();
}

const $ = (id) => document.getElementById(id);

// The provider that sends this message, or null when no account can.
function sendingProvider(message) {
  let provider = context.provider();
  if (provider?.unified) {
    const accountId = message?.accountId ?? provider.account?.id;
    provider = provider.member?.(accountId) ?? null;
    if (!provider && accountId) {
      const account = context.accounts().find((candidate) => candidate?.id === accountId);
      provider = account ? context.makeProvider(account) : null;
    }
    return provider;
  }
  if (provider && !provider.demo && message?.accountId && provider.account?.id !== message.accountId) {
    const account = context.accounts().find((candidate) => candidate?.id === message.accountId);
    provider = account ? context.makeProvider(account) : null;
  }
  return provider ?? null;
}

// Made at first use, as in conversation.js: the start screen needs no locale data.
let shortDate = null;

function dateText(value) {
  const date = new Date(value ?? '');
  if (Number.isNaN(date.getTime())) return '';
  shortDate ??= new Intl.DateTimeFormat('de-DE', { dateStyle: 'short' });
  return shortDate.format(date);
}

const bodyLines = (text) => String(text ?? '').replace(/\r\n?/g, '\n').split('\n');

// The draft a composer opens with.
export function composeDraft(mode, message, ownAddress, draftMode) {
  if (draftMode) {
    return {
      to: addressText(message.to),
      cc: addressText(message.cc),
      subject: String(message.subject ?? ''),
      body: String(message.body ?? ''),
    };
  }
  const answering = message && (mode === 'reply' || mode === 'replyAll');
  const recipients = answering ? replyRecipients(message, ownAddress, mode === 'replyAll') : { to: [], cc: [] };
  let body = '';
  if (message && mode === 'forward') {
    body =
      '\n\n---------- Weitergeleitete Nachricht ----------\n' +
      `Von: ${message.from?.address ?? ''}\n` +
      `Betreff: ${message.subject ?? ''}\n\n` +
      String(message.body ?? '');
  } else if (answering) {
    const sender = message.from?.name || message.from?.address || '';
    body =
      `\n\nAm ${dateText(message.date)} schrieb ${sender}:\n` +
      bodyLines(message.body)
        .map((line) => `> ${line}`)
        .join('\n');
  }
  return {
    to: addressText(recipients.to),
    cc: addressText(recipients.cc),
    subject: message && mode !== 'new' ? subjectFor(message.subject, mode) : '',
    body,
  };
}

function senderField(provider, message) {
  if (provider.demo) return '';
  const own = String(provider.account?.email ?? '');
  if (message) {
    return `<div class="recipient-row compose-from"><label for="compose-from">Von</label>` +
      `<input id="compose-from" name="from" value="${escapeHtml(own)}" readonly /></div>`;
  }
  const accounts = context.accounts().filter((account) => account && account.role !== 'read');
  if (!accounts.some((account) => account.id === provider.account?.id) && provider.account) accounts.unshift(provider.account);
  const options = accounts
    .map(
      (account) =>
        `<option value="${escapeHtml(account.id)}"${account.id === provider.account?.id ? ' selected' : ''}>` +
        `${escapeHtml(account.email ?? account.id)}</option>`,
    )
    .join('');
  return `<div class="recipient-row compose-from"><label for="compose-account">Von</label>` +
    `<select id="compose-account" name="account">${options}</select></div>`;
}

function composerMarkup(mode, provider, message, draft) {
  const demo = provider.demo === true;
  return `<form class="dialog-form compose-form" novalidate>
    <div class="dialog-header compose-header"><h2 id="composer-title">${titles[mode] ?? titles.new}</h2>
      <button type="button" class="icon-button" data-compose-close aria-label="Entwurf schließen">${icon('close')}</button></div>
    <div class="compose-fields">
      ${senderField(provider, message)}
      <div class="recipient-row"><label for="compose-to">An</label>
        <input id="compose-to" name="to" type="text" autocomplete="off" placeholder="name@beispiel.de" value="${escapeHtml(draft.to)}" /></div>
      <div class="recipient-row"><label for="compose-cc">Cc</label>
        <input id="compose-cc" name="cc" type="text" autocomplete="off" placeholder="Weitere Empfänger" value="${escapeHtml(draft.cc)}" /></div>
      <div class="recipient-row compose-subject"><label for="compose-subject">Betreff</label>
        <input id="compose-subject" name="subject" type="text" maxlength="998" placeholder="Worum geht es?" value="${escapeHtml(draft.subject)}" /></div>
    </div>
    <textarea class="compose-body" name="body" maxlength="500000" placeholder="Schreib etwas …" aria-label="Nachricht"></textarea>
    <div class="compose-formatting">
      <label class="checkbox-label"><input type="checkbox" id="compose-formatting" name="formatting" checked /> Formatierung übernehmen</label>
      <details class="compose-preview"><summary>Formatierte Vorschau</summary><div class="formatted-mail"></div></details>
    </div>
    <p class="form-error" id="compose-error" role="alert"></p>
    <div class="dialog-footer compose-footer">
      ${demo ? '<p class="field-hint">Vorschau: Es wird keine E-Mail verschickt.</p>' : ''}
      <button type="button" class="button" id="save-draft">Entwurf speichern</button>
      <button type="submit" class="button primary">${demo ? 'Senden ausprobieren' : 'Senden'}</button>
    </div>
  </form>`;
}

export function openComposer(mode = 'new', m = null) {
  if (context.gate()) return;
  const toast = context.toast;
  const message = m && typeof m === 'object' ? m : null;
  let provider = sendingProvider(message);
  if (provider?.account?.role === 'read') {
    toast(readOnlyMailbox, true);
    return;
  }
  if (!provider) {
    toast(noSender, true);
    return;
  }
  const dialog = $('composer');
  session?.dispose();
  const mine = (generation += 1);
  const draftMode = Boolean(message) && context.shownFolderType() === 'drafts';
  const replying = !draftMode && (mode === 'reply' || mode === 'replyAll');
  const draft = composeDraft(mode, message, provider.account?.email ?? '', draftMode);
  const idempotencyKey = crypto.randomUUID();
  composeDirty = false;

  dialog.innerHTML = composerMarkup(mode, provider, message, draft);
  const form = dialog.querySelector('form');
  const fields = form.elements;
  // Set as a value: markup would lose the text's leading line break.
  fields.body.value = draft.body;
  const error = form.querySelector('#compose-error');
  const formatting = form.querySelector('#compose-formatting');
  const preview = form.querySelector('.compose-preview');
  const previewBody = preview.querySelector('.formatted-mail');
  const markDirty = () => {
    if (generation === mine) composeDirty = true;
  };
  const currentProvider = () => provider;
  let sending = false;

  const collectAttachments = bindAttachments(form, currentProvider, message, draftMode || mode === 'forward', markDirty);
  const recipients = bindRecipients(form, currentProvider);
  context.panels?.(form, {
    mode,
    message,
    draftMode,
    reply: replying,
    provider: currentProvider,
    dirty: markDirty,
  });

  fields.account?.addEventListener('change', () => {
    const account = context.accounts().find((candidate) => candidate?.id === fields.account.value);
    if (account) provider = context.makeProvider(account);
    recipients.reset();
  });

  const updatePreview = () => {
    preview.hidden = !formatting.checked;
    if (formatting.checked) previewBody.innerHTML = formatMail(fields.body.value);
  };
  form.addEventListener('input', () => {
    markDirty();
    updatePreview();
  });
  updatePreview();

  // Sending is only the explicit send action: Enter in the subject line does not submit.
  fields.subject.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing) event.preventDefault();
  });
  form.querySelector('[data-compose-close]').addEventListener('click', () => closeComposer());
  // While a send or save runs the form is locked: nothing closes it under the request.
  const onCancel = (event) => {
    event.preventDefault();
    if (generation === mine && !sending) closeComposer();
  };
  dialog.addEventListener('cancel', onCancel);
  // Escape is handled here before it becomes a close request: a browser may stop honouring a
  // cancelled close request after a few in a row, and the draft must never go unasked.
  const onKey = (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
    event.preventDefault();
    if (generation === mine && !sending) closeComposer();
  };
  dialog.addEventListener('keydown', onKey);

  async function submit(saving) {
    if (generation !== mine) return;
    error.textContent = '';
    const payload = {
      to: normalizeRecipients(fields.to.value),
      cc: normalizeRecipients(fields.cc.value),
      subject: fields.subject.value,
      body: fields.body.value,
    };
    if (formatting.checked) payload.bodyHtml = formatMail(fields.body.value);
    payload.idempotencyKey = idempotencyKey;
    payload.inReplyTo = draftMode ? (message.inReplyTo ?? null) : replying ? (message.messageId ?? null) : null;
    payload.references = (draftMode || replying) && Array.isArray(message.references) ? [...message.references] : [];
    payload.draftId = draftMode ? (message.sourceId ?? message.id ?? null) : null;
    payload.folder = message?.folder ?? context.shownFolder();
    if (!saving && payload.to.trim() === '') {
      error.textContent = noRecipient;
      return;
    }
    // Every control of the dialog waits with the request, so that what is sent is what is shown.
    const controls = [...new Set([...form.elements, ...dialog.querySelectorAll('button')])].filter((control) => !control.disabled);
    const focused = dialog.contains(document.activeElement) ? document.activeElement : null;
    sending = true;
    form.setAttribute('aria-busy', 'true');
    for (const control of controls) control.disabled = true;
    const sender = provider;
    try {
      payload.attachments = await collectAttachments();
      const reply = saving ? await sender.saveDraft(payload) : await sender.send(payload);
      if (generation !== mine) return;
      composeDirty = false;
      dialog.close();
      const warning = typeof reply?.warning === 'string' && reply.warning !== '' ? reply.warning : '';
      if (saving) toast(warning || 'Entwurf gespeichert.', warning !== '');
      else if (sender.demo) toast('Demo-Nachricht unter „Gesendet“ abgelegt.');
      else toast(warning || 'Nachricht gesendet.', warning !== '');
      if (!saving && replying && context.openMessage() === message) {
        refreshConversation(message);
        context.render();
      }
      Promise.resolve()
        .then(() => context.refreshFolders())
        .catch(() => {});
      if (!context.openMessage()) {
        Promise.resolve()
          .then(() => context.reloadList())
          .catch(() => {});
      }
    } catch (failure) {
      if (generation === mine) error.textContent = failure?.message ?? String(failure);
    } finally {
      sending = false;
      form.removeAttribute('aria-busy');
      for (const control of controls) control.disabled = false;
      if (dialog.open && focused?.isConnected && document.activeElement !== focused) focused.focus();
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submit(false);
  });
  form.querySelector('#save-draft').addEventListener('click', () => submit(true));

  // A close event is delivered in a task of its own: the one of the previous composer can come
  // after this one opened, and must not unbind this one's guards while it is open.
  const onClose = () => {
    if (dialog.open) return;
    if (generation === mine) {
      session?.dispose();
      session = null;
    }
  };
  session = {
    dispose() {
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('keydown', onKey);
      dialog.removeEventListener('close', onClose);
      recipients.dispose();
    },
  };
  dialog.addEventListener('close', onClose);

  if (!dialog.open) dialog.showModal();
  if (fields.to.value.trim() !== '') {
    fields.body.focus();
    fields.body.setSelectionRange(0, 0);
  } else {
    fields.to.focus();
  }
}

export function closeComposer() {
  const dialog = $('composer');
  if (!dialog?.open) return;
  if (!composeDirty) {
    dialog.close();
    return;
  }
  const confirm = $('confirm-dialog');
  confirm.innerHTML = `<div class="dialog-form">
    <h2 id="confirm-title">Entwurf schließen?</h2>
    <p>Dein ungespeicherter Text wird verworfen.</p>
    <div class="dialog-footer"><button type="button" class="button" data-confirm="keep">Weiterschreiben</button>
      <button type="button" class="button primary" data-confirm="discard">Verwerfen</button></div></div>`;
  confirm.querySelector('[data-confirm="keep"]').addEventListener('click', () => confirm.close());
  confirm.querySelector('[data-confirm="discard"]').addEventListener('click', () => {
    composeDirty = false;
    confirm.close();
    dialog.close();
  });
  confirm.showModal();
  confirm.querySelector('[data-confirm="keep"]').focus();
}
