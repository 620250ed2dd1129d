// Swipe gestures on the mail list, driven with real pointer events of the mouse, the swipe
// settings panel, and the swipe summary dialog, against the fake command side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { openMailbox, quiet, sampleRows, settle, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const toastText = (page) => page.evaluate(() => (document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent));

// Where a row's open button is, in whole pixels.
async function rowPoint(page, subject) {
  const box = await page.locator(`.message-row:has-text("${subject}") .message-link`).boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

// What the shell of a row shows while it is swiped.
const shellState = (page, subject) =>
  page.evaluate((wanted) => {
    const row = [...document.querySelectorAll('.message-row')].find((candidate) => candidate.textContent.includes(wanted));
    const shell = row.parentElement;
    return {
      swiping: shell.classList.contains('swiping'),
      ready: shell.classList.contains('swipe-ready'),
      direction: shell.dataset.swipeDirection ?? null,
      action: shell.dataset.swipeAction ?? null,
      hint: shell.querySelector(':scope > .swipe-hint')?.textContent ?? null,
      hintHidden: shell.querySelector(':scope > .swipe-hint')?.getAttribute('aria-hidden') ?? null,
      hintFirst: shell.firstElementChild?.classList.contains('swipe-hint') ?? false,
      transform: row.style.transform,
    };
  }, subject);

// A press on the row, then moves by the given offsets (relative to the press), no release.
async function drag(page, from, steps) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (const [dx, dy] of steps) await page.mouse.move(from.x + dx, from.y + dy);
}

const mailCalls = (native, operation) => native.mailCalls(operation).length;

test('a right swipe past the threshold marks the row read on the server; the row follows the pointer within ±160 px and the click after it is swallowed for 700 ms', async () => {
  const opened = await openMailbox(browser, server, { clock: true });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    window.__movesPrevented = [];
    window.addEventListener('pointermove', (event) => window.__movesPrevented.push(event.defaultPrevented));
  });
  const start = await rowPoint(page, 'Alpha');
  assert.ok((await page.locator('.message-row:has-text("Alpha")').boundingBox()).width >= 467, 'a wide row: the threshold is 112 px');

  await drag(page, start, [[8, 0]]);
  assert.equal((await shellState(page, 'Alpha')).swiping, false, 'below 12 px the gesture waits');
  await page.mouse.move(start.x + 40, start.y + 2);
  assert.deepEqual(await shellState(page, 'Alpha'), {
    swiping: true,
    ready: false,
    direction: 'right',
    action: 'toggleRead',
    hint: 'Als gelesen markieren',
    hintHidden: 'true',
    hintFirst: true,
    transform: 'translateX(40px)',
  });
  await page.mouse.move(start.x + 111, start.y);
  assert.equal((await shellState(page, 'Alpha')).ready, false);
  await page.mouse.move(start.x + 112, start.y);
  assert.equal((await shellState(page, 'Alpha')).ready, true);
  await page.mouse.move(start.x + 300, start.y);
  assert.equal((await shellState(page, 'Alpha')).transform, 'translateX(160px)');
  const prevented = await page.evaluate(() => window.__movesPrevented);
  assert.deepEqual(prevented.slice(0, 1), [false], 'a move that is not yet horizontal keeps its default');
  assert.deepEqual(prevented.slice(-3), [true, true, true], 'the moves of a horizontal gesture are cancelled');
  await screenshot(page, 'swipe-right-ready-1380x900');

  await page.mouse.up();
  await until(page, () => document.getElementById('toast').textContent === 'Als gelesen markiert.', undefined, 'the read toast');
  await settle(() => quiet(page));
  assert.equal(world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha').seen, true);
  const after = await shellState(page, 'Alpha');
  assert.equal(after.swiping || after.ready || after.hint !== null || after.transform !== '', false, 'the gesture is reset');
  assert.equal(await page.locator('.reader-card').count(), 0, 'the release did not open the message');

  // Clicks on the list are swallowed until 700 ms after the release.
  await page.clock.runFor(699);
  await page.click('.message-link:has-text("Alpha")');
  assert.equal(await page.locator('.reader-card').count(), 0);
  assert.equal(mailCalls(native, 'get'), 0);
  await page.clock.runFor(1);
  await page.click('.message-link:has-text("Alpha")');
  await page.waitForSelector('.reader-card');
  await assertClean(opened);
});

