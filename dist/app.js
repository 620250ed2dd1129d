// The page's entry module. This first version starts the shell: icons, back step, side bar,
// settings overview, the introduction and the demo mailbox of the browser preview.
import { isInstalled, isNative, invoke } from './native.js';
import { DemoProvider } from './demo.js';
import { hydrateIcons, icon } from './icons.js';
import { installBackNavigation } from './navigation.js';
import { introductionFinished, openIntroduction, renderIntroduction } from './onboarding.js';
import { settingsNavigation } from './settings-navigation.js';
import { bindProviderPresets } from './providers.js';
import { escapeHtml, initials, newestFirst } from './shared.js';

const folderNames = {
  inbox: 'Posteingang',
  sent: 'Gesendet',
  drafts: 'Entwürfe',
  archive: 'Archiv',
  trash: 'Papierkorb',
  junk: 'Spam',
};
const folderIcons = { inbox: 'inbox', sent: 'send', drafts: 'edit', archive: 'archive', trash: 'trash', junk: 'info' };

let provider = new DemoProvider();

export const state = {
  nativeGate: isInstalled() ? 'checking' : null,
  startupError: '',
  folders: [],
  folder: 'INBOX',
  unreadInbox: false,
  messages: [],
  filter: 'all',
  query: '',
  loading: false,
  total: 0,
  view: 'mail',
};

const $ = (id) => document.getElementById(id);

let toastTimer = null;
export function toast(message, error = false) {
  const element = $('toast');
  clearTimeout(toastTimer);
  element.textContent = message;
  element.classList.toggle('error', error);
  element.hidden = false;
  toastTimer = setTimeout(() => {
    element.hidden = true;
  }, error ? 10000 : 4500);
}

function setSidebar(open) {
  $('sidebar').classList.toggle('open', open);
  $('sidebar-backdrop').hidden = !open;
  $('menu-toggle').setAttribute('aria-expanded', String(open));
}

export function closeSidebar() {
  const wasOpen = $('sidebar').classList.contains('open');
  setSidebar(false);
  return wasOpen;
}

function folderTitle(folder) {
  if (!folder) return 'Posteingang';
  return folderNames[folder.type] ?? folder.name ?? 'Posteingang';
}

function timeText(date) {
  const value = new Date(date);
  if (Number.isNaN(value.getTime())) return '';
  const now = new Date();
  if (value.toDateString() === now.toDateString()) {
    return value.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
  }
  return value.toLocaleDateString('de-DE', { day: 'numeric', month: 'short' });
}

function visibleMessages() {
  const query = state.query.trim().toLowerCase();
  return state.messages
    .filter((message) => !state.unreadInbox || !message.read)
    .filter((message) => state.filter !== 'unread' || !message.read)
    .filter((message) => state.filter !== 'starred' || message.starred)
    .filter(
      (message) =>
        !query ||
        `${message.subject ?? ''} ${message.from?.name ?? ''} ${message.from?.address ?? ''}`.toLowerCase().includes(query),
    )
    .sort(newestFirst);
}

function renderFolders() {
  const nav = $('folders');
  nav.hidden = state.nativeGate !== null;
  const inbox = state.folders.find((folder) => folder.type === 'inbox');
  const button = (attributes, symbol, name, count, active) =>
    `<button type="button" class="folder-button${active ? ' active' : ''}" ${attributes}>` +
    `${icon(symbol)}<span class="folder-name">${escapeHtml(name)}</span>` +
    (count ? `<span class="folder-count">${count}</span>` : '') +
    '</button>';
  nav.innerHTML =
    '<p class="section-caption">DEINE E-MAILS</p>' +
    button('id="unread-inbox" data-folder-unread', 'mailOpen', 'Ungelesen', inbox?.unread ?? 0, state.unreadInbox) +
    state.folders
      .map((folder) =>
        button(
          `data-folder="${escapeHtml(folder.path)}"`,
          folderIcons[folder.type] ?? 'folder',
          folderTitle(folder),
          folder.unread,
          !state.unreadInbox && folder.path === state.folder,
        ),
      )
      .join('');
}

