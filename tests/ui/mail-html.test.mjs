// The HTML sanitiser in Chromium under the page's real policy: hostile mail as a table of inputs
// and the exact markup rebuilt from them, the image and link policy, the node and depth budgets.
// The page runs under a dotted host name of its own, so that "not our own host" can be tested.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageServer } from './support/server.mjs';
import { launchBrowser, screenshot } from './support/browser.mjs';

const ownHost = 'mail.quill.example';
let server;
let browser;
let shared;

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser([`--host-resolver-rules=MAP ${ownHost} 127.0.0.1`]);
  shared = await sanitizerPage();
});

after(async () => {
  await shared?.context.close();
  await browser?.close();
  await server?.close();
});

const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

// One page of our server under the dotted own host, shared by the tests of this file (they only
// add elements of their own). Every https request is answered here with one pixel and recorded,
// so nothing leaves the machine and every attempt is seen.
async function sanitizerPage() {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, locale: 'de-DE' });
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('request', (request) => requests.push({ url: request.url(), referer: request.headers().referer ?? null }));
  await context.route(/^https:/, (route) => route.fulfill({ status: 200, contentType: 'image/png', body: pixel }));
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => window.__cspViolations.push(event.violatedDirective));
  });
  const origin = server.origin.replace('127.0.0.1', ownHost);
  await page.goto(`${origin}/`);
  await page.waitForSelector('.message-row');
  return { context, page, requests, problems, origin };
}

// Runs every case through the sanitiser, puts the result into the page and serialises it.
function sanitise(page, cases) {
  return page.evaluate(async (list) => {
    const { sanitizedMailHtml } = await import('/mail-html.js');
    document.getElementById('sanitised')?.remove();
    const stage = document.createElement('div');
    stage.id = 'sanitised';
    document.body.append(stage);
    return list.map(([html, options]) => {
      const fragment = sanitizedMailHtml(html, options);
      const box = document.createElement('div');
      box.append(fragment);
      stage.append(box);
      return { html: box.innerHTML, fragmentOfPage: fragment.ownerDocument === document };
    });
  }, cases);
}

