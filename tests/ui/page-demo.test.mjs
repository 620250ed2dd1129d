// The page in Chromium under its real content security policy, on the demo mailbox of a plain
// browser: no host object, no command ever sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { openPage, pageSuite, screenshot } from './support/browser.mjs';

let server;
let browser;
pageSuite(startPageServer, (side, opened) => {
  server = side;
  browser = opened;
});

async function demoPage(options = {}) {
  const opened = await openPage(browser, server, options);
  await opened.page.waitForSelector('.message-row');
  return opened;
}

async function assertClean({ page, watch }) {
  assert.deepEqual(await watch.violations(), []);
  assert.deepEqual(watch.problems, []);
  assert.deepEqual(server.calls, [], 'the demo mailbox sends no command');
  await page.context().close();
}

test('the demo mailbox starts without a bridge, newest first, with icons and no policy violation', async () => {
  const opened = await demoPage();
  const { page } = opened;
  assert.equal(await page.evaluate(() => document.body.classList.contains('login-required')), false);
  assert.equal(await page.title(), 'Quillmarch – Posteingang');
  const ids = await page.$$eval('.message-link', (links) => links.map((link) => link.dataset.open));
  assert.deepEqual(ids, ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10', '11', '12']);
  assert.equal(await page.textContent('#connection-label'), 'Vorschau mit Beispieldaten');
  assert.equal(await page.textContent('#profile'), 'L');
  const bare = await page.$$eval('[data-icon]', (elements) => elements.filter((element) => !element.querySelector('svg.icon')).length);
  assert.equal(bare, 0, 'every data-icon element holds its icon');
  await screenshot(page, 'demo-inbox-1380x900');
  await page.setViewportSize({ width: 360, height: 600 });
  await page.waitForTimeout(300);
  await screenshot(page, 'demo-inbox-360x600');
  await assertClean(opened);
});

test('the skeleton: head, one module script, the regions and the eight dialogs', async () => {
  const opened = await demoPage();
  const skeleton = await opened.page.evaluate(() => ({
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    theme: document.querySelector('meta[name=theme-color]').content,
    description: document.querySelector('meta[name=description]').content,
    icon: [document.querySelector('link[rel=icon]').getAttribute('href'), document.querySelector('link[rel=icon]').type],
    scripts: [...document.scripts].map((script) => [script.getAttribute('src'), script.type, script.textContent]),
    first: document.body.firstElementChild.outerHTML,
    order: [...document.body.children].map((element) => element.id || element.tagName),
    search: ['placeholder', 'aria-label', 'autocomplete', 'type'].map((name) => document.getElementById('search').getAttribute(name)),
    brand: document.querySelector('.brand img').getAttribute('src'),
  }));
  assert.equal(skeleton.lang, 'de');
  assert.equal(skeleton.charset, 'UTF-8');
  assert.equal(skeleton.viewport, 'width=device-width, initial-scale=1, viewport-fit=cover');
  assert.equal(skeleton.theme, '#f4f6fb');
  assert.equal(skeleton.description, 'Quillmarch – deine E-Mails, angenehm übersichtlich. Für Linux und Android.');
  assert.deepEqual(skeleton.icon, ['/icons/icon.svg', 'image/svg+xml']);
  assert.deepEqual(skeleton.scripts, [['/app.js', 'module', '']]);
  assert.equal(skeleton.first, '<a class="skip-link" href="#main">Zum Posteingang</a>');
  assert.deepEqual(skeleton.order.slice(0, 3), ['A', 'app-shell', 'toast']);
  assert.deepEqual(skeleton.order.slice(3, 11), [
    'semantic-dialog', 'composer', 'settings-dialog', 'confirm-dialog', 'event-dialog', 'ai-dialog', 'outlook-dialog', 'cloud-dialog',
  ]);
  assert.deepEqual(skeleton.search, ['Absender oder Betreff suchen', 'Absender oder Betreff suchen', 'off', 'search']);
  assert.equal(skeleton.brand, '/icons/icon.svg');
  await assertClean(opened);
});

test('the policy blocks inline script and foreign connections, allows inline style and the vendored decoder', async () => {
  const opened = await demoPage();
  const result = await opened.page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true';
    document.body.append(script);
    const styled = document.createElement('div');
    styled.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.append(styled);
    let foreign;
    try {
      await fetch('http://127.0.0.1:9/');
      foreign = 'reached';
    } catch {
      foreign = 'blocked';
    }
    let remote;
    try {
      await fetch('https://example.org/');
      remote = 'reached';
    } catch {
      remote = 'blocked';
    }
    await import('/vendor/jsQR.js');
    // Violation reports arrive as events of their own.
    for (let wait = 0; wait < 100 && window.__cspViolations.length < 3; wait += 1) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return {
      ran: window.__inlineRan === true,
      color: getComputedStyle(styled).color,
      foreign,
      remote,
      decoder: typeof self.jsQR,
      violations: window.__cspViolations.map((entry) => entry.split(' ')[0]).sort(),
    };
  });
  assert.equal(result.ran, false);
  assert.equal(result.color, 'rgb(1, 2, 3)');
  assert.equal(result.foreign, 'blocked');
  assert.equal(result.remote, 'blocked');
  assert.equal(result.decoder, 'function');
  assert.deepEqual(result.violations, ['connect-src', 'connect-src', 'script-src-elem']);
  await opened.context.close();
});

