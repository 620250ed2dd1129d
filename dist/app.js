// The page's entry module: start-up and the unlock gate, accounts and the mailbox switcher, the
// mail list, the reader with its message actions, the settings dialog and the automatic checks.
import { isInstalled, isNative, invoke, MailProvider } from './native.js';
import { DemoProvider } from './demo.js';
import { UnifiedProvider } from './multi.js';
import { hydrateIcons, icon } from './icons.js';
import { installBackNavigation } from './navigation.js';
import { finishIntroduction, introductionFinished, openIntroduction, renderIntroduction } from './onboarding.js';
import { bindProviderPresets } from './providers.js';
import { setProfileRefresh } from './profile-sync.js';
import {
  MailViews,
  captureListAnchor,
  providerKey,
  rememberMailView,
  restoreListAnchor,
  restoreMailView,
  viewKey,
} from './mail-view.js';
import { busyWhile, escapeHtml, formAccepted, initials, newestFirst } from './shared.js';
import { appRequest, extraSettings } from './settings-extra.js';
import { runningVersion, startUpdateChecks } from './updates.js';
import { loadProfilePreferences, saveProfilePreferences } from './profile-preferences.js';
import { teamRequest } from './team.js';
import { passwordOnly, unlockStatus } from './unlock.js';
import { startCalendarMaintenance } from './calendar-maintenance.js';

const $ = (id) => document.getElementById(id);
const bridge = isInstalled();

function readLocal(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeLocal(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Storage is a convenience here; the page works without it.
  }
}

// ---------------------------------------------------------------------------------------------
// State

const pageSize = 30;

let provider = new DemoProvider();

export const state = {
  nativeGate: bridge ? 'checking' : null,
  startupError: '',
  unlock: { supported: false, mode: 'password' },
  aiPreferences: { enabled: !bridge && readLocal('corvalis-ai-disabled') !== 'true', openai: true, ridgeNote: true },
  accounts: [],
  webEmpty: false,
  folders: [],
  folder: 'INBOX',
  unreadInbox: readLocal('corvalis-unread-inbox') === 'true',
  messages: [],
  selected: new Set(),
  open: null,
  filter: 'all',
  kindFilter: 'all',
  query: '',
  page: 0,
  loading: false,
  busy: false,
  loadId: 0,
  next: null,
  total: 0,
  view: 'mail',
  compact: readLocal('corvalis-compact') === 'true',
};

let mailboxGeneration = 0;
let mailSessionStarted = false;
let profileMailboxRefreshPending = false;
let profileActiveId = null;
let introduction = null;

// The mail list's structures.
const mailViews = new MailViews();
const mailboxViews = new Map();
let activeListKey = null;
let readView = { key: null, rows: new Map() };
let folderRequest = null;
// The message being fetched for the reader, shown as under way until it is on screen.
let openingMessage = null;
let messageRevision = 0;
let pendingMessageUpdate = null;
const pendingReadReceipts = [];
let pendingListScroll = null;
let pendingListAnchor = '';
let renderedListKey = null;
let readerListScroll = 0;
let readerListAnchor = '';
let searchTimer = null;

// The refresh line and the automatic checks.
const pollChoices = new Set([0, 30, 60, 300, 900, 1800, 3600]);
const mailRefresh = {
  last: 0,
  error: '',
  checking: false,
  pendingRender: false,
  pollSeconds: 30,
  backgroundEnabled: false,
  backgroundMinutes: 15,
  androidPush: false,
  platform: null,
};
let pollSeconds = 30;
let nextInboxCheck = Date.now() + 30000;
let checkingInbox = false;
let lastResume = 0;

// Screens of later parts of the interface plug in here; until then their buttons say so.
const soon = (what) => toast(`${what} folgt in Kürze.`);

// The knowledge service's summaries and classifications of list rows; without it rows show
// their own text and have no classification.
let summaries = null;
let ridgenote = null;

// The mailbox's own code: the composer, the reading view's parts and the list's swipes.
let configureComposer, markComposerDirty, openComposer;
let bindConversation, quotedHistory, splitQuotedText;
let bindMailDisplay, mailDisplaySettings, senderDisclosure;
let installMailSwipes, swipeSettings, showSwipeSummary;
let bindInvitationActions, invitationCards;

// The writing assistant of the reading view and the composer; the swipe summary asks it too.
let assistant = null;

// The calendar screen, one per window.
export let calendar = null;

// The screens a new user does not meet first load with their first use, so that the start screen
// waits for none of them: the mailbox's own (its list's and reading view's code, the composer,
// calendar, assistant, knowledge service) once the gate opens, the others when their button is
// pressed.
let mailboxScreens = null;
function loadMailboxScreens() {
  mailboxScreens ??= Promise.all([
    import('./calendar.js'),
    import('./assistant.js'),
    import('./ridgenote.js'),
    import('./composer.js'),
    import('./conversation.js'),
    import('./mail-display.js'),
    import('./swipes.js'),
    import('./swipe-summary.js'),
    import('./invitations.js'),
    import('./summaries.js'),
  ]).then(
    ([calendarModule, assistantModule, ridgenoteModule, composer, conversation, mailDisplay, swipes, swipeSummary, invitations, summaryModule]) => {
      // Runs once: only a failed load is tried again.
      ({ configureComposer, markComposerDirty, openComposer } = composer);
      ({ bindConversation, quotedHistory, splitQuotedText } = conversation);
      ({ bindMailDisplay, mailDisplaySettings, senderDisclosure } = mailDisplay);
      ({ installMailSwipes, swipeSettings } = swipes);
      ({ showSwipeSummary } = swipeSummary);
      ({ bindInvitationActions, invitationCards } = invitations);
      summaries = new summaryModule.SummaryIndex(() => state.aiPreferences.enabled);
      setUpComposer();
      installMailSwipes($('mail-content'), { available: swipeAvailable, describe: swipeText, run: swipeAction });
      calendar = new calendarModule.Calendar(toast);
      // The cloud account dialog is reached the way the sidebar reaches it.
      calendar.openAccount = () => $('cloud-account').click();
      assistant = new assistantModule.WritingAssistant(toast, openComposer, markComposerDirty);
      ridgenote = new ridgenoteModule.Ridgenote((message, error) => toast(message, error), (mode, message) => openComposer(mode, message), markComposerDirty);
    },
    (error) => {
      mailboxScreens = null;
      throw error;
    },
  );
  return mailboxScreens;
}

let cloudScreen = null;
function cloudAccount() {
  cloudScreen ??= import('./cloud.js').then(
    ({ CloudAccount }) => new CloudAccount(toast),
    (error) => {
      cloudScreen = null;
      throw error;
    },
  );
  return cloudScreen;
}

// ---------------------------------------------------------------------------------------------
// Toast and small helpers

// Runs `then` once the next frame is drawn, or after a second where none comes (a window started
// hidden draws none).
function afterFirstFrame(then) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    then();
  };
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, 1000);
}

// A dialog opened with showModal lies in the top layer, above every z-index, and makes the rest of
// the page inert: the toast therefore lives in the modal dialog opened last, else in the page.
const toastElement = document.getElementById('toast');
const modalOrder = [];
function placeToast() {
  const open = [...document.querySelectorAll('dialog')].filter((dialog) => dialog.matches(':modal'));
  for (let index = modalOrder.length - 1; index >= 0; index -= 1) if (!open.includes(modalOrder[index])) modalOrder.splice(index, 1);
  for (const dialog of open) if (!modalOrder.includes(dialog)) modalOrder.push(dialog);
  const host = modalOrder.at(-1) ?? document.body;
  if (toastElement.parentElement !== host) host.append(toastElement);
}
new MutationObserver(placeToast).observe(document.body, { subtree: true, childList: true, attributeFilter: ['open'] });

let toastTimer = null;
export function toast(message, error = false) {
  const element = toastElement;
  clearTimeout(toastTimer);
  element.textContent = message;
  element.classList.toggle('error', error);
  element.hidden = false;
  toastTimer = setTimeout(() => {
    element.hidden = true;
  }, error ? 10000 : 4500);
}

const anyDialogOpen = () => document.querySelector('dialog[open]') !== null;

// Redraws replace elements; the focused one is found again by what it stands for, so that a
// keyboard user keeps their place when new mail comes in.
const focusKeys = ['open', 'star', 'select', 'unread', 'filter', 'page', 'action', 'folder', 'attachment', 'refresh', 'density'];

function focusedKey(container) {
  const active = document.activeElement;
  if (!active || !container.contains(active) || active === container) return null;
  if (active.id) return `#${CSS.escape(active.id)}`;
  for (const key of focusKeys) {
    const value = active.dataset?.[key];
    if (value !== undefined) return `[data-${key}="${CSS.escape(value)}"]`;
  }
  return null;
}

function refocus(container, key) {
  if (key) container.querySelector(key)?.focus({ preventScroll: true });
}

