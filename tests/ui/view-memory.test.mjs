// The saved view per device, the retained lists and the coalesced profile refresh.
import { test, mock, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { installFakeHost, MemoryStorage } from './support/fake-host.mjs';

const host = installFakeHost();
globalThis.localStorage = new MemoryStorage();
globalThis.document = Object.assign(new EventTarget(), { visibilityState: 'visible' });
const views = await import('../../dist/mail-view.js');
const { refreshSyncedProfile, setProfileRefresh } = await import('../../dist/profile-sync.js');
const { UnifiedProvider } = await import('../../dist/multi.js');
const { MailProvider } = await import('../../dist/native.js');

const saves = () => host.named('app_request').filter((call) => call.args.payload.view !== undefined);

beforeEach(() => {
  host.respond(async () => null);
  views.clearMailViewMemory();
});

test('the device id is kept when well formed and replaced otherwise', async (t) => {
  // The module keeps the id once read; each case loads a fresh copy of it.
  const cases = [
    ['', false],
    ['mit leerzeichen', false],
    ['x'.repeat(81), false],
    ['gerät-1', false],
    ['Desktop-42-abc', true],
    ['a'.repeat(80), true],
  ];
  let round = 0;
  for (const [stored, kept] of cases) {
    await t.test(JSON.stringify(stored), async () => {
      localStorage.setItem('quillmarch-view-device', stored);
      const fresh = await import(`../../dist/mail-view.js?round=${(round += 1)}`);
      const id = fresh.deviceId();
      if (kept) assert.equal(id, stored);
      else assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(localStorage.getItem('quillmarch-view-device'), id);
    });
  }
});

test('remembered views are saved once, 180 ms after the last change, as a copy', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const view = { accountId: 'mailbox-a', folder: 'INBOX', page: 0, scroll: 0 };
    views.rememberMailView(view);
    view.page = 3;
    mock.timers.tick(100);
    views.rememberMailView({ ...view, folder: 'Archiv' });
    view.folder = 'verändert';
    mock.timers.tick(179);
    assert.equal(saves().length, 0);
    mock.timers.tick(1);
    await Promise.resolve();
    assert.equal(saves().length, 1);
    const { payload } = saves()[0].args;
    assert.equal(payload.deviceId, views.deviceId());
    assert.deepEqual(payload.view, { accountId: 'mailbox-a', folder: 'Archiv', page: 3, scroll: 0 });
  } finally {
    mock.timers.reset();
  }
});

test('a view that becomes pending while one is saved is saved right after it; failures are ignored', async () => {
  let finish;
  host.respond(
    () =>
      new Promise((resolve, reject) => {
        finish = () => reject('Ansicht ist beschäftigt.');
      }),
  );
  views.rememberMailView({ folder: 'A' });
  window.dispatchEvent(new Event('pagehide'));
  await Promise.resolve();
  assert.equal(saves().length, 1);
  views.rememberMailView({ folder: 'B' });
  document.visibilityState = 'hidden';
  document.dispatchEvent(new Event('visibilitychange'));
  document.visibilityState = 'visible';
  assert.equal(saves().length, 1, 'one save at a time');
  host.respond(async () => null);
  finish();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(
    host.calls.filter((call) => call.args.payload.view).map((call) => call.args.payload.view.folder),
    ['B'],
  );
});

test('clearing the memory drops the pending view; reading fails quietly to null', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    views.rememberMailView({ folder: 'A' });
    views.clearMailViewMemory();
    mock.timers.tick(500);
    window.dispatchEvent(new Event('before-app-update'));
    await Promise.resolve();
    assert.equal(saves().length, 0);
  } finally {
    mock.timers.reset();
  }
  host.respond(async () => {
    throw 'Ungültige Gerätekennung.';
  });
  assert.equal(await views.restoreMailView(), null);
  host.respond(async () => ({ accountId: 'all', folder: 'INBOX' }));
  assert.deepEqual(await views.restoreMailView(), { accountId: 'all', folder: 'INBOX' });
  assert.deepEqual(host.calls[0].args, { operation: 'mail_view', payload: { deviceId: views.deviceId() } });
});

test('retained lists keep the 24 stored last, hand out copies and keep their order on reads', () => {
  const store = new views.MailViews();
  for (let index = 0; index < 24; index += 1) store.set(`k${index}`, { page: index });
  store.get('k0');
  store.set('k1', { page: 100 });
  store.set('k24', { page: 24 });
  assert.equal(store.size, 24);
  assert.equal(store.get('k0'), null, 'reading k0 did not make it newer');
  assert.deepEqual(store.get('k1'), { page: 100 });
  const copy = store.get('k2');
  copy.page = -1;
  assert.deepEqual(store.get('k2'), { page: 2 });
  const value = { rows: [1] };
  store.set('k3', value);
  value.rows.push(2);
  assert.deepEqual(store.get('k3'), { rows: [1] });
  store.clear();
  assert.equal(store.size, 0);
});

test('provider and view keys name every account of the view and the trimmed query', () => {
  const anna = { id: 'mailbox-a', email: 'anna@example.org', imapHost: 'imap.example.org', imapPort: 993, username: 'anna' };
  const team = { id: 'team:1', email: 'team@example.org', shared: true };
  assert.equal(
    views.providerKey(new MailProvider(anna)),
    '[["mailbox-a","anna@example.org","imap.example.org",993,"anna",false]]',
  );
  const unified = new UnifiedProvider([anna, team], anna);
  assert.equal(
    views.providerKey(unified),
    '[["mailbox-a","anna@example.org","imap.example.org",993,"anna",false],["team:1","team@example.org","",null,"",true]]',
  );
  assert.equal(
    views.viewKey(unified, 'INBOX', true, '  rechnung '),
    JSON.stringify([views.providerKey(unified), 'INBOX', true, 'rechnung']),
  );
});

test('synchronisations during a running refresh lead to exactly one further refresh', async () => {
  let runs = 0;
  let active = 0;
  let most = 0;
  const gates = [];
  setProfileRefresh(async () => {
    runs += 1;
    active += 1;
    most = Math.max(most, active);
    await new Promise((resolve) => gates.push(resolve));
    active -= 1;
  });
  const first = refreshSyncedProfile(true);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(runs, 1);
  const second = refreshSyncedProfile(true);
  const third = refreshSyncedProfile(true);
  assert.equal(second, first);
  assert.equal(third, first);
  gates.shift()();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(runs, 2);
  gates.shift()();
  await first;
  assert.equal(runs, 2);
  assert.equal(most, 1, 'never two at a time');
  await refreshSyncedProfile(false);
  assert.equal(runs, 2, 'nothing pending, nothing applied');
  setProfileRefresh(null);
});

test('a failed refresh stays pending, so that the next synchronisation retries even without a change', async () => {
  let fail = true;
  let runs = 0;
  setProfileRefresh(async () => {
    runs += 1;
    if (fail) throw new Error('Profil konnte nicht geladen werden.');
  });
  await assert.rejects(refreshSyncedProfile(true), { message: 'Profil konnte nicht geladen werden.' });
  fail = false;
  await refreshSyncedProfile(false);
  assert.equal(runs, 2);
  await refreshSyncedProfile(false);
  assert.equal(runs, 2);
  setProfileRefresh(null);
});