test('a left swipe archives by default, and a swipe with the choice "trash" moves the row to the trash', async () => {
  const opened = await openMailbox(browser, server);
  const { page, world, configs } = opened;
  await settle(() => quiet(page));
  const start = await rowPoint(page, 'Beta');
  await drag(page, start, [[-20, 0], [-130, 0]]);
  assert.deepEqual(await shellState(page, 'Beta').then(({ direction, action, hint, ready }) => ({ direction, action, hint, ready })), {
    direction: 'left',
    action: 'archive',
    hint: 'Archivieren',
    ready: true,
  });
  await screenshot(page, 'swipe-left-archive-1380x900');
  await page.mouse.up();
  await until(page, () => document.getElementById('toast').textContent === 'Nachricht archiviert.', undefined, 'the archive toast');
  await settle(() => quiet(page));
  const mailbox = world.mailbox(configs[0].email);
  assert.deepEqual(mailbox.folder('Archive').messages.map((entry) => entry.subject), ['Beta']);

  await page.evaluate(() => localStorage.setItem('quillmarch-swipes-v1', JSON.stringify({ left: 'archive', right: 'trash' })));
  await until(page, () => !document.querySelector('.message-row')?.closest('.swipe-shell')?.classList.contains('swiping'));
  const gamma = await rowPoint(page, 'Gamma');
  await drag(page, gamma, [[20, 0], [130, 0]]);
  assert.equal((await shellState(page, 'Gamma')).hint, 'Löschen (Papierkorb)');
  await page.mouse.up();
  await until(page, () => document.getElementById('toast').textContent === 'In den Papierkorb verschoben.', undefined, 'the trash toast');
  await settle(() => quiet(page));
  assert.deepEqual(mailbox.folder('Trash').messages.map((entry) => entry.subject), ['Gamma']);
  await assertClean(opened);
});

test('the window edges stay free: a press within 24 px of either edge starts no swipe, one at 24 px does', async () => {
  const opened = await openMailbox(browser, server, { width: 800, height: 700 });
  const { page, native } = opened;
  await settle(() => quiet(page));
  // The list is shifted so that the row's open button reaches the edge the case looks at.
  const shiftTo = (edge) =>
    page.evaluate((side) => {
      const content = document.getElementById('mail-content');
      content.style.transform = '';
      const link = document.querySelector('.message-row .message-link').getBoundingClientRect();
      const shift = side === 'left' ? 2 - link.left : window.innerWidth - 2 - link.right;
      content.style.transform = `translateX(${shift}px)`;
      const moved = document.querySelector('.message-row .message-link').getBoundingClientRect();
      return { y: Math.round(moved.top + moved.height / 2) };
    }, edge);
  const cases = [
    { edge: 'left', x: 10, dx: 150, starts: false },
    { edge: 'left', x: 23, dx: 150, starts: false },
    { edge: 'left', x: 24, dx: 150, starts: true },
    { edge: 'right', x: 800 - 10, dx: -150, starts: false },
    { edge: 'right', x: 800 - 23, dx: -150, starts: false },
    { edge: 'right', x: 800 - 24, dx: -150, starts: true },
  ];
  for (const { edge, x, dx, starts } of cases) {
    const { y } = await shiftTo(edge);
    await drag(page, { x, y }, [[dx / 10, 0], [dx, 0]]);
    assert.equal((await shellState(page, 'Alpha')).swiping, starts, `a press at x=${x}`);
    // Released back at the start, above the list: no action and no click on a row.
    await page.mouse.move(x, y - 250);
    await page.mouse.up();
  }
  assert.equal(await page.locator('.reader-card').count(), 0);
  assert.equal(mailCalls(native, 'flags') + mailCalls(native, 'move'), 0);
  await assertClean(opened);
});