test('settings without the bridge: six groups, panels with their parts, Escape and the back step return to the overview', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await page.click('#settings');
  // The overview is built once its module has loaded, after the click has returned.
  await page.waitForSelector('#settings-dialog[open] .settings-category');
  const groups = await page.$$eval('.settings-category', (buttons) => buttons.map((button) => button.dataset.settingsGroup));
  assert.deepEqual(groups, ['accounts', 'sync', 'gestures', 'display', 'ai', 'app']);
  const titles = await page.$$eval('.settings-category strong', (elements) => elements.map((element) => element.textContent));
  assert.deepEqual(titles, ['Postfächer', 'Konto & Synchronisierung', 'Wischgesten', 'Mailanzeige', 'KI & Schreibstil', 'App & Updates']);
  // This build runs on the Linux desktop: no text names Windows.
  assert.equal(await page.textContent('[data-settings-group="app"] small'), 'Einführung, Version, Updates und Linux-Autostart');
  assert.equal(await page.textContent('.settings-intro'), 'Du siehst die Browser-Vorschau. Echte Mailkonten verbindest du in der installierten Linux- oder Android-App.');
  // Without the program no version is known, and none is made up.
  assert.equal(await page.textContent('.settings-version'), 'Quillmarch · Linux, Android & Web');
  await screenshot(page, 'settings-overview-1380x900');

  await page.click('[data-settings-group="accounts"]');
  const accounts = await page.evaluate(() => {
    const dialog = document.getElementById('settings-dialog');
    const panel = dialog.querySelector('[data-settings-panel="accounts"]');
    return {
      active: dialog.dataset.settingsActive,
      overviewHidden: dialog.querySelector('.settings-overview').hidden,
      openPanels: [...dialog.querySelectorAll('.settings-panel')].filter((element) => !element.hidden).length,
      focus: document.activeElement.textContent,
      moved: ['#account-form', '.info-box', '.settings-intro', '#outlook-settings'].map((selector) => panel.contains(dialog.querySelector(selector))),
      errorHeight: document.getElementById('account-error').getBoundingClientRect().height,
      submitDisabled: dialog.querySelector('#account-form [type=submit]').disabled,
      outlookDisabled: dialog.querySelector('#outlook-settings').disabled,
    };
  });
  assert.deepEqual(accounts, {
    active: 'accounts',
    overviewHidden: true,
    openPanels: 1,
    focus: 'Postfächer',
    moved: [true, true, true, true],
    errorHeight: 0,
    submitDisabled: true,
    outlookDisabled: true,
  });
  await screenshot(page, 'settings-accounts-1380x900');

  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), true);
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').dataset.settingsActive), '');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.settingsGroup), 'accounts');

  await page.click('[data-settings-group="sync"]');
  const sync = await page.evaluate(() => {
    const panel = document.querySelector('[data-settings-panel="sync"]');
    return {
      first: panel.querySelector('.settings-panel-content').firstElementChild.textContent,
      last: panel.lastElementChild.textContent,
    };
  });
  assert.match(sync.first, /^Das Quillmarch-Konto gleicht Postfächer, Kalender und KI-Einstellungen/);
  assert.equal(sync.last, 'Quillmarch-Konto öffnen');

  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), true, 'the back step leaves the panel');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), true);
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false, 'then closes the dialog');
  assert.equal(await page.evaluate(() => window.__quillmarchBack()), false, 'nothing left to step back from');
  await assertClean(opened);
});

