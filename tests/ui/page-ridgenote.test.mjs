// The knowledge-service screens against the fake command side: the settings dialog, the reader's
// analysis panel, the composer's reply proposal and the summaries and mail kinds of the list.
// Polls and refreshes run on the page's clock, which the tests move.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, assertClean } from './support/browser.mjs';
import { openMailbox, sampleRows, settle, quiet, until, toastIs } from './support/mailbox.mjs';
import { FakeRidgenote, completedResult, mailKey } from './support/fake-ridgenote.mjs';
import { accountIdFor as rnAccount } from './support/fake-native.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

// The stable id the fake gives a message while it is still unread, as the reader first gets it.
function stableIdOf(world, email, subject, folder = 'INBOX') {
  const entry = world.mailbox(email).folder(folder).messages.find((candidate) => candidate.subject === subject);
  return createHash('sha256').update(JSON.stringify(entry)).digest('hex');
}

async function openWithRidgenote(options = {}) {
  const { settings = {}, configured = true, prepare = () => {}, ...rest } = options;
  let rn;
  const opened = await openMailbox(browser, server, {
    ...rest,
    setup: (side) => {
      rn = new FakeRidgenote().install(side.native);
      if (configured) rn.configure(settings);
      prepare({ ...side, rn });
    },
  });
  await opened.page.evaluate(() => {
    window.__events = [];
    for (const name of ['summaries-changed', 'mail-kinds-changed', 'ridgenote-configured']) {
      window.addEventListener(name, () => window.__events.push(name));
    }
  });
  return { ...opened, rn };
}

const panelText = (page) => page.evaluate(() => document.querySelector('.ridgenote-panel')?.textContent ?? null);
const actions = (native) => native.named('rn_action').map((call) => call.args.operation);

async function openSettingsGroup(page) {
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.click('#ridgenote-settings');
  await page.waitForSelector('#ai-dialog[open] .rn-category-row');
}

test('the settings dialog before set-up: key prefix, app password, the default categories and the fallback list; storage off sends customer sync off; refusals stay in the dialog', async () => {
  const opened = await openWithRidgenote({ configured: false });
  const { page, native, rn } = opened;
  await openSettingsGroup(page);
  assert.equal(await page.isVisible('#settings-dialog[open]'), false, 'the settings closed');
  assert.equal(await page.textContent('#ai-title'), 'Ridgenote verbinden');
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'rn_mail_…');
  assert.equal(await page.getAttribute('#ai-dialog [name=masterPassword]', 'placeholder'), 'Zum Verschlüsseln, falls noch kein Postfach eingerichtet');
  assert.equal(await page.isChecked('#ai-dialog [name=automaticSummaries]'), true);
  assert.equal(await page.isChecked('#ai-dialog [name=classifyMail]'), true);
  assert.equal(await page.isChecked('#ai-dialog [name=knowledgeStorage]'), false);
  assert.equal(await page.inputValue('#ai-dialog [name=replyStyle]'), 'neutral');
  assert.equal(
    await page.textContent('#ai-dialog .rn-customer-mail'),
    '1 gemeldete Postfächer · 2 freigegebene Quellen · 3 Übernahmen seit App-/Serverstart',
  );
  const rows = () => page.$$eval('#ai-dialog .rn-category-row', (elements) => elements.map((row) => [...row.querySelectorAll('input')].map((input) => input.value)));
  assert.deepEqual(await rows(), [
    ['sales', 'Vertrieb', 'Angebote, Kaufinteresse und Kundenanfragen'],
    ['support', 'Support', 'Technische Probleme und Hilfestellungen'],
    ['other', 'Sonstiges', 'Keine andere Kategorie passt'],
  ]);
  const fallbacks = () => page.$$eval('#ai-dialog [name=fallbackCategoryId] option', (options) => options.map((option) => `${option.value}=${option.textContent}`));
  assert.deepEqual(await fallbacks(), ['=Keine Auffangkategorie', 'sales=Vertrieb', 'support=Support', 'other=Sonstiges']);

  // The fallback list follows the rows and keeps the choice.
  await page.selectOption('#ai-dialog [name=fallbackCategoryId]', 'other');
  await page.fill('#ai-dialog .rn-category-row:nth-child(1) [name=name]', 'Verkauf');
  assert.deepEqual(await fallbacks(), ['=Keine Auffangkategorie', 'sales=Verkauf', 'support=Support', 'other=Sonstiges']);
  assert.equal(await page.inputValue('#ai-dialog [name=fallbackCategoryId]'), 'other');
  await page.click('#ai-dialog .rn-category-row:nth-child(2) button:text-is("Entfernen")');
  assert.deepEqual(await fallbacks(), ['=Keine Auffangkategorie', 'sales=Verkauf', 'other=Sonstiges']);

  // An empty row is refused by the form itself, a wrong key by the program.
  await page.click('#ai-dialog button:text-is("Kategorie hinzufügen")');
  await page.fill('#ai-dialog [name=apiKey]', 'rn_admin_123');
  await page.click('#ai-dialog button:text-is("Speichern")');
  assert.equal(await page.textContent('#ai-dialog .rn-error'), 'Bitte fülle das Feld „ID“ aus.');
  assert.equal(native.named('rn_configure').length, 0);
  await page.click('#ai-dialog .rn-category-row:nth-child(3) button:text-is("Entfernen")');
  await page.click('#ai-dialog button:text-is("Speichern")');
  await until(page, () => document.querySelector('#ai-dialog .rn-error').textContent.startsWith('Bitte einen Ridgenote-Mail-API-Key'));
  assert.equal(await page.isDisabled('#ai-dialog button:text-is("Speichern")'), false);

  // Customer sync ticked but storage not: it goes out false.
  await page.check('#ai-dialog [name=customerMailSync]');
  await page.uncheck('#ai-dialog [name=classifyMail]');
  await page.selectOption('#ai-dialog [name=replyStyle]', 'formal');
  await page.fill('#ai-dialog [name=model]', '  klein  ');
  await page.fill('#ai-dialog [name=apiKey]', ` ${mailKey} `);
  await page.fill('#ai-dialog [name=masterPassword]', 'App-Passwort-1');
  await page.click('#ai-dialog button:text-is("Speichern")');
  await toastIs(page, 'Ridgenote-Einstellungen gespeichert.');
  assert.equal(await page.isVisible('#ai-dialog[open]'), false);
  const sent = native.named('rn_configure').at(-1).args;
  assert.deepEqual(sent, {
    config: {
      apiKey: mailKey,
      knowledgeStorage: false,
      customerMailSync: false,
      automaticSummaries: true,
      classifyMail: false,
      model: 'klein',
      replyStyle: 'formal',
      useKnowledge: false,
      categories: [
        { id: 'sales', name: 'Verkauf', description: 'Angebote, Kaufinteresse und Kundenanfragen' },
        { id: 'other', name: 'Sonstiges', description: 'Keine andere Kategorie passt' },
      ],
      fallbackCategoryId: 'other',
    },
    masterPassword: 'App-Passwort-1',
  });
  assert.equal(rn.config.apiKey, mailKey);
  assert.ok((await page.evaluate(() => window.__events)).includes('ridgenote-configured'));
  await assertClean(opened);
});