test('20 px down and 10 aside is a scroll: no gesture, and clicks on the list open nothing for one second', async () => {
  const opened = await openMailbox(browser, server, { clock: true });
  const { page, native } = opened;
  await settle(() => quiet(page));
  await page.clock.pauseAt(Date.now() + 1000);
  const start = await rowPoint(page, 'Alpha');
  await drag(page, start, [[5, 10], [10, 20]]);
  assert.equal((await shellState(page, 'Alpha')).swiping, false);
  // Once a scroll, the same press never turns into a swipe.
  await page.mouse.move(start.x + 160, start.y + 20);
  assert.equal((await shellState(page, 'Alpha')).swiping, false);
  await page.mouse.up();
  await page.clock.runFor(999);
  await page.click('.message-link:has-text("Beta")');
  assert.equal(await page.locator('.reader-card').count(), 0);
  assert.equal(mailCalls(native, 'get') + mailCalls(native, 'flags'), 0);
  await page.clock.runFor(1);
  await page.click('.message-link:has-text("Beta")');
  await page.waitForSelector('.reader-card');
  await assertClean(opened);
});

test('the threshold is 24 % of the row, within 72 to 112 px; with "none" on a side the row moves but never becomes ready', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  const release = async (start) => {
    // Back to the start and released above the list: nothing runs.
    await page.mouse.move(start.x, start.y);
    await page.mouse.move(start.x, start.y - 250);
    await page.mouse.up();
  };
  for (const { width, below, at } of [
    { width: 500, below: 111, at: 112 },
    { width: 200, below: 71, at: 72 },
    { width: 350, below: 83, at: 84 },
  ]) {
    const measured = await page.evaluate((rowWidth) => {
      const row = document.querySelector('.message-row');
      row.style.width = `${rowWidth}px`;
      return row.getBoundingClientRect().width;
    }, width);
    assert.equal(measured, width);
    const link = await page.locator('.message-row:has-text("Alpha") .message-link').boundingBox();
    const start = { x: Math.round(link.x + 10), y: Math.round(link.y + link.height / 2) };
    await drag(page, start, [[20, 0], [below, 0]]);
    assert.equal((await shellState(page, 'Alpha')).ready, false, `${below} px on a ${width} px row`);
    await page.mouse.move(start.x + at, start.y);
    assert.equal((await shellState(page, 'Alpha')).ready, true, `${at} px on a ${width} px row`);
    await page.mouse.move(start.x - at, start.y);
    assert.equal((await shellState(page, 'Alpha')).ready, true, `-${at} px on a ${width} px row`);
    await release(start);
  }

  await page.evaluate(() => localStorage.setItem('quillmarch-swipes-v1', JSON.stringify({ left: 'archive', right: 'none' })));
  const start = await rowPoint(page, 'Beta');
  await drag(page, start, [[20, 0], [150, 0]]);
  const state = await shellState(page, 'Beta');
  assert.deepEqual([state.swiping, state.ready, state.action, state.hint, state.transform], [true, false, 'none', 'Keine Aktion', 'translateX(150px)']);
  await page.mouse.up();
  await settle(() => quiet(page));
  assert.equal(mailCalls(native, 'flags') + mailCalls(native, 'move'), 0);
  assert.equal(await page.locator('.reader-card').count(), 0);
  await assertClean(opened);
});

