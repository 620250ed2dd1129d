// The layouts at the window sizes the interface is used in, measured by element boxes against the
// fake command side: the drawer, the rows' hidden unread button beside the time, the heading's
// line breaks, the reader's first screen and the composer's send button; a visible focus on
// every control the keyboard reaches; and the edge pictures of cards and dialogs against the
// browser's own shadows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { pageSuite, screenshot, assertClean } from './support/browser.mjs';
import { hideToast, openMailbox, quiet, sampleRows, settle, until } from './support/mailbox.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

const sizes = [
  [1380, 900],
  [1024, 700],
  [720, 700],
  [360, 600],
];
// No automatic check redraws the page while a test measures it.
const manual = { pollSeconds: 0 };

const mailOperation = (operation) => (name, args) => name === 'mail_request' && args.operation === operation;

// Each row: its time's box, its unread button's box and how visible that button is.
const rowBoxes = (page) =>
  page.$$eval('.message-row', (rows) =>
    rows.map((row) => {
      const box = (element) => {
        const rect = element.getBoundingClientRect();
        return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
      };
      const button = row.querySelector('.row-unread');
      return {
        time: box(row.querySelector('.row-meta time')),
        button: box(button),
        opacity: getComputedStyle(button).opacity,
        disabled: button.disabled,
      };
    }),
  );

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('at every size the row\'s unread button keeps clear of the time, and a busy page keeps it hidden', async () => {
  const rows = sampleRows(['Alpha', 'Beta', 'Gamma']);
  rows[0].attachments = [{ filename: 'Plan.txt', contentType: 'text/plain', base64: Buffer.from('Plan').toString('base64') }];
  for (const [width, height] of sizes) {
    const opened = await openMailbox(browser, server, { rows: rows.map((row) => ({ ...row })), width, height, preferences: manual });
    const { page, native } = opened;
    await settle(() => quiet(page));
    for (const row of await rowBoxes(page)) {
      assert.equal(row.opacity, '0', `${width}px: hidden at rest`);
      assert.equal(overlaps(row.button, row.time), false, `${width}px: the button's place is beside the time`);
    }

    await page.hover('.message-row:has-text("Alpha")');
    const [hovered] = await rowBoxes(page);
    assert.equal(hovered.opacity, '1', `${width}px: shown on hover`);
    assert.equal(overlaps(hovered.button, hovered.time), false, `${width}px: the time stays readable on hover`);
    const hit = await page.evaluate(() => {
      const time = document.querySelector('.message-row .row-meta time');
      const box = time.getBoundingClientRect();
      return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === time;
    });
    assert.equal(hit, true, `${width}px: nothing lies over the time`);

    // A flag change keeps the page busy: the disabled buttons stay hidden, also under the pointer.
    const change = native.hold(mailOperation('flags'));
    await page.click('.message-row:has-text("Beta") [data-star]');
    await change.arrived;
    await page.hover('.message-row:has-text("Alpha")');
    const busy = await rowBoxes(page);
    assert.deepEqual(
      busy.map((row) => [row.disabled, row.opacity]),
      busy.map(() => [true, '0']),
      `${width}px: hidden while busy`,
    );
    if (width === 1380) await screenshot(page, 'layout-busy-rows-1380x900');
    change.release();
    await settle(() => quiet(page));
    await until(page, () => !document.querySelector('.row-unread:disabled'));
    await assertClean(opened);
  }
});

test('headings break between words at every size', async () => {
  const accounts = [
    { email: 'anna@quill.test', name: 'Anna Berg' },
    { email: 'werkstatt@quill.test', name: 'Anna Berg' },
  ];
  for (const [width, height] of sizes) {
    const opened = await openMailbox(browser, server, { accounts, width, height, preferences: manual });
    const { page } = opened;
    if (width <= 720) await page.click('#menu-toggle');
    await page.selectOption('#account-switch', 'all');
    await until(page, () => document.title === 'Quillmarch – Gemeinsamer Posteingang');
    await settle(() => quiet(page));
    const heading = await page.evaluate(() => {
      const h1 = document.querySelector('#mail-heading h1');
      const text = h1.firstChild;
      const words = [];
      for (const match of text.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(text, match.index);
        range.setEnd(text, match.index + match[0].length);
        const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
        words.push([match[0], tops.size]);
      }
      return { words, fits: h1.scrollWidth <= h1.clientWidth };
    });
    assert.deepEqual(
      heading.words,
      [
        ['Gemeinsamer', 1],
        ['Posteingang', 1],
      ],
      `${width}px: every word on one line`,
    );
    assert.equal(heading.fits, true, `${width}px: the heading stays inside its box`);
    if (width === 360) await screenshot(page, 'layout-heading-360x600');
    await assertClean(opened);
  }
});

