// "Alle Postfächer": several accounts shown as one mailbox.
import { MailProvider } from './native.js';

const folderTypes = ['inbox', 'sent', 'drafts', 'archive', 'trash', 'junk'];
const notConnected = 'Das ursprüngliche Postfach ist nicht mehr verbunden.';
const batchFailed = 'Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. ';
const onlyInbox = () => [{ path: 'INBOX', type: 'inbox', name: 'Posteingang', unread: 0 }];

export function unifiedId(accountId, folder, id) {
  return JSON.stringify([accountId, folder, id]);
}

export function parseUnifiedId(id) {
  try {
    const parts = JSON.parse(id);
    if (Array.isArray(parts) && parts.length === 3 && typeof parts[0] === 'string' && typeof parts[1] === 'string') {
      return { accountId: parts[0], folder: parts[1], id: parts[2] };
    }
  } catch {
    // Not one of ours.
  }
  return null;
}

const typeOf = (folder) => (folder === 'INBOX' ? 'inbox' : folder);
const failureText = (provider, error) => `${provider.account.email}: ${error?.message ?? String(error)}`;

function combine(folderLists) {
  const combined = [];
  for (const type of folderTypes) {
    let present = false;
    let unread = 0;
    for (const folders of folderLists) {
      for (const folder of folders) {
        if (folder?.type !== type) continue;
        present = true;
        unread += Number.isFinite(folder.unread) ? folder.unread : 0;
      }
    }
    if (present) combined.push({ path: type === 'inbox' ? 'INBOX' : type, type, name: type, unread });
  }
  return combined;
}

export class UnifiedProvider {
  constructor(accounts, active) {
    this.demo = false;
    this.unified = true;
    this.providers = (Array.isArray(accounts) ? accounts : []).map((account) => new MailProvider(account));
    this.account = active ?? this.providers[0]?.account ?? null;
    this.folderMap = new Map();
    this.failures = [];
  }

  member(accountId) {
    return this.providers.find((provider) => provider.account.id === accountId) ?? null;
  }

  knownFolders(provider) {
    const folders = this.folderMap.get(provider.account.id);
    return Array.isArray(folders) ? folders : onlyInbox();
  }

  folderOfType(provider, type) {
    return this.knownFolders(provider).find((folder) => folder?.type === type) ?? null;
  }

  wrap(provider, folder, row) {
    return {
      ...row,
      sourceId: row.id,
      folder,
      accountId: provider.account.id,
      accountEmail: provider.account.email,
      id: unifiedId(provider.account.id, folder, row.id),
    };
  }

  async cachedFolders() {
    if (this.providers.length === 0) return null;
    const stored = await Promise.all(this.providers.map((provider) => provider.cachedFolders()));
    const lists = stored.map((folders, index) => {
      const list = Array.isArray(folders) ? folders : onlyInbox();
      // Lists are asked before the server's folders arrive; they need to know each account's folders.
      const id = this.providers[index].account.id;
      if (!this.folderMap.has(id)) this.folderMap.set(id, list);
      return list;
    });
    return combine(lists);
  }

  async folders() {
    this.failures = [];
    const answers = await Promise.allSettled(this.providers.map((provider) => provider.folders()));
    answers.forEach((answer, index) => {
      const provider = this.providers[index];
      if (answer.status === 'fulfilled') this.folderMap.set(provider.account.id, answer.value);
      else this.failures.push(failureText(provider, answer.reason));
    });
    if (this.providers.length > 0 && this.failures.length === this.providers.length) {
      throw new Error(this.failures.join('\n'));
    }
    return combine(this.providers.map((provider) => this.knownFolders(provider)));
  }

  origin(id) {
    const parsed = parseUnifiedId(id);
    const provider = parsed ? this.member(parsed.accountId) : null;
    if (!provider) throw new Error(notConnected);
    return { provider, folder: parsed.folder, id: parsed.id };
  }

  // The members that take part in a listing of one folder type, with their own cursor and options.
  askedMembers(folder, cursor, options) {
    const type = typeOf(folder);
    const cursors = cursor !== null && typeof cursor === 'object' ? cursor : null;
    const asked = [];
    for (const provider of this.providers) {
      const own = this.folderOfType(provider, type);
      if (!own) continue;
      const accountId = provider.account.id;
      // An account without an entry in the cursor object has no further rows.
      if (cursors && !Object.hasOwn(cursors, accountId)) continue;
      const memberOptions = { ...options };
      delete memberOptions.cursor;
      if (Array.isArray(options?.loadedIds)) {
        memberOptions.loadedIds = options.loadedIds
          .map(parseUnifiedId)
          .filter((parsed) => parsed && parsed.accountId === accountId && parsed.folder === own.path)
          .map((parsed) => parsed.id);
      }
      asked.push({ provider, path: own.path, cursor: cursors ? cursors[accountId] ?? null : null, options: memberOptions });
    }
    return asked;
  }