test('a ready swipe runs nothing after a dialog opened, the row\'s capture loss, a lost window focus or a second pointer, nor does its release open the row; the link\'s capture loss does not end it', async () => {
  const opened = await openMailbox(browser, server, { clock: true });
  const { page, native } = opened;
  await settle(() => quiet(page));
  // The swallowing of clicks after a release runs on the page's clock, which only runFor moves.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.evaluate(() => {
    document.getElementById('mail-content').addEventListener('pointerdown', (event) => (window.__pointerId = event.pointerId), true);
  });
  const interruptions = {
    'a dialog opened': () => document.getElementById('confirm-dialog').show(),
    "the row's capture loss": () => document.querySelector('.message-row').releasePointerCapture(window.__pointerId),
    'the window lost the focus': () => window.dispatchEvent(new Event('blur')),
    'a second pointer': () =>
      document
        .querySelector('.message-row .message-link')
        .dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, pointerId: 7, isPrimary: false, clientX: 600, clientY: 400 })),
  };
  for (const [what, interrupt] of Object.entries(interruptions)) {
    const start = await rowPoint(page, 'Alpha');
    await drag(page, start, [[20, 0], [130, 0]]);
    assert.equal((await shellState(page, 'Alpha')).ready, true, what);
    await page.evaluate(interrupt);
    if (what !== 'a dialog opened') {
      // A lost capture is told with the next pointer event.
      await page.mouse.move(start.x + 131, start.y);
      const state = await shellState(page, 'Alpha');
      assert.deepEqual([state.swiping, state.ready, state.hint, state.transform], [false, false, null, ''], `${what} resets the row`);
    }
    await page.mouse.up();
    // Whether the browser tells the release as a click depends on its timing (on a busy machine
    // it does); the click it may send must not open the message.
    const clicked = await page.evaluate(({ x, y }) => {
      const target = document.elementFromPoint(x, y);
      target.click();
      return target.closest('.message-link')?.dataset.open ?? null;
    }, { x: start.x + 131, y: start.y });
    assert.ok(clicked, `${what}: the click went to the row`);
    await settle(() => quiet(page));
    assert.equal(mailCalls(native, 'get'), 0, `${what}: the release opened no message`);
    assert.equal(await page.locator('.reader-card').count(), 0, what);
    assert.equal(mailCalls(native, 'flags'), 0, what);
    await page.evaluate(() => document.getElementById('confirm-dialog').close());
    await page.clock.runFor(700);
  }

  // A touch's implicit capture on the link moves to the row when the swipe turns horizontal.
  const start = await rowPoint(page, 'Alpha');
  await drag(page, start, [[4, 0]]);
  await page.evaluate(() => document.querySelector('.message-row .message-link').setPointerCapture(window.__pointerId));
  await page.mouse.move(start.x + 20, start.y);
  await page.mouse.move(start.x + 130, start.y);
  assert.equal((await shellState(page, 'Alpha')).ready, true);
  assert.equal(await page.evaluate(() => document.querySelector('.message-row').hasPointerCapture(window.__pointerId)), true);
  await page.mouse.up();
  await until(page, () => document.getElementById('toast').textContent === 'Als gelesen markiert.', undefined, 'the read toast');
  assert.deepEqual(native.mailCalls('flags').map((call) => call.args.payload.read), [true]);
  await assertClean(opened);
});

test('the swipe panel shows the cached choice, saves both sides into the profile and the cache, and a failed save keeps the cache', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  // A cached value that is not an action, or an unreadable cache, gives the default.
  const read = (cached) =>
    page.evaluate(async (value) => {
      if (value === null) localStorage.removeItem('quillmarch-swipes-v1');
      else localStorage.setItem('quillmarch-swipes-v1', value);
      return (await import('/swipes.js')).swipePreferences();
    }, cached);
  assert.deepEqual(await read(null), { left: 'archive', right: 'toggleRead' });
  assert.deepEqual(await read('{kaputt'), { left: 'archive', right: 'toggleRead' });
  assert.deepEqual(await read('["summary"]'), { left: 'archive', right: 'toggleRead' });
  assert.deepEqual(await read(JSON.stringify({ left: 'delete', right: 'summary' })), { left: 'archive', right: 'summary' });
  assert.deepEqual(await read(JSON.stringify({ left: 'none', right: 7 })), { left: 'none', right: 'toggleRead' });

  await page.evaluate(() => localStorage.setItem('quillmarch-swipes-v1', JSON.stringify({ left: 'trash', right: 'summary' })));
  await page.click('#settings');
  await page.click('[data-settings-group="gestures"]');
  const panel = page.locator('#settings-dialog #swipe-settings');
  await panel.waitFor();
  assert.equal(
    await page.textContent('#settings-dialog .swipe-settings-intro'),
    'Wische eine Nachricht deutlich zur Seite und lass los. Die Aktion gilt für diese einzelne Nachricht.',
  );
  const options = await panel.locator('[name=left] option').evaluateAll((list) => list.map((option) => [option.value, option.textContent]));
  assert.deepEqual(options, [
    ['none', 'Keine Aktion'],
    ['trash', 'Löschen (Papierkorb)'],
    ['toggleRead', 'Gelesen / ungelesen'],
    ['archive', 'Archivieren'],
    ['summary', 'Zusammenfassung einblenden'],
  ]);
  assert.equal(await panel.locator('[name=left]').inputValue(), 'trash');
  assert.equal(await panel.locator('[name=right]').inputValue(), 'summary');
  assert.match(await panel.locator('.field-hint').textContent(), /^Löschen verschiebt in den Papierkorb\. .*KI.* Mit Quillmarch-Konto wird die Auswahl zwischen deinen Geräten synchronisiert\.$/);
  await screenshot(page, 'swipe-settings-1380x900');

  await panel.locator('[name=left]').selectOption('none');
  await panel.locator('[name=right]').selectOption('archive');
  await panel.locator('text=Wischgesten speichern').click();
  await until(page, () => document.getElementById('toast').textContent === 'Wischgesten gespeichert.', undefined, 'the saved toast');
  assert.deepEqual(native.profile.data.ui_preferences, { swipeLeft: 'none', swipeRight: 'archive' });
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-swipes-v1')), JSON.stringify({ left: 'none', right: 'archive' }));
  assert.equal(await panel.locator('.form-error').textContent(), '');

  for (const [failure, shown] of [
    ['Ungültige gemeinsame Einstellung.', 'Ungültige gemeinsame Einstellung.'],
    ['', 'Die Auswahl konnte nicht gespeichert werden.'],
  ]) {
    native.overrides.set('app_request', (args, self) => {
      if (args.operation === 'profile_preferences' && args.payload?.patch) throw failure;
      return self.appRequest(args.operation, args.payload);
    });
    await panel.locator('[name=left]').selectOption('summary');
    await panel.locator('text=Wischgesten speichern').click();
    await until(page, (text) => document.querySelector('#swipe-settings .form-error').textContent === text, shown, `the failure "${shown}"`);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-swipes-v1')), JSON.stringify({ left: 'none', right: 'archive' }));
    assert.equal(await panel.locator('[type=submit]').isEnabled(), true);
  }
  native.overrides.delete('app_request');
  await panel.locator('text=Wischgesten speichern').click();
  await until(page, () => document.querySelector('#swipe-settings .form-error').textContent === '', undefined, 'the alert emptied');
  assert.deepEqual(native.profile.data.ui_preferences, { swipeLeft: 'summary', swipeRight: 'archive' });
  await assertClean(opened);
});