test('at 720 px and below the drawer keeps every item at its own height; at 721 px the side bar stays', async () => {
  for (const [width, height] of [
    [721, 700],
    [720, 700],
    [360, 600],
  ]) {
    const opened = await openMailbox(browser, server, { width, height, preferences: manual, reducedMotion: 'reduce' });
    const { page } = opened;
    const drawer = width <= 720;
    assert.equal(await page.isVisible('#menu-toggle'), drawer, `${width}px: the menu button`);
    if (drawer) {
      await page.click('#menu-toggle');
      await until(page, () => document.getElementById('sidebar').classList.contains('open'));
    }
    const items = await page.evaluate(() =>
      [...document.getElementById('sidebar').children]
        .filter((item) => item.getClientRects().length > 0)
        .map((item) => {
          const shown = item.getBoundingClientRect().height;
          // The height the item has on its own, where nothing may squeeze it.
          item.style.flexShrink = '0';
          const own = item.getBoundingClientRect().height;
          item.style.flexShrink = '';
          return [item.id || item.className, Math.round(shown), Math.round(own)];
        }),
    );
    for (const [name, shown, own] of items) assert.equal(shown, own, `${width}px: ${name} is not squeezed`);
    const compose = await page.evaluate(() => document.getElementById('compose').getBoundingClientRect().height);
    assert.equal(compose, 51, `${width}px: "Neue Nachricht" at its full height`);
    if (drawer) {
      if (width === 360) await screenshot(page, 'layout-drawer-360x600');
      await page.click('#sidebar-backdrop', { position: { x: width - 20, y: height / 2 } });
      await until(page, () => !document.getElementById('sidebar').classList.contains('open'));
    }
    await assertClean(opened);
  }
});

test('the reader\'s first screen shows the start of the text, and the composer keeps "Senden" in reach', async () => {
  const rows = sampleRows(['Ihr neuer Abschlag ab April', 'Beta']);
  rows[0].body = 'Guten Tag Frau Sommer,\n\nab April beträgt Ihr Abschlag 84 Euro.\n\nViele Grüße\nIhre Stadtwerke';
  for (const [width, height] of [
    [1380, 900],
    [1024, 700],
    [360, 600],
  ]) {
    const opened = await openMailbox(browser, server, { rows: rows.map((row) => ({ ...row })), width, height, preferences: manual });
    const { page } = opened;
    await page.click('.message-link:has-text("Ihr neuer Abschlag ab April")');
    await page.waitForSelector('.reader-card .message-body');
    await settle(() => quiet(page));
    const text = await page.evaluate(() => {
      const body = document.querySelector('.message-body');
      const range = document.createRange();
      range.selectNodeContents(body);
      const first = range.getClientRects()[0];
      return { bottom: first.bottom, viewport: innerHeight, starts: body.textContent.startsWith('Guten Tag') };
    });
    assert.equal(text.starts, true);
    assert.ok(text.bottom <= text.viewport, `${width}×${height}: the first line (ending at ${text.bottom}) is on the first screen`);
    // The symbols of the narrow toolbar keep their names.
    assert.deepEqual(
      await page.$$eval('.reader-actions [data-action]', (buttons) => buttons.map((button) => button.textContent.trim())),
      ['Antworten', 'Allen antworten', 'Weiterleiten', 'Als ungelesen markieren', 'Archivieren', 'Löschen'],
    );
    if (width === 360) await screenshot(page, 'layout-reader-360x600');

    await page.click('.reader-actions [data-action="reply"]');
    await page.waitForSelector('#composer[open]');
    await page.fill('#composer [name=body]', Array.from({ length: 80 }, (_, line) => `Zeile ${line + 1}`).join('\n'));
    const reach = (where) =>
      page.evaluate((end) => {
        const dialog = document.getElementById('composer');
        dialog.scrollTop = end ? dialog.scrollHeight : 0;
        const send = dialog.querySelector('[type=submit]').getBoundingClientRect();
        const frame = dialog.getBoundingClientRect();
        const body = dialog.querySelector('[name=body]').getBoundingClientRect();
        const hit = document.elementFromPoint(send.left + send.width / 2, send.top + send.height / 2);
        return {
          inside: send.top >= frame.top && send.bottom <= frame.bottom && send.bottom <= innerHeight,
          onTop: hit?.closest('[type=submit]') !== null,
          text: body.top < Math.min(frame.bottom, innerHeight) - 40,
        };
      }, where);
    for (const end of [false, true]) {
      assert.deepEqual(await reach(end), { inside: true, onTop: true, text: true }, `${width}×${height}: "Senden" and the text, scrolled to the ${end ? 'end' : 'top'}`);
    }
    if (width === 360) await screenshot(page, 'layout-composer-360x600');
    await assertClean(opened);
  }
});

