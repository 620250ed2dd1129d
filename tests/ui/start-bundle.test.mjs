// The start bundle takes in the chunks it imports (scripts/merge-start-chunks.mjs), and the
// bundles loaded later still share its modules: one instance of each, its state and live
// bindings included, and the start code run once.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const merge = path.resolve('scripts/merge-start-chunks.mjs');

const sources = {
  'start.js': `import { bump, count, setLive } from './shared.js';
import { label } from './labels.js';
globalThis.startRuns = (globalThis.startRuns ?? 0) + 1;
bump();
export const startCount = () => count();
export const startLabel = () => label;
export const setShared = (value) => setLive(value);
export const openLazy = () => import('./lazy.js');
export const openOther = () => import('./other.js');`,
  'shared.js': `let n = 0;
export let live = 'vorher';
export const bump = () => ++n;
export const count = () => n;
export const setLive = (value) => { live = value; };`,
  'labels.js': `import { count } from './shared.js';
export const label = 'Posteingang';
export const counted = () => count();`,
  'lazy.js': `import { bump, count, live } from './shared.js';
import { pair } from './lazy-shared.js';
export const lazyBump = () => bump();
export const lazyCount = () => count();
export const lazyLive = () => live;
export const lazyPair = () => pair;`,
  'other.js': `import { counted } from './labels.js';
import { pair } from './lazy-shared.js';
export const otherCount = () => counted();
export const otherPair = () => pair;`,
  'lazy-shared.js': `export const pair = {};`,
};

function build() {
  const root = mkdtempSync(path.join(tmpdir(), 'quill-bundles-'));
  const src = path.join(root, 'src');
  const out = path.join(root, 'out');
  mkdirSync(src);
  for (const [name, text] of Object.entries(sources)) writeFileSync(path.join(src, name), text);
  execFileSync('esbuild', [path.join(src, 'start.js'), '--bundle', '--splitting', '--format=esm',
    '--log-level=warning', `--outbase=${src}`, `--outdir=${out}`, `--metafile=${out}.json`],
  { cwd: root });
  const before = readdirSync(out).filter((name) => name.startsWith('chunk-'));
  execFileSync('node', [merge, 'esbuild', `${out}.json`, out, 'start.js'], { cwd: root });
  // Node takes the .js files as modules.
  writeFileSync(path.join(out, 'package.json'), '{"type":"module"}');
  return { out, before };
}

test('the start bundle has its chunks in itself, and the later bundles share its module instances', async () => {
  const { out, before } = build();
  assert.ok(before.length >= 2, `esbuild split the shared code into chunks: ${before}`);
  const start = readFileSync(path.join(out, 'start.js'), 'utf8');
  assert.doesNotMatch(start, /^import\b/m, 'the start bundle imports nothing statically');
  // The chunk only the later bundles share stays; the start bundle's are gone.
  const chunks = readdirSync(out).filter((name) => name.startsWith('chunk-'));
  assert.equal(chunks.length, 1, `chunks left: ${chunks}`);
  assert.match(readFileSync(path.join(out, chunks[0]), 'utf8'), /pair/);

  const page = await import(pathToFileURL(path.join(out, 'start.js')).href);
  assert.equal(page.startCount(), 1);
  assert.equal(page.startLabel(), 'Posteingang');
  const lazy = await page.openLazy();
  const other = await page.openOther();
  assert.equal(lazy.lazyCount(), 1, 'the later bundle sees the start code\'s state');
  lazy.lazyBump();
  assert.equal(page.startCount(), 2, 'and changes the same state');
  assert.equal(other.otherCount(), 2, 'also through a module of the start bundle');
  page.setShared('nachher');
  assert.equal(lazy.lazyLive(), 'nachher', 'a live binding stays live');
  assert.equal(lazy.lazyPair(), other.otherPair(), 'the later bundles share their own chunk');
  assert.equal(globalThis.startRuns, 1, 'the start code ran once');
});