function setMarkup(element, markup) {
  if (element.dataset.markup === markup) return;
  const key = focusedKey(element);
  element.innerHTML = markup;
  element.dataset.markup = markup;
  refocus(element, key);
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

const folderNames = {
  inbox: 'Posteingang',
  sent: 'Gesendet',
  drafts: 'Entwürfe',
  archive: 'Archiv',
  trash: 'Papierkorb',
  junk: 'Spam',
};
const folderIcons = { inbox: 'inbox', sent: 'send', drafts: 'edit', archive: 'archive', trash: 'trash', junk: 'info' };
const onlyInbox = () => ({ path: 'INBOX', type: 'inbox', name: 'Posteingang', unread: 0 });

function folderLabel(folder) {
  return folderNames[folder?.type] ?? folder?.name ?? 'Posteingang';
}

function folderTitle() {
  if (state.unreadInbox) return 'Ungelesen';
  if (provider.unified && state.folder === 'INBOX') return 'Gemeinsamer Posteingang';
  const folder = state.folders.find((candidate) => candidate.path === state.folder);
  if (!folder) return 'Posteingang';
  return folderNames[folder.type] ?? (folder.name || 'Posteingang');
}

function shortTime(date) {
  const value = new Date(date ?? '');
  if (Number.isNaN(value.getTime())) return '';
  const now = new Date();
  if (value.toDateString() === now.toDateString()) {
    return value.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
  }
  return value.toLocaleDateString('de-DE', { day: 'numeric', month: 'short' });
}

function fullDate(date) {
  const value = new Date(date ?? '');
  if (Number.isNaN(value.getTime())) return '';
  const day = value.toLocaleDateString('de-DE', { day: 'numeric', month: 'long', year: 'numeric' });
  const time = value.toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' });
  return `${day}, ${time}`;
}

function senderText(from) {
  return from?.name || from?.address || 'Unbekannter Absender';
}

function avatar(from, large = false) {
  const text = String(from?.name || from?.address || '');
  const palette = [...text].reduce((sum, character) => sum + character.codePointAt(0), 0) % 6;
  return `<span class="sender-avatar${large ? ' large' : ''} avatar-${palette}">${escapeHtml(initials(from?.name || from?.address))}</span>`;
}

const accountIds = (accounts) =>
  accounts
    .map((account) => account.id)
    .sort()
    .join(',');

function providerAccounts(current = provider) {
  if (current.demo) return [];
  return current.unified ? current.providers.map((member) => member.account) : [current.account];
}

// ---------------------------------------------------------------------------------------------
// Start-up and the gate

// The program tells the start screen with the document itself: "new" for a first start without a
// profile, "locked" for a stored profile behind the password gate. The screen is then drawn in the
// window's first frame instead of after the answers, each of which waits for that frame. Only the
// first start reads it; later ones ask.
let startState = document.documentElement.dataset.start ?? '';
const newUserGate = () => (introductionFinished() ? 'welcome' : 'introduction');
const startToldByDocument = () => startState === 'new' || startState === 'locked';

export async function startNative() {
  state.startupError = '';
  const known = startState;
  const told = startToldByDocument();
  startState = '';
  if (told) {
    if (known === 'locked') state.unlock = passwordOnly();
    state.nativeGate = known === 'new' ? newUserGate() : 'locked';
    render();
    return;
  }
  state.nativeGate = 'checking';
  render();
  try {
    const status = await invoke('account_status');
    if (status?.locked) {
      state.unlock = await unlockStatus();
      if (state.unlock.supported && (state.unlock.mode === 'auto' || state.unlock.mode === 'device')) {
        try {
          const account = await invoke('device_unlock');
          if (account) {
            await useAccount(account);
            return;
          }
          await startNative();
          return;
        } catch (error) {
          state.startupError = error.message;
        }
      }
      state.nativeGate = 'locked';
    } else if (status?.configured && status?.account) {
      await useAccount(status.account);
      return;
    } else {
      let shared = [];
      try {
        const answer = await teamRequest({ operation: 'list' });
        shared = Array.isArray(answer) ? answer : [];
      } catch {
        shared = [];
      }
      if (shared.length > 0) {
        await useAccount(shared[0]);
        return;
      }
      state.nativeGate = newUserGate();
    }
  } catch (error) {
    state.nativeGate = 'error';
    state.startupError = error.message;
  }
  render();
}

function gateHeading() {
  const locked = state.nativeGate === 'locked';
  document.title = `Quillmarch – ${locked ? 'Entsperren' : 'Einrichten'}`;
  const subline =
    state.nativeGate === 'introduction'
      ? 'Lerne die wichtigsten Funktionen in drei kurzen Schritten kennen.'
      : locked
        ? 'Entsperre deine App, um Postfächer und Kalender zu öffnen.'
        : 'Melde dich an oder richte dein erstes Postfach ein.';
  $('mail-heading').innerHTML = `<div class="page-heading"><div><p class="eyebrow">DEINE E-MAILS. GUT SORTIERT.</p>
    <h1>${locked ? 'Willkommen zurück' : 'Willkommen bei Quillmarch'}<span class="heading-dot">.</span></h1>
    <p>${subline}</p></div></div>`;
}

function deviceUnlockLabel() {
  if (state.unlock.mode === 'auto') return 'Mit Geräteschlüssel entsperren';
  return state.unlock.biometricAvailable ? 'Mit Fingerabdruck oder Geräte-PIN entsperren' : 'Mit Android-Gerätesperre entsperren';
}

async function unlockWith(run, buttons, pressed) {
  for (const button of buttons) button.disabled = true;
  pressed.setAttribute('aria-busy', 'true');
  try {
    const account = await run();
    if (account?.warning) toast(account.warning, true);
    if (account) await useAccount(account);
    else await startNative();
  } catch (error) {
    const line = $('startup-unlock-error');
    if (line) line.textContent = error.message;
  } finally {
    pressed.removeAttribute('aria-busy');
    for (const button of buttons) button.disabled = false;
  }
}

function renderLockedForm(content) {
  content.innerHTML = `<section class="login-card">
      <form id="startup-unlock" class="dialog-form" novalidate>
        <h2>Quillmarch entsperren</h2>
        ${state.unlock.supported ? `<button type="button" class="button" id="startup-device-unlock">${escapeHtml(deviceUnlockLabel())}</button>` : ''}
        <label>App-Passwort<input type="password" name="masterPassword" required autocomplete="current-password" /></label>
        <p class="field-hint">Wenn du diese App über dein Quillmarch-Konto eingerichtet hast, verwende das Quillmarch-Passwort der ersten Anmeldung. Bei direkter Postfacheinrichtung verwende dein gewähltes App-Passwort.</p>
        <p class="form-error" id="startup-unlock-error" role="alert"></p>
        <div class="dialog-footer"><button type="submit" class="button primary">Entsperren</button></div>
      </form></section>`;
  const form = $('startup-unlock');
  const submit = form.querySelector('[type=submit]');
  const device = $('startup-device-unlock');
  const field = form.elements.namedItem('masterPassword');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!formAccepted(form, $('startup-unlock-error'))) return;
    const masterPassword = field.value;
    unlockWith(async () => {
      const account = await invoke('account_unlock', { masterPassword });
      field.value = '';
      return account;
    }, [submit], submit);
  });
  device?.addEventListener('click', () => unlockWith(() => invoke('device_unlock'), [submit, device], device));
  field.focus();
}

function renderGate() {
  gateHeading();
  const content = $('mail-content');
  const stage = state.nativeGate;
  // The same stage is not drawn again, so that a typed password or the introduction's focus stays.
  if (content.dataset.gate === stage && content.firstElementChild) {
    if (stage === 'locked') $('startup-unlock-error').textContent = state.startupError;
    return;
  }
  content.dataset.gate = stage;
  introduction = null;
  if (stage === 'introduction') {
    introduction = renderIntroduction(content, {
      finish: () => {
        state.nativeGate = 'welcome';
        render();
      },
    });
  } else if (stage === 'checking') {
    content.innerHTML = '<section class="login-card"><p role="status">Dein App-Profil wird geprüft …</p></section>';
  } else if (stage === 'error') {
    content.innerHTML = `<section class="login-card"><h2>Das App-Profil konnte nicht geöffnet werden</h2>
      <p role="alert">${escapeHtml(state.startupError)}</p>
      <button type="button" class="button primary" id="startup-retry">Erneut versuchen</button></section>`;
    $('startup-retry').addEventListener('click', (event) => busyWhile(event.currentTarget, () => startNative()));
  } else if (stage === 'locked') {
    renderLockedForm(content);
    $('startup-unlock-error').textContent = state.startupError;
  } else {
    content.innerHTML = `<section class="login-card" id="login-container" hidden></section>
      <section class="login-card"><h2>Postfach direkt einrichten</h2>
      <p>Verbinde Gmail, iCloud, Outlook oder ein anderes IMAP-Postfach direkt auf diesem Gerät. Dafür brauchst du kein Quillmarch-Konto. KI-Funktionen sind optional.</p>
      <div class="dialog-footer"><button type="button" class="button primary" id="start-onboarding">Einrichtungsassistent starten</button>
      <button type="button" class="button" id="replay-introduction">Einführung ansehen</button></div></section>`;
    $('start-onboarding').addEventListener('click', (event) => busyWhile(event.currentTarget, () => openSettings({ onboarding: true })));
    $('replay-introduction').addEventListener('click', () => openIntroduction());
    const container = $('login-container');
    cloudAccount()
      .then((cloud) => cloud.open({ container }))
      .catch((error) => toast(error.message, true));
  }
}

// ---------------------------------------------------------------------------------------------
// Accounts

export async function useAccount(account) {
  if (bridge) finishIntroduction();
  const generation = ++mailboxGeneration;
  const current = () => generation === mailboxGeneration;
  const screens = loadMailboxScreens();
  let saved = null;
  if (!mailSessionStarted) {
    mailSessionStarted = true;
    saved = await restoreMailView();
    if (!current()) return;
  }
  retainList();
  provider = new MailProvider(account);
  state.accounts = [account];
  await refreshAccounts(false);
  if (!current()) return;
  if (!state.accounts.some((known) => known.id === account.id)) state.accounts.push(account);

  const savedId = typeof saved?.accountId === 'string' ? saved.accountId : null;
  if (savedId && savedId !== 'all') {
    if (savedId.startsWith('team:')) {
      await refreshAccounts();
      if (!current()) return;
    }
    const named = state.accounts.find((known) => known.id === savedId);
    if (named) provider = new MailProvider(named);
  } else if (savedId === 'all') {
    provider = new UnifiedProvider(state.accounts, account);
  }

  await screens;
  if (!current()) return;
  state.nativeGate = null;
  state.webEmpty = false;
  const ownView = saved && (provider.unified ? saved.accountId === 'all' : saved.accountId === provider.account.id);
  const opening = resetMailbox(ownView ? saved : null);

  Promise.allSettled([loadProfilePreferences(), invoke('ai_preferences')]).then(([preferences, ai]) => {
    if (!current()) return;
    if (preferences.status === 'fulfilled') state.compact = preferences.value?.compact === true;
    if (preferences.status === 'fulfilled') calendar.useHiddenCalendars(preferences.value?.hiddenCalendars);
    if (ai.status === 'fulfilled' && ai.value && typeof ai.value === 'object') state.aiPreferences = { ...ai.value };
    summaries.refresh();
    if (!state.loading && !state.open) render();
  });

  await opening;
  if (!current()) return;
  calendar
    .init()
    .then(() => calendar.render())
    .catch((error) => toast(error.message, true));
  if (bridge) invoke('background_configure').catch((error) => toast(error.message, true));

  const before = accountIds(state.accounts);
  await refreshAccounts();
  if (!current()) return;
  if (provider.unified && accountIds(state.accounts) !== before) {
    provider = new UnifiedProvider(state.accounts, provider.account);
    await resetMailbox(navigationState());
  } else {
    renderSidebar();
  }
}

export async function refreshAccounts(includeTeams = true) {
  if (provider.demo) return;
  const own = provider;
  try {
    const answer = await invoke('account_list');
    state.accounts = Array.isArray(answer?.accounts) ? [...answer.accounts] : [];
  } catch {
    state.accounts = own.account ? [own.account] : [];
    return;
  }
  if (!includeTeams) return;
  try {
    const shared = await teamRequest({ operation: 'list' });
    if (Array.isArray(shared)) state.accounts = [...state.accounts, ...shared];
  } catch {
    // Personal accounts stay usable without the cloud account.
  }
}

export async function switchMailbox(id) {
  retainList();
  rememberNavigation();
  try {
    if (id === 'all') {
      // A switch to the combined view outranks a mailbox that is still opening.
      mailboxGeneration += 1;
      provider = new UnifiedProvider(state.accounts, provider.account);
      await resetMailbox();
    } else {
      const account = await invoke('account_select', { id });
      await useAccount(account);
    }
  } catch (error) {
    toast(error.message, true);
    render();
  }
  closeSidebar();
}

export async function applySyncedProfile() {
  if (!bridge) return;
  const generation = mailboxGeneration;
  await loadMailboxScreens();
  const [list, preferences, ai, teams] = await Promise.allSettled([
    invoke('account_list'),
    loadProfilePreferences({ migrate: false }),
    invoke('ai_preferences'),
    teamRequest({ operation: 'list' }),
  ]);
  for (const answer of [list, preferences, ai]) if (answer.status === 'rejected') throw answer.reason;
  if (generation !== mailboxGeneration) return;

  const before = accountIds(providerAccounts());
  const personal = Array.isArray(list.value?.accounts) ? list.value.accounts : [];
  const shared =
    teams.status === 'fulfilled' && Array.isArray(teams.value) ? teams.value : state.accounts.filter((account) => account.shared);
  state.accounts = [...personal, ...shared];
  profileActiveId = list.value?.activeId ?? null;
  const fresh = (account) => state.accounts.find((known) => known.id === account?.id);
  if (provider.unified) {
    for (const member of provider.providers) member.account = fresh(member.account) ?? member.account;
    provider.account = fresh(provider.account) ?? provider.account;
  } else if (!provider.demo) {
    provider.account = fresh(provider.account) ?? provider.account;
  }
  let changed;
  if (provider.demo) changed = state.accounts.length > 0;
  else if (provider.unified) changed = accountIds(state.accounts) !== before;
  else changed = !fresh(provider.account);
  if (changed) profileMailboxRefreshPending = true;

  state.compact = preferences.value?.compact === true;
  if (ai.value && typeof ai.value === 'object') state.aiPreferences = { ...ai.value };
  calendar.useHiddenCalendars(preferences.value?.hiddenCalendars);
  await calendar.init().catch((error) => toast(error.message, true));
  if (generation !== mailboxGeneration) return;

  mailViews.clear();
  renderSidebar();
  if (reconcileProfileMailboxes()) return;
  if (state.nativeGate === null && state.view === 'mail' && !state.open) {
    const anchor = window.scrollY >= 1 ? captureListAnchor() : '';
    render();
    if (anchor) restoreListAnchor(anchor);
  }
  if (state.nativeGate === null && state.view === 'calendar') calendar.render();
  summaries.refresh();
  window.dispatchEvent(new Event('profile-synchronized'));
}