// The swipe summary called as the list calls it, for the row with the subject, over the fake
// bridge. `preferences` as they are; `preview` is what the summary index answers for the row;
// `assistant` answers `generate` with { reply } or { fail }. The polling waits go through the
// module's timing parameters and are recorded in __waits; with __holdWait each one waits for
// __releaseWait.
async function summarise(page, subject, { preferences, preview = null, assistant = null }) {
  return page.evaluate(
    async ([wanted, options]) => {
      const { showSwipeSummary } = await import('/swipe-summary.js');
      const { MailProvider } = await import('/native.js');
      const { state } = await import('/app.js');
      const message = state.messages.find((row) => row.subject === wanted);
      const provider = new MailProvider(state.accounts[0]);
      window.__waits = [];
      window.__events = 0;
      if (!window.__listening) window.addEventListener('summaries-changed', () => (window.__events += 1));
      window.__listening = true;
      let clock = 0;
      const timing = {
        now: () => clock,
        sleep: async (milliseconds) => {
          window.__waits.push(milliseconds);
          clock += milliseconds;
          if (window.__holdWait) await new Promise((resolve) => (window.__releaseWait = resolve));
        },
      };
      const summaries = { preview: (row) => (options.preview && row === message ? options.preview : null) };
      const assistant = options.assistant && {
        generate: async (...args) => {
          window.__generated = args;
          if (options.assistant.fail) throw new Error(options.assistant.fail);
          return options.assistant.reply;
        },
      };
      const done = showSwipeSummary({ message, provider, folder: state.folder, summaries, assistant, preferences: options.preferences }, timing);
      window.__summaryDone = done;
      if (!window.__holdWait) await done;
      const body = document.querySelector('.swipe-summary-dialog .swipe-summary-body');
      return { html: body?.innerHTML ?? null, text: body?.textContent ?? null, failed: body?.classList.contains('form-error') ?? null };
    },
    [subject, { preferences, preview, assistant }],
  );
}

async function closeSummary(page) {
  await page.click('.swipe-summary-dialog [aria-label="Zusammenfassung schließen"]');
  await until(page, () => document.querySelector('.swipe-summary-dialog') === null, undefined, 'the dialog removed');
}