const hostile = [
  ['<script>window.__ran = 1</script>ok', 'ok'],
  ['<img src="/probe-onerror.png" onerror="window.__ran = 2">', '<span class="blocked-image">[Bild nicht geladen]</span>'],
  ['<p onclick="window.__ran = 3" onmouseover="x()" class="c" id="i" name="n">Text</p>', '<p>Text</p>'],
  ['<a href="javascript:window.__ran = 4">klick</a>', '<a>klick</a>'],
  ['<a href=" JaVaScRiPt:alert(1)">a</a><a href="java&#x09;script:alert(1)">b</a>', '<a>a</a><a>b</a>'],
  ['<a href="https://user:pw@example.org/">x</a><a href="https://user@example.org/">y</a>', '<a>x</a><a>y</a>'],
  [
    '<a href="mailto:a@example.org">m</a><a href="/relativ">r</a><a href="data:text/html,x">d</a><a href="cid:part">c</a><a href="ftp://example.org/">f</a><a>n</a>',
    '<a>m</a><a>r</a><a>d</a><a>c</a><a>f</a><a>n</a>',
  ],
  [
    '<a href="https://Example.org/a b?x=1#f" title="alt" target="_self" rel="opener" ping="https://t.example/">x</a>',
    '<a title="https://example.org/a%20b?x=1#f" href="https://example.org/a%20b?x=1#f" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer">x</a>',
  ],
  ['<a href="http://example.org/seite">h</a>', '<a href="http://example.org/seite" target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer" title="http://example.org/seite">h</a>'],
  [
    '<div style="color:red;background-image:url(https://t.example/bg.png);position:fixed;font-weight:750;font-size:12.5px;text-decoration:underline;white-space:pre-wrap;font-style:oblique;background-color:#FFaa00;behavior:url(x.htc)">x</div>',
    '<div style="color: red; background-color: rgb(255, 170, 0); font-style: oblique; font-size: 12.5px; text-decoration: underline; white-space: pre-wrap;">x</div>',
  ],
  [
    '<span style="color: expression(alert(1))">a</span><span style="font-size:300px">b</span><span style="color:RGB(1,2,3)">c</span><span style="color:var(--x)">d</span><span style="font-size:2.5em">e</span><span style="font-size:3em">f</span><span style="font-weight:700;text-align:justify">g</span>',
    '<span>a</span><span>b</span><span style="color: rgb(1, 2, 3);">c</span><span>d</span><span style="font-size: 2.5em;">e</span><span>f</span><span style="font-weight: 700; text-align: justify;">g</span>',
  ],
  ['<font style="color:red" color="blue" face="Comic Sans">t</font>', '<span style="color: red;">t</span>'],
  ['<svg><a href="https://example.org/"><text>x</text></a><image href="https://example.org/svg.png"/></svg>', ''],
  ['<math><mi>x</mi><maction actiontype="statusline">y</maction></math>', ''],
  ['<img srcset="https://cdn.example.com/a.png 1x" src="cid:logo@example.org" alt="Logo">', '<span class="blocked-image">[Bild: Logo]</span>'],
  ['<picture><source srcset="https://cdn.example.com/p.png"><img src="data:image/png;base64,AAAA" alt=" "></picture>', '<span class="blocked-image">[Bild nicht geladen]</span>'],
  ['<base href="https://evil.example/"><a href="seite">rel</a>', '<a>rel</a>'],
  ['<meta http-equiv="refresh" content="0;url=https://evil.example/">weiter', 'weiter'],
  ['<form action="https://evil.example/"><input name="a" value="v"><button>Los</button><select><option>o</option></select><textarea>t</textarea>drin</form>nach', 'nach'],
  ['<iframe src="https://evil.example/"></iframe><frameset></frameset><object data="x.swf"></object><embed src="x.swf"><applet code="x"></applet>', ''],
  ['<audio src="https://cdn.example.com/a.mp3"></audio><video poster="https://cdn.example.com/v.png"><track src="t.vtt"></video><canvas></canvas>', ''],
  ['<style>body{display:none}</style><link rel="stylesheet" href="https://evil.example/x.css">sichtbar', 'sichtbar'],
  ['<template><img src="https://cdn.example.com/t.png"></template><noscript><img src="https://cdn.example.com/n.png"></noscript>', ''],
  ['<section><article><p>Text</p></article></section><body>Körper</body><head><title>Titel</title></head>', '<p>Text</p>Körper'],
  ['<!-- Kommentar -->a<![CDATA[b]]>c', 'ac'],
  ['<marquee>lauf</marquee><blink>b</blink><area href="https://evil.example/">', 'laufb'],
  [
    '<table background="https://evil.example/bg.png"><tr><td colspan="2" rowspan="100" style="text-align:center" width="900">x</td><th colspan="0" rowspan="99">y</th></tr></table>',
    '<table><tbody><tr><td colspan="2" style="text-align: center;">x</td><th rowspan="99">y</th></tr></tbody></table>',
  ],
  ['<ol start="7" type="a"><li>a</li></ol><ol start="12345"><li>b</li></ol><ol start="-1"></ol>', '<ol start="7"><li>a</li></ol><ol><li>b</li></ol><ol></ol>'],
  ['<p dir="rtl" title="Hinweis">x</p><p dir="evil" lang="de">y</p>', '<p title="Hinweis" dir="rtl">x</p><p>y</p>'],
  ['<div background="https://evil.example/bg.png" name="n" id="i" style="">x</div>', '<div>x</div>'],
  ['<custom-element onclick="x()"><b>fett</b></custom-element>', '<b>fett</b>'],
];

test('hostile mail is rebuilt into exactly the allowed markup, and nothing of it runs or loads', async () => {
  const { page, requests, problems, origin } = shared;
  shared.requests.length = 0;
  const results = await sanitise(page, hostile.map(([html]) => [html, {}]));
  hostile.forEach(([html, expected], index) => {
    assert.equal(results[index].html, expected, html);
    assert.equal(results[index].fragmentOfPage, true);
  });
  // Give anything that might load or run a moment to do so.
  await page.waitForTimeout(300);
  const state = await page.evaluate(() => ({
    ran: window.__ran ?? null,
    violations: [...new Set(window.__cspViolations)],
    inserted: document.querySelectorAll('#sanitised script, #sanitised [onclick], #sanitised [onerror], #sanitised iframe, #sanitised form').length,
  }));
  assert.equal(state.ran, null, 'no handler or script ran');
  assert.equal(state.inserted, 0);
  // Parsing event-handler attributes makes Chromium report them even in an inert template;
  // any other report would mean that something reached the live page.
  assert.ok(state.violations.every((directive) => directive === 'script-src-attr'), state.violations.join(', '));
  assert.deepEqual(requests.filter((request) => !request.url.startsWith(origin) || request.url.includes('probe')), []);
  assert.deepEqual(problems, []);
});

