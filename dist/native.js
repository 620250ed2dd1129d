// The bridge to the program: every command of the page goes through `invoke`.
import { refreshSyncedProfile } from './profile-sync.js';

const defaultFailure = 'Die Aktion konnte nicht abgeschlossen werden.';
const noBridge = 'Die Kontoverbindung ist in der installierten Linux- oder Android-App verfügbar.';

// The host puts its object in place before the first script; read it once, as the page starts.
const host = globalThis.window?.__DESKHOST__;

export function isInstalled() {
  return Boolean(host?.core);
}

export function isNative() {
  return Boolean(host?.core && typeof host.core.invoke === 'function');
}

function asError(failure) {
  if (typeof failure === 'string') return new Error(failure);
  const message = failure?.message;
  return new Error(typeof message === 'string' && message !== '' ? message : defaultFailure);
}

const profileOperations = new Set([
  'calendar_save',
  'calendar_import',
  'ai_configure',
  'ai_add_example',
  'ai_managed_set',
  'ai_set_enabled',
  'rn_configure',
  'rn_start',
  'rn_action',
]);
const calendarRemoteChanges = new Set(['connect', 'disconnect', 'save', 'delete', 'rename']);

function changesProfile(command, args, result) {
  if (command === 'account_connect') return true;
  if (command === 'outlook_poll') return result?.status === 'completed';
  const operation = command === 'app_request' ? args?.operation : command;
  const payload = command === 'app_request' ? args?.payload : args;
  if (profileOperations.has(operation)) return true;
  switch (operation) {
    case 'invitation_action': {
      const inner = payload?.payload?.operation;
      return inner !== undefined && inner !== 'targets';
    }
    case 'profile_preferences':
      return payload != null && Object.hasOwn(payload, 'patch');
    case 'addressbook':
      return payload?.operation !== 'list';
    case 'calendar_remote':
      return calendarRemoteChanges.has(payload?.operation);
    default:
      return false;
  }
}

async function send(command, args) {
  if (!isNative()) throw noBridge;
  if (command === 'account_select' && typeof args?.id === 'string' && args.id.startsWith('team:')) {
    // Shared mailboxes are not stored accounts: answer from the team list instead.
    const shared = await host.core.invoke('cloud_team', { payload: { operation: 'list' } });
    const entry = Array.isArray(shared) ? shared.find((candidate) => candidate?.id === args.id) : null;
    if (!entry) throw 'Kein Zugriff auf dieses gemeinsame Postfach.';
    return entry;
  }
  const result = await host.core.invoke(command, args);
  if (command === 'cloud_sync') await refreshSyncedProfile(result?.changed === true);
  if (changesProfile(command, args, result)) window.dispatchEvent(new Event('profile-changed'));
  return result;
}

export async function invoke(command, args = {}) {
  try {
    return await send(command, args);
  } catch (failure) {
    throw asError(failure);
  }
}

// Keep the cloud session alive while the user is active: at most one renewal a second.
let renewalTimer = null;
let renewing = false;

function noteActivity(event) {
  if (!event.isTrusted || document.visibilityState !== 'visible' || renewalTimer !== null) return;
  renewalTimer = setTimeout(() => {
    renewalTimer = null;
    if (renewing || document.visibilityState !== 'visible') return;
    renewing = true;
    invoke('cloud_touch')
      .catch(() => {})
      .finally(() => {
        renewing = false;
      });
  }, 1000);
}

if (isNative() && globalThis.window?.addEventListener) {
  for (const name of ['pointerdown', 'keydown', 'input', 'wheel', 'focus']) {
    window.addEventListener(name, noteActivity, { passive: true, capture: true });
  }
}

function appRequest(operation, payload) {
  return invoke('app_request', { operation, payload });
}