function renderGate() {
  const heading = $('mail-heading');
  const content = $('mail-content');
  const locked = state.nativeGate === 'locked';
  document.title = `Quillmarch – ${locked ? 'Entsperren' : 'Einrichten'}`;
  const subline =
    state.nativeGate === 'introduction'
      ? 'Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen.'
      : locked
        ? 'Entsperre deine App, um Postfächer und Kalender zu öffnen.'
        : 'Melde dich an oder richte dein erstes Postfach ein.';
  heading.innerHTML = `<div class="page-heading"><div><p class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</p>
    <h1>${locked ? 'Willkommen zurück' : 'Willkommen bei Quillmarch'}<span class="heading-dot">.</span></h1>
    <p>${subline}</p></div></div>`;
  if (state.nativeGate === 'introduction') {
    renderIntroduction(content, {
      finish: () => {
        state.nativeGate = 'welcome';
        render();
      },
    });
    return;
  }
  if (state.nativeGate === 'checking') {
    content.innerHTML = '<section class="login-card"><p>Dein App-Profil wird geprüft …</p></section>';
  } else if (state.nativeGate === 'error') {
    content.innerHTML = `<section class="login-card"><h2>Das App-Profil konnte nicht geöffnet werden</h2>
      <p role="alert">${escapeHtml(state.startupError)}</p>
      <button type="button" class="button primary" id="startup-retry">Erneut versuchen</button></section>`;
    $('startup-retry').addEventListener('click', startNative);
  } else {
    content.innerHTML = `<section class="login-card"><h2>Postfach direkt einrichten</h2>
      <p>Verbinde Gmail, iCloud, Outlook oder ein anderes IMAP-Postfach direkt auf diesem Gerät. Dafür brauchst du kein Quillmarch-Konto. KI-Funktionen sind optional.</p>
      <div class="dialog-footer"><button type="button" class="button" id="replay-introduction">Einführung ansehen</button></div></section>`;
    $('replay-introduction').addEventListener('click', openIntroduction);
  }
}

function renderList() {
  const folder = state.folders.find((candidate) => candidate.path === state.folder);
  const title = state.unreadInbox ? 'Ungelesen' : folderTitle(folder);
  document.title = `Quillmarch – ${title}`;
  const rows = visibleMessages();
  const unread = state.messages.filter((message) => !message.read).length;
  const subline = state.loading
    ? 'Nachrichten werden geladen …'
    : `${state.total} Nachrichten${unread ? ` · ${unread} ungelesen` : ''}`;
  $('mail-heading').innerHTML = `<div class="page-heading"><div>
      <p class="eyebrow">${provider.demo ? 'DEIN POSTFACH ZUM AUSPROBIEREN' : 'DEINE E-MAILS. GUT SORTIERT.'}</p>
      <h1>${escapeHtml(title)}<span class="heading-dot">.</span></h1><p>${escapeHtml(subline)}</p></div>
      <span class="mode-badge">${provider.demo ? 'Beispieldaten' : 'Direkt verbunden'}</span></div>`;
  const tabs = [
    ['all', 'Alle Nachrichten'],
    ['unread', 'Ungelesen'],
    ['starred', 'Markiert'],
  ]
    .map(
      ([filter, text]) =>
        `<button type="button" class="filter-tab${state.filter === filter ? ' active' : ''}" data-filter="${filter}">${text}</button>`,
    )
    .join('');
  const items = rows
    .map((message) => {
      const sender = message.from?.name || message.from?.address || 'Unbekannter Absender';
      const palette = [...String(message.from?.name ?? '')].reduce((sum, character) => sum + character.charCodeAt(0), 0) % 6;
      const label = message.label
        ? `<span class="mail-label${message.label === 'Privat' ? ' green' : ''}">${escapeHtml(message.label)}</span>`
        : '';
      const preview = String(message.body ?? '').replace(/\s+/g, ' ').slice(0, 150);
      return `<li class="swipe-shell"><div class="message-row${message.read ? '' : ' unread'}">
        <input type="checkbox" class="row-checkbox" data-select="${escapeHtml(message.id)}" aria-label="Nachricht auswählen" />
        <button type="button" class="star-button${message.starred ? ' starred' : ''}" data-star="${escapeHtml(message.id)}" aria-label="Markieren">${icon('star')}</button>
        <button type="button" class="message-link" data-open="${escapeHtml(message.id)}">
          <span class="sender-avatar avatar-${palette}">${escapeHtml(initials(message.from?.name || message.from?.address))}</span>
          <span class="sender-line"><span class="sender-name">${escapeHtml(sender)}</span></span>
          <span class="message-summary"><span class="message-subject">${label}${escapeHtml(message.subject || '(Ohne Betreff)')}</span>
            <span class="message-preview" data-summary-id="${escapeHtml(message.id)}">${escapeHtml(preview)}</span></span>
          <span class="row-meta">${message.attachments?.length ? icon('clip') : ''}<time>${escapeHtml(timeText(message.date))}</time>${
            message.read ? '' : '<span class="unread-dot"></span>'
          }</span>
        </button></div></li>`;
    })
    .join('');
  const empty = state.loading
    ? '<div class="empty-state"><strong>Deine Mails kommen gleich.</strong>Wir verbinden uns mit deinem Postfach.</div>'
    : '<div class="empty-state"><strong>Hier ist noch Platz.</strong>In dieser Ansicht gibt es noch keine Nachrichten.</div>';
  $('mail-content').innerHTML = `<section class="mail-card">
      <div class="filter-bar"><div class="filter-tabs">${tabs}</div></div>
      <div class="list-toolbar"><span class="toolbar-caption">Neueste zuerst</span>
        <span class="pagination">${rows.length ? `1–${rows.length} von ${rows.length}` : '0 Nachrichten'}</span></div>
      ${rows.length ? `<ul class="message-list">${items}</ul>` : empty}
      <div class="mail-card-footer"><p>Ein bisschen mehr Ordnung. Ein bisschen mehr Ruhe.</p>${
        provider.demo ? '<p>Vorschau · keine echten E-Mails</p>' : ''
      }</div></section>`;
}

