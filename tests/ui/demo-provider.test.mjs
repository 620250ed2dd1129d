// The demo mailbox of the browser preview: no host object at all, only local storage.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { MemoryStorage } from './support/fake-host.mjs';

globalThis.window = new EventTarget();
globalThis.localStorage = new MemoryStorage();
const { DemoProvider, createDemoMessages, demoFolders, demoOwner } = await import('../../dist/demo.js');
const { isNative, invoke } = await import('../../dist/native.js');

const key = 'corvalis-demo-v1';
const stored = () => JSON.parse(localStorage.getItem(key));

beforeEach(() => localStorage.clear());

test('the demo mailbox works without any bridge', async () => {
  assert.equal(isNative(), false);
  await assert.rejects(invoke('account_status'), {
    message: 'Die Kontoverbindung ist in der installierten Linux- oder Android-App verfügbar.',
  });
  const demo = new DemoProvider();
  assert.equal(demo.demo, true);
  assert.equal(demo.unified, false);
  assert.equal(demo.cachedFolders, undefined, 'the list skips the stored copy for the demo');
  assert.equal((await demo.list('INBOX')).total, 12);
});

test('the samples: twelve inbox messages by age and time, and the three copies in other folders', () => {
  const messages = createDemoMessages();
  assert.deepEqual(
    messages.map((message) => [message.id, message.folder]),
    [...Array.from({ length: 12 }, (_, index) => [String(index + 1), 'INBOX']), ['13', 'Sent'], ['14', 'Archive'], ['15', 'Trash']],
  );
  const today = new Date();
  const sample = (id) => messages.find((message) => message.id === id);
  const local = (id) => new Date(Date.parse(sample(id).date));
  assert.equal(local('1').getHours(), 10);
  assert.equal(local('1').getMinutes(), 42);
  assert.equal(local('1').toDateString(), today.toDateString());
  const threeDaysAgo = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 3);
  assert.equal(local('12').toDateString(), threeDaysAgo.toDateString());
  assert.match(sample('1').date, /^\d{4}-\d\d-\d\dT10:42:00[+-]\d\d:\d\d$/);
  assert.equal(sample('1').cc.length, 1);
  assert.deepEqual(sample('7').attachments, [{ id: '0', filename: 'Gesprächsnotizen.txt', size: 248, contentType: 'text/plain' }]);
  assert.deepEqual(
    messages.filter((message) => message.folder === 'INBOX' && !message.read).map((message) => message.id),
    ['1', '2', '3', '8'],
  );
  assert.ok(sample('5').subject.startsWith('Re: '));
  assert.equal(new Set(messages.slice(0, 13).map((message) => message.messageId)).size, 13);
  assert.equal(sample('13').subject, `Re: ${sample('4').subject}`);
  assert.deepEqual(sample('13').to, [sample('4').from]);
  assert.equal(sample('13').inReplyTo, sample('4').messageId);
  assert.deepEqual(sample('13').references, [sample('4').messageId]);
  assert.notEqual(sample('14').subject, sample('9').subject);
  assert.equal(sample('14').body, sample('9').body);
});

test('folders count unread messages; lists copy and filter; a missing message has its sentence', async () => {
  const demo = new DemoProvider();
  const folders = await demo.folders();
  assert.deepEqual(
    folders.map((folder) => [folder.path, folder.name, folder.type, folder.unread]),
    [
      ['INBOX', 'Posteingang', 'inbox', 4],
      ['Sent', 'Gesendet', 'sent', 0],
      ['Drafts', 'Entwürfe', 'drafts', 0],
      ['Archive', 'Archiv', 'archive', 0],
      ['Trash', 'Papierkorb', 'trash', 0],
    ],
  );
  assert.equal(demoFolders.length, 5);
  const unread = await demo.list('INBOX', 'ignored', { unreadOnly: true });
  assert.deepEqual(Object.keys(unread).sort(), ['messages', 'next', 'total']);
  assert.equal(unread.total, 4);
  assert.equal(unread.next, null);
  unread.messages[0].subject = 'verändert';
  assert.notEqual((await demo.get('INBOX', unread.messages[0].id)).subject, 'verändert');
  await assert.rejects(demo.get('Sent', '1'), { message: 'Diese Nachricht ist nicht mehr in diesem Ordner.' });
});

test('changes are stored and survive a new provider; unreadable data gives fresh samples', async () => {
  const demo = new DemoProvider();
  await demo.update('INBOX', ['1', '2'], { read: true, starred: true });
  await demo.update('Sent', ['3'], { read: true });
  await demo.move('INBOX', ['8'], 'Archive');
  const again = new DemoProvider();
  const byId = (id) => again.messages.find((message) => message.id === id);
  assert.equal(byId('1').read, true);
  assert.equal(byId('2').starred, true);
  assert.equal(byId('3').read, false, 'only messages of the given folder change');
  assert.equal(byId('8').folder, 'Archive');

  for (const broken of ['{nicht json', '{"a":1}', '[1,2]']) {
    localStorage.setItem(key, broken);
    assert.equal(new DemoProvider().messages.length, 15, broken);
  }
});

