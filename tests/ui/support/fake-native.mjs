// A test double of the program's command side for the page tests: the commands the start-up,
// account, mail list and reader screens send, answered the way the native commands answer them
// (profile store, account test, mail-access lock, mail request handler with its offline store),
// over an in-memory mail world that stands in for the IMAP and SMTP servers.
//
// Tests can hold a command until they release or fail it (`hold`), to play out races in a chosen
// order: before its work (a slow server; interactive mail operations are serialised like under the
// program's mail-access lock, so this also holds every later one, while "cached" reads never wait)
// or, with the phase "answer", after its work, when only its answer is late on the way back.
import { createHash, randomUUID } from 'node:crypto';
import { FakeCalendar } from './fake-calendar.mjs';

const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const lowerAscii = (text) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());

export function accountIdFor(email) {
  return `mailbox-${sha256(lowerAscii(String(email).trim()))}`;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const copy = (value) => structuredClone(value);
const whiteSpace = /[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

// ------------------------------------------------------------------------------------------------
// The mail world: servers, users and their folders.

const folderRanks = { inbox: 0, sent: 1, drafts: 2, archive: 3, trash: 5, junk: 6 };

export function folderRole(name, attributes = '') {
  const lowerName = name.toLowerCase();
  const lowerAttributes = attributes.toLowerCase();
  if (lowerName === 'inbox') return 'inbox';
  const rules = [
    ['sent', 'sent', ['sent', 'gesendet', 'sent messages']],
    ['drafts', 'draft', ['drafts', 'entwürfe']],
    ['trash', 'trash', ['trash', 'deleted items', 'papierkorb']],
    ['archive', 'archive', ['archive', 'archives', 'archiv']],
    ['junk', 'junk', ['junk', 'spam']],
  ];
  for (const [role, attribute, names] of rules) {
    if (lowerAttributes.includes(attribute) || names.includes(lowerName)) return role;
  }
  return 'folder';
}

const defaultFolders = [
  ['INBOX', ''],
  ['Sent', '\\Sent'],
  ['Drafts', '\\Drafts'],
  ['Archive', '\\Archive'],
  ['Trash', '\\Trash'],
];

let validitySeed = 1700000000;

class Mailbox {
  constructor({ email, name, folders = defaultFolders, move = true }) {
    this.email = email;
    this.name = name;
    this.move = move;
    this.reachable = true;
    this.folders = folders.map(([path, attributes]) => ({ path, attributes, validity: (validitySeed += 7), nextUid: 1, messages: [] }));
  }

  folder(path) {
    return this.folders.find((folder) => folder.path === path) ?? null;
  }
}

export class MailWorld {
  constructor() {
    this.servers = new Map();
    this.sent = [];
  }

  // A mailbox on a server; answers the values a user types into the account form.
  addMailbox({
    email,
    name = email.split('@')[0],
    password = 'Postfach-Passwort',
    imapHost = 'imap.quill.test',
    imapPort = 993,
    smtpHost = 'smtp.quill.test',
    smtpPort = 587,
    username = email,
    folders,
    move,
  }) {
    const key = `${imapHost}:${imapPort}`;
    if (!this.servers.has(key)) this.servers.set(key, { smtpHost, smtpPort, users: new Map() });
    const mailbox = new Mailbox({ email, name, folders, move });
    this.servers.get(key).users.set(username, { password, mailbox });
    return { name, email, username, password, imapHost, imapPort, smtpHost, smtpPort };
  }

  mailbox(email) {
    for (const server of this.servers.values()) {
      for (const user of server.users.values()) if (user.mailbox.email === email) return user.mailbox;
    }
    throw new Error(`no mailbox ${email}`);
  }

  // A new message in a folder, as a delivery or an APPEND would put it there.
  deliver(email, path, message) {
    const folder = this.mailbox(email).folder(path);
    const uid = folder.nextUid++;
    const entry = {
      uid,
      seen: false,
      flagged: false,
      deleted: false,
      from: { name: '', address: '' },
      to: [],
      cc: [],
      replyTo: [],
      subject: '',
      date: new Date().toISOString(),
      body: '',
      bodyHtml: null,
      attachments: [],
      messageId: `<${uid}.${folder.validity}@quill.test>`,
      inReplyTo: null,
      references: [],
      ...copy(message),
    };
    folder.messages.push(entry);
    return `${folder.validity}:${uid}`;
  }

  setReachable(email, reachable) {
    this.mailbox(email).reachable = reachable;
  }

  imapLogin(config) {
    const server = this.servers.get(`${config.imapHost}:${config.imapPort}`);
    if (!server) throw 'Der IMAP-Server wurde nicht gefunden.';
    const user = server.users.get(config.username);
    if (!user || user.password !== config.password) {
      throw 'IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.';
    }
    if (!user.mailbox.reachable) throw 'Der IMAP-Server ist nicht erreichbar.';
    return user.mailbox;
  }

  smtpLogin(config) {
    const server = this.servers.get(`${config.imapHost}:${config.imapPort}`);
    const username = config.smtpUsername || config.username;
    const password = config.smtpPassword || config.password;
    const user = server?.users.get(username);
    if (!server || server.smtpHost !== config.smtpHost || server.smtpPort !== config.smtpPort || !user || user.password !== password) {
      throw 'SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.';
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Mail operations over one "session" (Parts on mail operations, listing and reading).

function parseMessageId(id, validity) {
  const text = typeof id === 'string' ? id : '';
  const colon = text.indexOf(':');
  if (colon < 0) throw 'Ungültige Nachrichten-ID.';
  const number = (part) => (/^\+?\d+$/.test(part) && Number(part) <= 4294967295 ? Number(part) : null);
  if (number(text.slice(0, colon)) !== validity) throw 'Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.';
  const uid = number(text.slice(colon + 1));
  if (!uid) throw 'Ungültige Nachrichten-ID.';
  return uid;
}

function requireField(payload, name) {
  const value = isObject(payload) ? payload[name] : undefined;
  if (typeof value !== 'string') throw `Das Feld ${name} fehlt.`;
  return value;
}

function record(folder, entry, full) {
  const message = {
    id: `${folder.validity}:${entry.uid}`,
    folder: folder.path,
    from: copy(entry.from),
    to: copy(entry.to),
    cc: copy(entry.cc),
    replyTo: copy(entry.replyTo),
    subject: entry.subject,
    date: entry.date,
    read: entry.seen,
    starred: entry.flagged,
    body: full ? entry.body : [...entry.body].slice(0, 250).join(''),
    attachments: full
      ? entry.attachments.map((attachment, index) => ({
          id: String(index),
          filename: attachment.filename,
          size: Buffer.from(attachment.base64, 'base64').length,
          contentType: attachment.contentType,
        }))
      : [],
    messageId: entry.messageId,
    inReplyTo: entry.inReplyTo,
    references: copy(entry.references),
  };
  if (full) {
    message.bodyHtml = entry.bodyHtml;
    // What the invitation scan found: a delivered message may bring its own.
    message.calendar = entry.calendar ? copy(entry.calendar) : { items: [], issues: [] };
    message.stableId = sha256(JSON.stringify(entry));
  }
  return message;
}

function listFolders(mailbox, badgeDays) {
  const entries = mailbox.folders.map((folder) => ({
    path: folder.path,
    name: folder.path.split('/').at(-1),
    type: folderRole(folder.path, folder.attributes),
    unread: folder.messages.filter((entry) => !entry.seen && !entry.deleted).length,
    unreadKnown: true,
  }));
  const inbox = entries.find((entry) => entry.type === 'inbox');
  if (inbox) {
    inbox.badgeUnread = badgeDays === 0 ? inbox.unread : null;
    inbox.badgeKnown = badgeDays === 0;
  }
  return entries.sort((a, b) => (folderRanks[a.type] ?? 4) - (folderRanks[b.type] ?? 4));
}

function listMessages(mailbox, payload, path) {
  const unreadOnly = Object.hasOwn(payload, 'unreadOnly') ? payload.unreadOnly : false;
  if (typeof unreadOnly !== 'boolean') throw 'Ungültiger Ungelesen-Filter.';
  const folder = mailbox.folder(path);
  if (!folder) throw 'Der Mailordner konnte nicht geöffnet werden.';
  let query = payload.query ?? null;
  if (query !== null && typeof query !== 'string') throw 'Ungültige Suchanfrage.';
  query = (query ?? '').trim();
  if ([...query].length > 500 || /[\u0000-\u001f\u007f-\u009f]/u.test(query)) {
    throw 'Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden.';
  }
  const needle = query.toLowerCase();
  const text = (entry) =>
    [entry.subject, entry.from.name, entry.from.address, ...entry.to.map((to) => to.address), entry.body].join('\n').toLowerCase();
  const newestFirst = (a, b) => b.uid - a.uid;
  const living = folder.messages.filter((entry) => !entry.deleted).sort(newestFirst);
  let matches = living.filter((entry) => (!unreadOnly || !entry.seen) && (!needle || text(entry).includes(needle)));
  const selected = matches.map((entry) => entry.uid);
  const all = living.map((entry) => entry.uid);
  const cursor = payload.cursor ?? null;
  if (typeof cursor === 'string') {
    const below = parseMessageId(cursor, folder.validity);
    matches = matches.filter((entry) => entry.uid < below);
  }
  let size = 100;
  if ((cursor === null || cursor === undefined) && Object.hasOwn(payload, 'loadedIds')) {
    if (!Array.isArray(payload.loadedIds)) throw 'Ungültiger Mail-Ladestand.';
    if (payload.loadedIds.length > 1000) throw 'Zu viele vorgeladene Nachrichten.';
    const loaded = new Set();
    for (const id of payload.loadedIds) {
      try {
        loaded.add(parseMessageId(id, folder.validity));
      } catch {
        // Ids of another folder state are ignored.
      }
    }
    for (let index = matches.length - 1; index >= 0; index -= 1) {
      if (loaded.has(matches[index].uid)) {
        size = Math.min(1000, Math.max(100, index + 1));
        break;
      }
    }
  }
  const page = matches.slice(0, size);
  return {
    messages: page.map((entry) => record(folder, entry, false)),
    _sync: { all, selected },
    total: selected.length,
    next: matches.length > size ? `${folder.validity}:${page.at(-1).uid}` : null,
    validity: folder.validity,
    completeLoaded: true,
  };
}

function selectFolder(mailbox, path) {
  const folder = mailbox.folder(path);
  if (!folder) throw 'Der Mailordner konnte nicht geöffnet werden.';
  return folder;
}

function messageUids(payload, folder) {
  if (!Array.isArray(payload.ids)) throw 'Keine Nachrichten ausgewählt.';
  if (payload.ids.length === 0 || payload.ids.length > 500) throw 'Bitte 1 bis 500 Nachrichten auswählen.';
  return payload.ids.map((id) => parseMessageId(typeof id === 'string' ? id : '', folder.validity));
}

function mailOperation(mailbox, operation, payload) {
  if (operation === 'folders') {
    const days = Number.isInteger(payload?.badgeDays) && payload.badgeDays >= 0 ? payload.badgeDays : 0;
    return listFolders(mailbox, days);
  }
  const path = requireField(payload, 'folder');
  if (operation === 'list') return listMessages(mailbox, payload, path);
  const folder = selectFolder(mailbox, path);
  if (operation === 'get' || operation === 'attachment') {
    const uid = parseMessageId(requireField(payload, 'id'), folder.validity);
    const entry = folder.messages.find((candidate) => candidate.uid === uid && !candidate.deleted);
    if (!entry) throw 'Die Nachricht wurde auf dem Server nicht gefunden.';
    if (operation === 'get') return record(folder, entry, true);
    const attachment = entry.attachments[payload.index];
    if (!Number.isInteger(payload.index) || !attachment) throw 'Anhang nicht gefunden.';
    return { base64: attachment.base64, contentType: attachment.contentType };
  }
  if (operation === 'flags') {
    const uids = new Set(messageUids(payload, folder));
    for (const entry of folder.messages) {
      if (!uids.has(entry.uid)) continue;
      if (typeof payload.read === 'boolean') entry.seen = payload.read;
      if (typeof payload.starred === 'boolean') entry.flagged = payload.starred;
    }
    return { ok: true };
  }
  if (operation === 'move') {
    const uids = new Set(messageUids(payload, folder));
    const target = requireField(payload, 'target');
    if (target === path) throw 'Die Nachricht liegt bereits in diesem Ordner.';
    if (!mailbox.move) throw 'Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.';
    const destination = mailbox.folder(target);
    if (!destination) throw 'Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.';
    for (const entry of folder.messages.filter((candidate) => uids.has(candidate.uid))) {
      folder.messages.splice(folder.messages.indexOf(entry), 1);
      destination.messages.push({ ...entry, uid: destination.nextUid++ });
    }
    return { ok: true };
  }
  throw 'Unbekannte Mailaktion.';
}

// ------------------------------------------------------------------------------------------------
// The offline mail store of one account (storing results, cached queries).

function splitId(id) {
  const match = typeof id === 'string' ? /^(\d+):(\d+)$/.exec(id) : null;
  return match ? { validity: Number(match[1]), uid: Number(match[2]) } : null;
}

class MailStore {
  constructor() {
    this.folders = null;
    this.meta = new Map();
    this.rows = new Map();
    this.attachments = new Map();
    this.selections = new Map();
  }

  folderRows(folder) {
    if (!this.rows.has(folder)) this.rows.set(folder, new Map());
    return this.rows.get(folder);
  }

  upsert(folder, message, withBody) {
    const id = splitId(message?.id);
    if (!id) return;
    const rows = this.folderRows(folder);
    const preview = { ...copy(message), body: [...String(message.body ?? '')].slice(0, 250).join(''), read: false, starred: false };
    delete preview.bodyHtml;
    delete preview.calendar;
    const existing = rows.get(id.uid);
    rows.set(id.uid, {
      validity: id.validity,
      preview,
      body: withBody ? copy(message) : existing?.validity === id.validity ? existing.body : null,
      read: message.read === true,
      starred: message.starred === true,
      savedAt: Date.now(),
    });
  }

  store(operation, payload, result) {
    const folder = typeof payload?.folder === 'string' ? payload.folder : '';
    if (operation === 'get') this.upsert(folder, result, true);
    else if (operation === 'folders') this.folders = { value: copy(result), savedAt: Date.now() };
    else if (operation === 'attachment') {
      const id = splitId(payload.id);
      const row = id && this.folderRows(folder).get(id.uid);
      if (row && row.validity === id.validity) this.attachments.set(`${folder}\n${payload.id}\n${payload.index}`, copy(result));
    } else if (operation === 'flags') {
      for (const raw of Array.isArray(payload.ids) ? payload.ids : []) {
        const id = splitId(raw);
        const row = id && this.folderRows(folder).get(id.uid);
        if (!row || row.validity !== id.validity) continue;
        if (typeof payload.read === 'boolean') row.read = payload.read;
        if (typeof payload.starred === 'boolean') row.starred = payload.starred;
      }
    } else if (operation === 'move') {
      for (const raw of Array.isArray(payload.ids) ? payload.ids : []) {
        const id = splitId(raw);
        if (id) this.folderRows(folder).delete(id.uid);
      }
    } else if (operation === 'list') {
      const validity = result.validity;
      const rows = this.folderRows(folder);
      for (const [uid, row] of rows) if (row.validity !== validity) rows.delete(uid);
      const sync = result._sync ?? {};
      if (Array.isArray(sync.all)) {
        const alive = new Set(sync.all);
        for (const uid of rows.keys()) if (!alive.has(uid)) rows.delete(uid);
      }
      const query = typeof payload.query === 'string' ? payload.query : '';
      if (payload.unreadOnly === true && query.trim() === '' && Array.isArray(sync.selected)) {
        const unread = new Set(sync.selected);
        for (const [uid, row] of rows) row.read = !unread.has(uid);
      }
      for (const message of result.messages) this.upsert(folder, message, false);
      const total = Array.isArray(sync.all) ? sync.all.length : Number.isInteger(result.total) ? result.total : 0;
      const unfiltered = query.length === 0 && payload.unreadOnly !== true;
      if (Array.isArray(sync.all) || unfiltered) this.meta.set(folder, { validity, total, savedAt: Date.now() });
      else if (!this.meta.has(folder)) this.meta.set(folder, { validity, total: null, savedAt: Date.now() });
      if (query.trim()) {
        this.selections.set(JSON.stringify([folder, payload.unreadOnly === true, query.trim()]), {
          validity,
          ids: Array.isArray(sync.selected) ? [...sync.selected] : result.messages.map((message) => splitId(message.id)?.uid),
          total: result.total,
        });
      }
    }
  }

  query(payload) {
    const kind = payload?.kind;
    if (!['folders', 'list', 'get', 'attachment'].includes(kind)) throw 'Ungültiger Mailablage-Zugriff.';
    const folder = typeof payload.folder === 'string' ? payload.folder : '';
    if (kind === 'folders') return this.folders ? copy(this.folders) : null;
    if (kind === 'list') {
      const meta = this.meta.get(folder);
      if (!meta) return null;
      let bound = 4294967296;
      if (typeof payload.cursor === 'string') {
        const cursor = splitId(payload.cursor);
        if (!cursor) throw 'Ungültige Nachrichtenkennung.';
        if (cursor.validity !== meta.validity) return null;
        bound = cursor.uid;
      }
      let limit = Number.isInteger(payload.limit) && payload.limit >= 0 ? payload.limit : 100;
      limit = Math.min(10000, Math.max(1, limit));
      const unreadOnly = payload.unreadOnly === true;
      const query = typeof payload.query === 'string' ? payload.query.trim() : '';
      let admitted = null;
      let selection = null;
      if (query) {
        selection = this.selections.get(JSON.stringify([folder, unreadOnly, query]));
        if (!selection || selection.validity !== meta.validity) return null;
        admitted = new Set(selection.ids);
      }
      const rows = [...this.folderRows(folder)]
        .filter(([uid, row]) => row.validity === meta.validity && uid < bound && (!unreadOnly || !row.read))
        .sort((a, b) => b[0] - a[0]);
      const page = [];
      let more = false;
      for (const [uid, row] of rows) {
        if (admitted && !admitted.has(uid)) continue;
        if (page.length === limit) {
          more = true;
          break;
        }
        page.push({ ...copy(row.preview), read: row.read, starred: row.starred });
      }
      const count = [...this.folderRows(folder).values()].filter((row) => row.validity === meta.validity && (!unreadOnly || !row.read)).length;
      let total;
      if (selection) total = Number.isInteger(selection.total) && selection.total >= 0 ? selection.total : count;
      else if (unreadOnly) total = count;
      else total = Number.isInteger(meta.total) ? Math.max(meta.total, count) : count;
      const next = page.length > 0 && (more || total > count) ? page.at(-1).id ?? null : null;
      return { value: { messages: page, total, next, validity: meta.validity, completeLoaded: true }, savedAt: meta.savedAt };
    }
    const id = splitId(payload.id);
    if (!id) throw 'Ungültige Nachrichtenkennung.';
    if (kind === 'get') {
      const row = this.folderRows(folder).get(id.uid);
      if (!row || row.validity !== id.validity || !row.body) return null;
      return { value: { ...copy(row.body), read: row.read, starred: row.starred }, savedAt: row.savedAt };
    }
    if (!Number.isInteger(payload.index) || payload.index < 0) throw 'Ungültiger Anhang.';
    const stored = this.attachments.get(`${folder}\n${payload.id}\n${payload.index}`);
    return stored ? { value: copy(stored), savedAt: Date.now() } : null;
  }
}

// ------------------------------------------------------------------------------------------------
// The command side.

const preferenceDefaults = { pollSeconds: 30, backgroundEnabled: true, backgroundMinutes: 15, androidPush: false, badgeDays: 0, sentCopy: true };
const sharedChoices = {
  swipeLeft: ['none', 'trash', 'toggleRead', 'archive', 'summary'],
  swipeRight: ['none', 'trash', 'toggleRead', 'archive', 'summary'],
  mailDisplay: ['text', 'html'],
  mailUnknownDisplay: ['text', 'html'],
  mailRemoteImages: ['never', 'known', 'always'],
};
const sharedSwitches = ['compact', 'mailHtmlLinks', 'mailSenderDetails', 'mailKnownContacts', 'mailKnownOwn'];

function summary(config) {
  return {
    id: accountIdFor(config.email),
    name: config.name,
    email: config.email,
    username: config.username,
    imapHost: config.imapHost,
    imapPort: config.imapPort,
    smtpHost: config.smtpHost,
    smtpPort: config.smtpPort,
    smtpUsername: config.smtpUsername ?? '',
    authType: 'password',
    clientId: null,
    tenant: null,
  };
}

function validateAccount(config) {
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(config.email)) throw 'Bitte gib eine gültige E-Mail-Adresse an.';
  for (const host of [config.imapHost, config.smtpHost]) {
    const bytes = Buffer.byteLength(host);
    if (bytes < 1 || bytes > 253 || whiteSpace.test(host) || host.includes('/') || host.includes('\\')) {
      throw 'Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.';
    }
  }
  if (config.imapPort === 0 || ![465, 587].includes(config.smtpPort) || !config.username || !config.password) {
    throw 'Bitte prüfe Benutzername, Passwort und Ports.';
  }
}

function readConfig(config) {
  const strings = ['name', 'email', 'username', 'password', 'imapHost', 'smtpHost'];
  const port = (value) => Number.isInteger(value) && value >= 0 && value <= 65535;
  if (!isObject(config) || strings.some((key) => typeof config[key] !== 'string') || !port(config.imapPort) || !port(config.smtpPort)) {
    throw 'Ungültiges Feld: config';
  }
  for (const key of ['smtpUsername', 'smtpPassword']) {
    if (Object.hasOwn(config, key) && typeof config[key] !== 'string') throw 'Ungültiges Feld: config';
  }
  return { smtpUsername: '', smtpPassword: '', ...copy(config) };
}

export class FakeNative {
  constructor(world = new MailWorld()) {
    this.world = world;
    this.profile = null;
    this.unlocked = false;
    this.preferences = null;
    this.stores = new Map();
    this.views = new Map();
    this.calls = [];
    this.holds = [];
    this.badges = [];
    this.savedFiles = [];
    this.mailLock = Promise.resolve();
    // The signed-in cloud account: its shared mailboxes ({ summary, email } each, the mail living
    // in the world under that address) and what a synchronisation changes in the profile.
    this.teams = null;
    this.sync = null;
    // The cloud account's sign-in as cloud_status tells it: null, or { email, baseUrl }.
    this.cloud = null;
    // The desktop's autostart entry, the updater's answers (status, check, download; `null`
    // where the updater is not built) and the Microsoft sign-in (`outlook`, see outlookBegin).
    this.autostart = { supported: true, enabled: false };
    this.updates = null;
    this.outlook = null;
    // Answers a test puts in place of a command's own: name → (args, native) => value; a
    // thrown sentence is the failure.
    this.overrides = new Map();
    // calendar.json, the connected calendars and the servers behind them (fake-calendar.mjs).
    this.calendar = new FakeCalendar();
  }

  // A profile on disk, as an earlier session left it: locked until the page unlocks it.
  seedProfile(password, configs, activeEmail = configs[0]?.email) {
    const accounts = {};
    for (const config of configs) accounts[accountIdFor(config.email)] = readConfig(config);
    const active = configs.find((config) => config.email === activeEmail);
    this.profile = { password, data: { accounts, account: active ? readConfig(active) : null, ui_preferences: {}, ai_disabled: false } };
    this.unlocked = false;
  }

  // Holds the next matching command until the test releases or fails it.
  hold(match, phase = 'work') {
    let arrived;
    let open;
    const entry = {
      match,
      phase,
      arrived: new Promise((resolve) => (arrived = resolve)),
      gate: new Promise((resolve) => (open = resolve)),
      failure: null,
    };
    entry.notify = arrived;
    entry.release = () => open();
    entry.fail = (sentence) => {
      entry.failure = sentence;
      open();
    };
    this.holds.push(entry);
    return entry;
  }

  async pass(name, args, phase = 'work') {
    const index = this.holds.findIndex((entry) => entry.phase === phase && entry.match(name, args));
    if (index < 0) return;
    const [entry] = this.holds.splice(index, 1);
    entry.notify(args);
    await entry.gate;
    if (entry.failure !== null) throw entry.failure;
  }

  named(name, operation) {
    return this.calls.filter(
      (call) => call.name === name && (operation === undefined || call.args?.operation === operation),
    );
  }

  mailCalls(operation) {
    return this.named('mail_request', operation);
  }

  async dispatch(name, args = {}) {
    this.calls.push({ name, args: copy(args) });
    let outcome;
    try {
      outcome = { value: await (name === 'mail_request' ? this.mailRequest(args) : this.command(name, args)) };
    } catch (failure) {
      outcome = { failure };
    }
    await this.pass(name, args, 'answer');
    if (Object.hasOwn(outcome, 'failure')) throw outcome.failure;
    return outcome.value;
  }

  async command(name, args) {
    await this.pass(name, args);
    if (this.overrides.has(name)) return this.overrides.get(name)(args, this);
    switch (name) {
      case 'account_status':
        return this.accountStatus();
      case 'account_unlock':
        return this.unlock(args);
      case 'account_connect':
        return this.connect(args);
      case 'account_list':
        return this.accountList();
      case 'account_select':
        return this.accountSelect(args);
      case 'account_change_password':
        return this.changePassword(args);
      case 'autostart':
        if (typeof args.enabled === 'boolean') this.autostart = { ...this.autostart, enabled: args.enabled };
        return copy(this.autostart);
      case 'update_request':
        return this.updateRequest(args);
      case 'outlook_begin':
        return this.outlookBegin(args);
      case 'outlook_poll':
        return this.outlookPoll(args);
      case 'outlook_cancel':
        this.requireOutlook(args.loginId).cancelled = true;
        return null;
      case 'app_request':
        return this.appRequest(args.operation, args.payload);
      case 'calendar_load':
      case 'calendar_save':
        return this.calendar.command(name, args);
      case 'ai_preferences':
        if (!this.unlocked) return { enabled: true, openai: true, ridgeNote: true };
        return { enabled: !this.profile.data.ai_disabled, managed: false, managedExamples: [], openai: false, ridgeNote: false };
      case 'ai_set_enabled':
        this.requireStore('Bitte anmelden oder den App-Speicher entsperren.').ai_disabled = args.enabled !== true;
        return null;
      case 'background_status':
        return { supported: true, android: false };
      case 'background_configure': {
        const enabled = this.loadPreferences().backgroundEnabled;
        if (enabled && !this.unlocked) throw 'Bitte zuerst entsperren.';
        return { enabled };
      }
      case 'background_badge':
        this.badges.push(copy(args));
        return null;
      case 'device_unlock_status':
        return { supported: false, mode: 'password' };
      case 'device_unlock':
        throw 'Diese Entsperrmethode ist auf Android verfügbar.';
      case 'cloud_team':
        return this.team(args.payload);
      case 'cloud_sync':
        if (!this.sync) throw 'Bitte zuerst am Quillmarch-Konto anmelden.';
        this.sync(this.profile?.data);
        return { changed: true, uploaded: false };
      case 'cloud_touch':
        return null;
      case 'cloud_status':
        return this.cloud
          ? { connected: true, email: this.cloud.email, baseUrl: this.cloud.baseUrl, defaultBaseUrl: 'https://cloud.quillmarch.app' }
          : { connected: false, defaultBaseUrl: 'https://cloud.quillmarch.app' };
      case 'save_attachment':
        if (!Array.isArray(args.bytes)) throw 'Ungültiges Feld: bytes';
        this.savedFiles.push({ filename: args.filename, bytes: Buffer.from(args.bytes) });
        return null;
      default:
        throw 'Unbekannter Befehl.';
    }
  }

  requireStore(sentence) {
    if (!this.unlocked) throw sentence;
    return this.profile.data;
  }

  accountStatus() {
    const configured = this.profile !== null;
    const account = this.unlocked && this.profile.data.account ? summary(this.profile.data.account) : null;
    return { configured, locked: configured && !this.unlocked, aiConfigured: false, account };
  }

  unlock({ masterPassword }) {
    if (typeof masterPassword !== 'string') throw 'Ungültiges Feld: masterPassword';
    if (!this.profile || this.profile.password !== masterPassword) throw 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.';
    this.unlocked = true;
    return this.profile.data.account ? summary(this.profile.data.account) : null;
  }

  connect({ config, masterPassword }) {
    const account = readConfig(config);
    if (typeof masterPassword !== 'string') throw 'Ungültiges Feld: masterPassword';
    validateAccount(account);
    this.world.imapLogin(account);
    this.world.smtpLogin(account);
    let data;
    let password;
    if (this.unlocked) {
      data = copy(this.profile.data);
      password = this.profile.password;
    } else if (this.profile === null) {
      data = { accounts: {}, account: null, ui_preferences: {}, ai_disabled: false };
      password = masterPassword;
    } else {
      throw 'Bitte zuerst den vorhandenen App-Speicher entsperren.';
    }
    const id = accountIdFor(account.email);
    if (!Object.hasOwn(data.accounts, id) && Object.keys(data.accounts).length >= 50) {
      throw 'Es können höchstens 50 Postfächer verbunden werden.';
    }
    data.accounts[id] = account;
    data.account = account;
    if ([...password].length < 8) throw 'Das App-Passwort braucht mindestens 8 Zeichen.';
    this.profile = { password, data };
    this.unlocked = true;
    return summary(account);
  }

  changePassword({ currentPassword, newPassword }) {
    if (typeof currentPassword !== 'string' || typeof newPassword !== 'string') throw 'Ungültiges Feld: newPassword';
    if (Buffer.byteLength(newPassword) > 500 || [...newPassword].length < 8) {
      throw 'Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.';
    }
    if (!this.unlocked) throw 'Bitte zuerst die App entsperren.';
    if (this.profile.password !== currentPassword) throw 'Das bisherige App-Passwort stimmt nicht.';
    this.profile.password = newPassword;
    return { changed: true, warning: null };
  }

  // `updates`: { status: { supported, version, server, automatic }, check: {...}, download: {...} }.
  updateRequest({ operation, payload }) {
    if (!this.updates) throw 'Diese Funktion ist noch nicht verfügbar.';
    switch (operation) {
      case 'status':
        return copy(this.updates.status);
      case 'configure': {
        const server = payload?.server;
        if (typeof server !== 'string' || !/^https:\/\/[^/?#@\s]+\/?$/.test(server)) {
          throw 'Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.';
        }
        this.updates.status = { ...this.updates.status, server, automatic: payload.automatic === true };
        return copy(this.updates.status);
      }
      case 'check':
        return copy(this.updates.check);
      case 'download':
        if (this.updates.check) this.updates.check = { ...this.updates.check, downloaded: true };
        return copy(this.updates.download);
      case 'install':
        this.updates.installed = true;
        return null;
      default:
        throw 'Unbekannte Update-Aktion.';
    }
  }

  // `outlook`: { begin: reply of outlook_begin, polls: [replies or { fail } in order], sessions }.
  outlookBegin({ config }) {
    if (!isObject(config)) throw 'Ungültiges Feld: config';
    if (!this.outlook) throw 'Microsoft-Anmeldung konnte nicht gestartet werden.';
    const loginId = `login-${(this.outlook.sessions ??= []).length + 1}`;
    this.outlook.sessions.push({ loginId, config: copy(config), cancelled: false, polls: 0 });
    return { loginId, verificationUri: 'https://microsoft.com/devicelogin', userCode: 'QUILL-42', expiresIn: 900, interval: 5, ...copy(this.outlook.begin ?? {}) };
  }

  requireOutlook(loginId) {
    const session = this.outlook?.sessions?.find((candidate) => candidate.loginId === loginId);
    if (!session) throw 'Diese Microsoft-Anmeldung ist abgelaufen. Bitte neu starten.';
    return session;
  }

  outlookPoll({ loginId, masterPassword }) {
    const session = this.requireOutlook(loginId);
    if (session.cancelled) throw 'Diese Microsoft-Anmeldung ist abgelaufen. Bitte neu starten.';
    session.polls += 1;
    session.masterPassword = masterPassword;
    const next = this.outlook.polls?.shift() ?? { status: 'pending' };
    if (next.fail) throw next.fail;
    return copy(next);
  }

  accountList() {
    const data = this.requireStore('Bitte anmelden oder entsperren.');
    const accounts = Object.keys(data.accounts)
      .sort()
      .map((id) => summary(data.accounts[id]));
    return { accounts, activeId: data.account ? accountIdFor(data.account.email) : null };
  }

  accountSelect({ id }) {
    const data = this.requireStore('Bitte anmelden oder den App-Speicher entsperren.');
    if (typeof id !== 'string') throw 'Ungültiges Feld: id';
    if (!Object.hasOwn(data.accounts, id)) throw 'Unbekanntes Postfach.';
    data.account = copy(data.accounts[id]);
    return summary(data.account);
  }

  loadPreferences() {
    return { ...preferenceDefaults, ...(this.preferences ?? {}) };
  }

  appRequest(operation, payload = {}) {
    switch (operation) {
      case 'preferences_load':
        return this.loadPreferences();
      case 'preferences_save': {
        const next = payload?.preferences;
        const valid =
          isObject(next) &&
          [0, 30, 60, 300, 900, 1800, 3600].includes(next.pollSeconds ?? 30) &&
          [15, 30, 60, 120].includes(next.backgroundMinutes ?? 15) &&
          [0, 1, 3, 7, 14, 30].includes(next.badgeDays ?? 0);
        if (!valid) throw 'Bitte ein gültiges Abrufintervall auswählen.';
        this.preferences = { ...preferenceDefaults, ...copy(next) };
        return this.loadPreferences();
      }
      case 'mail_view':
        return this.mailView(payload);
      case 'profile_preferences':
        return this.profilePreferences(payload);
      case 'addressbook':
        return this.addressbook(payload);
      case 'account_list':
        return this.accountList();
      case 'account_select':
        return this.accountSelect(payload ?? {});
      case 'calendar_occurrences':
      case 'calendar_remote':
      case 'calendar_import':
      case 'calendar_preferences':
        return this.calendar.appRequest(operation, payload);
      default:
        throw 'Diese Aktion ist in der WebApp nicht verfügbar.';
    }
  }

  mailView(payload) {
    const device = payload?.deviceId;
    if (device === undefined) throw 'Gerätekennung fehlt.';
    if (typeof device !== 'string' || !/^[A-Za-z0-9-]{1,80}$/.test(device)) throw 'Ungültige Gerätekennung.';
    if (!Object.hasOwn(payload, 'view')) return this.views.has(device) ? copy(this.views.get(device)) : null;
    const view = payload.view;
    const bytes = (text, limit) => typeof text === 'string' && Buffer.byteLength(text) <= limit;
    const valid =
      isObject(view) &&
      bytes(view.accountId, 300) &&
      bytes(view.folder, 1000) &&
      bytes(view.query, 500) &&
      bytes(view.anchor, 2000) &&
      ['all', 'unread', 'starred'].includes(view.filter) &&
      ['all', 'human', 'process', 'unknown'].includes(view.kindFilter) &&
      typeof view.unreadOnly === 'boolean' &&
      Number.isInteger(view.page) &&
      Number.isInteger(view.scroll);
    if (!valid) throw 'Ungültige gespeicherte Mailansicht.';
    this.views.set(device, copy(view));
    return null;
  }

  profilePreferences(payload) {
    if (!isObject(payload) || !Object.hasOwn(payload, 'patch')) {
      return copy(this.requireStore('Bitte den App-Speicher entsperren.').ui_preferences);
    }
    const patch = payload.patch;
    if (!isObject(patch)) throw 'Ungültige gemeinsame Einstellungen.';
    for (const [key, value] of Object.entries(patch)) {
      const ok =
        (sharedChoices[key] && sharedChoices[key].includes(value)) ||
        (sharedSwitches.includes(key) && typeof value === 'boolean') ||
        (key === 'hiddenCalendars' && Array.isArray(value) && value.length <= 100 && value.every((entry) => typeof entry === 'string')) ||
        (key === 'mailKnownSenders' && Array.isArray(value) && value.every((entry) => typeof entry === 'string'));
      if (!ok) throw 'Ungültige gemeinsame Einstellung.';
    }
    const data = this.requireStore('Bitte anmelden oder den App-Speicher entsperren.');
    data.ui_preferences = { ...data.ui_preferences, ...copy(patch) };
    return copy(data.ui_preferences);
  }

  addressbook(payload) {
    const data = this.requireStore('Bitte zuerst anmelden oder entsperren.');
    const book = (data.address_book ??= []);
    const inner = payload?.payload ?? {};
    const valid = (contact) =>
      isObject(contact) &&
      ['id', 'name', 'email', 'phone', 'notes'].every((key) => typeof contact[key] === 'string') &&
      /^[^\s@]+@[^\s@]+$/.test(contact.email);
    switch (payload?.operation) {
      case 'list':
        return copy(book);
      case 'save': {
        const contact = inner.contact;
        if (!valid(contact)) throw 'Ungültiger Kontakt.';
        data.address_book = [...book.filter((entry) => entry.id !== contact.id), { ...copy(contact), name: contact.name.trim(), email: contact.email.trim() }];
        return copy(data.address_book);
      }
      case 'delete':
        if (typeof inner.id !== 'string') throw 'Kontaktkennung fehlt.';
        data.address_book = book.filter((entry) => entry.id !== inner.id);
        return copy(data.address_book);
      case 'import': {
        if (!Array.isArray(inner.contacts) || !inner.contacts.every(valid)) throw 'Ungültige Kontaktdatei.';
        const known = new Set(book.map((entry) => lowerAscii(entry.email)));
        const next = [...book];
        for (const contact of inner.contacts) {
          if (known.has(lowerAscii(contact.email))) continue;
          known.add(lowerAscii(contact.email));
          next.push({ ...copy(contact), id: randomUUID() });
        }
        if (next.length > 10000) throw 'Das Adressbuch unterstützt höchstens 10.000 Kontakte.';
        data.address_book = next;
        return copy(next);
      }
      default:
        throw 'Unbekannte Adressbuchaktion.';
    }
  }

  requestAccount(accountId) {
    const fail = 'Bitte verbinde oder entsperre dein Mailkonto.';
    if (!this.unlocked) throw fail;
    const data = this.profile.data;
    if (accountId === null || accountId === undefined) {
      if (!data.account) throw fail;
      return data.account;
    }
    if (!Object.hasOwn(data.accounts, accountId)) throw fail;
    return data.accounts[accountId];
  }

  store(account) {
    const id = accountIdFor(account.email);
    if (!this.stores.has(id)) this.stores.set(id, new MailStore());
    return this.stores.get(id);
  }

  async mailRequest(args) {
    const { accountId = null, operation, payload } = args;
    if (typeof operation !== 'string') throw 'Ungültiges Feld: operation';
    const account = this.requestAccount(accountId);
    if (operation === 'cached') {
      await this.pass('mail_request', args);
      return this.store(account).query(payload);
    }
    // One interactive mail operation at a time, in the order they arrive.
    const run = this.mailLock.then(async () => {
      await this.pass('mail_request', args);
      return this.handle(account, operation, payload);
    });
    this.mailLock = run.catch(() => {});
    return run;
  }

  // The account server runs a shared mailbox's mail operations itself.
  team(payload) {
    if (!this.teams) throw 'Bitte zuerst am Quillmarch-Konto anmelden.';
    if (payload?.operation === 'list') return this.teams.map((team) => copy(team.summary));
    if (payload?.operation !== 'mail') throw 'Unbekannte Team-Aktion.';
    const team = this.teams.find((candidate) => candidate.summary.id === payload.id);
    if (!team) throw 'Kein Zugriff auf dieses gemeinsame Postfach.';
    if (!this.stores.has(payload.id)) this.stores.set(payload.id, new MailStore());
    const store = this.stores.get(payload.id);
    const { mailOperation: operation, payload: inner } = payload;
    if (operation === 'cached') return store.query(inner);
    if (team.summary.role === 'read' && ['flags', 'move'].includes(operation)) throw 'Nur Leserechte für dieses Postfach.';
    return this.handleWith(store, () => this.world.mailbox(team.email), operation, inner);
  }

  handle(account, operation, payload) {
    return this.handleWith(this.store(account), () => this.world.imapLogin(account), operation, payload);
  }

  handleWith(store, login, operation, payload) {
    let fallback = null;
    if (operation === 'get' || operation === 'attachment') {
      let stored = null;
      try {
        stored = store.query({ ...payload, kind: operation });
      } catch {
        stored = null;
      }
      const value = stored?.value ?? null;
      if (operation === 'attachment' && value) return value;
      if (operation === 'get' && isObject(value)) {
        if (Object.hasOwn(value, 'bodyHtml')) return value;
        fallback = value;
      }
    }
    let result;
    try {
      result = mailOperation(login(), operation, payload);
    } catch (error) {
      if (fallback) return fallback;
      throw error;
    }
    if (['list', 'move', 'folders', 'get', 'flags', 'attachment'].includes(operation)) store.store(operation, payload, result);
    if (isObject(result)) delete result._sync;
    return result;
  }
}

// A fake world behind the page server's command channel.
export function connectFake(server, world = new MailWorld()) {
  const native = new FakeNative(world);
  server.setDispatcher((name, args) => native.dispatch(name, args));
  return native;
}