// Styles that can show a focus, of the control and of the two boxes around it.
const focusLook = () => {
  const look = (element) => {
    const style = getComputedStyle(element);
    return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.boxShadow, style.borderColor, style.backgroundColor, style.opacity, style.top].join('|');
  };
  window.__look = (element) => [element, element.parentElement, element.parentElement?.parentElement].filter(Boolean).map(look).join('#');
};

// Tabs through the controls inside `scope` and returns those whose look does not change with
// the focus. The look without focus is taken from the same element once the focus has left.
async function unfocusedControls(page, scope, limit = 120) {
  await page.evaluate(focusLook);
  const seen = new Set();
  const silent = [];
  for (let step = 0; step < limit; step += 1) {
    await page.keyboard.press('Tab');
    const result = await page.evaluate((selector) => {
      const element = document.activeElement;
      if (!element || element === document.body || !element.closest(selector)) return { outside: true };
      element.dataset.focusProbe ??= String(Math.random());
      const focused = window.__look(element);
      // Tab goes on from here: the blurred control stays the starting point.
      element.blur();
      const resting = window.__look(element);
      const name = element.getAttribute('aria-label') || element.name || element.textContent.trim().slice(0, 30) || element.tagName;
      return { probe: element.dataset.focusProbe, name: `${element.tagName.toLowerCase()} ${name}`, visible: focused !== resting };
    }, scope);
    if (result.outside) {
      if (seen.size > 0) break;
      continue;
    }
    if (seen.has(result.probe)) break;
    seen.add(result.probe);
    if (!result.visible) silent.push(result.name);
  }
  return { silent, count: seen.size };
}

test('every control the keyboard reaches shows its focus, in the list and in the composer', async () => {
  const opened = await openMailbox(browser, server, { preferences: manual });
  const { page } = opened;
  await settle(() => quiet(page));
  const list = await unfocusedControls(page, 'body');
  assert.ok(list.count > 15, `the page's controls were reached (${list.count})`);
  assert.deepEqual(list.silent, []);

  await page.click('.message-link:has-text("Alpha")');
  await page.waitForSelector('.reader-card');
  await page.click('.reader-actions [data-action="reply"]');
  await page.waitForSelector('#composer[open]');
  // A click on the title sets where Tab goes on from: the dialog's first control comes next.
  await page.click('#composer-title');
  const dialog = await unfocusedControls(page, '#composer');
  assert.ok(dialog.count >= 9, `the composer's controls were reached (${dialog.count})`);
  assert.deepEqual(dialog.silent, []);
  await page.focus('#composer [name=body]');
  await screenshot(page, 'layout-composer-focus-1380x900');
  await assertClean(opened);
});

// The toast's centre as the pointer finds it: on the toast itself, not on a dialog or its backdrop.
const toastOnTop = (page) =>
  page.evaluate(() => {
    const toast = document.getElementById('toast');
    const box = toast.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { shown: !toast.hidden && box.width > 0, onTop: hit !== null && toast.contains(hit), text: toast.textContent };
  });