test('account presets fill the servers and show their hint', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await page.click('#settings');
  await page.click('[data-settings-group="accounts"]');
  const form = '#account-form';
  const values = () =>
    page.evaluate((selector) => {
      const element = document.querySelector(selector);
      return ['provider', 'imapHost', 'imapPort', 'smtpHost', 'smtpPort'].map((name) => element.elements[name].value).concat(document.getElementById('provider-hint').textContent);
    }, form);
  assert.deepEqual(await values(), [
    'mailbox', 'imap.mailbox.org', '993', 'smtp.mailbox.org', '587',
    'Verwende deine vollständige E-Mail-Adresse und dein Mail- oder App-Passwort.',
  ]);
  await page.fill(`${form} [name=imapPort]`, '1143');
  await page.selectOption(`${form} [name=smtpPort]`, '465');
  await page.selectOption(`${form} [name=provider]`, 'gmail');
  assert.deepEqual(await values(), [
    'gmail', 'imap.gmail.com', '993', 'smtp.gmail.com', '587',
    'Hier wird ein Google-App-Passwort benötigt. Dein Konto muss App-Passwörter und IMAP erlauben.',
  ]);
  await page.selectOption(`${form} [name=provider]`, 'outlook');
  const outlook = await values();
  assert.deepEqual(outlook.slice(1, 5), ['imap.gmail.com', '993', 'smtp.gmail.com', '587'], 'a preset without servers leaves the fields');
  assert.equal(outlook[5], 'Für Microsoft verwende den Button „Outlook / Microsoft 365 verbinden“ unterhalb des Formulars.');
  await assertClean(opened);
});

test('the introduction replays from the settings without touching the stored progress', async () => {
  const opened = await demoPage();
  const { page } = opened;
  await page.click('#settings');
  await page.click('[data-settings-group="app"]');
  const app = await page.evaluate(() => {
    const content = document.querySelector('[data-settings-panel="app"] .settings-panel-content');
    return [...content.children].map((element) => element.className || element.tagName);
  });
  assert.deepEqual(app, ['button', 'settings-version']);
  await page.click('text=Einführung ansehen');
  const dialog = page.locator('dialog.introduction-dialog');
  assert.equal(await dialog.getAttribute('aria-label'), 'Einführung in Quillmarch');
  assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
  const step = () =>
    page.evaluate(() => {
      const card = document.querySelector('.introduction-dialog .introduction-card');
      return {
        progress: card.querySelector('.introduction-progress small').textContent,
        current: card.querySelector('[aria-current="step"]').textContent,
        title: card.querySelector('h2').textContent,
        backHidden: card.querySelector('[data-introduction="back"]').hidden,
        main: card.querySelector('[data-introduction="next"]').textContent,
        skip: card.querySelector('.introduction-skip').textContent,
        focus: document.activeElement.tagName,
      };
    });
  assert.deepEqual(await step(), {
    progress: 'Schritt 1 von 3', current: '1', title: 'Dein Postfach. Dein Überblick.', backHidden: true, main: 'Weiter', skip: 'Einführung schließen', focus: 'H2',
  });
  await screenshot(page, 'introduction-1380x900');
  await page.click('.introduction-dialog [data-introduction="next"]');
  assert.deepEqual(await step(), {
    progress: 'Schritt 2 von 3', current: '2', title: 'In Ruhe lesen und zurückfinden', backHidden: false, main: 'Weiter', skip: 'Einführung schließen', focus: 'H2',
  });
  await page.click('.introduction-dialog [data-introduction="next"]');
  assert.equal((await step()).main, 'Fertig');
  await page.setViewportSize({ width: 360, height: 600 });
  await screenshot(page, 'introduction-360x600');
  await page.click('.introduction-dialog [data-introduction="next"]');
  // The dialog leaves the page on its "close" event, which comes as a task of its own.
  await page.waitForFunction(() => document.querySelector('dialog.introduction-dialog') === null);
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmarch-introduction-v1')), null);
  await assertClean(opened);
});