test('the settings dialog once set up: the stored key is kept, the unconfirmed storage note, the 101st category is refused, and a failing status opens no dialog', async () => {
  const categories = Array.from({ length: 99 }, (_, index) => ({ id: `k${index}`, name: `Kategorie ${index}`, description: '' }));
  const opened = await openWithRidgenote({ settings: { categories, knowledgeStorage: true, customerMailSync: true, fallbackCategoryId: 'k5', useKnowledge: true } });
  const { page, native, rn } = opened;
  rn.knowledgeExportAllowed = false;
  rn.customerMail = { mailboxes: 2, mailboxError: 'Postfächer konnten nicht gemeldet werden.', sources: 0, error: 'Ridgenote ist nicht erreichbar.' };
  await openSettingsGroup(page);
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'Gespeicherten Schlüssel behalten');
  assert.equal(await page.locator('#ai-dialog [name=masterPassword]').count(), 0);
  assert.equal(
    await page.textContent('#ai-dialog .rn-customer-mail'),
    '2 gemeldete Postfächer · Postfächer konnten nicht gemeldet werden. · 0 freigegebene Quellen · 0 Übernahmen seit App-/Serverstart · Ridgenote ist nicht erreichbar.',
  );
  const note = '#ai-dialog .rn-export-note';
  assert.equal(await page.isVisible(note), true);
  assert.equal(await page.textContent(note), 'Die Speicherfreigabe deines Schlüssels wurde noch nicht bestätigt. Bis dahin bleibt „nicht aufnehmen“ aktiv.');
  await page.uncheck('#ai-dialog [name=knowledgeStorage]');
  assert.equal(await page.isVisible(note), false);
  await page.check('#ai-dialog [name=knowledgeStorage]');
  assert.equal(await page.inputValue('#ai-dialog [name=fallbackCategoryId]'), 'k5');

  const count = () => page.locator('#ai-dialog .rn-category-row').count();
  await page.click('#ai-dialog button:text-is("Kategorie hinzufügen")');
  assert.equal(await count(), 100);
  await page.click('#ai-dialog button:text-is("Kategorie hinzufügen")');
  assert.equal(await count(), 100, 'the 101st row is not added');
  await page.fill('#ai-dialog .rn-category-row:nth-child(100) [name=id]', 'neu');
  await page.fill('#ai-dialog .rn-category-row:nth-child(100) [name=name]', 'Neu');
  await page.click('#ai-dialog button:text-is("Speichern")');
  await toastIs(page, 'Ridgenote-Einstellungen gespeichert.');
  const { config, masterPassword } = native.named('rn_configure').at(-1).args;
  assert.equal(config.apiKey, '', 'an empty key keeps the stored one');
  assert.equal(masterPassword, '');
  assert.equal(config.customerMailSync, true);
  assert.equal(config.useKnowledge, true);
  assert.equal(config.categories.length, 100);
  assert.equal(rn.config.apiKey, mailKey);

  native.overrides.set('rn_status', () => {
    throw 'App-Speicher ist gesperrt.';
  });
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.click('#ridgenote-settings');
  await toastIs(page, 'App-Speicher ist gesperrt.');
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('error')), true);
  assert.equal(await page.isVisible('#ai-dialog[open]'), false);
  await assertClean(opened);
});