  collect(asked, answers) {
    const messages = [];
    const next = {};
    const listFailures = [];
    let total = 0;
    let completeLoaded = true;
    let answered = 0;
    answers.forEach((answer, index) => {
      const { provider, path } = asked[index];
      if (answer.status === 'rejected') {
        listFailures.push(failureText(provider, answer.reason));
        return;
      }
      const result = answer.value;
      if (!result) {
        completeLoaded = false;
        return;
      }
      answered += 1;
      for (const row of Array.isArray(result.messages) ? result.messages : []) {
        messages.push(this.wrap(provider, path, row));
      }
      total += Number.isFinite(result.total) ? result.total : 0;
      if (result.next !== null && result.next !== undefined) next[provider.account.id] = result.next;
      if (result.completeLoaded !== true) completeLoaded = false;
    });
    if (asked.length > 0 && listFailures.length === asked.length) throw new Error(listFailures.join('\n'));
    if (listFailures.length > 0 || this.failures.length > 0) completeLoaded = false;
    return {
      answered,
      answer: {
        messages,
        total,
        completeLoaded,
        next: Object.keys(next).length ? next : null,
        warning: [...this.failures, ...listFailures].join('\n'),
      },
    };
  }

  async list(folder, cursor = null, options = {}) {
    const asked = this.askedMembers(folder, cursor, options);
    const answers = await Promise.allSettled(
      asked.map((member) => member.provider.list(member.path, member.cursor, member.options)),
    );
    return this.collect(asked, answers).answer;
  }

  async cachedList(folder, options = {}) {
    const asked = this.askedMembers(folder, options?.cursor ?? null, options);
    const stored = await Promise.all(
      asked.map((member) => member.provider.cachedList(member.path, { ...member.options, cursor: member.cursor })),
    );
    const values = stored.map((result) =>
      result && Array.isArray(result.value?.messages) ? { status: 'fulfilled', value: result.value } : { status: 'fulfilled', value: null },
    );
    const { answered, answer } = this.collect(asked, values);
    if (answered === 0) return null;
    const savedAt = Math.min(
      ...stored.filter((result, index) => values[index].value).map((result) => (Number.isFinite(result.savedAt) ? result.savedAt : 0)),
    );
    return { value: answer, savedAt };
  }

  async get(_folder, id) {
    const origin = this.origin(id);
    const message = await origin.provider.get(origin.folder, origin.id);
    return this.wrap(origin.provider, origin.folder, message);
  }

  async cachedMessage(_folder, id) {
    const origin = this.origin(id);
    const message = await origin.provider.cachedMessage(origin.folder, origin.id);
    return message ? this.wrap(origin.provider, origin.folder, message) : null;
  }

  async attachment(_folder, id, index) {
    const origin = this.origin(id);
    return origin.provider.attachment(origin.folder, origin.id, index);
  }

  // One call per account and folder; the groups that succeed stay done when others fail.
  async batch(ids, run) {
    const groups = new Map();
    const failures = [];
    for (const id of Array.isArray(ids) ? ids : []) {
      const parsed = parseUnifiedId(id);
      const provider = parsed ? this.member(parsed.accountId) : null;
      if (!provider) {
        failures.push(notConnected);
        continue;
      }
      const key = JSON.stringify([parsed.accountId, parsed.folder]);
      if (!groups.has(key)) groups.set(key, { provider, folder: parsed.folder, ids: [] });
      groups.get(key).ids.push(parsed.id);
    }
    const list = [...groups.values()];
    const answers = await Promise.allSettled(list.map((group) => run(group)));
    answers.forEach((answer, index) => {
      if (answer.status === 'rejected') failures.push(failureText(list[index].provider, answer.reason));
    });
    if (failures.length > 0) throw new Error(batchFailed + failures.join('\n'));
    return answers.map((answer) => answer.value);
  }

  update(_folder, ids, changes = {}) {
    return this.batch(ids, (group) => group.provider.update(group.folder, group.ids, changes));
  }

  move(_folder, ids, target) {
    const type = typeOf(target);
    return this.batch(ids, async (group) => {
      const destination = this.folderOfType(group.provider, type);
      if (!destination) throw new Error('Zielordner fehlt.');
      return group.provider.move(group.folder, group.ids, destination.path);
    });
  }
}