test('the introduction resumes at its stored step, kept within the three steps, and stores progress', async () => {
  const opened = await demoPage();
  const results = await opened.page.evaluate(async () => {
    const { renderIntroduction, introductionFinished } = await import('/onboarding.js');
    const key = 'quillmarch-introduction-v1';
    const resume = (stored) => {
      if (stored === null) localStorage.removeItem(key);
      else localStorage.setItem(key, stored);
      const box = document.createElement('div');
      document.body.append(box);
      renderIntroduction(box, { finish() {} });
      const text = box.querySelector('.introduction-progress small').textContent;
      box.remove();
      return text;
    };
    const resumed = ['{"step":7}', '{"step":-1}', '{"step":1}', 'kaputt', '[2]', null].map(resume);

    localStorage.removeItem(key);
    const box = document.createElement('div');
    document.body.append(box);
    let finished = 0;
    const handle = renderIntroduction(box, { finish: () => (finished += 1) });
    const backOnFirst = handle.back();
    box.querySelector('[data-introduction="next"]').click();
    const afterNext = localStorage.getItem(key);
    const backOnSecond = handle.back();
    const afterBack = localStorage.getItem(key);
    box.querySelector('[data-introduction="next"]').click();
    box.querySelector('[data-introduction="next"]').click();
    const lastLabel = box.querySelector('[data-introduction="next"]').textContent;
    const skipLabel = box.querySelector('.introduction-skip').textContent;
    box.querySelector('[data-introduction="next"]').click();
    const done = [localStorage.getItem(key), introductionFinished(), finished];
    box.remove();
    return { resumed, backOnFirst, afterNext, backOnSecond, afterBack, lastLabel, skipLabel, done, detached: handle.back() };
  });
  assert.deepEqual(results, {
    resumed: ['Schritt 3 von 3', 'Schritt 1 von 3', 'Schritt 2 von 3', 'Schritt 1 von 3', 'Schritt 1 von 3', 'Schritt 1 von 3'],
    backOnFirst: false,
    afterNext: '{"step":1}',
    backOnSecond: true,
    afterBack: '{"step":0}',
    lastLabel: 'Zur Einrichtung',
    skipLabel: 'Einführung überspringen',
    done: ['{"done":true}', true, 1],
    detached: false,
  });
  await assertClean(opened);
});

test('the back step closes the dialog focused last and respects a cancelled cancel event', async () => {
  const opened = await demoPage();
  const result = await opened.page.evaluate(() => {
    const make = (name) => {
      const dialog = document.getElementById(name);
      dialog.innerHTML = `<button type="button">${name}</button>`;
      dialog.show();
      return dialog;
    };
    const first = make('event-dialog');
    const second = make('ai-dialog');
    first.querySelector('button').focus();
    const closedFirst = [window.__quillmarchBack(), first.open, second.open];
    const keep = (event) => event.preventDefault();
    second.addEventListener('cancel', keep);
    const kept = [window.__quillmarchBack(), second.open];
    second.removeEventListener('cancel', keep);
    const closedSecond = [window.__quillmarchBack(), second.open];
    return { closedFirst, kept, closedSecond };
  });
  assert.deepEqual(result, { closedFirst: [true, false, true], kept: [true, true], closedSecond: [true, false] });
  await assertClean(opened);
});