export function render() {
  const gate = state.nativeGate !== null;
  document.body.classList.toggle('login-required', gate);
  for (const id of ['compose', 'area-mail', 'area-calendar', 'search']) $(id).disabled = gate;
  $('cloud-account').textContent = gate ? 'Bei Quillmarch anmelden' : 'Quillmarch-Konto & Sync';
  $('connection-label').textContent = gate
    ? 'Nicht angemeldet'
    : provider.demo
      ? 'Vorschau mit Beispieldaten'
      : provider.account?.email ?? '';
  $('profile').textContent = initials(provider.account?.name || provider.account?.email);
  renderFolders();
  if (gate) renderGate();
  else renderList();
}

async function loadFolder() {
  state.loading = true;
  render();
  try {
    const [folders, list] = await Promise.all([
      provider.folders(),
      provider.list(state.folder, null, { unreadOnly: state.unreadInbox }),
    ]);
    state.folders = folders;
    state.messages = list.messages;
    state.total = list.total;
  } finally {
    state.loading = false;
    render();
  }
}

function openMailView(folder, unreadInbox) {
  state.folder = folder;
  state.unreadInbox = unreadInbox;
  state.filter = 'all';
  closeSidebar();
  loadFolder().catch((error) => toast(error.message, true));
}

const demoAccount = {
  name: 'Lena Sommer',
  email: 'lena.sommer@example.org',
  username: 'lena.sommer@example.org',
  imapHost: 'imap.mailbox.org',
  imapPort: 993,
  smtpHost: 'smtp.mailbox.org',
  smtpPort: 587,
};

function accountForm(values, withPassword) {
  const field = (name, text, attributes = '') =>
    `<label>${text}<input name="${name}" ${attributes} value="${escapeHtml(values[name] ?? '')}" /></label>`;
  return `<form id="account-form" class="account-form" novalidate>
      <p class="section-caption">MAILKONTO VERBINDEN · IMAP &amp; SMTP</p>
      <label>Mailanbieter<select name="provider"></select><span class="field-hint" id="provider-hint"></span></label>
      ${field('name', 'Dein Name', 'required')}
      ${field('email', 'E-Mail-Adresse', 'type="email" required')}
      ${field('username', 'Benutzername', 'placeholder="Meist deine E-Mail-Adresse"')}
      ${field('password', 'Mail-Passwort / App-Passwort', 'type="password" required')}
      <div class="form-columns">${field('imapHost', 'IMAP-Server', 'required placeholder="imap.example.org"')}
      ${field('imapPort', 'IMAP-Port (TLS)', 'type="number" min="1" max="65535" required')}</div>
      <div class="form-columns">${field('smtpHost', 'SMTP-Server', 'required')}
      <label>SMTP-Verschlüsselung<select name="smtpPort"><option value="465">TLS · Port 465</option>
        <option value="587"${Number(values.smtpPort) === 587 ? ' selected' : ''}>STARTTLS · Port 587</option></select></label></div>
      ${withPassword ? field('masterPassword', 'App-Passwort zum Verschlüsseln', 'type="password" minlength="8" required placeholder="Mindestens 8 Zeichen"') : ''}
      <p class="form-error" id="account-error"></p>
      <button type="submit" class="button primary"${isNative() ? '' : ' disabled'}>Verbindung prüfen &amp; speichern</button>
    </form>`;
}