test('the swipe summary: its dialog, AI switched off, a stored summary, the own assistant or the managed AI, and no provider at all', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  const gets = () => mailCalls(native, 'get');

  const off = await summarise(page, 'Alpha', { preferences: { enabled: false, openai: true, ridgeNote: true } });
  assert.deepEqual(off, {
    html: 'KI-Funktionen sind ausgeschaltet. Du kannst sie unter Einstellungen → KI &amp; Schreibstil aktivieren.',
    text: 'KI-Funktionen sind ausgeschaltet. Du kannst sie unter Einstellungen → KI & Schreibstil aktivieren.',
    failed: true,
  });
  const dialog = page.getByRole('dialog', { name: 'Zusammenfassung' });
  assert.equal(await dialog.locator('h2').textContent(), 'Zusammenfassung');
  assert.equal(await dialog.locator('strong.swipe-summary-subject').textContent(), 'Alpha');
  assert.equal(await dialog.locator('.swipe-summary-body').getAttribute('role'), 'status');
  assert.equal(await dialog.locator('.field-hint').textContent(), 'Die Nachricht bleibt beim Einblenden ungelesen, wenn sie vorher ungelesen war.');
  assert.equal(await dialog.locator('[aria-label="Zusammenfassung schließen"]').textContent(), '×');
  await closeSummary(page);

  // A stored summary goes in through the light markup, its own markup as text; nothing is asked.
  const stored = await summarise(page, 'Alpha', {
    preferences: { enabled: true, openai: true, ridgeNote: true },
    preview: { state: 'completed', label: 'Vertrieb', text: '**Alpha** bittet um <img src=x onerror="window.__owned=1">' },
  });
  assert.equal(stored.html, '<p style="margin:0 0 1em"><strong>Alpha</strong> bittet um &lt;img src=x onerror="window.__owned=1"&gt;</p>');
  assert.equal(gets(), 0);
  await closeSummary(page);

  // A preview that is not a completed summary does not count: the message is read and summarised.
  for (const preferences of [
    { enabled: true, openai: true, managed: false, ridgeNote: true },
    { enabled: true, openai: false, managed: true, ridgeNote: true },
  ]) {
    const mine = await summarise(page, 'Alpha', {
      preferences,
      preview: { state: 'pending', text: 'Wird erstellt' },
      assistant: { reply: 'Absender 1 schreibt über *Alpha*.' },
    });
    assert.equal(mine.html, '<p style="margin:0 0 1em">Absender 1 schreibt über <em>Alpha</em>.</p>');
    const [mode, message, draft, instruction] = await page.evaluate(() => window.__generated);
    assert.deepEqual([mode, message.subject, message.body, message.from.address, draft, instruction], ['summary', 'Alpha', 'Text von Alpha.', 'absender1@quill.test', '', '']);
    await closeSummary(page);
  }
  assert.equal(gets(), 2);
  assert.equal(mailCalls(native, 'flags'), 0, 'nothing marks the message read');
  assert.equal(world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha').seen, false);

  const failing = await summarise(page, 'Beta', {
    preferences: { enabled: true, openai: true, ridgeNote: false },
    assistant: { fail: 'Die KI-Anfrage ist fehlgeschlagen. Bitte Modell und API-Zugang prüfen.' },
  });
  assert.deepEqual([failing.text, failing.failed], ['Die KI-Anfrage ist fehlgeschlagen. Bitte Modell und API-Zugang prüfen.', true]);
  await closeSummary(page);

  const none = await summarise(page, 'Beta', { preferences: { enabled: true, openai: false, managed: false, ridgeNote: false } });
  assert.deepEqual([none.failed, /Einstellungen → KI & Schreibstil/.test(none.text), /KI-Anbieter/.test(none.text)], [true, true, true]);
  await closeSummary(page);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await assertClean(opened);
});

