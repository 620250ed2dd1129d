// The bridge's error and event rules and the provider of one account, against a fake host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeHost } from './support/fake-host.mjs';

const host = installFakeHost();
const { invoke, MailProvider, isNative, isInstalled } = await import('../../dist/native.js');
const { setProfileRefresh } = await import('../../dist/profile-sync.js');

function countProfileChanges() {
  let count = 0;
  const listener = () => (count += 1);
  window.addEventListener('profile-changed', listener);
  return {
    get count() {
      return count;
    },
    stop: () => window.removeEventListener('profile-changed', listener),
  };
}

test('the bridge is present when the host object is', () => {
  assert.equal(isNative(), true);
  assert.equal(isInstalled(), true);
});

test('failures surface as an Error with the plain sentence, the object message or the default', async (t) => {
  const cases = [
    ['Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.', 'Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.'],
    [{ message: 'Zeitüberschreitung.' }, 'Zeitüberschreitung.'],
    [{}, 'Die Aktion konnte nicht abgeschlossen werden.'],
    [null, 'Die Aktion konnte nicht abgeschlossen werden.'],
    [new Error(''), 'Die Aktion konnte nicht abgeschlossen werden.'],
  ];
  for (const [failure, expected] of cases) {
    await t.test(JSON.stringify(failure) ?? String(failure), async () => {
      host.respond(async () => {
        throw failure;
      });
      await assert.rejects(invoke('account_unlock', { masterPassword: 'x' }), (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.message, expected);
        return true;
      });
    });
  }
});

test('"profile-changed" is sent exactly for the calls that change the profile', async (t) => {
  const cases = [
    ['account_connect', {}, null, true],
    ['outlook_poll', {}, { status: 'pending' }, false],
    ['outlook_poll', {}, { status: 'completed' }, true],
    ['account_status', {}, {}, false],
    ['app_request', { operation: 'calendar_save', payload: {} }, {}, true],
    ['app_request', { operation: 'rn_action', payload: {} }, {}, true],
    ['app_request', { operation: 'addressbook', payload: { operation: 'list' } }, [], false],
    ['app_request', { operation: 'addressbook', payload: { operation: 'save', contact: {} } }, [], true],
    ['app_request', { operation: 'invitation_action', payload: { payload: { operation: 'targets' } } }, {}, false],
    ['app_request', { operation: 'invitation_action', payload: { payload: { operation: 'accept' } } }, {}, true],
    ['app_request', { operation: 'profile_preferences', payload: {} }, {}, false],
    ['app_request', { operation: 'profile_preferences', payload: { patch: { compact: true } } }, {}, true],
    ['app_request', { operation: 'calendar_remote', payload: { operation: 'list' } }, {}, false],
    ['app_request', { operation: 'calendar_remote', payload: { operation: 'rename' } }, {}, true],
    ['app_request', { operation: 'preferences_load', payload: {} }, {}, false],
  ];
  for (const [command, args, reply, expected] of cases) {
    await t.test(`${command} ${JSON.stringify(args)}`, async () => {
      host.respond(async () => reply);
      const counter = countProfileChanges();
      await invoke(command, args);
      counter.stop();
      assert.equal(counter.count, expected ? 1 : 0);
    });
  }
});

test('a failed call sends no "profile-changed"', async () => {
  host.respond(async () => {
    throw 'Die Verbindung wurde unterbrochen.';
  });
  const counter = countProfileChanges();
  await assert.rejects(invoke('account_connect', { config: {} }));
  counter.stop();
  assert.equal(counter.count, 0);
});

test('selecting a shared mailbox answers from the team list and never sends account_select', async () => {
  const shared = { id: 'team:42', name: 'Support', email: 'support@example.org', role: 'write', shared: true };
  host.respond(async (name) => (name === 'cloud_team' ? [shared] : { id: 'wrong' }));
  assert.deepEqual(await invoke('account_select', { id: 'team:42' }), shared);
  await assert.rejects(invoke('account_select', { id: 'team:7' }), { message: 'Kein Zugriff auf dieses gemeinsame Postfach.' });
  assert.deepEqual(
    host.calls.map((call) => call.name),
    ['cloud_team', 'cloud_team'],
  );
  assert.deepEqual(host.calls[0].args, { payload: { operation: 'list' } });
});

