// Swipe gestures on the mail list, driven with real pointer events of the mouse, the swipe
// settings panel, and the swipe summary dialog, against the fake command side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot } from './support/browser.mjs';
import { openMailbox, quiet, settle, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

async function assertClean({ page, watch }) {
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  await page.context().close();
}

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

test('a ready swipe runs nothing after a dialog opened, the row\'s capture loss, a lost window focus or a second pointer; the link\'s capture loss does not end it', async () => {
  const opened = await openMailbox(browser, server);
  const { page, native } = opened;
  await settle(() => quiet(page));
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
    await settle(() => quiet(page));
    assert.equal(mailCalls(native, 'flags'), 0, what);
    await page.evaluate(() => document.getElementById('confirm-dialog').close());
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