function base64Bytes(text) {
  const binary = atob(String(text ?? ''));
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

// The mail source of one account, own or shared by a team.
export class MailProvider {
  constructor(account) {
    this.account = account;
    this.demo = false;
    this.unified = false;
  }

  request(operation, payload) {
    const id = this.account.id;
    if (this.account.shared) {
      return invoke('cloud_team', { payload: { operation: 'mail', id, mailOperation: operation, payload } });
    }
    return invoke('mail_request', { accountId: id, operation, payload });
  }

  async cached(kind, payload = {}) {
    try {
      const result = await this.request('cached', { ...payload, kind });
      return result !== null && typeof result === 'object' && Object.hasOwn(result, 'value') ? result : null;
    } catch {
      return null;
    }
  }

  async cachedFolders() {
    const result = await this.cached('folders');
    return Array.isArray(result?.value) ? result.value : null;
  }

  cachedList(folder, options = {}) {
    return this.cached('list', { folder, ...options });
  }

  async cachedMessage(folder, id) {
    const result = await this.cached('get', { folder, id });
    const value = result?.value;
    return value !== null && typeof value === 'object' ? this.decorate(value, folder, id) : null;
  }

  decorate(message, folder, id) {
    return {
      ...message,
      folder,
      sourceId: id,
      accountId: this.account.id,
      accountEmail: this.account.email,
      readOnly: this.account.role === 'read',
    };
  }

  async folders() {
    let badgeDays = 0;
    let badgeSetting = true;
    try {
      const preferences = await appRequest('preferences_load', {});
      badgeDays = preferences?.badgeDays ?? 0;
    } catch {
      badgeSetting = false;
      badgeDays = 0;
    }
    const folders = await this.request('folders', { badgeDays });
    const inbox = Array.isArray(folders) ? folders.find((folder) => folder?.type === 'inbox') : null;
    if (badgeSetting && inbox) {
      let unread;
      if (Object.hasOwn(inbox, 'badgeUnread')) unread = inbox.badgeUnread;
      else if (badgeDays === 0) unread = inbox.unread;
      const known = Object.hasOwn(inbox, 'badgeKnown') ? inbox.badgeKnown !== false : inbox.unreadKnown !== false;
      // An unknown count sends nothing, so it never clears another account's number.
      if (known && Number.isInteger(unread) && unread >= 0) {
        invoke('background_badge', { accountId: this.account.id, unread }).catch(() => {});
      }
    }
    return folders;
  }

  async contacts(query) {
    const needle = String(query ?? '').toLowerCase();
    const [book, mail] = await Promise.allSettled([
      appRequest('addressbook', { operation: 'list', payload: {} }),
      this.request('contacts', { query }),
    ]);
    const entries = book.status === 'fulfilled' && Array.isArray(book.value) ? book.value : [];
    const fromBook = entries
      .filter((entry) => `${entry?.name ?? ''} ${entry?.email ?? ''}`.toLowerCase().includes(needle))
      .slice(0, 8)
      .map((entry) => ({ name: entry.name ?? '', address: entry.email ?? '' }));
    if (mail.status === 'rejected' && fromBook.length === 0) throw mail.reason;
    const reply = mail.status === 'fulfilled' && mail.value && typeof mail.value === 'object' ? mail.value : {};
    const found = Array.isArray(reply.contacts) ? reply.contacts : [];
    return { ...reply, contacts: [...fromBook, ...found], addressbook: fromBook.length > 0 };
  }

  list(folder, cursor = null, options = {}) {
    const payload = { folder, cursor: cursor ?? null };
    if (options.unreadOnly === true) payload.unreadOnly = true;
    if (typeof options.query === 'string' && options.query !== '') payload.query = options.query;
    if (Array.isArray(options.loadedIds)) payload.loadedIds = options.loadedIds.slice(0, 1000);
    return this.request('list', payload);
  }

  thread(folder, id) {
    return this.request('thread', { folder, id });
  }

  async get(folder, id) {
    return this.decorate(await this.request('get', { folder, id }), folder, id);
  }

  update(folder, ids, changes = {}) {
    return this.request('flags', { folder, ids, ...changes });
  }

  move(folder, ids, target) {
    return this.request('move', { folder, ids, target });
  }

  send(draft) {
    return this.request('send', draft);
  }

  saveDraft(draft) {
    return this.request('draft', draft);
  }

  async attachment(folder, id, index) {
    const payload = { folder, id, index };
    const stored = await this.cached('attachment', payload);
    const file = stored?.value ?? (await this.request('attachment', payload));
    return new Blob([base64Bytes(file?.base64)], { type: file?.contentType ?? '' });
  }
}