test('width steps: the side bar becomes a drawer at 720px and the rows change their height', async () => {
  const opened = await demoPage({ width: 1500, height: 900, reducedMotion: 'reduce' });
  const { page } = opened;
  const measure = () =>
    page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const visible = (selector) => getComputedStyle(document.querySelector(selector)).display !== 'none';
      return {
        row: Math.round(box('.message-row').height),
        sidebarRight: Math.round(box('#sidebar').right),
        sidebarWidth: Math.round(box('#sidebar').width),
        menu: visible('#menu-toggle'),
        badge: visible('#local-badge'),
        sender: Math.round(box('.sender-line').width),
        keyHint: visible('.key-hint'),
      };
    });
  const steps = {};
  for (const width of [1500, 1380, 1200, 950, 721, 720, 380]) {
    await page.setViewportSize({ width, height: 900 });
    steps[width] = await measure();
  }
  assert.equal(steps[1500].row, 73);
  assert.equal(steps[1500].sender, 175);
  assert.equal(steps[1380].row, 69);
  assert.equal(steps[1380].sender, 148);
  assert.equal(steps[1380].badge, true);
  assert.equal(steps[1200].badge, false);
  assert.equal(steps[1200].sender, 112);
  assert.equal(steps[1200].sidebarWidth, 214);
  assert.equal(steps[950].sender, 95);
  assert.equal(steps[721].menu, false);
  assert.ok(steps[721].sidebarRight > 0, 'at 721px the side bar is still in the page');
  assert.equal(steps[720].menu, true);
  assert.ok(steps[720].sidebarRight <= 0, 'at 720px the side bar waits off screen');
  assert.equal(steps[720].sidebarWidth, 244);
  assert.equal(steps[720].row, 82);
  assert.equal(steps[720].keyHint, false);

  await page.setViewportSize({ width: 720, height: 900 });
  await page.click('#menu-toggle');
  const open = await page.evaluate(() => ({
    left: document.getElementById('sidebar').getBoundingClientRect().left,
    backdrop: !document.getElementById('sidebar-backdrop').hidden,
    expanded: document.getElementById('menu-toggle').getAttribute('aria-expanded'),
    transition: getComputedStyle(document.getElementById('sidebar')).transitionDuration,
  }));
  assert.deepEqual(open, { left: 0, backdrop: true, expanded: 'true', transition: '0s' });
  await page.click('#sidebar-backdrop', { position: { x: 600, y: 400 } });
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById('sidebar').classList.contains('open'), document.getElementById('sidebar-backdrop').hidden]),
    [false, true],
  );
  await assertClean(opened);
});

test('long subjects and addresses never widen the layout', async () => {
  const long = 'Sehr'.repeat(60);
  const opened = await openPage(browser, server, {
    width: 360,
    height: 600,
    before: (page) =>
      page.addInitScript((subject) => {
        if (localStorage.getItem('corvalis-demo-v1')) return;
        const message = {
          id: 'lang', folder: 'INBOX', from: { name: subject, address: `${subject}@example.org` }, to: [], cc: [],
          subject, body: subject, date: new Date().toISOString(), read: false, starred: false, label: 'Projekt', attachments: [],
        };
        localStorage.setItem('corvalis-demo-v1', JSON.stringify([message]));
      }, long),
  });
  const { page } = opened;
  await page.waitForSelector('.message-row');
  for (const width of [360, 800, 1380]) {
    await page.setViewportSize({ width, height: 700 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `no horizontal overflow at ${width}px (${overflow})`);
    const subject = await page.$eval('.message-subject', (element) => [element.scrollWidth > element.clientWidth, getComputedStyle(element).textOverflow]);
    assert.deepEqual(subject, [true, 'ellipsis']);
  }
  await assertClean(opened);
});

test('the list anchor is the first row below the top edge and brings it back to its place', async () => {
  const opened = await demoPage({ width: 360, height: 600 });
  const result = await opened.page.evaluate(async () => {
    const { captureListAnchor, restoreListAnchor } = await import('/mail-view.js');
    const atTop = captureListAnchor();
    window.scrollTo(0, 500);
    const anchor = captureListAnchor();
    const parsed = JSON.parse(anchor);
    const row = [...document.querySelectorAll('.message-link')].find((link) => link.dataset.open === parsed.id);
    window.scrollTo(0, 0);
    const restored = restoreListAnchor(anchor);
    const topAfter = Math.round(row.getBoundingClientRect().top);
    const refused = [
      restoreListAnchor(''),
      restoreListAnchor('{kaputt'),
      restoreListAnchor(JSON.stringify({ id: 7, top: 0 })),
      restoreListAnchor(JSON.stringify({ id: '1', top: null })),
      restoreListAnchor(JSON.stringify({ id: 'fehlt', top: 0 })),
    ];
    // An id too long to keep.
    document.querySelector('.message-link').dataset.open = 'x'.repeat(1800);
    window.scrollTo(0, 1);
    const tooLong = captureListAnchor();
    return { atTop, parsedTop: parsed.top, bottomBelowTop: row.getBoundingClientRect().bottom, restored, topAfter, refused, tooLong };
  });
  assert.equal(result.atTop, '');
  assert.equal(result.restored, true);
  assert.ok(Math.abs(result.topAfter - result.parsedTop) <= 1, `${result.topAfter} vs ${result.parsedTop}`);
  assert.deepEqual(result.refused, [false, false, false, false, false]);
  assert.equal(result.tooLong, '');
  await assertClean(opened);
});
