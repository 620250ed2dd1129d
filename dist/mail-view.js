// Where the user was: the saved view of this device, retained lists and the list anchor.
import { invoke } from './native.js';

const deviceKey = 'quillmarch-view-device';
const deviceForm = /^[A-Za-z0-9-]{1,80}$/;
const anchorLimit = 1800;
const viewLimit = 24;
const saveDelay = 180;

let device = null;

export function deviceId() {
  if (device) return device;
  let stored = null;
  try {
    stored = globalThis.localStorage?.getItem(deviceKey) ?? null;
  } catch {
    stored = null;
  }
  if (typeof stored === 'string' && deviceForm.test(stored)) {
    device = stored;
  } else {
    device = crypto.randomUUID();
    try {
      globalThis.localStorage?.setItem(deviceKey, device);
    } catch {
      // Without storage the id lasts for this page only.
    }
  }
  return device;
}

const mailView = (payload) => invoke('app_request', { operation: 'mail_view', payload });

export async function restoreMailView() {
  try {
    return (await mailView({ deviceId: deviceId() })) ?? null;
  } catch {
    return null;
  }
}

let pendingView = null;
let saveTimer = null;
let saving = false;

async function savePending() {
  if (saving || pendingView === null) return;
  saving = true;
  const view = pendingView;
  pendingView = null;
  try {
    await mailView({ deviceId: deviceId(), view });
  } catch {
    // The saved view is a convenience; it never blocks the mailbox.
  } finally {
    saving = false;
  }
  if (pendingView !== null) await savePending();
}

function saveNow() {
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = null;
  return savePending();
}

export function rememberMailView(view) {
  pendingView = structuredClone(view);
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    savePending();
  }, saveDelay);
}

export function clearMailViewMemory() {
  pendingView = null;
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = null;
}

if (globalThis.window?.addEventListener) {
  window.addEventListener('pagehide', saveNow);
  window.addEventListener('before-app-update', saveNow);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') saveNow();
  });
}

export function providerKey(provider) {
  const members = provider?.unified ? provider.providers ?? [] : provider ? [provider] : [];
  return JSON.stringify(
    members.map(({ account = {} }) => [
      account.id ?? '',
      account.email ?? '',
      account.imapHost ?? '',
      account.imapPort ?? null,
      account.username ?? '',
      account.shared === true,
    ]),
  );
}

export function viewKey(provider, folder, unread, query) {
  return JSON.stringify([providerKey(provider), folder, Boolean(unread), String(query ?? '').trim()]);
}

// Retained lists: the most recently stored 24, copied in and out so no screen edits a stored one.
export class MailViews {
  constructor(limit = viewLimit) {
    this.limit = limit;
    this.entries = new Map();
  }

  get(key) {
    return this.entries.has(key) ? structuredClone(this.entries.get(key)) : null;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, structuredClone(value));
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value);
  }

  clear() {
    this.entries.clear();
  }

  get size() {
    return this.entries.size;
  }
}

const listLinks = () => [...document.querySelectorAll('.message-link[data-open]')];

export function captureListAnchor() {
  if (window.scrollY < 1) return '';
  const row = listLinks().find((link) => link.getBoundingClientRect().bottom > 0);
  if (!row) return '';
  const text = JSON.stringify({ id: row.dataset.open, top: Math.round(row.getBoundingClientRect().top) });
  return text.length > anchorLimit ? '' : text;
}

export function restoreListAnchor(saved) {
  if (typeof saved !== 'string' || saved === '') return false;
  let anchor;
  try {
    anchor = JSON.parse(saved);
  } catch {
    return false;
  }
  if (typeof anchor?.id !== 'string' || !Number.isFinite(anchor.top)) return false;
  const row = listLinks().find((link) => link.dataset.open === anchor.id);
  if (!row) return false;
  window.scrollBy({ top: row.getBoundingClientRect().top - anchor.top, behavior: 'instant' });
  return true;
}