function reconcileProfileMailboxes() {
  if (!profileMailboxRefreshPending || state.open || state.busy || state.loading || anyDialogOpen()) return false;
  profileMailboxRefreshPending = false;
  const chosen = state.accounts.find((account) => account.id === profileActiveId) ?? state.accounts[0];
  const wasCalendar = state.view === 'calendar';
  if (!chosen) {
    state.loadId += 1;
    provider = new DemoProvider();
    state.messages = [];
    state.folders = [];
    state.selected.clear();
    state.webEmpty = true;
    if (bridge) state.nativeGate = 'welcome';
    render();
    return true;
  }
  const switched = provider.unified
    ? (() => {
        const active = state.accounts.find((account) => account.id === provider.account?.id) ?? chosen;
        provider = new UnifiedProvider(state.accounts, active);
        return resetMailbox(navigationState());
      })()
    : useAccount(chosen);
  switched
    .then(() => {
      if (wasCalendar) showArea('calendar');
    })
    .catch((error) => toast(error.message, true));
  return true;
}

export function showArea(view) {
  if (state.nativeGate !== null || view === state.view) return;
  clearReadView();
  state.view = view;
  if (calendar) calendar.active = view === 'calendar';
  closeSidebar();
  render();
  if (view === 'calendar') calendar?.reload();
}

// ---------------------------------------------------------------------------------------------
// Side bar

function renderAccounts() {
  const box = $('mail-accounts');
  box.hidden = provider.demo || state.view === 'calendar' || state.nativeGate !== null;
  if (box.hidden) {
    setMarkup(box, '');
    return;
  }
  const options = state.accounts
    .filter((account) => account.role !== 'read')
    .map((account) => {
      const selected = !provider.unified && account.id === provider.account?.id ? ' selected' : '';
      return `<option value="${escapeHtml(account.id)}"${selected}>${escapeHtml(account.email)}</option>`;
    })
    .join('');
  setMarkup(box, `<label for="account-switch">Postfächer</label>
    <select id="account-switch"${state.busy || state.loading ? ' disabled' : ''}>
      <option value="all"${provider.unified ? ' selected' : ''}>Alle Postfächer</option>${options}</select>
    <button type="button" class="button quiet small" id="add-mailbox">Postfach hinzufügen</button>`);
}

function renderFolders() {
  const nav = $('folders');
  nav.hidden = state.nativeGate !== null || state.webEmpty || state.view === 'calendar';
  if (nav.hidden) {
    setMarkup(nav, '');
    return;
  }
  const inbox = state.folders.find((folder) => folder.type === 'inbox');
  // The unread view always shows its number; folders only when it is not 0.
  const button = (attributes, symbol, name, count, active, disabled, always = false) =>
    `<button type="button" class="folder-button${active ? ' active' : ''}" ${attributes}${disabled ? ' disabled' : ''}>` +
    `${icon(symbol)}<span class="folder-name">${escapeHtml(name)}</span>` +
    (count || always ? `<span class="folder-count">${escapeHtml(count ?? 0)}</span>` : '') +
    '</button>';
  setMarkup(
    nav,
    '<p class="section-caption">DEINE E-MAILS</p>' +
    button('id="unread-inbox"', 'mailOpen', 'Ungelesen', inbox?.unread ?? 0, state.unreadInbox, state.busy || !inbox, true) +
    state.folders
      .map((folder) =>
        button(
          `data-folder="${escapeHtml(folder.path)}"`,
          folderIcons[folder.type] ?? 'folder',
          folderLabel(folder),
          folder.unread,
          !state.unreadInbox && folder.path === state.folder,
          state.busy,
        ),
      )
      .join(''),
  );
}

function renderSidebar() {
  const gate = state.nativeGate !== null;
  const calendar = state.view === 'calendar';
  document.body.classList.toggle('login-required', gate);
  for (const id of ['compose', 'area-mail', 'area-calendar']) $(id).disabled = gate;
  const search = $('search');
  search.disabled = gate || state.webEmpty || calendar || state.busy;
  search.placeholder = calendar ? 'Dein Kalender' : 'Absender oder Betreff suchen';
  $('cloud-account').textContent = gate ? 'Bei Quillmarch anmelden' : 'Quillmarch-Konto & Sync';
  let connection;
  if (gate) connection = 'Nicht angemeldet';
  else if (state.webEmpty) connection = 'Noch kein Postfach verbunden';
  else if (provider.demo) connection = 'Vorschau mit Beispieldaten';
  else if (provider.unified) connection = 'Alle verbundenen Postfächer';
  else connection = provider.account?.email ?? '';
  $('connection-label').textContent = connection;
  $('profile').textContent = initials(provider.account?.name || provider.account?.email);
  $('sidebar').setAttribute('aria-label', calendar ? 'Kalendernavigation' : 'Mailordner');
  $('menu-toggle').setAttribute('aria-label', calendar ? 'Kalendernavigation öffnen' : 'Ordner öffnen');
  $('sidebar-backdrop').setAttribute('aria-label', calendar ? 'Kalendernavigation schließen' : 'Ordner schließen');
  document.querySelector('.sidebar-note').hidden = calendar;
  $('compose-label').textContent = calendar ? 'Neuer Termin' : 'Neue Nachricht';
  $('calendar-navigation').hidden = gate || !calendar;
  $('area-mail').classList.toggle('active', !calendar);
  $('area-calendar').classList.toggle('active', calendar);
  $('semantic-search').hidden =
    calendar || provider.demo || !state.aiPreferences.enabled || !state.aiPreferences.ridgeNote || gate;
  renderAccounts();
  renderFolders();
}

// ---------------------------------------------------------------------------------------------
// Mail list

const listKey = () => viewKey(provider, state.folder, state.unreadInbox, state.query);

export function isUnreadView() {
  return state.view === 'mail' && (state.unreadInbox || state.filter === 'unread');
}

export function currentReadView() {
  const key = JSON.stringify([listKey(), state.filter, state.view]);
  if (readView.key !== key) readView = { key, rows: new Map() };
  return readView;
}

export function clearReadView() {
  readView = { key: null, rows: new Map() };
}

// A list of the shown view is on its way from the server, also behind rows already on screen.
function listFetching() {
  return state.loading || (folderRequest !== null && folderRequest.id === state.loadId);
}

export function retainList() {
  if (activeListKey === null) return;
  if (state.loading && state.messages.length === 0) return;
  mailViews.set(activeListKey, { messages: state.messages, total: state.total, next: state.next, page: state.page });
}

export function acceptList(result, append = false, preserve = false) {
  const incoming = Array.isArray(result?.messages) ? result.messages.filter((row) => row && typeof row === 'object') : [];
  let rows;
  if (append || (preserve && result?.completeLoaded !== true)) {
    const answered = new Map(incoming.map((row) => [row.id, row]));
    rows = state.messages.map((row) => answered.get(row.id) ?? row);
    const known = new Set(state.messages.map((row) => row.id));
    rows.push(...incoming.filter((row) => !known.has(row.id)));
  } else {
    rows = [...incoming];
  }
  if (isUnreadView()) {
    const view = currentReadView();
    const answered = new Map(incoming.map((row) => [row.id, row]));
    for (const [id, kept] of [...view.rows]) {
      const row = answered.get(id);
      if (row && !row.read) {
        view.rows.delete(id);
      } else if (row) {
        view.rows.set(id, structuredClone(row));
      } else {
        const index = rows.findIndex((candidate) => candidate.id === id);
        const copy = structuredClone(kept);
        if (index >= 0) rows[index] = copy;
        else rows.push(copy);
      }
    }
  }
  state.messages = rows;
  state.total = Number.isFinite(result?.total) ? result.total : rows.length;
  state.next = result?.next ?? null;
  summaries.context(provider, state.folder, rows);
}

export function visibleMessages() {
  const kept = isUnreadView() ? currentReadView().rows : new Map();
  const query = state.query.trim().toLowerCase();
  const kinds = state.aiPreferences.enabled && state.kindFilter !== 'all';
  return state.messages
    .filter((row) => !(state.unreadInbox || state.filter === 'unread') || !row.read || kept.has(row.id))
    .filter((row) => state.filter !== 'starred' || row.starred)
    .filter((row) => {
      if (!kinds) return true;
      const kind = summaries.kind(row);
      return state.kindFilter === 'unknown' ? !kind : kind === state.kindFilter;
    })
    .filter(
      (row) =>
        !provider.demo ||
        !query ||
        `${row.subject ?? ''} ${row.from?.name ?? ''} ${row.from?.address ?? ''}`.toLowerCase().includes(query),
    )
    .sort(newestFirst);
}

export async function refreshFolders() {
  const asked = provider;
  const revision = messageRevision;
  const folders = await asked.folders();
  if (asked !== provider || revision !== messageRevision) return;
  if (pendingMessageUpdate && pendingMessageUpdate.provider === asked) return;
  state.folders = Array.isArray(folders) ? folders : [];
  renderSidebar();
}

export function refreshMailView() {
  clearReadView();
  return loadFolder();
}