test('the swipe summary from the knowledge service: not set up, a job started and polled at its retryAfter within 1 to 10 s, a stored job, a failed one', async () => {
  const rows = sampleRows(['Alpha', 'Beta']);
  rows[0].to = [{ name: 'Anna Berg', address: 'anna@quill.test' }, { name: '', address: 'team@quill.test' }];
  const opened = await openMailbox(browser, server, { rows });
  const { page, native, configs } = opened;
  await settle(() => quiet(page));
  const knowledge = { preferences: { enabled: true, openai: false, managed: false, ridgeNote: true } };

  native.overrides.set('rn_status', () => ({ configured: false }));
  const unset = await summarise(page, 'Alpha', knowledge);
  assert.deepEqual([unset.text, unset.failed], ['Bitte zuerst Ridgenote unter Einstellungen → KI & Schreibstil einrichten.', true]);
  assert.equal(native.named('rn_start').length, 0);
  await closeSummary(page);

  const polls = [
    { jobKey: 'auftrag-1', analysis: { status: 'running' } },
    { jobKey: 'auftrag-1', analysis: { status: 'running' }, retryAfter: 0 },
    { jobKey: 'auftrag-1', analysis: { status: 'queued' }, retryAfter: 4 },
    { jobKey: 'auftrag-1', analysis: { status: 'completed', result: { summary: 'Alpha fragt nach dem **Termin**.' } } },
  ];
  native.overrides.set('rn_status', () => ({ configured: true }));
  native.overrides.set('rn_start', () => ({ jobKey: 'auftrag-1', analysis: { status: 'queued' }, retryAfter: 30 }));
  native.overrides.set('rn_action', () => polls.shift());
  const started = await summarise(page, 'Alpha', knowledge);
  assert.deepEqual(started, { html: '<p style="margin:0 0 1em">Alpha fragt nach dem <strong>Termin</strong>.</p>', text: 'Alpha fragt nach dem Termin.', failed: false });
  assert.deepEqual(await page.evaluate(() => window.__waits), [10000, 2000, 1000, 4000]);
  assert.equal(await page.evaluate(() => window.__events), 1, 'summaries-changed tells the list');
  const [status] = native.named('rn_status');
  const full = native.mailCalls('get').at(-1);
  assert.equal(full.args.payload.folder, 'INBOX');
  const { stableId } = await page.evaluate(
    async ([folder, id]) => (await import('/native.js')).invoke('mail_request', { accountId: (await import('/app.js')).state.accounts[0].id, operation: 'get', payload: { folder, id } }),
    [full.args.payload.folder, full.args.payload.id],
  );
  const accountId = full.args.accountId;
  assert.deepEqual(status.args, { messageId: stableId, accountId });
  assert.deepEqual(native.named('rn_start').map((call) => call.args), [
    {
      accountId,
      message: {
        sourceFolder: 'INBOX',
        sourceId: full.args.payload.id,
        expectedEmail: configs[0].email,
        stableId,
        subject: 'Alpha',
        from: 'absender1@quill.test',
        to: ['anna@quill.test', 'team@quill.test'],
        receivedAt: native.world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Alpha').date,
        text: 'Text von Alpha.',
        excludeFromKnowledge: true,
      },
    },
  ]);
  assert.deepEqual(
    native.named('rn_action').map((call) => call.args),
    Array(4).fill({ jobKey: 'auftrag-1', operation: 'poll', payload: {} }),
  );
  await closeSummary(page);

  // The job the status knows is used as it is; a failed analysis shows its error, else the fallback.
  const cases = [
    [{ jobKey: 'auftrag-2', analysis: { status: 'completed', result: { summary: 'Schon fertig.' } } }, 'Schon fertig.', false],
    [{ jobKey: 'auftrag-3', analysis: { status: 'failed', error: 'Die Mail ist zu lang.' } }, 'Die Mail ist zu lang.', true],
    [{ jobKey: 'auftrag-4', analysis: { status: 'failed' } }, 'Die Zusammenfassung ist noch nicht verfügbar. Bitte später erneut wischen.', true],
  ];
  for (const [job, text, failed] of cases) {
    native.overrides.set('rn_status', () => ({ configured: true, job }));
    const shown = await summarise(page, 'Beta', knowledge);
    assert.deepEqual([shown.text, shown.failed], [text, failed], job.jobKey);
    await closeSummary(page);
  }
  assert.equal(native.named('rn_start').length, 1, 'no new analysis for a stored job');
  assert.equal(native.named('rn_action').length, 4);
  await assertClean(opened);
});

