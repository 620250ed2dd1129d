// The unified view "Alle Postfächer" over real MailProvider members and a fake host.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeHost } from './support/fake-host.mjs';

const host = installFakeHost();
const { UnifiedProvider, unifiedId } = await import('../../dist/multi.js');
const { newestFirst } = await import('../../dist/shared.js');

const anna = { id: 'mailbox-a', email: 'anna@example.org' };
const ben = { id: 'mailbox-b', email: 'ben@example.org' };
const cara = { id: 'mailbox-c', email: 'cara@example.org' };

const folderSets = {
  'mailbox-a': [
    { path: 'INBOX', name: 'INBOX', type: 'inbox', unread: 3 },
    { path: 'Sent', name: 'Sent', type: 'sent', unread: 0 },
    { path: 'Archiv', name: 'Archiv', type: 'archive', unread: 1 },
    { path: 'Archiv/2023', name: '2023', type: 'archive', unread: 2 },
    { path: 'Junk', name: 'Junk', type: 'junk', unread: 4 },
  ],
  'mailbox-b': [
    { path: 'INBOX', name: 'INBOX', type: 'inbox', unread: 5 },
    { path: 'Gesendete Objekte', name: 'Gesendete Objekte', type: 'sent', unread: 0 },
    { path: 'Papierkorb', name: 'Papierkorb', type: 'trash', unread: 0 },
  ],
  'mailbox-c': [{ path: 'INBOX', name: 'INBOX', type: 'inbox', unread: 1 }],
};

// Per account: what "folders" and "list" answer, or the sentence they fail with.
let behaviour;

beforeEach(() => {
  behaviour = { folderFailure: {}, listFailure: {}, lists: {}, stored: {} };
  host.respond(async (name, args) => {
    if (name === 'app_request' && args.operation === 'preferences_load') return { badgeDays: 0 };
    if (name === 'background_badge') return {};
    if (name !== 'mail_request') throw 'Unbekannter Befehl.';
    const { accountId, operation, payload } = args;
    if (operation === 'folders') {
      if (behaviour.folderFailure[accountId]) throw behaviour.folderFailure[accountId];
      return folderSets[accountId];
    }
    if (operation === 'list') {
      if (behaviour.listFailure[accountId]) throw behaviour.listFailure[accountId];
      return behaviour.lists[accountId] ?? { messages: [], total: 0, next: null, completeLoaded: true };
    }
    if (operation === 'cached' && payload.kind === 'folders') return { value: folderSets[accountId] };
    if (operation === 'cached' && payload.kind === 'list') {
      return behaviour.stored[accountId] ? { value: behaviour.stored[accountId].value, savedAt: behaviour.stored[accountId].savedAt } : {};
    }
    if (operation === 'flags' || operation === 'move') return { ok: true };
    if (operation === 'get') return { id: payload.id, subject: 'Hallo', folder: payload.folder };
    throw 'Unbekannte Operation.';
  });
});

const row = (id, date, extra = {}) => ({ id, date, subject: `Betreff ${id}`, read: false, ...extra });
const listCalls = () => host.named('mail_request').filter((call) => call.args.operation === 'list');

test('folders combine by type in a fixed order and add the unread counts of every folder of a type', async () => {
  const unified = new UnifiedProvider([anna, ben, cara], anna);
  const folders = await unified.folders();
  assert.deepEqual(folders, [
    { path: 'INBOX', type: 'inbox', name: 'inbox', unread: 9 },
    { path: 'sent', type: 'sent', name: 'sent', unread: 0 },
    { path: 'archive', type: 'archive', name: 'archive', unread: 3 },
    { path: 'trash', type: 'trash', name: 'trash', unread: 0 },
    { path: 'junk', type: 'junk', name: 'junk', unread: 4 },
  ]);
  assert.deepEqual(unified.failures, []);
});

test('a failing account keeps its last known folders and is reported; all failing fails', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  behaviour.folderFailure['mailbox-b'] = 'Der Mailserver ist nicht erreichbar.';
  const folders = await unified.folders();
  assert.deepEqual(unified.failures, ['ben@example.org: Der Mailserver ist nicht erreichbar.']);
  assert.equal(folders.find((folder) => folder.type === 'trash').unread, 0, 'ben still counts with his known folders');
  assert.equal(folders.find((folder) => folder.type === 'inbox').unread, 8);

  behaviour.folderFailure['mailbox-a'] = 'Anmeldung fehlgeschlagen.';
  await assert.rejects(unified.folders(), {
    message: 'anna@example.org: Anmeldung fehlgeschlagen.\nben@example.org: Der Mailserver ist nicht erreichbar.',
  });
});