export async function loadFolder(append = false) {
  // Paging must not count a read twice: wait for the read receipts of this view first.
  const view = currentReadView();
  const receipts = pendingReadReceipts.filter((receipt) => receipt.view === view);
  if (receipts.length > 0) {
    await Promise.allSettled(receipts.map((receipt) => receipt.done));
    if (currentReadView() !== view) return;
  }
  if (pendingMessageUpdate && pendingMessageUpdate.provider === provider && pendingMessageUpdate.folder === state.folder) return;
  const key = listKey();
  // One request per list key; a request whose answer will be dropped no longer counts.
  if (!append && folderRequest && folderRequest.key === key && folderRequest.id === state.loadId) return;

  retainList();
  const id = ++state.loadId;
  const asked = provider;
  const folder = state.folder;
  const revision = messageRevision;
  const options = { unreadOnly: state.unreadInbox, query: state.query };
  const cursor = append ? state.next : null;
  const retained = append ? null : mailViews.get(key);
  const request = { key, id };
  folderRequest = request;
  state.selected.clear();
  const stale = () => state.loadId !== id || provider !== asked || messageRevision !== revision;

  if (!append) {
    activeListKey = null;
    state.messages = retained?.messages ?? [];
    state.total = retained?.total ?? 0;
    state.next = retained?.next ?? null;
    if (retained && Number.isInteger(retained.page)) state.page = retained.page;
  }
  state.loading = !append && !retained;
  if (retained) {
    activeListKey = key;
    summaries.context(provider, state.folder, state.messages);
  }

  try {
    if (!retained && typeof asked.cachedList === 'function') {
      const limit = append ? 100 : Math.max(100, pageSize * (state.page + 1));
      const stored = await asked.cachedList(folder, { ...options, cursor, limit });
      if (stale()) return;
      if (stored && Array.isArray(stored.value?.messages)) {
        acceptList(stored.value, append);
        mailRefresh.last = Number.isFinite(stored.savedAt) ? stored.savedAt : 0;
        activeListKey = key;
        state.loading = false;
      }
    }
    activeListKey = key;
    render();
    if (!state.loading) restoreListScroll();

    const shown = state.messages.length > 0;
    const listOptions = { ...options };
    if (!append && shown) listOptions.loadedIds = state.messages.map((row) => row.id).slice(0, 1000);
    try {
      const result = await asked.list(folder, cursor, listOptions);
      if (stale()) return;
      acceptList(result, append, !append && shown && !isUnreadView());
      if (result?.warning) toast(result.warning, true);
      recordMailRefresh();
      retainList();
    } catch (error) {
      if (stale()) return;
      recordMailRefresh(error.message);
      if (state.messages.length === 0) toast(error.message, true);
    }
  } finally {
    if (folderRequest === request) folderRequest = null;
    if (state.loadId === id && provider === asked) {
      state.loading = false;
      render();
      restoreListScroll();
    } else {
      renderRefreshStatus();
    }
  }
}

export function openMailView(folder, unreadInbox) {
  clearReadView();
  retainList();
  clearTimeout(searchTimer);
  searchTimer = null;
  state.page = 0;
  state.folder = folder;
  state.unreadInbox = unreadInbox;
  writeLocal('corvalis-unread-inbox', unreadInbox ? 'true' : 'false');
  state.open = null;
  state.filter = 'all';
  state.kindFilter = 'all';
  state.query = '';
  $('search').value = '';
  state.view = 'mail';
  closeSidebar();
  return loadFolder();
}

export async function resetMailbox(restored = null) {
  clearReadView();
  state.loadId += 1;
  folderRequest = null;
  state.busy = false;
  const navigation = restored ?? mailboxViews.get(providerKey(provider)) ?? null;
  state.query = typeof navigation?.query === 'string' ? navigation.query : '';
  state.filter = ['all', 'unread', 'starred'].includes(navigation?.filter) ? navigation.filter : 'all';
  state.kindFilter = ['all', 'human', 'process', 'unknown'].includes(navigation?.kindFilter) ? navigation.kindFilter : 'all';
  state.page = Number.isInteger(navigation?.page) && navigation.page >= 0 ? navigation.page : 0;
  if (navigation) state.unreadInbox = navigation.unreadOnly === true;
  $('search').value = state.query;
  state.view = 'mail';
  state.open = null;
  state.messages = [];
  state.selected.clear();
  activeListKey = null;
  mailRefresh.last = 0;
  mailRefresh.error = '';
  mailRefresh.pendingRender = false;
  state.loading = true;

  const opened = provider;
  let folders = [];
  if (typeof opened.cachedFolders === 'function') folders = (await opened.cachedFolders()) ?? [];
  if (opened !== provider) return;
  if (folders.length === 0) folders = [onlyInbox()];
  const inbox = folders.find((folder) => folder.type === 'inbox');
  if (!inbox && !navigation) state.unreadInbox = false;
  state.folders = folders;
  state.folder = navigation?.folder ?? inbox?.path ?? folders[0]?.path ?? 'INBOX';
  pendingListScroll = Number.isFinite(navigation?.scroll) ? Math.max(0, Math.round(navigation.scroll)) : 0;
  pendingListAnchor = typeof navigation?.anchor === 'string' ? navigation.anchor : '';

  await loadFolder();
  if (opened === provider) refreshFolders().catch((error) => recordMailRefresh(error.message));
}

// Where the user was, per provider and for the device.
export function navigationState() {
  return {
    accountId: provider.unified ? 'all' : provider.account?.id ?? '',
    folder: state.folder,
    unreadOnly: state.unreadInbox,
    query: state.query,
    filter: state.filter,
    kindFilter: state.kindFilter,
    page: state.page,
    scroll: pendingListScroll ?? Math.max(0, Math.round(window.scrollY)),
    anchor: pendingListAnchor || captureListAnchor(),
  };
}

export function rememberNavigation() {
  if (provider.demo || state.nativeGate !== null || state.webEmpty || state.open) return;
  const navigation = navigationState();
  mailboxViews.set(providerKey(provider), navigation);
  rememberMailView(navigation);
}

export function restoreListScroll() {
  if ((pendingListScroll === null && !pendingListAnchor) || state.open) return;
  if (!restoreListAnchor(pendingListAnchor)) window.scrollTo(0, pendingListScroll ?? 0);
  pendingListScroll = null;
  pendingListAnchor = '';
  rememberNavigation();
}

function searchFor(text) {
  clearTimeout(searchTimer);
  searchTimer = null;
  state.query = text;
  state.page = 0;
  state.selected.clear();
  state.open = null;
  if (!provider.demo) {
    state.loadId += 1;
    searchTimer = setTimeout(() => {
      searchTimer = null;
      loadFolder();
    }, 350);
  }
  render();
}

function listHeading(visibleCount) {
  const title = folderTitle();
  let subline;
  if (openingMessage && !state.open) subline = 'Nachricht wird geladen …';
  else if (state.loading) subline = 'Nachrichten werden geladen …';
  else if (state.unreadInbox) subline = `${state.total} ungelesene Nachrichten · ${provider.unified ? 'Alle Postfächer' : 'Posteingang'}`;
  else {
    const unread = state.messages.filter((row) => !row.read).length;
    subline = `${state.total} Nachrichten${unread ? ` · ${unread} ungelesen${state.next ? ' geladen' : ''}` : ''}`;
  }
  const keptNote =
    isUnreadView() && currentReadView().rows.size > 0 && visibleCount > 0
      ? '<p class="read-retention-note">Gerade gelesene Mails bleiben bis zum Aktualisieren oder Verlassen dieser Ansicht sichtbar.</p>'
      : '';
  return `<div class="page-heading"><div>
      <p class="eyebrow">${provider.demo ? 'DEIN POSTFACH ZUM AUSPROBIEREN' : 'DEINE E-MAILS. GUT SORTIERT.'}</p>
      <h1>${escapeHtml(title)}<span class="heading-dot">.</span></h1><p>${escapeHtml(subline)}</p>${keptNote}</div>
      <span class="mode-badge">${provider.demo ? 'Beispieldaten' : 'Direkt verbunden'}</span></div>`;
}

function rowMarkup(row) {
  const id = escapeHtml(row.id);
  const checked = state.selected.has(row.id);
  // Filled in place by the summary index's paint.
  const chip = `<span class="mail-kind" data-kind-id="${id}" data-kind="unknown" hidden></span>`;
  const summary = state.aiPreferences.enabled ? summaries.preview(row) : null;
  const preview = summary
    ? summary.label
      ? `${summary.label}: ${summary.text}`
      : summary.text
    : String(row.body ?? '').replace(/\s+/g, ' ').trim().slice(0, 150);
  const label =
    provider.demo && row.label ? `<span class="mail-label${row.label === 'Privat' ? ' green' : ''}">${escapeHtml(row.label)}</span>` : '';
  const origin = provider.unified && row.accountEmail ? `<span class="mailbox-origin">${escapeHtml(row.accountEmail)}</span>` : '';
  return `<li class="swipe-shell"><div class="message-row${row.read ? '' : ' unread'}${checked ? ' checked' : ''}">
      <input type="checkbox" class="row-checkbox" data-select="${id}" aria-label="Nachricht auswählen"${checked ? ' checked' : ''}${state.busy ? ' disabled' : ''} />
      <button type="button" class="star-button${row.starred ? ' starred' : ''}" data-star="${id}" aria-label="${row.starred ? 'Markierung entfernen' : 'Markieren'}" aria-pressed="${row.starred ? 'true' : 'false'}">${icon('star')}</button>
      <button type="button" class="message-link" data-open="${id}"${openingMessage === row.id && !state.open ? ' aria-busy="true"' : ''}>
        ${avatar(row.from)}
        <span class="sender-line"><span class="sender-name">${escapeHtml(senderText(row.from))}</span>${chip}</span>
        <span class="message-summary"><span class="message-subject">${label}${escapeHtml(row.subject || '(Ohne Betreff)')}</span>${origin}
          <span class="message-preview" data-summary-id="${id}" data-state="${summary ? 'summary' : 'text'}">${escapeHtml(preview)}</span></span>
        <span class="row-meta">${Array.isArray(row.attachments) && row.attachments.length ? icon('clip') : ''}<time>${escapeHtml(shortTime(row.date))}</time>${
          row.read ? '' : '<span class="unread-dot"></span>'
        }</span>
      </button>
      <button type="button" class="icon-button row-unread unread-action" data-unread="${id}" aria-label="Als ungelesen markieren" title="Als ungelesen markieren"${state.busy ? ' disabled' : ''}>${icon('mail')}</button>
    </div></li>`;
}

function emptyMarkup() {
  const [title, text] = state.loading
    ? ['Deine Mails kommen gleich.', 'Wir verbinden uns mit deinem Postfach.']
    : state.query.trim()
      ? ['Keine Treffer.', 'Versuche einen anderen Absender oder Betreff.']
      : (state.unreadInbox && state.filter === 'all' && state.kindFilter === 'all') || state.filter === 'unread'
        ? ['Alles gelesen.', 'Zeit für die Dinge außerhalb deines Postfachs.']
        : ['Hier ist noch Platz.', 'In dieser Ansicht gibt es noch keine Nachrichten.'];
  return `<div class="empty-state"><strong>${title}</strong>${text}</div>`;
}