test('the summary poll gives up after 120 s, and closing the dialog while it waits stops the polling', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
  const knowledge = { preferences: { enabled: true, openai: false, managed: false, ridgeNote: true } };
  native.overrides.set('rn_status', () => ({ configured: true, job: { jobKey: 'lang', analysis: { status: 'running' }, retryAfter: 60 } }));
  native.overrides.set('rn_action', () => ({ jobKey: 'lang', analysis: { status: 'running' }, retryAfter: 60 }));
  const late = await summarise(page, 'Alpha', knowledge);
  assert.deepEqual([late.text, late.failed], ['Die Zusammenfassung ist noch nicht verfügbar. Bitte später erneut wischen.', true]);
  assert.deepEqual(await page.evaluate(() => window.__waits), Array(12).fill(10000));
  assert.equal(native.named('rn_action').length, 12);
  await closeSummary(page);

  await page.evaluate(() => (window.__holdWait = true));
  await summarise(page, 'Alpha', knowledge);
  await until(page, () => window.__waits.length === 1 && window.__releaseWait !== undefined, undefined, 'the first wait');
  assert.equal(await page.textContent('.swipe-summary-dialog .swipe-summary-body'), 'Die KI erstellt die Zusammenfassung …');
  await closeSummary(page);
  await page.evaluate(async () => {
    window.__holdWait = false;
    window.__releaseWait();
    await window.__summaryDone;
  });
  assert.equal(native.named('rn_action').length, 12, 'no poll after the dialog closed');
  assert.equal(await page.locator('.swipe-summary-dialog').count(), 0);

  // Closed while the status is on its way: nothing more is asked or written.
  const status = native.hold((name) => name === 'rn_status');
  await page.evaluate(() => (window.__holdWait = true));
  await summarise(page, 'Beta', knowledge);
  await status.arrived;
  await page.keyboard.press('Escape');
  await until(page, () => document.querySelector('.swipe-summary-dialog') === null, undefined, 'the dialog removed');
  status.release();
  await page.evaluate(() => window.__summaryDone);
  assert.deepEqual(await page.evaluate(() => window.__waits), []);
  assert.equal(native.named('rn_action').length, 12);
  await assertClean(opened);
});

test('swiping with the choice "summary" opens the summary of the row: the knowledge-service job is polled 10 s after a retryAfter of 30, the row stays unread', async () => {
  const answers = [{ jobKey: 'auftrag-9', analysis: { status: 'completed', result: { summary: 'Gamma lädt zum Sommerfest ein.' } } }];
  const opened = await openMailbox(browser, server, {
    clock: true,
    setup: ({ native }) => {
      native.overrides.set('ai_preferences', () => ({ enabled: true, managed: false, managedExamples: [], openai: false, ridgeNote: true }));
      native.overrides.set('rn_status', () => ({ configured: true }));
      native.overrides.set('rn_start', () => ({ jobKey: 'auftrag-9', analysis: { status: 'queued' }, retryAfter: 30 }));
      native.overrides.set('rn_action', () => answers.shift());
    },
  });
  const { page, native, world, configs } = opened;
  await settle(() => quiet(page));
  await page.evaluate(() => localStorage.setItem('quillmarch-swipes-v1', JSON.stringify({ left: 'archive', right: 'summary' })));
  await page.clock.pauseAt(Date.now() + 1000);
  const start = await rowPoint(page, 'Gamma');
  await drag(page, start, [[20, 0], [130, 0]]);
  assert.equal((await shellState(page, 'Gamma')).hint, 'Zusammenfassung einblenden');
  await page.mouse.up();
  await page.getByRole('dialog', { name: 'Zusammenfassung' }).waitFor();
  assert.equal(await page.textContent('.swipe-summary-dialog strong'), 'Gamma');
  await until(page, () => document.querySelector('.swipe-summary-body')?.textContent === 'Die KI erstellt die Zusammenfassung …', undefined, 'the waiting text');
  await page.clock.runFor(9999);
  await settle(() => quiet(page));
  assert.equal(native.named('rn_action').length, 0);
  await page.clock.runFor(1);
  await until(page, () => document.querySelector('.swipe-summary-body')?.textContent === 'Gamma lädt zum Sommerfest ein.', undefined, 'the summary');
  assert.equal(native.named('rn_action').length, 1);
  await screenshot(page, 'swipe-summary-1380x900');
  assert.equal(mailCalls(native, 'flags'), 0);
  assert.equal(world.mailbox(configs[0].email).folder('INBOX').messages.find((entry) => entry.subject === 'Gamma').seen, false);
  await page.keyboard.press('Escape');
  await until(page, () => document.querySelector('.swipe-summary-dialog') === null, undefined, 'the dialog removed');
  assert.equal(await page.locator('.message-row.unread:has-text("Gamma")').count(), 1);
  await assertClean(opened);
});