// At 720 px and below the side bar's buttons are in the drawer.
async function fromSidebar(page, selector, width) {
  if (width <= 720) await page.click('#menu-toggle');
  await page.click(selector);
}
const pageToast = (page, text) => page.evaluate(async (message) => (await import('/app.js')).toast(message), text);

test('a toast lies above every open dialog and its blurred backdrop, also one opened after it', async () => {
  for (const [width, height] of [
    [1380, 900],
    [360, 600],
  ]) {
    // The clock stands still, so that no toast goes away while it is measured.
    const opened = await openMailbox(browser, server, { width, height, preferences: manual, pausedClock: true });
    const { page } = opened;
    await settle(() => quiet(page));
    const size = `${width}px`;

    // The settings' own confirmation.
    await page.click('#settings');
    await page.click('[data-settings-group="poll"]');
    await page.waitForSelector('#poll-settings');
    await page.click('text=Abrufeinstellungen speichern');
    await until(page, () => document.getElementById('toast').textContent === 'Abrufeinstellungen gespeichert.');
    assert.deepEqual(await toastOnTop(page), { shown: true, onTop: true, text: 'Abrufeinstellungen gespeichert.' }, `${size}: settings`);
    if (width === 1380) await screenshot(page, 'toast-settings-1380x900');
    else await screenshot(page, 'toast-settings-360x600');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await until(page, () => document.querySelector('dialog[open]') === null);
    assert.equal((await toastOnTop(page)).onTop, true, `${size}: without a dialog the toast is in the page`);

    // The address book is made when opened and removed when closed; the toast outlives it.
    await fromSidebar(page, '#addressbook', width);
    await page.waitForSelector('.addressbook-dialog[open]');
    assert.equal((await toastOnTop(page)).onTop, true, `${size}: a toast shown before the dialog opened comes above it`);
    // With the clock stopped it would stay in front of the buttons below it.
    await hideToast(page);
    await page.click('#contact-new');
    await page.fill('#contact-editor [name=email]', 'clara@quill.test');
    await page.click('text=Kontakt speichern');
    await until(page, () => document.getElementById('toast').textContent === 'Kontakt gespeichert.');
    assert.deepEqual(await toastOnTop(page), { shown: true, onTop: true, text: 'Kontakt gespeichert.' }, `${size}: address book`);
    await page.click('[aria-label="Adressbuch schließen"]');
    await until(page, () => document.querySelector('.addressbook-dialog') === null);
    assert.deepEqual(await toastOnTop(page), { shown: true, onTop: true, text: 'Kontakt gespeichert.' }, `${size}: the toast outlives the removed dialog`);
    await hideToast(page);

    // The calendar's connections dialog over the calendar area (from the side bar's list).
    if (width < 1000) {
      await assertClean(opened);
      continue;
    }
    await page.click('#area-calendar');
    await page.waitForSelector('#calendar-connect');
    await settle(() => quiet(page));
    await page.click('#calendar-connect');
    await page.waitForSelector('dialog.calendar-connections[open]');
    await pageToast(page, 'Kalender aktualisiert.');
    assert.deepEqual(await toastOnTop(page), { shown: true, onTop: true, text: 'Kalender aktualisiert.' }, `${size}: calendar connections`);
    await assertClean(opened);
  }
});

// The controls on screen whose shown text (a select's option, an empty field's placeholder) is
// wider than its room; a select keeps 20 px for its arrow.
const cutTexts = (page) =>
  page.evaluate(() => {
    const canvas = document.createElement('canvas').getContext('2d');
    const cut = [];
    for (const control of document.querySelectorAll('dialog[open] select, dialog[open] input[placeholder], dialog[open] textarea[placeholder]')) {
      const box = control.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const select = control.tagName === 'SELECT';
      const text = select ? (control.selectedOptions[0]?.textContent ?? '') : control.value === '' ? control.placeholder : '';
      if (!text) continue;
      const style = getComputedStyle(control);
      const shown = select ? style : getComputedStyle(control, '::placeholder');
      canvas.font = `${shown.fontStyle} ${shown.fontWeight} ${shown.fontSize} ${shown.fontFamily}`;
      const room = control.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (select ? 20 : 0);
      if (canvas.measureText(text).width > room) cut.push(`${control.name || control.id}: ${text}`);
    }
    return cut;
  });