function renderList() {
  const visible = visibleMessages();
  const pages = Math.max(1, Math.ceil(visible.length / pageSize));
  state.page = Math.min(Math.max(0, state.page), pages - 1);
  const rows = visible.slice(state.page * pageSize, (state.page + 1) * pageSize);
  document.title = `Quillmarch – ${folderTitle()}`;
  $('mail-heading').innerHTML = listHeading(visible.length);

  const unreadLoaded = state.messages.filter((row) => !row.read).length;
  const tabs = (state.unreadInbox
    ? [
        ['all', 'Alle ungelesenen'],
        ['starred', 'Markiert'],
      ]
    : [
        ['all', 'Alle Nachrichten'],
        ['unread', 'Ungelesen', unreadLoaded],
        ['starred', 'Markiert'],
      ])
    .map(
      ([filter, text, count]) =>
        `<button type="button" class="filter-tab${state.filter === filter ? ' active' : ''}" data-filter="${filter}">${text}${
          count ? `<span class="tab-count">${count}</span>` : ''
        }</button>`,
    )
    .join('');
  const density = `<button type="button" class="icon-button density-button" data-density aria-pressed="${state.compact}" aria-label="Kompakte Liste" title="Kompakte Liste">${icon('layout')}</button>`;

  const selectedOnPage = rows.filter((row) => state.selected.has(row.id)).length;
  const pageBox = `<input type="checkbox" id="select-page" aria-label="Alle Nachrichten dieser Seite auswählen"${
    rows.length > 0 && selectedOnPage === rows.length ? ' checked' : ''
  }${rows.length === 0 || state.busy ? ' disabled' : ''} />`;
  let tools;
  if (state.selected.size > 0) {
    const action = (name, symbol, text) =>
      `<button type="button" class="button small" data-action="${name}"${state.busy ? ' disabled' : ''}><span data-icon="${symbol}">${icon(symbol)}</span><span>${text}</span></button>`;
    tools = `<span class="selected-count">${state.selected.size} ausgewählt</span><div class="selection-actions">${action('unread', 'mail', 'Als ungelesen markieren')}${action(
      'read',
      'mailOpen',
      'Als gelesen markieren',
    )}${action('archive', 'archive', 'Archivieren')}${action('trash', 'trash', 'Löschen')}</div>`;
  } else {
    const fetching = listFetching();
    const refresh = `<button type="button" class="icon-button${fetching ? ' spinning' : ''}" data-refresh aria-label="Aktualisieren" title="Aktualisieren"${
      fetching || state.busy || mailRefresh.checking ? ' disabled' : ''
    }>${icon('refresh')}</button>`;
    const kinds =
      state.aiPreferences.enabled && state.aiPreferences.ridgeNote && !provider.demo
        ? `<select class="mail-kind-filter" data-kind-filter aria-label="Nachrichten nach KI-Einstufung filtern">${[
            ['all', 'Alle Einstufungen'],
            ['human', 'Menschen-Mails'],
            ['process', 'Prozess-Mails'],
            ['unknown', 'Ohne Einstufung'],
          ]
            .map(([value, text]) => `<option value="${value}"${state.kindFilter === value ? ' selected' : ''}>${text}</option>`)
            .join('')}</select>`
        : '<span class="toolbar-caption">Neueste zuerst</span>';
    tools = refresh + kinds;
  }
  const first = state.page * pageSize + 1;
  const paging = visible.length
    ? `${first}–${first + rows.length - 1} von ${visible.length}`
    : '0 Nachrichten';
  const pagination = `<span class="pagination"><span>${paging}</span>
      <button type="button" class="icon-button" data-page="previous" aria-label="Vorherige Seite"${state.page === 0 ? ' disabled' : ''}>${icon('chevronLeft')}</button>
      <button type="button" class="icon-button" data-page="next" aria-label="Nächste Seite"${(state.page + 1) * pageSize >= visible.length ? ' disabled' : ''}>${icon(
        'chevronRight',
      )}</button></span>`;
  const more = state.next
    ? `<div class="load-more"><button type="button" class="button" data-load-more${listFetching() || state.busy ? ' disabled' : ''}>Weitere Nachrichten laden</button>
        <span>Suche und Filter beziehen sich auf die geladenen Nachrichten.</span></div>`
    : '';
  $('mail-content').dataset.gate = '';
  $('mail-content').innerHTML = `<section class="mail-card${state.compact ? ' compact' : ''}">
      <div class="filter-bar"><div class="filter-tabs">${tabs}</div>${density}</div>
      <div class="list-toolbar">${pageBox}${tools}${pagination}</div>
      ${rows.length ? `<ul class="message-list">${rows.map(rowMarkup).join('')}</ul>` : emptyMarkup()}
      ${more}
      <div class="mail-card-footer"><p>Ein bisschen mehr Ordnung. Ein bisschen mehr Ruhe.</p>${
        provider.demo ? '<p>Vorschau · keine echten E-Mails</p>' : ''
      }</div></section>`;
  const box = $('select-page');
  box.indeterminate = selectedOnPage > 0 && selectedOnPage < rows.length;
  summaries.paint();
}

function pageRows() {
  const visible = visibleMessages();
  return visible.slice(state.page * pageSize, (state.page + 1) * pageSize);
}