test('remote images load only over https from public dotted hosts other than our own, without a referrer', async () => {
  const { page, requests, origin } = shared;
  shared.requests.length = 0;
  const allowed = [
    'https://cdn.example.com/a.png',
    'https://CDN.Example.com./b.png',
    'https://xn--bcher-kva.example/c.png',
    'https://localhost.example.com/d.png',
  ];
  const refused = [
    'http://cdn.example.com/plain.png',
    'https://user@cdn.example.com/user.png',
    'https://intranet/nodot.png',
    'https://localhost/l.png',
    'https://a.localhost./l2.png',
    'https://printer.internal/i.png',
    'https://nas.home.arpa/h.png',
    'https://home.arpa/h2.png',
    'https://box.lan/lan.png',
    'https://pc.localdomain/ld.png',
    'https://cam.local/local.png',
    'https://192.168.0.1/ip.png',
    'https://0x7f.1/hex.png',
    'https://[::1]/v6.png',
    'https://[2001:db8::1]/v6b.png',
    `https://${ownHost}/own.png`,
    `https://${ownHost.toUpperCase()}./own2.png`,
    'cid:logo@example.org',
    'data:image/png;base64,iVBORw0KGgo=',
    '/relative.png',
    `${origin}/same-origin.png`,
  ];
  const image = (src, alt = '') => `<img src="${src}"${alt ? ` alt="${alt}"` : ''} width="600" height="99999">`;
  const cases = [
    ...allowed.map((src) => [image(src), { remoteImages: true }]),
    ...refused.map((src) => [image(src, 'Bild'), { remoteImages: true }]),
    [image(allowed[0], '  Logo  '), { remoteImages: false }],
    [image(allowed[0]), { remoteImages: false }],
    [image(allowed[0], 'Logo'), {}],
  ];
  const results = (await sanitise(page, cases)).map((result) => result.html);
  const normalised = ['https://cdn.example.com/a.png', 'https://cdn.example.com./b.png', 'https://xn--bcher-kva.example/c.png', 'https://localhost.example.com/d.png'];
  normalised.forEach((src, index) => {
    assert.equal(
      results[index],
      `<img class="remote-mail-image" referrerpolicy="no-referrer" decoding="async" alt="Externes Bild" width="600" src="${src}">`,
    );
  });
  refused.forEach((src, index) => assert.equal(results[allowed.length + index], '<span class="blocked-image">[Bild: Bild]</span>', src));
  const blocked = results.slice(allowed.length + refused.length);
  assert.deepEqual(blocked, [
    '<span class="blocked-image remote-mail-image">[Bild: Logo]</span>',
    '<span class="blocked-image remote-mail-image">[Bild nicht geladen]</span>',
    '<span class="blocked-image remote-mail-image">[Bild: Logo]</span>',
  ]);

  await page.waitForFunction(() => [...document.querySelectorAll('#sanitised img')].every((element) => element.complete));
  const remote = requests.filter((request) => !request.url.startsWith(origin));
  assert.deepEqual(remote.map((request) => request.url).sort(), [...normalised].sort());
  assert.ok(remote.every((request) => request.referer === null), 'no referrer goes out');
  assert.equal(requests.filter((request) => /own|relative|same-origin/.test(request.url)).length, 0);
});