test('a changed body loses its demo summary, an untouched sample keeps it', async () => {
  const demo = new DemoProvider();
  const summaryOf = (provider, id) => provider.messages.find((message) => message.id === id).demoSummary;
  assert.ok(summaryOf(demo, '3'));
  const answer = await demo.saveDraft({ draftId: '3', to: 'clara@example.org, oma@example.org', cc: '', subject: 'Kuchen', body: 'Neu' });
  assert.deepEqual(answer, { id: '3' });
  const draft = stored().find((message) => message.id === '3');
  assert.equal(draft.folder, 'Drafts');
  assert.deepEqual(draft.to, [{ name: '', address: 'clara@example.org, oma@example.org' }]);
  assert.deepEqual(draft.cc, []);
  const again = new DemoProvider();
  assert.equal(summaryOf(again, '3'), undefined);
  assert.ok(summaryOf(again, '2'));

  // A stored summary that no longer fits its message is not trusted.
  const forged = stored();
  forged.find((message) => message.id === '2').body = 'anders';
  localStorage.setItem(key, JSON.stringify(forged));
  assert.equal(summaryOf(new DemoProvider(), '2'), undefined);
});

test('a thread follows message keys in both directions and never takes drafts or trash', async () => {
  const demo = new DemoProvider();
  const four = demo.messages.find((message) => message.id === '4');
  const thread = await demo.thread('INBOX', '4');
  assert.deepEqual(thread.messages.map((message) => message.id), ['13']);
  assert.equal(thread.partial, false);
  assert.equal(thread.messages[0].body, '');
  assert.deepEqual((await demo.thread('Sent', '13')).messages.map((message) => message.id), ['4']);

  // A chain through a third message, plus a draft and a trashed reply that share the key.
  const later = { ...structuredClone(four), id: 'x1', folder: 'Archive', messageId: '<x1@example.org>', inReplyTo: '', references: ['<demo-13@example.org>'], date: '2099-01-01T00:00:00+00:00' };
  const draft = { ...structuredClone(four), id: 'x2', folder: 'Drafts', messageId: '<x2@example.org>', inReplyTo: four.messageId };
  const trashed = { ...structuredClone(four), id: 'x3', folder: 'Trash', messageId: '<x3@example.org>', inReplyTo: four.messageId };
  const unrelated = { ...structuredClone(four), id: 'x4', folder: 'INBOX', messageId: '', inReplyTo: '', references: [] };
  localStorage.setItem(key, JSON.stringify([...demo.messages, later, draft, trashed, unrelated]));
  const wider = await new DemoProvider().thread('INBOX', '4');
  assert.deepEqual(wider.messages.map((message) => message.id), ['13', 'x1'], 'oldest first, empty keys link nothing');
});

test('sending puts a new read message in front of Sent and answers demo', async () => {
  const demo = new DemoProvider();
  assert.deepEqual(await demo.send({ to: ' a@example.org , ,b@example.org', cc: '', subject: 'Hallo', body: 'Text' }), { demo: true });
  const sent = stored()[0];
  assert.equal(sent.folder, 'Sent');
  assert.match(sent.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual(sent.to, [
    { name: '', address: 'a@example.org' },
    { name: '', address: 'b@example.org' },
  ]);
  assert.deepEqual(sent.from, { ...demoOwner });
  assert.equal(sent.read, true);
  assert.equal(sent.starred, false);
  assert.deepEqual(sent.attachments, []);
  assert.ok(Math.abs(Date.parse(sent.date) - Date.now()) < 5000);
});

test('contacts come from senders and from what the owner sent, one per address, at most eight', async () => {
  const demo = new DemoProvider();
  const all = await demo.contacts('');
  assert.equal(all.available, true);
  assert.equal(all.partial, false);
  assert.equal(all.contacts.length, 8);
  const addresses = all.contacts.map((contact) => contact.address.toLowerCase());
  assert.equal(new Set(addresses).size, addresses.length);
  assert.ok(!addresses.includes(demoOwner.address));

  const jonas = await demo.contacts('JONAS');
  assert.deepEqual(jonas.contacts, [{ name: 'Jonas Weber', address: 'jonas.weber@example.org' }]);
  // Sample 15 lies in the trash: its sender is only found through sample 11.
  await demo.move('INBOX', ['11'], 'Trash');
  assert.deepEqual((await demo.contacts('fitness')).contacts, []);
  // The reply in Sent contributes its recipient.
  assert.equal((await demo.contacts('stadtwerke')).contacts.length, 1);
  await demo.move('INBOX', ['4'], 'Trash');
  assert.equal((await demo.contacts('stadtwerke')).contacts.length, 1, 'still known from the sent reply');
});

test('the attachment is a short plain-text note', async () => {
  const file = await new DemoProvider().attachment('INBOX', '7', 0);
  assert.equal(file.type, 'text/plain');
  const lines = (await file.text()).trim().split('\n');
  assert.ok(lines[0].length > 0);
  assert.deepEqual(lines.slice(-3).map((line) => line.slice(0, 3)), ['1. ', '2. ', '3. ']);
});