async function toggleCompact() {
  try {
    const reply = await saveProfilePreferences({ compact: !state.compact });
    state.compact = reply?.compact === true;
    render();
  } catch (error) {
    toast(error.message, true);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

export async function openMessage(id) {
  const scroll = Math.max(0, Math.round(window.scrollY));
  const anchor = captureListAnchor();
  if (state.busy) return;
  readerListScroll = scroll;
  readerListAnchor = anchor;
  retainList();
  rememberNavigation();
  const load = ++state.loadId;
  const folder = state.folder;
  const asked = provider;
  const opening = id;
  openingMessage = opening;
  state.loading = false;
  state.busy = true;
  render();
  try {
    const stored = typeof asked.cachedMessage === 'function' ? await asked.cachedMessage(folder, id) : null;
    if (load !== state.loadId || asked !== provider) return;
    let message = stored ?? (await asked.get(folder, id));
    if (load !== state.loadId || asked !== provider) return;
    const row = state.messages.find((candidate) => candidate.id === id);
    const view = currentReadView();
    const keepVisible = isUnreadView() && Boolean(row);
    // The list is newer than a stored copy.
    if (stored && row) message = { ...message, read: row.read, starred: row.starred };
    state.open = message;
    openingMessage = null;
    state.selected.clear();
    window.scrollTo(0, 0);
    if (stored) {
      state.busy = false;
      render();
    }

    if (!message.read && !message.readOnly) {
      const receipt = { provider: asked, folder, id, view, cancelled: false, done: null };
      receipt.done = asked.update(folder, [id], { read: true });
      pendingReadReceipts.push(receipt);
      messageRevision += 1;
      try {
        await receipt.done;
      } catch (error) {
        // A newer explicit change has taken over; its own outcome counts.
        if (!receipt.cancelled) throw error;
      } finally {
        pendingReadReceipts.splice(pendingReadReceipts.indexOf(receipt), 1);
        messageRevision += 1;
      }
      if (receipt.cancelled) return;
      message.read = true;
      if (asked !== provider || currentReadView() !== view) return;
      applyMessageChanges([id], { read: true }, keepVisible);
      refreshFolders().catch(() => {});
    }

    if (load !== state.loadId) {
      if (!state.open) render();
      return;
    }
    if (stored && !Object.hasOwn(stored, 'bodyHtml')) {
      asked
        .get(folder, id)
        .then((full) => {
          if (!full || !Object.hasOwn(full, 'bodyHtml')) return;
          if (state.open?.id !== id || state.loadId !== load || provider !== asked) return;
          state.open = { ...full, read: state.open.read, starred: state.open.starred };
          render();
        })
        .catch(() => {});
    }
  } catch (error) {
    toast(error.message, true);
  } finally {
    if (openingMessage === opening) {
      openingMessage = null;
      // Whoever took over drew the page while this message still counted as on its way.
      if (load !== state.loadId && !state.open) render();
    }
    if (load === state.loadId) {
      state.busy = pendingMessageUpdate !== null;
      render();
    }
  }
}

export function closeReader() {
  pendingListScroll = readerListScroll;
  pendingListAnchor = readerListAnchor;
  state.open = null;
  state.loadId += 1;
  if (isUnreadView() && visibleMessages().length === 0 && state.next) {
    loadFolder();
  } else {
    render();
    restoreListScroll();
  }
}

function attachmentSize(size) {
  return Math.max(1, Math.round((Number(size) || 0) / 1024));
}

export function renderMessage() {
  const message = state.open;
  document.title = `Quillmarch – ${message.subject || '(Ohne Betreff)'}`;
  $('mail-heading').innerHTML = listHeading(1);
  const disabled = state.busy ? ' disabled' : '';
  const action = (name, symbol, text, extra = '') =>
    `<button type="button" class="button${extra}" data-action="${name}"${disabled}>${icon(symbol)}<span>${text}</span></button>`;
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  const attachmentArea = attachments.length
    ? `<p class="section-caption">${attachments.length} ANHANG${attachments.length > 1 ? ' / ANHÄNGE' : ''}</p>
      <div class="attachment-area">${attachments
        .map(
          (attachment, index) =>
            `<button type="button" class="attachment" data-attachment="${index}">${icon('clip')}<span>${escapeHtml(
              attachment.filename || `Anhang-${index + 1}`,
            )}</span><small>${attachmentSize(attachment.size)} KB</small></button>`,
        )
        .join('')}</div>`
    : '';
  const { text, quoted } = splitQuotedText(String(message.body ?? ''));
  const demoSummary =
    provider.demo && message.demoSummary && state.aiPreferences.enabled
      ? `<div class="demo-summary" role="note" aria-label="Demo-Kurzfassung"><strong>Kurz zusammengefasst · Demo</strong><p>${escapeHtml(
          message.demoSummary,
        )}</p></div>`
      : '';
  $('mail-content').dataset.gate = '';
  $('mail-content').innerHTML = `<article class="reader-card">
      <div class="reader-toolbar">
        <button type="button" class="button quiet" data-reader-back>${icon('arrowLeft')}<span>Zurück</span></button>
        <div class="reader-actions">${action('reply', 'reply', 'Antworten', ' primary')}${action('replyAll', 'replyAll', 'Allen antworten', ' reply-all')}${action(
          'forward',
          'forward',
          'Weiterleiten',
        )}${action('unread', 'mail', 'Als ungelesen markieren', ' unread-action')}${action('archive', 'archive', 'Archivieren')}${action(
          'trash',
          'trash',
          'Löschen',
        )}</div>
      </div>
      <div class="reader-content">
        <h2 class="reader-title">${escapeHtml(message.subject || '(Ohne Betreff)')}${
          message.read ? '' : ' <span class="mode-badge">Ungelesen</span>'
        }</h2>
        <div class="sender-details">${avatar(message.from, true)}<div>
          <strong>${escapeHtml(senderText(message.from))}</strong>
          <div class="sender-address">${escapeHtml(message.from?.address ?? '')}</div>
          ${senderDisclosure(message)}
          <div class="recipient-line">${escapeHtml(fullDate(message.date))}</div></div></div>
        ${demoSummary}${invitationCards(message.calendar)}
        <pre class="message-body">${escapeHtml(text.trim() ? text : 'Diese Nachricht enthält keinen darstellbaren Text.')}</pre>
        ${quotedHistory(quoted)}
        ${attachmentArea}
        <div class="reader-bottom-actions">${action('reply', 'reply', 'Antworten')}${action('replyAll', 'replyAll', 'Allen antworten', ' reply-all')}</div>
      </div></article>`;
  const ownAddresses = [...state.accounts.map((account) => account.email), provider.account?.email];
  bindMailDisplay(message, { ownAddresses, toast });
  bindConversation({
    message,
    provider: provider.unified ? provider.member(message.accountId) : provider,
    open: (row) => openRelated(message, row),
  });
  if (!provider.demo) {
    bindInvitationActions(message, provider.unified ? provider.member(message.accountId) : provider, calendar, toast);
  }
  if (assistantOn()) {
    const sent = state.folders.find((folder) => folder.path === state.folder)?.type === 'sent';
    assistant.bindReader(message, sent);
  }
  ridgenote.bindReader(state.aiPreferences.enabled && state.aiPreferences.ridgeNote && !provider.demo ? message : null);
}

// The assistant's panels show with AI on and a server to write with: an own one or the account's.
const assistantOn = () => state.aiPreferences.enabled && (state.aiPreferences.openai || state.aiPreferences.managed === true);

// A hit of the search by meaning: in the unified view first its account, then its folder and the
// message itself.
async function openSemanticHit(hit, accountId) {
  if (provider.unified) {
    await switchMailbox(accountId);
    if (provider.unified || provider.account?.id !== accountId) return;
  }
  const asked = provider;
  await openMailView(hit.folder, false);
  if (asked !== provider || state.folder !== hit.folder) return;
  await openMessage(hit.id);
}

// "Als Mail öffnen" in the conversation: the related message in its own folder, in the unified
// view after switching to the message's account.
async function openRelated(message, row) {
  if (provider.unified) {
    const accountId = message.accountId;
    await switchMailbox(accountId);
    if (provider.unified || provider.account?.id !== accountId) return;
  }
  const asked = provider;
  await openMailView(row.folder, false);
  if (asked !== provider || state.folder !== row.folder) return;
  await openMessage(row.id);
}

async function saveAttachment(button, index) {
  const message = state.open;
  const attachment = message?.attachments?.[index];
  if (!attachment) return;
  button.disabled = true;
  try {
    const blob = await provider.attachment(state.folder, message.id, index);
    const filename = attachment.filename || `Anhang-${index + 1}`;
    if (isNative()) {
      const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
      await invoke('save_attachment', { filename, bytes });
      toast('Anhang gespeichert.');
    } else {
      const address = URL.createObjectURL(blob);
      const link = document.createElement('a');
      link.href = address;
      link.download = filename;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(address), 10000);
    }
  } catch (error) {
    toast(error.message, true);
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Message actions

export function applyMessageChanges(ids, changes, keepRead = false) {
  mailViews.clear();
  const wanted = new Set(ids);
  const view = currentReadView();
  const readChange = typeof changes.read === 'boolean';
  if (readChange && !keepRead) {
    for (const id of ids) view.rows.delete(id);
    if (changes.read && isUnreadView()) for (const id of ids) state.selected.delete(id);
  }
  const shown = state.folders.find((folder) => folder.path === state.folder);
  for (const row of state.messages) {
    if (!wanted.has(row.id)) continue;
    if (readChange && row.read !== changes.read) {
      const step = changes.read ? -1 : 1;
      if (shown) shown.unread = Math.max(0, (Number(shown.unread) || 0) + step);
      if (isUnreadView()) {
        state.total = Math.max(0, state.total + step);
        if (changes.read) state.selected.delete(row.id);
      }
    }
    Object.assign(row, changes);
    if ((keepRead && row.read) || view.rows.has(row.id)) view.rows.set(row.id, structuredClone(row));
  }
  if (state.open && wanted.has(state.open.id)) Object.assign(state.open, changes);
}

export async function updateMessages(ids, changes, message) {
  if (state.busy || !Array.isArray(ids) || ids.length === 0) return;
  const asked = provider;
  const folder = state.folder;
  const readChange = typeof changes.read === 'boolean';
  if (readChange) {
    const wanted = new Set(ids);
    for (const receipt of pendingReadReceipts) {
      if (receipt.provider === asked && receipt.folder === folder && wanted.has(receipt.id)) receipt.cancelled = true;
    }
  }
  let undo = null;
  if (readChange && ids.length === 1 && !state.open) {
    const row = state.messages.find((candidate) => candidate.id === ids[0]);
    if (row) {
      const kept = currentReadView().rows.get(row.id);
      undo = { read: row.read, selected: state.selected.has(row.id), kept: kept ? structuredClone(kept) : null };
    }
  }
  const change = { provider: asked, folder };
  state.busy = true;
  pendingMessageUpdate = change;
  messageRevision += 1;
  if (undo) applyMessageChanges(ids, changes);
  retainList();
  render();
  let succeeded = false;
  try {
    await asked.update(folder, ids, changes);
    succeeded = true;
    if (asked === provider && folder === state.folder && !undo) applyMessageChanges(ids, changes);
    if (message && asked === provider) toast(message);
  } catch (error) {
    if (asked === provider) {
      if (undo && folder === state.folder) {
        applyMessageChanges(ids, { read: undo.read });
        if (undo.kept) currentReadView().rows.set(ids[0], undo.kept);
        if (undo.selected) state.selected.add(ids[0]);
      }
      toast(error.message, true);
    }
  } finally {
    if (pendingMessageUpdate === change) pendingMessageUpdate = null;
    messageRevision += 1;
    if (asked === provider) {
      state.busy = false;
      retainList();
      render();
    }
  }
  if (!succeeded || asked !== provider) return;
  refreshFolders().catch((error) => recordMailRefresh(error.message));
  if (isUnreadView() && folder === state.folder && !state.open && visibleMessages().length === 0 && state.next) loadFolder();
}

export async function runAction(action, explicitIds) {
  const ids = explicitIds ?? (state.open ? [state.open.id] : [...state.selected]);
  if (action === 'reply' || action === 'replyAll' || action === 'forward') {
    openComposer(action, state.open);
    return;
  }
  if (action === 'unread' || action === 'read') {
    await updateMessages(ids, { read: action === 'read' }, action === 'read' ? 'Als gelesen markiert.' : 'Als ungelesen markiert.');
    return;
  }
  if (action !== 'archive' && action !== 'trash') return;
  if (state.busy || ids.length === 0) return;
  const target = state.folders.find((folder) => folder.type === action);
  if (!target) {
    toast(`Es wurde kein ${action === 'trash' ? 'Papierkorb' : 'Archivordner'} gefunden. Bitte richte ihn beim Mailanbieter ein.`, true);
    return;
  }
  if (target.path === state.folder) {
    toast('Die Nachricht liegt bereits in diesem Ordner.');
    return;
  }
  const asked = provider;
  state.busy = true;
  render();
  try {
    await asked.move(state.folder, ids, target.path);
    if (asked === provider) {
      mailViews.clear();
      const moved = new Set(ids);
      const view = currentReadView();
      const counted = state.messages.filter((row) => moved.has(row.id) && (!isUnreadView() || !row.read)).length;
      for (const id of ids) view.rows.delete(id);
      state.messages = state.messages.filter((row) => !moved.has(row.id));
      state.total = Math.max(0, state.total - counted);
      retainList();
      if (state.open) {
        pendingListScroll = readerListScroll;
        pendingListAnchor = readerListAnchor;
        state.open = null;
      }
      state.selected.clear();
      refreshFolders().catch((error) => recordMailRefresh(error.message));
      loadFolder();
      toast(action === 'trash' ? 'In den Papierkorb verschoben.' : 'Nachricht archiviert.');
    }
  } catch (error) {
    toast(error.message, true);
  } finally {
    state.busy = false;
    render();
  }
}

// For the swipe recogniser: when a swipe may start, what it says, and what it does.
export function swipeAvailable() {
  return state.view === 'mail' && !state.open && !state.busy && !state.loading && state.nativeGate === null && !anyDialogOpen();
}

const swipeLabels = { trash: 'Löschen (Papierkorb)', archive: 'Archivieren', summary: 'Zusammenfassung einblenden' };

export function swipeText(action, id) {
  const row = state.messages.find((candidate) => candidate.id === id);
  if (action === 'toggleRead') return row?.read ? 'Als ungelesen markieren' : 'Als gelesen markieren';
  return swipeLabels[action] ?? 'Keine Aktion';
}

export function swipeAction(action, id) {
  const row = state.messages.find((candidate) => candidate.id === id);
  if (!row || action === 'none') return;
  if (action === 'summary') {
    showSwipeSummary({ message: row, provider, folder: state.folder, summaries, assistant, preferences: state.aiPreferences });
    return;
  }
  const origin = provider.unified ? provider.providers.find((member) => member.account.id === row.accountId)?.account : provider.account;
  if (origin?.role === 'read') {
    toast('Du hast für dieses gemeinsame Postfach nur Leserechte.', true);
    return;
  }
  runAction(action === 'toggleRead' ? (row.read ? 'unread' : 'read') : action, [id]);
}

// ---------------------------------------------------------------------------------------------
// Refresh line and automatic checks

function renderRefreshStatus() {
  const line = $('mail-refresh-status');
  const hidden = provider.demo || state.nativeGate !== null || state.webEmpty || state.view === 'calendar';
  line.hidden = hidden;
  if (hidden) return;
  const seconds = mailRefresh.pollSeconds;
  const interval =
    seconds === 0 ? 'Nur manueller Abruf' : seconds < 60 ? `Abruf alle ${seconds} Sekunden` : `Abruf alle ${seconds / 60} Minuten`;
  let background = '';
  if (mailRefresh.platform?.supported) {
    background = mailRefresh.backgroundEnabled ? ' · Hintergrundmeldungen an' : ' · Hintergrundmeldungen aus';
    if (mailRefresh.platform.android && mailRefresh.backgroundEnabled) {
      if (seconds === 0) background += ' · Mailabruf aus';
      else if (mailRefresh.androidPush) background += ` · Sofortiger Empfang, Ersatzabruf ${mailRefresh.backgroundMinutes} Min.`;
      else background += ` · Hintergrundabruf alle ${mailRefresh.backgroundMinutes} Min.`;
    }
  }
  const last = mailRefresh.last
    ? ` · Letzter Abruf ${new Date(mailRefresh.last).toLocaleTimeString('de-DE', { hour: '2-digit', minute: '2-digit' })}`
    : '';
  const text = mailRefresh.error
    ? `Abruf fehlgeschlagen: ${mailRefresh.error}${last}`
    : `${mailRefresh.checking || listFetching() ? 'Mails werden abgerufen … · ' : ''}${interval}${last}${background}`;
  const label = $('mail-refresh-text');
  if (label.textContent !== text) label.textContent = text;
  line.classList.toggle('has-error', Boolean(mailRefresh.error));
  $('mail-refresh-now').disabled = listFetching() || state.busy || mailRefresh.checking;
}

export function recordMailRefresh(error = '') {
  mailRefresh.error = error;
  if (!error) mailRefresh.last = Date.now();
  const anchor = window.scrollY >= 1 && !state.open ? captureListAnchor() : '';
  renderRefreshStatus();
  if (anchor) restoreListAnchor(anchor);
}

function setPolling(preferences) {
  const seconds = preferences?.pollSeconds;
  if (pollChoices.has(seconds)) pollSeconds = seconds;
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  mailRefresh.pollSeconds = pollSeconds;
  mailRefresh.backgroundEnabled = preferences?.backgroundEnabled === true;
  mailRefresh.backgroundMinutes = Number.isFinite(preferences?.backgroundMinutes) && preferences.backgroundMinutes !== 0 ? preferences.backgroundMinutes : 15;
  mailRefresh.androidPush = preferences?.androidPush === true;
  renderRefreshStatus();
}

async function checkInbox() {
  if (
    provider.demo ||
    pollSeconds === 0 ||
    Date.now() < nextInboxCheck ||
    checkingInbox ||
    state.loading ||
    folderRequest !== null ||
    state.nativeGate !== null ||
    state.busy ||
    pendingReadReceipts.some((receipt) => receipt.provider === provider) ||
    document.visibilityState === 'hidden'
  ) {
    return;
  }
  checkingInbox = true;
  mailRefresh.checking = true;
  renderRefreshStatus();
  nextInboxCheck = Date.now() + pollSeconds * 1000;
  const asked = provider;
  const folder = state.folder;
  const unread = state.unreadInbox;
  const revision = messageRevision;
  const load = state.loadId;
  const unchanged = () =>
    asked === provider && folder === state.folder && unread === state.unreadInbox && revision === messageRevision && load === state.loadId;
  try {
    const loadedIds = state.messages.map((row) => row.id).slice(0, 1000);
    const result = await asked.list(folder, null, { unreadOnly: unread, query: state.query, loadedIds });
    if (!unchanged()) return;
    if (state.selected.size === 0) {
      acceptList(result, false, !isUnreadView());
      retainList();
      if (result?.warning) toast(result.warning, true);
      if (!state.open && !anyDialogOpen()) render();
      else mailRefresh.pendingRender = true;
    } else {
      summaries.refresh();
    }
    await refreshFolders();
    if (asked === provider && folder === state.folder && load === state.loadId && revision === messageRevision) recordMailRefresh();
  } catch (error) {
    if (unchanged()) recordMailRefresh(error?.message || 'Bitte Verbindung prüfen.');
  } finally {
    checkingInbox = false;
    mailRefresh.checking = false;
    renderRefreshStatus();
  }
}

function resumeMail() {
  if (pollSeconds === 0 || Date.now() - lastResume < 1000) return;
  lastResume = Date.now();
  nextInboxCheck = Date.now();
  checkInbox();
}

function setUpPolling() {
  if (bridge) {
    appRequest('preferences_load', {})
      .then(setPolling)
      .catch(() => {});
    invoke('background_status')
      .then((platform) => {
        mailRefresh.platform = platform;
        renderRefreshStatus();
      })
      .catch(() => {});
  }
  setInterval(checkInbox, 1000);
  window.addEventListener('mail-preferences-changed', (event) => setPolling(event.detail));
  window.addEventListener('focus', resumeMail);
  window.addEventListener('online', resumeMail);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') resumeMail();
  });
  const listen = window.__DESKHOST__?.event?.listen;
  if (typeof listen === 'function') {
    Promise.resolve(listen('mail-window-resumed', () => resumeMail())).catch(() => {});
    Promise.resolve(
      listen('mail-inbox-changed', () => {
        if (pollSeconds === 0) return;
        nextInboxCheck = Date.now();
        checkInbox();
      }),
    ).catch(() => {});
  }
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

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
  const port = Number(values.smtpPort) === 587 ? 587 : 465;
  return `<form id="account-form" class="account-form" novalidate>
      <p class="section-caption">MAILKONTO VERBINDEN · IMAP &amp; SMTP</p>
      <label>Mailanbieter<select name="provider"></select><span class="field-hint" id="provider-hint"></span></label>
      ${field('name', 'Dein Name', 'required autocomplete="name"')}
      ${field('email', 'E-Mail-Adresse', 'type="email" required autocomplete="email"')}
      ${field('username', 'Benutzername', 'placeholder="Meist deine E-Mail-Adresse" autocomplete="username"')}
      ${field('password', 'Mail-Passwort / App-Passwort', 'type="password" required autocomplete="off"')}
      <div class="form-columns">${field('imapHost', 'IMAP-Server', 'required placeholder="imap.example.org"')}
      ${field('imapPort', 'IMAP-Port (TLS)', 'type="number" min="1" max="65535" required')}</div>
      <div class="form-columns">${field('smtpHost', 'SMTP-Server', 'required placeholder="smtp.example.org"')}
      <label>SMTP-Verschlüsselung<select name="smtpPort"><option value="465"${port === 465 ? ' selected' : ''}>TLS · Port 465</option>
        <option value="587"${port === 587 ? ' selected' : ''}>STARTTLS · Port 587</option></select></label></div>
      <details class="smtp-options"><summary>Abweichende SMTP-Anmeldung</summary>
        ${field('smtpUsername', 'SMTP-Benutzername', 'placeholder="Leer lassen für denselben Benutzer wie IMAP"')}
        ${field('smtpPassword', 'SMTP-Passwort', 'type="password" autocomplete="off" placeholder="Leer lassen für dasselbe Passwort wie IMAP"')}
      </details>
      ${
        withPassword
          ? `${field('masterPassword', 'App-Passwort zum Verschlüsseln', 'type="password" minlength="8" required autocomplete="new-password" placeholder="Mindestens 8 Zeichen"')}
      <p class="field-hint">Dieses separate Passwort entsperrt dein gespeichertes Mailkonto beim nächsten App-Start. Für Microsoft-Konten verwende „Outlook verbinden“.</p>`
          : ''
      }
      <p class="form-error" id="account-error" role="alert"></p>
      <div class="dialog-footer"><button type="submit" class="button primary"${isNative() ? '' : ' disabled'}>Verbindung prüfen &amp; speichern</button></div>
    </form>`;
}

const unlockForm = `<form id="unlock-form" class="account-form" novalidate>
    <label>App-Passwort<input type="password" name="masterPassword" required autocomplete="current-password" /></label>
    <p class="form-error" id="unlock-error" role="alert"></p>
    <div class="dialog-footer"><button type="submit" class="button primary">Postfach entsperren</button></div>
  </form>`;

function formValues(options) {
  const account = provider.account ?? {};
  if (options.newAccount) return { name: account.name ?? '', imapPort: 993, smtpPort: 587 };
  // The sample account belongs to the browser preview; in the program a new profile starts empty.
  if (provider.demo) return bridge ? { imapPort: 993, smtpPort: 587 } : { ...demoAccount };
  return { ...account };
}

async function setAiEnabled(box) {
  const enabled = box.checked;
  try {
    if (!provider.demo) await invoke('ai_set_enabled', { enabled });
    writeLocal('corvalis-ai-disabled', enabled ? 'false' : 'true');
    state.aiPreferences = { ...state.aiPreferences, enabled };
    summaries?.refresh();
    render();
    toast(enabled ? 'KI-Funktionen eingeschaltet.' : 'Quillmarch läuft ohne KI.');
  } catch (error) {
    box.checked = !enabled;
    toast(error.message, true);
  }
}

function bindAccountForm(dialog, form) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = form.querySelector('[type=submit]');
    const error = $('account-error');
    if (!formAccepted(form, error)) return;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.textContent = 'Verbindung wird geprüft …';
    const fields = Object.fromEntries(new FormData(form).entries());
    const masterPassword = fields.masterPassword ?? '';
    const config = {
      name: fields.name ?? '',
      email: fields.email ?? '',
      username: fields.username || fields.email || '',
      password: fields.password ?? '',
      imapHost: fields.imapHost ?? '',
      imapPort: Number(fields.imapPort),
      smtpHost: fields.smtpHost ?? '',
      smtpPort: Number(fields.smtpPort),
      smtpUsername: fields.smtpUsername ?? '',
      smtpPassword: fields.smtpPassword ?? '',
    };
    try {
      const account = await invoke('account_connect', { config, masterPassword });
      if (account) useAccount(account).catch((failure) => toast(failure.message, true));
      dialog.close();
      toast('Dein Mailkonto ist verbunden.');
    } catch (failure) {
      error.textContent = failure.message;
    } finally {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.textContent = 'Verbindung prüfen & speichern';
    }
  });
}