test('a listing asks each account for its own folder of the type and wraps the rows with unified ids', async () => {
  const unified = new UnifiedProvider([anna, ben, cara], anna);
  await unified.folders();
  behaviour.lists['mailbox-a'] = { messages: [row('1:10', '2024-03-01T10:00:00+02:00')], total: 40, next: 'a-2', completeLoaded: true };
  behaviour.lists['mailbox-b'] = { messages: [row('7:3', '2024-03-01T09:30:00+00:00')], total: 1, next: null, completeLoaded: true };
  const answer = await unified.list('sent', null, {});

  // cara has no sent folder: left out without a warning.
  assert.deepEqual(
    listCalls().map((call) => [call.args.accountId, call.args.payload.folder]),
    [
      ['mailbox-a', 'Sent'],
      ['mailbox-b', 'Gesendete Objekte'],
    ],
  );
  assert.equal(answer.total, 41);
  assert.deepEqual(answer.next, { 'mailbox-a': 'a-2' });
  assert.equal(answer.completeLoaded, true);
  assert.equal(answer.warning, '');
  const [first, second] = answer.messages;
  assert.equal(first.id, unifiedId('mailbox-a', 'Sent', '1:10'));
  assert.equal(first.id, '["mailbox-a","Sent","1:10"]');
  assert.deepEqual(
    { sourceId: first.sourceId, folder: first.folder, accountId: first.accountId, accountEmail: first.accountEmail },
    { sourceId: '1:10', folder: 'Sent', accountId: 'mailbox-a', accountEmail: 'anna@example.org' },
  );
  assert.equal(second.folder, 'Gesendete Objekte');

  // 10:00+02:00 is 08:00 UTC, earlier than 09:30 UTC although its text sorts later.
  const sorted = [...answer.messages].sort(newestFirst).map((message) => message.accountId);
  assert.deepEqual(sorted, ['mailbox-b', 'mailbox-a']);
});

test('the next page continues only the accounts with a cursor and passes each its own loaded ids', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  const loadedIds = [
    unifiedId('mailbox-a', 'INBOX', '1:5'),
    unifiedId('mailbox-a', 'Archiv', '1:6'),
    unifiedId('mailbox-b', 'INBOX', '2:9'),
    'kein-json',
    '["nur","zwei"]',
  ];
  await unified.list('INBOX', { 'mailbox-a': 'cursor-a' }, { loadedIds, unreadOnly: true });
  const calls = listCalls();
  assert.equal(calls.length, 1, 'ben has no further rows and is not asked again');
  assert.deepEqual(calls[0].args, {
    accountId: 'mailbox-a',
    operation: 'list',
    payload: { folder: 'INBOX', cursor: 'cursor-a', unreadOnly: true, loadedIds: ['1:5'] },
  });
});

test('list failures travel as warning with completeLoaded false; all failing fails', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  behaviour.lists['mailbox-a'] = { messages: [row('1:1', '2024-03-01T10:00:00Z')], total: 1, next: null, completeLoaded: true };
  behaviour.listFailure['mailbox-b'] = 'Der Ordner konnte nicht geöffnet werden.';
  const answer = await unified.list('INBOX', null, {});
  assert.equal(answer.messages.length, 1);
  assert.equal(answer.completeLoaded, false);
  assert.equal(answer.warning, 'ben@example.org: Der Ordner konnte nicht geöffnet werden.');

  behaviour.listFailure['mailbox-a'] = 'Zeitüberschreitung.';
  await assert.rejects(unified.list('INBOX', null, {}), {
    message: 'anna@example.org: Zeitüberschreitung.\nben@example.org: Der Ordner konnte nicht geöffnet werden.',
  });
});

test('a folder failure makes the listing incomplete and joins its warning', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  behaviour.folderFailure['mailbox-b'] = 'Offline.';
  await unified.folders();
  const answer = await unified.list('INBOX', null, {});
  assert.equal(answer.completeLoaded, false);
  assert.equal(answer.warning, 'ben@example.org: Offline.');
});

