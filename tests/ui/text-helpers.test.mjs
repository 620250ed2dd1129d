import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addressText, escapeHtml, initials, newestFirst, replyRecipients, subjectFor } from '../../dist/shared.js';

test('escapeHtml replaces the five markup characters', () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(42), '42');
});

test('initials take the first letters of the first two pieces', () => {
  const cases = [
    ['Anna Berg', 'AB'],
    ['anna.berg', 'AB'],
    ['anna.berg@example.org', 'AB'],
    ['  lena  ', 'L'],
    ['   ', '?'],
    ['', '?'],
    [undefined, '?'],
    ['émile zola', 'ÉZ'],
    ['@@..', '?'],
  ];
  for (const [text, expected] of cases) assert.equal(initials(text), expected, JSON.stringify(text));
});

test('subjects of replies and forwards keep an existing prefix', () => {
  const cases = [
    ['AW: Termin', 'reply', 'AW: Termin'],
    ['re: Termin', 'reply', 're: Termin'],
    ['Termin', 'reply', 'Re: Termin'],
    ['WG: Termin', 'forward', 'WG: Termin'],
    ['fw: Termin', 'forward', 'fw: Termin'],
    ['FWD: Termin', 'forward', 'FWD: Termin'],
    ['Termin', 'forward', 'Fwd: Termin'],
    ['Re: Termin', 'forward', 'Fwd: Re: Termin'],
    ['Reise', 'reply', 'Re: Reise'],
    ['', 'reply', 'Re: '],
  ];
  for (const [subject, mode, expected] of cases) assert.equal(subjectFor(subject, mode), expected, `${mode} ${subject}`);
});

test('reply recipients: Reply-To, else the external sender, else the To of one\'s own message', () => {
  const own = 'Me@Example.org ';
  const entry = (address, name = '') => ({ name, address });
  const fromColleague = {
    from: entry('kim@example.org'),
    replyTo: [],
    to: [entry('me@example.org'), entry('lu@example.org')],
    cc: [entry('kim@example.org'), entry('max@example.org'), entry('')],
  };
  assert.deepEqual(replyRecipients(fromColleague, own, false), { to: [entry('kim@example.org')], cc: [] });
  assert.deepEqual(replyRecipients(fromColleague, own, true), {
    to: [entry('kim@example.org'), entry('lu@example.org')],
    cc: [entry('max@example.org')],
  });
  const withReplyTo = { ...fromColleague, replyTo: [entry('liste@example.org'), entry('ME@example.org')] };
  assert.deepEqual(replyRecipients(withReplyTo, own, false).to, [entry('liste@example.org')]);
  const ownSent = { from: entry('me@example.org'), to: [entry('ziel@example.org'), entry('Ziel@Example.org ')], cc: [] };
  assert.deepEqual(replyRecipients(ownSent, own, false), { to: [entry('ziel@example.org')], cc: [] });
  assert.equal(addressText([entry('a@example.org'), entry('b@example.org')]), 'a@example.org, b@example.org');
});

test('newest first compares instants, not the date text', () => {
  const rows = [
    { id: 'berlin', date: '2024-03-01T10:00:00+02:00' },
    { id: 'london', date: '2024-03-01T09:30:00+00:00' },
    { id: 'new-york', date: '2024-03-01T04:00:00-05:00' },
    { id: 'broken', date: 'kein Datum' },
  ];
  assert.deepEqual(rows.sort(newestFirst).map((row) => row.id), ['london', 'new-york', 'berlin', 'broken']);
});