function bindUnlockForm(dialog, form) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = form.querySelector('[type=submit]');
    if (!formAccepted(form, $('unlock-error'))) return;
    button.disabled = true;
    try {
      const account = await invoke('account_unlock', { masterPassword: form.elements.namedItem('masterPassword').value });
      if (account?.warning) toast(account.warning, true);
      if (account) useAccount(account).catch((failure) => toast(failure.message, true));
      dialog.close();
    } catch (failure) {
      $('unlock-error').textContent = failure.message;
    } finally {
      button.disabled = false;
    }
  });
}

export async function openSettings(options = {}) {
  closeSidebar();
  // The settings pages beyond the account form load with the first full settings dialog, and
  // with them the mailbox's code, whose settings (swipes, display) they hold.
  const pages =
    options.onboarding === true ? null : Promise.all([import('./settings-navigation.js'), loadMailboxScreens()]).then(([module]) => module);
  let status = { configured: false, locked: false };
  if (bridge) {
    try {
      status = (await invoke('account_status')) ?? status;
    } catch (error) {
      toast(error.message, true);
    }
  }
  let settingsNavigation = null;
  try {
    settingsNavigation = pages ? (await pages).settingsNavigation : null;
  } catch (error) {
    toast(error.message, true);
    return;
  }
  const locked = status.locked === true;
  const native = isNative();
  const onboarding = options.onboarding === true;
  const dialog = $('settings-dialog');
  const values = formValues(options);
  const withPassword = !(status.configured && !locked);
  const hiddenForOnboarding = onboarding ? ' hidden' : '';
  dialog.innerHTML = `<div class="dialog-form">
      <div class="dialog-header"><h2 id="settings-title">${onboarding ? 'Dein erstes Postfach' : 'Dein Quillmarch'}</h2>
        <button type="button" class="icon-button" data-settings-close aria-label="${onboarding ? 'Zurück zur Anmeldung' : 'Schließen'}">${icon('close')}</button></div>
      <div class="info-box"><strong>Dein Postfach. Direkt auf deinem Gerät.</strong>Die App verbindet sich direkt mit deinem Mailanbieter. Dein Passwort wird verschlüsselt auf diesem Gerät gespeichert.</div>
      ${native ? '' : '<p class="settings-intro">Du siehst die Browser-Vorschau. Echte Mailkonten verbindest du in der installierten Linux- oder Android-App.</p>'}
      ${locked ? unlockForm : accountForm(values, withPassword)}
      ${native && !locked ? '<button type="button" class="button" id="thunderbird-import-open">Postfächer aus Thunderbird importieren</button>' : ''}
      <button type="button" class="button" id="outlook-settings"${native && !locked ? '' : ' disabled'}>Outlook / Microsoft 365 verbinden</button>
      <div class="settings-calendar"${hiddenForOnboarding}><strong>Kalender</strong><p>Mit einem Quillmarch-Konto kannst du deinen Kalender zwischen Geräten abgleichen. Unter „Kalender verbinden“ kannst du Google-/Outlook-iCal-Abonnements oder einen CalDAV-Kalender hinzufügen.</p></div>
      <div class="settings-ai"${hiddenForOnboarding}><strong>KI ist optional</strong>
        <label class="checkbox-label"><input type="checkbox" id="ai-enabled"${state.aiPreferences.enabled ? ' checked' : ''} /> KI-Funktionen verwenden</label>
        <p class="field-hint">Mail, Kalender und Textsuche funktionieren auch ohne KI. Ausschalten pausiert Zusammenfassungen, Schreibassistent und semantische Suche; gespeicherte Schlüssel bleiben erhalten.</p></div>
      <button type="button" class="button" id="assistant-settings"${hiddenForOnboarding}>KI &amp; Schreibstil einrichten</button>
      <button type="button" class="button" id="ridgenote-settings"${hiddenForOnboarding}>Ridgenote einrichten</button>
      <p class="settings-version">Quillmarch · Linux, Android &amp; Web</p>
    </div>`;
  dialog.querySelector('[data-settings-close]').addEventListener('click', () => dialog.close());
  // The number comes from the program, so that it matches the update panel's installed version.
  const versionLine = dialog.querySelector('.settings-version');
  runningVersion().then((version) => {
    if (version && versionLine.isConnected) versionLine.textContent = `Quillmarch ${version} · Linux, Android & Web`;
  });
  const accountFormElement = dialog.querySelector('#account-form');
  bindProviderPresets(accountFormElement);
  if (accountFormElement) bindAccountForm(dialog, accountFormElement);
  const unlockFormElement = dialog.querySelector('#unlock-form');
  if (unlockFormElement) bindUnlockForm(dialog, unlockFormElement);
  $('ai-enabled').addEventListener('change', (event) => setAiEnabled(event.target));
  const connected = (account) => {
    if (account) useAccount(account).catch((failure) => toast(failure.message, true));
  };
  dialog.querySelector('#thunderbird-import-open')?.addEventListener('click', () => {
    dialog.close();
    import('./thunderbird-import.js')
      .then(({ importThunderbird }) => importThunderbird({ status, onConnected: connected, toast }))
      .catch((error) => toast(error.message, true));
  });
  $('outlook-settings').addEventListener('click', () => {
    dialog.close();
    import('./outlook.js')
      .then(({ connectOutlook }) =>
        connectOutlook(values, (account) => {
          connected(account);
          toast('Dein Outlook-Konto ist verbunden.');
        }),
      )
      .catch((error) => toast(error.message));
  });
  $('assistant-settings').addEventListener('click', () =>
    loadMailboxScreens()
      .then(() => assistant.configure())
      .catch((error) => toast(error.message, true)),
  );
  $('ridgenote-settings').addEventListener('click', () => {
    dialog.close();
    loadMailboxScreens()
      .then(() => ridgenote.configure())
      .catch((error) => toast(error.message, true));
  });
  if (!onboarding && !locked) {
    const navigation = settingsNavigation(dialog, {
      initial: options.newAccount ? 'accounts' : null,
      native,
      installed: bridge,
      calendar: () => showArea('calendar'),
      cloud: () => openCloudAccount(),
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
    swipeSettings(navigation.slot('gestures'), toast);
    const display = navigation.slot('display');
    if (display) mailDisplaySettings(display, toast);
    extraSettings(dialog, status, toast, navigation).catch((error) => toast(error.message, true));
  }
  if (!dialog.open) dialog.showModal();
  (dialog.querySelector('#unlock-form [name=masterPassword]') ?? dialog.querySelector('#account-form [name=name]'))?.focus();
}

// ---------------------------------------------------------------------------------------------
// Rendering

export function render() {
  if (calendar) calendar.active = state.view === 'calendar' && state.nativeGate === null;
  renderSidebar();
  renderRefreshStatus();
  if (state.nativeGate !== null) {
    renderedListKey = null;
    renderGate();
  } else if (calendar?.active) {
    renderedListKey = null;
    calendar.render();
  } else if (state.open) {
    renderedListKey = null;
    const key = focusedKey($('mail-content'));
    renderMessage();
    refocus($('mail-content'), key);
  } else {
    const key = listKey();
    // The same list drawn again keeps what the user sees in place, also when rows come in above.
    const anchor = renderedListKey === key && pendingListScroll === null && window.scrollY >= 1 ? captureListAnchor() : '';
    const focus = focusedKey($('mail-content'));
    renderList();
    refocus($('mail-content'), focus);
    renderedListKey = key;
    mailRefresh.pendingRender = false;
    if (anchor) restoreListAnchor(anchor);
  }
  rememberNavigation();
  reconcileProfileMailboxes();
}

// ---------------------------------------------------------------------------------------------
// Binding the shell

function backStep() {
  if (closeSidebar()) return true;
  if (state.nativeGate === 'checking' || state.busy) return true;
  if (state.nativeGate === 'introduction') return introduction?.back() ?? false;
  if (state.nativeGate !== null) return false;
  if (state.open && state.view === 'mail') {
    closeReader();
    return true;
  }
  if (state.selected.size > 0) {
    state.selected.clear();
    render();
    return true;
  }
  const inbox = state.folders.find((folder) => folder.type === 'inbox');
  const overview =
    state.view === 'mail' &&
    !state.unreadInbox &&
    state.folder === (inbox?.path ?? 'INBOX') &&
    state.query === '' &&
    state.filter === 'all' &&
    state.kindFilter === 'all';
  if (!overview) {
    openMailView(inbox?.path ?? 'INBOX', false);
    return true;
  }
  return false;
}

function onMailClick(event) {
  const target = event.target.closest('button, input, select');
  if (!target || target.disabled) return;
  const data = target.dataset;
  if (data.open !== undefined) openMessage(data.open);
  else if (data.star !== undefined) {
    const row = state.messages.find((candidate) => candidate.id === data.star);
    if (row) updateMessages([row.id], { starred: !row.starred });
  } else if (data.unread !== undefined) updateMessages([data.unread], { read: false }, 'Als ungelesen markiert.');
  else if (data.filter !== undefined) {
    state.filter = data.filter;
    state.selected.clear();
    state.page = 0;
    render();
  } else if (data.action !== undefined) runAction(data.action);
  else if (data.readerBack !== undefined) closeReader();
  else if (data.attachment !== undefined) saveAttachment(target, Number(data.attachment));
  else if (data.page !== undefined) {
    state.page += data.page === 'next' ? 1 : -1;
    state.selected.clear();
    render();
  } else if (data.loadMore !== undefined) loadFolder(true);
  else if (data.refresh !== undefined) refreshMailView();
  else if (data.density !== undefined) toggleCompact();
}

function onMailChange(event) {
  const target = event.target;
  if (target.dataset.select !== undefined) {
    if (target.checked) state.selected.add(target.dataset.select);
    else state.selected.delete(target.dataset.select);
    render();
  } else if (target.id === 'select-page') {
    const rows = pageRows();
    const all = rows.every((row) => state.selected.has(row.id));
    for (const row of rows) {
      if (all) state.selected.delete(row.id);
      else state.selected.add(row.id);
    }
    render();
  } else if (target.dataset.kindFilter !== undefined) {
    state.kindFilter = target.value;
    state.page = 0;
    state.selected.clear();
    render();
  }
}

function onDialogClosed() {
  if (anyDialogOpen()) return;
  if (reconcileProfileMailboxes()) return;
  if (mailRefresh.pendingRender && !state.open && state.nativeGate === null) render();
}

function bindShell() {
  $('menu-toggle').addEventListener('click', () => setSidebar(!$('sidebar').classList.contains('open')));
  $('sidebar-backdrop').addEventListener('click', () => setSidebar(false));
  for (const id of ['settings', 'profile', 'connection']) $(id).addEventListener('click', (event) => busyWhile(event.currentTarget, () => openSettings()));
  $('addressbook').addEventListener('click', () => {
    if (!bridge || state.nativeGate !== null) toast('Bitte zuerst dein Postfach einrichten.');
    else {
      closeSidebar();
      import('./addressbook.js')
        .then(({ openAddressbook }) => openAddressbook(toast))
        .catch((error) => toast(error.message, true));
    }
  });
  $('cloud-account').addEventListener('click', () => {
    closeSidebar();
    openCloudAccount();
  });
  $('compose').addEventListener('click', () => (state.view === 'calendar' ? calendar.edit() : openComposer('new')));
  $('area-mail').addEventListener('click', () => showArea('mail'));
  $('area-calendar').addEventListener('click', () => showArea('calendar'));
  $('semantic-search').addEventListener('click', () => {
    closeSidebar();
    import('./semantic-search.js')
      .then(({ openSemanticSearch }) =>
        openSemanticSearch(provider, state.messages, state.folder, (hit, accountId) => {
          openSemanticHit(hit, accountId).catch((error) => toast(error.message, true));
        }),
      )
      .catch((error) => toast(error.message, true));
  });
  $('mail-refresh-now').addEventListener('click', async () => {
    await refreshMailView();
    refreshFolders().catch((error) => recordMailRefresh(error.message));
  });
  $('sidebar').addEventListener('click', (event) => {
    const target = event.target.closest('button');
    if (!target || target.disabled) return;
    if (target.id === 'unread-inbox') {
      const inbox = state.folders.find((folder) => folder.type === 'inbox');
      if (inbox) openMailView(inbox.path, true);
    } else if (target.dataset.folder !== undefined) openMailView(target.dataset.folder, false);
    else if (target.id === 'add-mailbox') openSettings({ newAccount: true });
  });
  $('sidebar').addEventListener('change', (event) => {
    if (event.target.id === 'account-switch') switchMailbox(event.target.value);
  });
  $('mail-content').addEventListener('click', onMailClick);
  $('mail-content').addEventListener('change', onMailChange);
  $('search').addEventListener('input', (event) => searchFor(event.target.value));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && $('sidebar').classList.contains('open')) setSidebar(false);
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k' && state.view === 'mail') {
      event.preventDefault();
      $('search').focus();
    }
  });
  // "close" does not bubble; a capturing listener hears it for every dialog of the page.
  document.addEventListener('close', onDialogClosed, true);
  window.addEventListener(
    'scroll',
    () => {
      if (state.nativeGate === null && !state.open && state.view === 'mail') rememberNavigation();
    },
    { passive: true },
  );
}

