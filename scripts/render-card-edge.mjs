// Renders the edges of the cards and of the dialogs (the border with its 15px corners and the
// blurred shadow around it) into dist/card-edge.png and dist/dialog-edge.png, and for displays of
// twice the density into the -2x files. styles.css draws them as nine-part border images: the web
// view blurs a box shadow anew on every frame on the CPU, while an image is only copied. The box's
// inside stays transparent, so the element's own background shows. Run by hand after the look
// changes: node scripts/render-card-edge.mjs
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// Each picture is a box with `margin` around it, the shadow's reach; styles.css takes the margin and
// 30px (cards) or 50px (dialogs) more from each side, past the corner and the blur's reach into the
// box, so the parts between the corners are the same all along.
const edges = [
  { name: 'card-edge', border: '#e9edf4', shadow: '0 5px 25px #34447404', margin: 50, box: 200 },
  { name: 'dialog-edge', border: '#e4e9f5', shadow: '0 12px 40px #23356330', margin: 70, box: 300 },
];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  for (const { name, border, shadow, margin, box } of edges) {
    const size = box + 2 * margin;
    for (const [scale, suffix] of [[1, ''], [2, '-2x']]) {
      const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: scale });
      await page.setContent(`<html><body style="margin:0;background:transparent">
        <div style="position:absolute;left:${margin}px;top:${margin}px;width:${box}px;height:${box}px;
          box-sizing:border-box;border:1px solid ${border};border-radius:15px;box-shadow:${shadow}"></div>
        </body></html>`);
      await page.screenshot({ path: fileURLToPath(new URL(`../dist/${name}${suffix}.png`, import.meta.url)), omitBackground: true });
      await page.close();
    }
  }
} finally {
  await browser.close();
}