test('links can be switched off, and the budgets skip deep and late nodes while the walk goes on', async () => {
  const { page } = shared;
  shared.requests.length = 0;
  const nested = (count, inner) => '<div>'.repeat(count) + inner + '</div>'.repeat(count);
  const lateNodes = '<p>a</p>'.repeat(24999) + '<span>letzte</span><em>zu viel</em><strong>auch nicht</strong>';
  const results = await page.evaluate(
    async ({ deepAndAfter, edge, beyond, late, skippedFirst }) => {
      const { sanitizedMailHtml } = await import('/mail-html.js');
      const rebuild = (html, options) => {
        const box = document.createElement('div');
        box.append(sanitizedMailHtml(html, options));
        return box;
      };
      const depthOf = (box) => {
        let depth = 0;
        let node = box.firstElementChild;
        while (node) {
          depth += 1;
          node = node.firstElementChild;
        }
        return depth;
      };
      const links = rebuild('<a href="https://example.org/" title="t">x</a><a href="javascript:x">y</a>', { links: false }).innerHTML;
      const deep = rebuild(deepAndAfter);
      const atEdge = rebuild(edge);
      const past = rebuild(beyond);
      const lateBox = rebuild(late);
      const svgFirst = rebuild(skippedFirst);
      return {
        links,
        deepDepth: depthOf(deep),
        deepText: deep.textContent,
        edgeText: atEdge.textContent,
        pastDivs: past.querySelectorAll('div').length,
        pastText: past.textContent,
        lateParagraphs: lateBox.querySelectorAll('p').length,
        lateTail: lateBox.innerHTML.endsWith('<p>a</p><span>letzte</span>'),
        svgFirstTail: svgFirst.innerHTML.endsWith('<p>a</p><span></span>'),
      };
    },
    {
      deepAndAfter: nested(150, 'tief') + '<p>danach</p>',
      edge: nested(100, 'Ebene 100'),
      beyond: nested(101, 'Ebene 101'),
      late: lateNodes,
      // A dropped element counts once; its subtree is never visited.
      skippedFirst: '<svg><g><g><g></g></g></g></svg>' + lateNodes,
    },
  );
  assert.equal(results.links, '<a title="t">x</a><a>y</a>');
  assert.equal(results.deepDepth, 101, 'levels 0 to 100 are kept');
  assert.equal(results.deepText, 'danach', 'the text below the cut is gone, the next sibling stays');
  assert.equal(results.edgeText, 'Ebene 100');
  assert.equal(results.pastDivs, 101);
  assert.equal(results.pastText, '');
  assert.equal(results.lateParagraphs, 24999);
  assert.equal(results.lateTail, true, 'node 50,000 is the last one copied');
  assert.equal(results.svgFirstTail, true, 'with one node more in front, the last text is node 50,001');
});

test('the renderer keeps mail typography in its own shadow root and reuses it', async () => {
  const { page } = shared;
  shared.requests.length = 0;
  const result = await page.evaluate(async () => {
    const { renderMailHtml } = await import('/mail-html.js');
    const host = document.createElement('div');
    document.body.prepend(host);
    const html =
      '<h2 style="color:#435dba">Hallo</h2><p>Ein <a href="https://example.org/">Link</a> und <a>keiner</a>.</p>' +
      '<blockquote>Zitat</blockquote><table><tr><td>Zelle</td></tr></table><img src="https://cdn.example.com/x.png" alt="Logo">';
    const first = renderMailHtml(host, html);
    const second = renderMailHtml(host, html, { remoteImages: false });
    const link = second.querySelector('a[href]');
    const plain = second.querySelector('a:not([href])');
    return {
      same: first === second,
      mode: second.mode,
      firstChild: second.firstChild.localName,
      children: second.childNodes.length,
      display: getComputedStyle(host).display,
      font: getComputedStyle(second.querySelector('p')).fontSize,
      linkColour: getComputedStyle(link).color,
      plainColour: getComputedStyle(plain).color,
      quoteBorder: getComputedStyle(second.querySelector('blockquote')).borderLeftColor,
      tableDisplay: getComputedStyle(second.querySelector('table')).display,
      blocked: getComputedStyle(second.querySelector('.blocked-image')).fontSize,
    };
  });
  assert.deepEqual(result, {
    same: true,
    mode: 'open',
    firstChild: 'style',
    children: 6,
    display: 'block',
    font: '14px',
    linkColour: 'rgb(67, 93, 186)',
    plainColour: 'rgb(53, 65, 90)',
    quoteBorder: 'rgb(204, 212, 227)',
    tableDisplay: 'block',
    blocked: '12px',
  });
  await screenshot(page, 'mail-html-render-900x700');
});