// ---------------------------------------------------------------------------------------------
// Start

const openCloudAccount = () =>
  cloudAccount()
    .then((cloud) => cloud.open())
    .catch((error) => toast(error.message, true));
setProfileRefresh(applySyncedProfile);
const setUpComposer = () =>
  configureComposer({
    gate: () => state.nativeGate !== null,
    provider: () => provider,
    accounts: () => state.accounts,
    shownFolder: () => state.folder,
    shownFolderType: () => state.folders.find((folder) => folder.path === state.folder)?.type ?? '',
    openMessage: () => state.open,
    toast,
    render,
    refreshFolders: () => refreshFolders(),
    reloadList: () => loadFolder(),
    // The assistant's and the knowledge service's composer panels plug in here.
    panels: (form, options) => {
      const { message, reply } = options;
      if (assistantOn()) assistant?.bindComposer(reply ? message : null, form, reply);
      if (ridgenote && reply && state.aiPreferences.enabled && state.aiPreferences.ridgeNote && !provider.demo) {
        ridgenote.bindComposer(message, form, options.provider()?.account);
      }
    },
  });
installBackNavigation(backStep);
// The browser preview has no gate: its first screen is the mailbox.
if (!bridge) await loadMailboxScreens();
hydrateIcons();
bindShell();
// A start screen told by the document is drawn by startNative below, in the same task; the
// profile check's screen would be drawn for nothing before it.
if (!bridge || !startToldByDocument()) render();

window.addEventListener('team-changed', () => {
  refreshAccounts()
    .then(renderSidebar)
    .catch(() => {});
});
window.addEventListener('assistant-configured', () => {
  invoke('ai_preferences')
    .then((preferences) => {
      state.aiPreferences = { ...preferences };
      render();
    })
    .catch(() => {});
});
window.addEventListener('ridgenote-configured', () => {
  if (!provider.demo) {
    invoke('ai_preferences')
      .then((preferences) => {
        state.aiPreferences = { ...preferences };
        // The search by meaning shows once the knowledge service is set up.
        renderSidebar();
        if (state.open) render();
      })
      .catch(() => {});
  }
  summaries?.refresh();
  if (state.open) render();
});
window.addEventListener('summaries-changed', () => summaries?.refresh());
window.addEventListener('mail-kinds-changed', () => {
  if (state.kindFilter !== 'all' && !state.open && state.view === 'mail' && state.nativeGate === null) render();
});
setUpPolling();
startUpdateChecks(toast);
startCalendarMaintenance(
  {
    init: () => loadMailboxScreens().then(() => calendar.init()),
    render: () => calendar?.render(),
  },
  toast,
);

try {
  if (globalThis.sessionStorage?.getItem('quillmarch-open-calendar') === 'true' && state.nativeGate === null) {
    sessionStorage.removeItem('quillmarch-open-calendar');
    showArea('calendar');
  }
} catch {
  // Without session storage there is nothing to reopen.
}

if (!bridge) calendar.init().catch((error) => toast(error.message, true));
// The cloud account's synchronisation starts once the first screen is drawn; its module is loaded
// after the first frame, which its parsing would otherwise delay.
(bridge ? startNative() : resetMailbox())
  .catch((error) => toast(error.message, true))
  .finally(() => afterFirstFrame(() => cloudAccount().then((cloud) => cloud.start()).catch(() => {})));