test('cloud_sync answers only after the synchronised profile was applied, told whether it changed', async () => {
  const applied = [];
  let release;
  setProfileRefresh(() => new Promise((resolve) => (release = () => (applied.push('applied'), resolve()))));
  host.respond(async () => ({ changed: true, uploaded: false }));
  let settled = false;
  const call = invoke('cloud_sync', { direction: 'auto' }).then((value) => ((settled = true), value));
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(settled, false, 'still waiting for the profile refresh');
  release();
  assert.deepEqual(await call, { changed: true, uploaded: false });
  assert.deepEqual(applied, ['applied']);

  host.respond(async () => ({ changed: 'yes' }));
  await invoke('cloud_sync', { direction: 'auto' });
  assert.deepEqual(applied, ['applied'], 'only a changed of exactly true applies the profile');
  setProfileRefresh(null);
});

const account = { id: 'mailbox-a', email: 'anna@example.org' };

test('badge report: each account reports its own known inbox count and nothing else', async (t) => {
  const cases = [
    ['badgeDays 0, plain unread', { badgeDays: 0 }, { type: 'inbox', unread: 4 }, 4],
    ['badgeDays 7 without badgeUnread', { badgeDays: 7 }, { type: 'inbox', unread: 4 }, null],
    ['badgeDays 7 with badgeUnread', { badgeDays: 7 }, { type: 'inbox', unread: 4, badgeUnread: 2 }, 2],
    ['badgeKnown false', { badgeDays: 0 }, { type: 'inbox', unread: 4, badgeKnown: false }, null],
    ['unreadKnown false', { badgeDays: 0 }, { type: 'inbox', unread: 4, unreadKnown: false }, null],
    ['badgeKnown wins over unreadKnown', { badgeDays: 0 }, { type: 'inbox', unread: 4, badgeKnown: true, unreadKnown: false }, 4],
    ['preferences unreadable', null, { type: 'inbox', unread: 4 }, null],
    ['no whole number', { badgeDays: 0 }, { type: 'inbox', unread: 1.5 }, null],
  ];
  for (const [name, preferences, inbox, expected] of cases) {
    await t.test(name, async () => {
      const folders = [inbox, { type: 'sent', unread: 9 }];
      host.respond(async (command, args) => {
        if (command === 'app_request') {
          if (!preferences) throw 'Die gespeicherte Datei konnte nicht gelesen werden.';
          return preferences;
        }
        if (command === 'mail_request') return folders;
        if (command === 'background_badge') throw 'Ungültiges Postfach für die Benachrichtigung.';
        return null;
      });
      assert.deepEqual(await new MailProvider(account).folders(), folders);
      await new Promise((resolve) => setImmediate(resolve));
      const folderCall = host.named('mail_request')[0];
      assert.deepEqual(folderCall.args.payload, { badgeDays: preferences?.badgeDays ?? 0 });
      const badges = host.named('background_badge').map((call) => call.args);
      assert.deepEqual(badges, expected === null ? [] : [{ accountId: 'mailbox-a', unread: expected }]);
    });
  }
});

test('contact search joins address book and mail search and raises the mail failure only without book hits', async () => {
  const book = [
    { id: '1', name: 'Anna Berg', email: 'anna.berg@example.org' },
    { id: '2', name: 'Jan Novak', email: 'jan@example.org' },
    { id: '3', name: 'Ole', email: 'ole@example.org' },
  ];
  let mail = async () => {
    throw 'Kontakte konnten nicht gesucht werden.';
  };
  host.respond(async (command, args) => (command === 'app_request' ? book : mail(args)));
  const provider = new MailProvider(account);
  assert.deepEqual(await provider.contacts('an'), {
    contacts: [
      { name: 'Anna Berg', address: 'anna.berg@example.org' },
      { name: 'Jan Novak', address: 'jan@example.org' },
    ],
    addressbook: true,
  });
  await assert.rejects(provider.contacts('xyz'), { message: 'Kontakte konnten nicht gesucht werden.' });

  mail = async () => ({ contacts: [{ name: 'Ole', address: 'ole@example.org' }], available: true, partial: false });
  assert.deepEqual(await provider.contacts('OLE'), {
    contacts: [
      { name: 'Ole', address: 'ole@example.org' },
      { name: 'Ole', address: 'ole@example.org' },
    ],
    available: true,
    partial: false,
    addressbook: true,
  });
  const mailCall = host.named('mail_request').at(-1);
  assert.deepEqual(mailCall.args, { accountId: 'mailbox-a', operation: 'contacts', payload: { query: 'OLE' } });
});