test('stored lists: the oldest savedAt, incomplete when an account has none, null when nobody has one', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.cachedFolders();
  assert.equal(await unified.cachedList('INBOX', {}), null);

  behaviour.stored['mailbox-a'] = { value: { messages: [row('1:1', '2024-01-01T00:00:00Z')], total: 1, next: 'x', completeLoaded: true }, savedAt: 5000 };
  let stored = await unified.cachedList('INBOX', { cursor: null });
  assert.equal(stored.savedAt, 5000);
  assert.equal(stored.value.completeLoaded, false, 'ben had no stored copy');
  assert.deepEqual(stored.value.next, { 'mailbox-a': 'x' });

  behaviour.stored['mailbox-b'] = { value: { messages: [], total: 0, next: null, completeLoaded: true }, savedAt: 3000 };
  stored = await unified.cachedList('INBOX', {});
  assert.equal(stored.savedAt, 3000);
  assert.equal(stored.value.completeLoaded, true);
  assert.equal(stored.value.messages[0].id, unifiedId('mailbox-a', 'INBOX', '1:1'));
});

test('a message of an account that is no longer connected fails with its sentence', async () => {
  const unified = new UnifiedProvider([anna], anna);
  await assert.rejects(unified.get(null, unifiedId('mailbox-z', 'INBOX', '1:1')), {
    message: 'Das ursprüngliche Postfach ist nicht mehr verbunden.',
  });
  await assert.rejects(unified.get(null, 'nicht-unified'), { message: 'Das ursprüngliche Postfach ist nicht mehr verbunden.' });
  const message = await unified.get(null, unifiedId('mailbox-a', 'INBOX', '1:1'));
  assert.equal(message.id, unifiedId('mailbox-a', 'INBOX', '1:1'));
  assert.equal(message.sourceId, '1:1');
});

test('a batch move where one account lacks the target fails with the sentence and its trailing blank, the rest is moved', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  const ids = [
    unifiedId('mailbox-a', 'INBOX', '1:1'),
    unifiedId('mailbox-b', 'INBOX', '2:1'),
    unifiedId('mailbox-a', 'INBOX', '1:2'),
  ];
  await assert.rejects(unified.move('INBOX', ids, 'archive'), (error) => {
    assert.equal(
      error.message,
      'Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. ben@example.org: Zielordner fehlt.',
    );
    return true;
  });
  const moves = host.named('mail_request').filter((call) => call.args.operation === 'move');
  assert.deepEqual(moves.map((call) => call.args), [
    { accountId: 'mailbox-a', operation: 'move', payload: { folder: 'INBOX', ids: ['1:1', '1:2'], target: 'Archiv' } },
  ]);
});

test('flag changes run one call per account and folder', async () => {
  const unified = new UnifiedProvider([anna, ben], anna);
  await unified.folders();
  await unified.update(
    'INBOX',
    [unifiedId('mailbox-a', 'INBOX', '1:1'), unifiedId('mailbox-a', 'Sent', '3:1'), unifiedId('mailbox-b', 'INBOX', '2:1')],
    { read: true },
  );
  const flags = host.named('mail_request').filter((call) => call.args.operation === 'flags');
  assert.deepEqual(
    flags.map((call) => [call.args.accountId, call.args.payload]),
    [
      ['mailbox-a', { folder: 'INBOX', ids: ['1:1'], read: true }],
      ['mailbox-a', { folder: 'Sent', ids: ['3:1'], read: true }],
      ['mailbox-b', { folder: 'INBOX', ids: ['2:1'], read: true }],
    ],
  );
  behaviour.folderFailure = {};
  host.respond(async (name, args) => {
    if (args?.accountId === 'mailbox-b') throw 'Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.';
    return { ok: true };
  });
  await assert.rejects(
    unified.update('INBOX', [unifiedId('mailbox-a', 'INBOX', '1:1'), unifiedId('mailbox-b', 'INBOX', '2:1')], { starred: true }),
    {
      message:
        'Einige Aktionen sind fehlgeschlagen. Bitte die Ansicht aktualisieren. ben@example.org: Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den Ordner.',
    },
  );
});