test('at 360 px no select text or placeholder of the account form, the Outlook dialog or the event dialog is cut', async () => {
  const screens = {
    'account form': async (page) => {
      await page.click('#settings');
      await page.click('[data-settings-group="accounts"]');
      await page.$eval('#settings-dialog .smtp-options', (details) => (details.open = true));
    },
    outlook: async (page) => {
      await page.click('#settings');
      await page.click('[data-settings-group="accounts"]');
      await page.click('#outlook-settings');
    },
    event: async (page) => {
      await fromSidebar(page, '#area-calendar', 360);
      await page.waitForSelector('.calendar-toolbar h2');
      await settle(() => quiet(page));
      await page.click('#menu-toggle');
      await page.click('#compose');
      await page.waitForSelector('#event-dialog[open]');
    },
  };
  for (const [name, open] of Object.entries(screens)) {
    const opened = await openMailbox(browser, server, { width: 360, height: 600, preferences: manual });
    const { page } = opened;
    await settle(() => quiet(page));
    await open(page);
    await page.waitForSelector('dialog[open]');
    await settle(() => quiet(page));
    assert.deepEqual(await cutTexts(page), [], name);
    await screenshot(page, `fields-${name.replace(' ', '-')}-360x600`);
    await assertClean(opened);
  }
});

test('the edge pictures of cards and dialogs draw their border and shadow as the browser draws them, at both densities', async () => {
  const edges = [
    {
      element: '<section class="login-card" style="position:absolute;left:80px;top:80px;width:300px;height:160px;margin:0"></section>',
      reference: '.login-card { border-image: none; box-shadow: 0 5px 25px #34447404; }',
      bare: '.login-card { border-image: none; }',
    },
    {
      element: '<dialog open style="position:absolute;left:100px;top:100px;width:300px;height:180px;margin:0"></dialog>',
      reference: 'dialog { border-image: none; box-shadow: 0 12px 40px #23356330; }',
      bare: 'dialog { border-image: none; }',
    },
  ];
  for (const edge of edges) {
    for (const scale of [1, 2]) {
      const context = await browser.newContext({ viewport: { width: 500, height: 400 }, deviceScaleFactor: scale });
      const page = await context.newPage();
      // The element on the page's background with the page's style sheet, and a rule on top.
      const shot = async (rule) => {
        const path = `${server.origin}/edge-test`;
        await page.route(path, (route) =>
          route.fulfill({
            contentType: 'text/html',
            body: `<!doctype html><link rel="stylesheet" href="/styles.css"><style>${rule}</style><body style="margin:0;background:#f4f6fb">${edge.element}</body>`,
          }),
        );
        await page.goto(path);
        await page.unroute(path);
        return (await page.screenshot()).toString('base64');
      };
      const drawn = await shot('');
      const reference = await shot(edge.reference);
      const bare = await shot(edge.bare);
      const differences = await page.evaluate(async ([drawn, reference, bare]) => {
        const pixels = async (base64) => {
          const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
          const canvas = new OffscreenCanvas(image.width, image.height);
          canvas.getContext('2d').drawImage(image, 0, 0);
          return canvas.getContext('2d').getImageData(0, 0, image.width, image.height).data;
        };
        const [a, b, c] = await Promise.all([drawn, reference, bare].map(pixels));
        const compare = (x, y) => {
          let count = 0;
          let most = 0;
          for (let i = 0; i < x.length; i += 1) {
            const difference = Math.abs(x[i] - y[i]);
            if (difference > 0) count += 1;
            most = Math.max(most, difference);
          }
          return { count, most };
        };
        return { drawn: compare(a, b), bare: compare(c, b) };
      }, [drawn, reference, bare]);
      // Without its shadow the element differs from the reference in many values (the card's
      // shadow is faint: by one or two levels). The picture may differ only where the corners are
      // smoothed.
      const seen = `${edge.bare} ${scale}x: ${JSON.stringify(differences)}`;
      assert.ok(differences.bare.count > 5000, seen);
      assert.ok(differences.drawn.count * 10 < differences.bare.count, seen);
      assert.ok(differences.drawn.most <= 16, seen);
      await context.close();
    }
  }
});