test('list sends only the members it was given, with at most 1000 loaded ids', async () => {
  host.respond(async () => ({ messages: [], total: 0, next: null }));
  const provider = new MailProvider(account);
  await provider.list('INBOX');
  await provider.list('INBOX', 'next-page', { unreadOnly: false, query: '' });
  const ids = Array.from({ length: 1200 }, (_, index) => `1:${index}`);
  await provider.list('Archiv', null, { unreadOnly: true, query: 'rechnung', loadedIds: ids });
  const payloads = host.named('mail_request').map((call) => call.args.payload);
  assert.deepEqual(payloads[0], { folder: 'INBOX', cursor: null });
  assert.deepEqual(payloads[1], { folder: 'INBOX', cursor: 'next-page' });
  assert.deepEqual(Object.keys(payloads[2]), ['folder', 'cursor', 'unreadOnly', 'query', 'loadedIds']);
  assert.equal(payloads[2].loadedIds.length, 1000);
  assert.equal(payloads[2].loadedIds[999], '1:999');
});

test('a shared mailbox goes through cloud_team and its read role makes messages read-only', async () => {
  const shared = { id: 'team:9', email: 'team@example.org', shared: true, role: 'read' };
  host.respond(async () => ({ id: '5:1', subject: 'Hallo' }));
  const message = await new MailProvider(shared).get('INBOX', '5:1');
  assert.deepEqual(host.calls[0], {
    name: 'cloud_team',
    args: { payload: { operation: 'mail', id: 'team:9', mailOperation: 'get', payload: { folder: 'INBOX', id: '5:1' } } },
  });
  assert.deepEqual(message, {
    id: '5:1',
    subject: 'Hallo',
    folder: 'INBOX',
    sourceId: '5:1',
    accountId: 'team:9',
    accountEmail: 'team@example.org',
    readOnly: true,
  });
});

test('stored reads never fail and need their own value member', async () => {
  const provider = new MailProvider(account);
  const answers = [{ savedAt: 1 }, { value: { id: '1:1' }, savedAt: 2 }, { value: 'kaputt' }];
  host.respond(async () => answers.shift() ?? Promise.reject('Mailablage ist beschäftigt.'));
  assert.equal(await provider.cachedList('INBOX', {}), null);
  const message = await provider.cachedMessage('INBOX', '1:1');
  assert.equal(message.accountEmail, 'anna@example.org');
  assert.equal(await provider.cachedFolders(), null, 'a value that is no array is no folder list');
  assert.equal(await provider.cachedFolders(), null, 'a failure gives null');
  assert.deepEqual(host.calls[0].args.payload, { folder: 'INBOX', kind: 'list' });
});

test('attachments come from the stored copy first, else from the server, decoded to a Blob', async () => {
  const provider = new MailProvider(account);
  const payloads = [];
  host.respond(async (_command, args) => {
    payloads.push(args.operation);
    if (args.operation === 'cached') return { value: null };
    return { base64: Buffer.from('Hallo Welt').toString('base64'), contentType: 'text/plain' };
  });
  const blob = await provider.attachment('INBOX', '1:1', 0);
  assert.deepEqual(payloads, ['cached', 'attachment']);
  assert.equal(blob.type, 'text/plain');
  assert.equal(await blob.text(), 'Hallo Welt');
  assert.deepEqual(host.calls[1].args.payload, { folder: 'INBOX', id: '1:1', index: 0 });

  payloads.length = 0;
  host.respond(async () => ({ value: { base64: Buffer.from([0, 255]).toString('base64'), contentType: 'application/pdf' } }));
  const stored = await provider.attachment('INBOX', '1:1', 1);
  assert.deepEqual([...new Uint8Array(await stored.arrayBuffer())], [0, 255]);
  assert.equal(host.calls.length, 1, 'the server is not asked when the stored copy answers');
});