export function openSettings(options = {}) {
  closeSidebar();
  const dialog = $('settings-dialog');
  const native = isNative();
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2 id="settings-title">Dein Quillmarch</h2>
        <button type="button" class="icon-button" data-settings-close aria-label="Schließen">${icon('close')}</button></div>
      <div class="info-box"><strong>Dein Postfach. Direkt auf deinem Gerät.</strong>Die App verbindet sich direkt mit deinem Mailanbieter. Dein Passwort wird verschlüsselt auf diesem Gerät gespeichert.</div>
      ${native ? '' : '<p class="settings-intro">Du siehst die Browser-Vorschau. Echte Mailkonten verbindest du in der installierten Windows- oder Android-App.</p>'}
      ${accountForm(provider.demo ? demoAccount : provider.account ?? {}, true)}
      <button type="button" class="button" id="outlook-settings"${native ? '' : ' disabled'}>Outlook / Microsoft 365 verbinden</button>
      <div class="settings-calendar"><strong>Kalender</strong><p>Mit einem Quillmarch-Konto kannst du deinen Kalender zwischen Geräten abgleichen. Unter „Kalender verbinden“ kannst du Google-/Outlook-iCal-Abonnements oder einen CalDAV-Kalender hinzufügen.</p></div>
      <div class="settings-ai"><strong>KI ist optional</strong></div>
      <p class="settings-version">Quillmarch 0.7.18 · Windows, Android &amp; Web</p>
    </div>`;
  dialog.querySelector('[data-settings-close]').addEventListener('click', () => dialog.close());
  bindProviderPresets(dialog.querySelector('#account-form'));
  const navigation = settingsNavigation(dialog, {
    initial: options.newAccount ? 'accounts' : null,
    native,
    installed: isInstalled(),
    calendar: () => toast('Der Kalender folgt in Kürze.'),
    cloud: () => toast('Das Quillmarch-Konto folgt in Kürze.'),
  });
  const replay = document.createElement('button');
  replay.type = 'button';
  replay.className = 'button';
  replay.textContent = 'Einführung ansehen';
  replay.addEventListener('click', () => {
    dialog.close();
    openIntroduction();
  });
  navigation.slot('app')?.prepend(replay);
  dialog.showModal();
}

export async function startNative() {
  state.nativeGate = 'checking';
  state.startupError = '';
  render();
  try {
    const status = await invoke('account_status');
    if (status?.locked || (status?.configured && status?.account)) {
      // Unlocking and opening an account arrive with the account screens.
      state.nativeGate = status.locked ? 'locked' : 'welcome';
    } else {
      state.nativeGate = introductionFinished() ? 'welcome' : 'introduction';
    }
  } catch (error) {
    state.nativeGate = 'error';
    state.startupError = error.message;
  }
  render();
}

function bind() {
  $('menu-toggle').addEventListener('click', () => setSidebar(!$('sidebar').classList.contains('open')));
  $('sidebar-backdrop').addEventListener('click', () => setSidebar(false));
  for (const id of ['settings', 'profile', 'connection']) $(id).addEventListener('click', () => openSettings());
  $('addressbook').addEventListener('click', () => toast('Bitte zuerst dein Postfach einrichten.'));
  $('folders').addEventListener('click', (event) => {
    const target = event.target.closest('button');
    if (!target || target.disabled) return;
    if (target.id === 'unread-inbox') openMailView('INBOX', true);
    else if (target.dataset.folder) openMailView(target.dataset.folder, false);
  });
  $('mail-content').addEventListener('click', (event) => {
    const tab = event.target.closest('[data-filter]');
    if (tab) {
      state.filter = tab.dataset.filter;
      render();
    }
  });
  $('search').addEventListener('input', (event) => {
    state.query = event.target.value;
    render();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && $('sidebar').classList.contains('open')) setSidebar(false);
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k' && state.view === 'mail') {
      event.preventDefault();
      $('search').focus();
    }
  });
}

installBackNavigation(() => closeSidebar());
hydrateIcons();
bind();
render();

if (isInstalled()) {
  startNative();
} else {
  loadFolder().catch((error) => toast(error.message, true));
}