// The reader of the first row, with the clock stopped once the panel is in.
async function openReader(opened, subject = 'Alpha') {
  const { page } = opened;
  await page.click(`.message-link:has-text("${subject}")`);
  await page.waitForSelector('.reader-card .ridgenote-panel');
  await settle(() => quiet(page));
}

const panelStatus = (page) => page.evaluate(() => document.querySelector('.ridgenote-panel .rn-status')?.textContent ?? null);

test('the automatic summary of an opened mail: started at once, polled by retryAfter, completed with category, kind and priority, then corrected, taken over and deleted', async () => {
  const opened = await openWithRidgenote({ clock: true });
  const { page, native, rn, world, configs } = opened;
  const email = configs[0].email;
  const stableId = stableIdOf(world, email, 'Alpha');
  const start = native.hold((name) => name === 'rn_start');
  await page.click('.message-link:has-text("Alpha")');
  const asked = await start.arrived;
  await page.waitForSelector('.ridgenote-panel');
  assert.equal(await page.getAttribute('.ridgenote-panel', 'aria-label'), 'Ridgenote-Analyse');
  const waiting = page.locator('.ridgenote-panel button:text-is("Wird automatisch zusammengefasst …")');
  assert.equal(await waiting.isDisabled(), true);
  const row = world.mailbox(email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha');
  assert.deepEqual(asked.message, {
    automatic: true,
    sourceFolder: 'INBOX',
    sourceId: `${world.mailbox(email).folder('INBOX').validity}:${row.uid}`,
    expectedEmail: email,
    stableId,
    subject: 'Alpha',
    from: 'absender1@quill.test',
    to: [],
    receivedAt: row.date,
    text: 'Text von Alpha.',
    excludeFromKnowledge: true,
  });
  await page.clock.pauseAt(Date.now() + 60000);
  start.release();
  await until(page, () => document.querySelector('.ridgenote-panel .rn-status')?.textContent === 'Analyse wartet auf Verarbeitung …');
  assert.ok((await page.evaluate(() => window.__events)).includes('summaries-changed'));
  // The panel sits before the message body.
  assert.equal(await page.evaluate(() => document.querySelector('.ridgenote-panel').nextElementSibling.classList.contains('message-body')), true);

  rn.advance(stableId, { analysis: { status: 'running' } });
  await page.clock.runFor(1999);
  assert.deepEqual(actions(native), []);
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.ridgenote-panel .rn-status')?.textContent === 'Mail wird analysiert …');
  assert.deepEqual(actions(native), ['poll']);

  rn.advance(stableId, { analysis: { status: 'completed', result: completedResult({ priority: 'high' }) }, mailKind: { status: 'running' }, retryAfter: 5 });
  await page.clock.runFor(2000);
  await page.waitForSelector('.ridgenote-panel .rn-summary');
  assert.equal(await page.textContent('.ridgenote-panel .rn-summary'), 'Der Drucker im Büro druckt nicht mehr.');
  assert.equal(await page.textContent('.ridgenote-panel .rn-category-label'), 'Support');
  assert.equal(await page.textContent('.ridgenote-panel .rn-priority'), 'Hohe Priorität');
  await page.click('.ridgenote-panel .rn-details > summary');
  assert.match(await panelText(page), /Die Mail wird zusätzlich eingestuft …/);
  // The kind job still runs: polled after its retryAfter, then no more.
  rn.advance(stableId, { mailKind: { status: 'completed', kind: 'human', reason: 'Persönlich geschrieben.' } });
  await page.clock.runFor(4999);
  assert.equal(actions(native).length, 2);
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.ridgenote-panel .rn-heading .mail-kind')?.textContent === 'Menschen-Mail');
  assert.equal(await page.getAttribute('.ridgenote-panel .rn-heading .mail-kind', 'title'), 'KI-Einstufung');
  assert.equal(await page.getAttribute('.ridgenote-panel .rn-heading .mail-kind', 'data-kind'), 'human');
  await page.clock.runFor(120000);
  assert.deepEqual(actions(native), ['poll', 'poll', 'poll']);
  assert.equal(await page.evaluate(() => document.querySelector('.ridgenote-panel .rn-details').open), true, 'the details stay open');
  assert.match(await panelText(page), /Es geht um ein technisches Problem\./);
  assert.match(await panelText(page), /Persönlich geschrieben\./);

  // Corrections.
  await page.selectOption('.ridgenote-panel label:has-text("Kategorie") select', 'sales');
  await page.click('.ridgenote-panel button:text-is("Kategorie zurückmelden")');
  await toastIs(page, 'Korrektur gespeichert. Automatisches Lernen ist noch nicht Bestandteil der Schnittstelle.');
  await until(page, () => document.querySelector('.ridgenote-panel .rn-category-label')?.textContent === 'Vertrieb');
  assert.deepEqual(native.named('rn_action').at(-1).args.payload, { categoryId: 'sales' });
  await page.selectOption('.ridgenote-panel label:has-text("Einstufung korrigieren") select', 'process');
  await page.click('.ridgenote-panel button:text-is("Einstufung zurückmelden")');
  await until(page, () => document.querySelector('.ridgenote-panel .rn-heading .mail-kind')?.textContent === 'Prozess-Mail · korrigiert');
  assert.deepEqual(native.named('rn_action').at(-1).args, { jobKey: rn.jobs.get(stableId).jobKey, operation: 'kind_feedback', payload: { categoryId: 'process' } });

  // Knowledge transfer: the stored note's version goes back with the next one.
  await page.click('.ridgenote-panel .rn-knowledge > summary:text-is("Ins Ridgenote-Wissen übernehmen")');
  await page.click('.ridgenote-panel button:text-is("Zusammenfassung übernehmen")');
  await toastIs(page, 'In Ridgenote übernommen.');
  await until(page, () => document.querySelector('.ridgenote-panel').textContent.includes('Gespeicherte Notiz: mail/drucker.md · summary'));
  assert.deepEqual(native.named('rn_action').at(-1).args.payload, { mode: 'summary' });
  assert.equal(await page.inputValue('.ridgenote-panel .rn-knowledge input'), '7');
  await page.click('.ridgenote-panel button:text-is("Mit aktuellem Mailtext übernehmen")');
  await until(page, () => document.querySelector('.ridgenote-panel').textContent.includes('· full'));
  assert.deepEqual(native.named('rn_action').at(-1).args.payload, { mode: 'full', expectedVersion: '7' });

  await page.click('.ridgenote-panel .rn-management > summary');
  assert.match(await panelText(page), new RegExp(rn.jobs.get(stableId).analysis.analysisId));
  await page.click('.ridgenote-panel button:text-is("Analysedaten löschen")');
  await toastIs(page, 'Analysedaten gelöscht. Bereits übernommene Wissensnotizen bleiben bestehen.');
  await until(page, () => document.querySelector('.ridgenote-panel .rn-status')?.textContent === 'Noch keine Zusammenfassung.');
  assert.equal(await page.isVisible('.ridgenote-panel button:text-is("Mail zusammenfassen")'), true);
  assert.equal(native.named('rn_start').length, 1, 'no second automatic start');
  await assertClean(opened);
});

test('a stored job with the kind still running keeps polling, but not with classifyMail off; leaving the reader or a failing poll stops it', async () => {
  let stableId;
  const preset = ({ rn, world, configs }) => {
    const email = configs[0].email;
    stableId = stableIdOf(world, email, 'Alpha');
    const folder = world.mailbox(email).folder('INBOX');
    const entry = folder.messages.find((candidate) => candidate.subject === 'Alpha');
    rn.preset(stableId, { accountId: 'konto', sourceFolder: 'INBOX', sourceId: `${folder.validity}:${entry.uid}` }, {
      analysis: { status: 'completed', result: completedResult() },
      mailKind: { status: 'running' },
      retryAfter: 3,
    });
  };
  for (const classifyMail of [false, true]) {
    const opened = await openWithRidgenote({ pausedClock: true, settings: { classifyMail }, prepare: preset });
    const { page, native } = opened;
    await openReader(opened);
    if (!classifyMail) {
      await page.clock.runFor(30000);
      assert.deepEqual(actions(native), [], 'mail kinds switched off: no poll');
      assert.equal(await page.locator('.ridgenote-panel .rn-kind-details').count(), 0);
      await assertClean(opened);
      continue;
    }
    // Each poll is timed from the answer of the one before.
    for (let poll = 1; poll <= 3; poll += 1) {
      await page.clock.runFor(2999);
      assert.equal(actions(native).length, poll - 1);
      await page.clock.runFor(1);
      await until(page, (count) => window.__hostAnswered.filter((name) => name === 'rn_action').length === count, poll);
    }
    assert.equal(native.named('rn_start').length, 0, 'a stored job is not started again');
    // Back to the list: nothing more is asked.
    await page.click('[data-reader-back]');
    await page.clock.runFor(60000);
    assert.equal(actions(native).length, 3);
    assert.equal(await page.locator('.ridgenote-panel').count(), 0);

    // Opened again, a refused poll stops the chain.
    await openReader(opened);
    native.overrides.set('rn_action', () => {
      throw 'Ridgenote ist ausgelastet. Der Auftrag kann mit derselben Kennung erneut abgefragt werden.';
    });
    await page.clock.runFor(3000);
    await until(page, () => document.querySelector('.ridgenote-panel .rn-error').textContent.startsWith('Ridgenote ist ausgelastet.'));
    assert.equal(actions(native).length, 4);
    await page.clock.runFor(60000);
    assert.equal(actions(native).length, 4);
    await assertClean(opened);
  }
});

test('a suppressed automatic start shows "Noch keine Zusammenfassung."; the user starts it with the exclusion choice, a queued job polls, and "Mail einstufen" classifies an older analysis', async () => {
  let stableId;
  const opened = await openWithRidgenote({
    clock: true,
    settings: { useKnowledge: true },
    prepare: ({ rn, world, configs }) => {
      stableId = stableIdOf(world, configs[0].email, 'Alpha');
      rn.suppressed.add(stableId);
    },
  });
  const { page, native, rn } = opened;
  // Told by the status: no automatic start at all.
  await openReader(opened);
  assert.equal(native.named('rn_start').length, 0);
  assert.equal(await panelStatus(page), 'Noch keine Zusammenfassung.');
  rn.suppressed.clear();
  await page.click('[data-reader-back]');
  // Suppressed only when asked: the answer counts as no job.
  rn.suppressed.add(stableId);
  native.overrides.set('rn_status', (args) => ({ ...rn.status(args), automaticSuppressed: false }));
  await openReader(opened);
  await until(page, () => window.__hostCalls.includes('rn_start'));
  await settle(() => quiet(page));
  assert.equal(native.named('rn_start').at(-1).args.message.automatic, true);
  assert.equal(await panelStatus(page), 'Noch keine Zusammenfassung.');
  const summarize = page.locator('.ridgenote-panel button:text-is("Mail zusammenfassen")');
  assert.equal(await summarize.isDisabled(), false);

  await page.click('.ridgenote-panel .rn-details > summary');
  assert.match(await panelText(page), /Die Analyse überträgt den aktuellen Mailtext an Ridgenote\. Passende Wissensnotizen werden einbezogen\. Anhänge und andere Mails werden nicht mitgeschickt\./);
  const exclusion = page.locator('.ridgenote-panel .rn-exclusion input');
  assert.equal(await exclusion.isChecked(), true);
  await exclusion.uncheck();
  rn.suppressed.clear();
  await page.clock.pauseAt(Date.now() + 60000);
  await summarize.click();
  await until(page, () => document.querySelector('.ridgenote-panel .rn-status')?.textContent === 'Analyse wartet auf Verarbeitung …');
  const started = native.named('rn_start').at(-1).args.message;
  assert.equal(started.automatic, false);
  assert.equal(started.excludeFromKnowledge, false);
  assert.equal(await page.locator('.ridgenote-panel .rn-exclusion input').isDisabled(), true, 'fixed once an analysis exists');

  // An older analysis without a kind job.
  rn.advance(stableId, { analysis: { status: 'completed', result: completedResult() }, mailKind: null });
  await page.click('.ridgenote-panel button:text-is("Status erneut abfragen")');
  await until(page, () => document.querySelector('.ridgenote-panel').textContent.includes('Für diese ältere Analyse gibt es noch keine Einstufung.'));
  await page.click('.ridgenote-panel button:text-is("Mail einstufen")');
  await until(page, () => document.querySelector('.ridgenote-panel').textContent.includes('Die Mail wird zusätzlich eingestuft …'));
  const classify = native.named('rn_action').at(-1).args;
  assert.equal(classify.operation, 'classify');
  assert.deepEqual(Object.keys(classify.payload).sort(), ['excludeFromKnowledge', 'expectedEmail', 'from', 'receivedAt', 'stableId', 'subject', 'text', 'to']);
  assert.equal(classify.payload.excludeFromKnowledge, true);
  assert.equal(classify.payload.stableId, stableId);
  await assertClean(opened);
});

test('the reply proposal: started for a reply, polled at retryAfter held to 1–60 s (2 s for 0 or none), personalised, fed back, refreshing the reader; a failure offers "Erneut versuchen"', async () => {
  let stableId;
  const opened = await openWithRidgenote({
    pausedClock: true,
    settings: { automaticSummaries: false },
    prepare: ({ world, configs }) => {
      stableId = stableIdOf(world, configs[0].email, 'Alpha');
    },
  });
  const { page, native, rn } = opened;
  await openReader(opened);
  assert.equal(await panelStatus(page), 'Noch keine Zusammenfassung.', 'automatic summaries are off');
  const start = native.hold((name) => name === 'rn_start');
  await page.click('.reader-actions [data-action="reply"]');
  await start.arrived;
  await page.waitForSelector('#composer .reply-suggestion[aria-label="Antwortvorschlag · Ridgenote"]');
  const status = () => page.textContent('#composer .reply-suggestion .suggestion-status');
  assert.equal(await status(), 'Antwortvorschlag wird vorbereitet …');
  const sent = native.named('rn_start').at(-1).args.message;
  assert.equal(sent.automatic, false);
  assert.equal(sent.excludeFromKnowledge, true);
  rn.knowledgeExportAllowed = true;
  start.release();
  await settle(() => quiet(page));
  rn.advance(stableId, { retryAfter: 120 });

  const pollAfter = async (milliseconds) => {
    const before = actions(native).length;
    await page.clock.runFor(milliseconds - 1);
    assert.equal(actions(native).length, before, `no poll before ${milliseconds} ms`);
    await page.clock.runFor(1);
    await until(page, (count) => window.__hostAnswered.filter((name) => name === 'rn_action').length === count, before + 1);
  };
  // The start answered retryAfter 2; the polls then answer 120, 0 and none.
  await pollAfter(2000);
  rn.advance(stableId, { retryAfter: 0 });
  await pollAfter(60000);
  delete rn.jobs.get(stableId).retryAfter;
  await pollAfter(2000);
  rn.advance(stableId, { analysis: { status: 'completed', result: completedResult() }, mailKind: { status: 'running' }, retryAfter: 2 });
  await pollAfter(2000);
  await until(page, () => !document.querySelector('#rn-draft-preview').hidden);
  assert.equal(await page.textContent('#rn-draft-preview'), 'Hallo,wir kümmern uns darum.Viele GrüßeAnna Berg');
  assert.ok((await page.evaluate(() => window.__events)).includes('summaries-changed'));
  // The reader behind the composer shows the same job.
  assert.equal(await page.textContent('.ridgenote-panel .rn-summary'), 'Der Drucker im Büro druckt nicht mehr.');
  // The proposal is done; the kind job that still runs is the reader panel's to poll.
  rn.advance(stableId, { mailKind: { status: 'completed', kind: 'human' } });
  await pollAfter(2000);
  await until(page, () => document.querySelector('.ridgenote-panel .rn-heading .mail-kind')?.textContent === 'Menschen-Mail');
  await page.clock.runFor(60000);
  assert.deepEqual(actions(native), ['poll', 'poll', 'poll', 'poll', 'poll'], 'nothing is polled once both are done');

  await page.click('#rn-use-draft');
  await page.fill('#composer [name=body]', 'Danke, wir schauen es uns an.');
  await page.click('#composer .suggestion-feedback > summary');
  await page.click('#composer button:text-is("Aktuellen Entwurf zurückmelden")');
  await until(page, () => document.querySelector('#composer .suggestion-status').textContent === 'Antwortkorrektur gespeichert.');
  assert.deepEqual(native.named('rn_action').at(-1).args.payload, { replyDraft: 'Danke, wir schauen es uns an.' });
  assert.equal(await page.textContent('#rn-draft-preview'), 'Danke, wir schauen es uns an.', 'the sent correction is the proposal now');
  assert.equal(await page.locator('#composer .suggestion-feedback').count(), 1);

  // A failing step: one "Erneut versuchen", which repeats the same step.
  native.overrides.set('rn_action', () => {
    throw 'Ridgenote ist nicht erreichbar.';
  });
  await page.click('#composer button:text-is("Aktuellen Entwurf zurückmelden")');
  await until(page, () => document.querySelector('#composer .suggestion-status').textContent === 'Ridgenote ist nicht erreichbar.');
  await page.click('#composer button:text-is("Aktuellen Entwurf zurückmelden")');
  await until(page, () => window.__hostCalls.length === window.__hostAnswered.length);
  assert.equal(await page.locator('#composer button:text-is("Erneut versuchen")').count(), 1);
  native.overrides.delete('rn_action');
  native.overrides.set('rn_action', (args) => rn.action(args));
  await page.click('#composer button:text-is("Erneut versuchen")');
  await until(page, () => document.querySelector('#composer .suggestion-status').textContent === 'Antwortkorrektur gespeichert.');
  assert.equal(await page.locator('#composer button:text-is("Erneut versuchen")').count(), 0);
  assert.deepEqual(native.named('rn_action').slice(-3).map((call) => call.args.operation), ['feedback', 'feedback', 'feedback']);
  await assertClean(opened);
});

test('a proposal still running stops polling when the composer closes, and a failing start is offered again', async () => {
  const opened = await openWithRidgenote({ pausedClock: true, settings: { automaticSummaries: false } });
  const { page, native, rn } = opened;
  await openReader(opened);
  let refused = true;
  native.overrides.set('rn_start', (args) => {
    if (refused) throw 'Ridgenote ist nicht erreichbar.';
    return rn.start(args);
  });
  await page.click('.reader-actions [data-action="reply"]');
  await until(page, () => document.querySelector('#composer .suggestion-status')?.textContent === 'Ridgenote ist nicht erreichbar.');
  refused = false;
  await page.click('#composer button:text-is("Erneut versuchen")');
  await until(page, () => window.__hostAnswered.filter((name) => name === 'rn_start').length === 2);
  assert.equal(await page.textContent('#composer .suggestion-status'), 'Antwortvorschlag wird vorbereitet …');
  await page.evaluate(() => document.getElementById('composer').addEventListener('close', () => (window.__composerClosed = true), { once: true }));
  await page.click('[data-compose-close]');
  await until(page, () => window.__composerClosed === true);
  // The reader's panel, which got the job, polls on its own now; back in the list nothing does.
  await page.clock.runFor(2000);
  await until(page, () => window.__hostAnswered.includes('rn_action'));
  await page.click('[data-reader-back]');
  await page.clock.runFor(120000);
  assert.deepEqual(actions(native), ['poll'], 'no poll after the composer closed and the reader was left');

  // A new message gets no proposal.
  await page.click('#compose');
  await page.waitForSelector('#composer[open]');
  await settle(() => quiet(page));
  assert.equal(await page.locator('#composer .reply-suggestion').count(), 0);
  await assertClean(opened);
});

test('the list: previews and kind badges painted in place, refreshed every 5 s, "mail-kinds-changed" only when kinds change, and the kind filter follows', async () => {
  const rows = sampleRows(['Alpha', 'Beta', 'Gamma']);
  const jobs = {};
  const opened = await openWithRidgenote({
    pausedClock: true,
    rows,
    prepare: ({ rn, configs, world }) => {
      const email = configs[0].email;
      const accountId = rnAccount(email);
      for (const [subject, state] of [
        ['Alpha', { analysis: { status: 'completed', result: completedResult() }, mailKind: { status: 'completed', kind: 'human' } }],
        ['Beta', { analysis: { status: 'running' } }],
      ]) {
        const row = rows.find((candidate) => candidate.subject === subject);
        const stableId = stableIdOf(world, email, subject);
        jobs[subject] = stableId;
        rn.preset(stableId, { accountId, sourceFolder: 'INBOX', sourceId: row.id }, state);
      }
    },
  });
  const { page, native, rn } = opened;
  await until(page, () => window.__hostAnswered.includes('rn_summaries'));
  await settle(() => quiet(page));
  const painted = () =>
    page.$$eval('.message-row', (elements) =>
      elements.map((row) => {
        const preview = row.querySelector('[data-summary-id]');
        const badge = row.querySelector('[data-kind-id]');
        return {
          preview: preview.textContent,
          title: preview.title,
          state: preview.dataset.state,
          badge: badge.hidden ? null : `${badge.textContent}|${badge.dataset.kind}|${badge.title}|${badge.getAttribute('aria-label')}`,
        };
      }),
    );
  assert.deepEqual(await painted(), [
    {
      preview: 'KI-Kurzfassung: Der Drucker im Büro druckt nicht mehr.',
      title: 'Der Drucker im Büro druckt nicht mehr.',
      state: 'completed',
      badge: 'Menschen-Mail|human|Menschen-Mail · KI-Einstufung|Menschen-Mail · KI-Einstufung',
    },
    { preview: 'KI-Kurzfassung: Wird automatisch zusammengefasst …', title: 'Wird automatisch zusammengefasst …', state: 'pending', badge: null },
    { preview: 'Text von Gamma.', title: 'Text von Gamma.', state: 'empty', badge: null },
  ]);
  const [asked] = native.named('rn_summaries');
  assert.deepEqual(asked.args, { accountId: rnAccount(opened.configs[0].email), folder: 'INBOX', ids: rows.map((row) => row.id) });

  // Only a summary changes: repainted, no kinds event, the same row elements.
  await page.evaluate(() => {
    window.__rowNode = document.querySelector('.message-row');
  });
  rn.advance(jobs.Beta, { analysis: { status: 'failed' } });
  await page.clock.runFor(4999);
  assert.equal(native.named('rn_summaries').length, 1);
  await page.clock.runFor(1);
  await until(page, () => document.querySelectorAll('[data-state="failed"]').length === 1);
  assert.equal((await painted())[1].preview, 'KI-Kurzfassung: Zusammenfassung fehlgeschlagen · Mail öffnen zum Wiederholen');
  assert.deepEqual(await page.evaluate(() => window.__events), []);
  assert.equal(await page.evaluate(() => window.__rowNode === document.querySelector('.message-row')), true, 'painted in place');

  // A kind changes: the event, and the kind filter shows the new state.
  assert.equal(await page.getByRole('combobox', { name: 'Nachrichten nach KI-Einstufung filtern', exact: true }).count(), 1, 'the filter is named for what it does');
  await page.selectOption('[data-kind-filter]', 'process');
  await until(page, () => document.querySelectorAll('.message-row').length === 0);
  rn.advance(jobs.Alpha, { mailKind: { kind: 'process', corrected: true } });
  await page.clock.runFor(5000);
  await until(page, () => document.querySelectorAll('.message-row').length === 1);
  assert.deepEqual(await page.evaluate(() => window.__events), ['mail-kinds-changed']);
  assert.equal((await painted())[0].badge, 'Prozess-Mail|process|Prozess-Mail · KI-Einstufung · korrigiert|Prozess-Mail · KI-Einstufung · korrigiert');
  await page.selectOption('[data-kind-filter]', 'unknown');
  await until(page, () => document.querySelectorAll('.message-row').length === 2);

  // With the AI features off the chain ends after the current run and rows show their text.
  await page.selectOption('[data-kind-filter]', 'all');
  await page.click('#settings');
  await page.click('[data-settings-group="ai"]');
  await page.uncheck('#ai-enabled');
  await toastIs(page, 'Quillmarch läuft ohne KI.');
  await page.keyboard.press('Escape');
  const calls = native.named('rn_summaries').length;
  await page.clock.runFor(20000);
  await settle(() => quiet(page));
  assert.ok(native.named('rn_summaries').length <= calls + 1, 'at most the run under way');
  const after = native.named('rn_summaries').length;
  await page.clock.runFor(20000);
  assert.equal(native.named('rn_summaries').length, after);
  assert.deepEqual((await painted()).map((row) => [row.preview, row.state, row.badge]), [
    ['Text von Alpha.', 'empty', null],
    ['Text von Beta.', 'empty', null],
    ['Text von Gamma.', 'empty', null],
  ]);
  await assertClean(opened);
});

test('the summary index asks one rn_summaries per account and folder with at most 100 ids, never two refreshes at once, and nothing for the demo mailbox', async () => {
  const opened = await openWithRidgenote({ pausedClock: true, rows: [] , wait: false });
  const { page, native } = opened;
  await settle(() => quiet(page));
  const before = native.named('rn_summaries').length;
  const held = native.hold((name) => name === 'rn_summaries');
  const result = await page.evaluate(async () => {
    const { SummaryIndex } = await import('/summaries.js');
    const index = new SummaryIndex(() => true);
    const rows = [
      ...Array.from({ length: 250 }, (_, number) => ({ id: `7:${number + 1}`, body: '' })),
      ...Array.from({ length: 3 }, (_, number) => ({ id: `x${number}`, sourceId: `9:${number + 1}`, accountId: 'zweites-konto', folder: 'Archiv' })),
    ];
    index.context({ demo: false, account: { id: 'erstes-konto' } }, 'INBOX', rows);
    // Under way: a second refresh does nothing.
    index.refresh();
    window.__index = index;
    const demo = new SummaryIndex(() => true);
    demo.context({ demo: true, account: null }, 'INBOX', rows);
    await demo.refresh();
    const off = new SummaryIndex(() => false);
    off.context({ demo: false, account: { id: 'erstes-konto' } }, 'INBOX', rows);
    return true;
  });
  assert.equal(result, true);
  await held.arrived;
  held.release();
  await settle(() => quiet(page));
  const calls = native.named('rn_summaries').slice(before).map((call) => call.args);
  assert.equal(calls.length, 2);
  const first = calls.find((args) => args.accountId === 'erstes-konto');
  assert.equal(first.folder, 'INBOX');
  assert.deepEqual(first.ids, Array.from({ length: 100 }, (_, number) => `7:${number + 1}`));
  assert.deepEqual(calls.find((args) => args.accountId === 'zweites-konto'), { accountId: 'zweites-konto', folder: 'Archiv', ids: ['9:1', '9:2', '9:3'] });
  await assertClean(opened);
});

test('without the program the settings dialog says so and cannot save, and the demo reader has no panel', async () => {
  const opened = await openPage(browser, server, { before: (page) => page.addInitScript(() => localStorage.setItem('quillmarch-introduction-v1', '{"done":true}')) });
  const { page } = opened;
  await page.waitForSelector('.message-row');
  await openSettingsGroup(page);
  assert.match(await page.textContent('#ai-dialog'), /Die Browser-Vorschau stellt keine Verbindung zu Ridgenote her\./);
  assert.equal(await page.isDisabled('#ai-dialog button:text-is("Speichern")'), true);
  assert.equal(await page.getAttribute('#ai-dialog [name=apiKey]', 'placeholder'), 'rn_mail_…');
  await page.keyboard.press('Escape');
  await page.click('.message-link >> nth=0');
  await page.waitForSelector('.reader-card');
  assert.equal(await page.locator('.ridgenote-panel').count(), 0);
  await assertClean(opened);
});
