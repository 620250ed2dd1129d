// Renders the cards' edge (a 1px #e9edf4 border with 15px corners and the shadow 0 5px 25px
// #34447404 around it) into dist/card-edge.png and, for displays of twice the density,
// dist/card-edge-2x.png. styles.css draws them as the cards' nine-part border image: the web view
// blurs a box shadow anew on every frame on the CPU, while an image is only copied. The box's inside
// stays transparent, so the card's own background shows. Run by hand after the look changes:
// node scripts/render-card-edge.mjs
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// A 200px box with 50px around it; styles.css takes 80px from each side (the 50px outside and
// 30px inside, past the corner), so the parts between the corners are the same all along.
const margin = 50;
const box = 200;
const size = box + 2 * margin;
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
try {
  for (const [scale, name] of [[1, 'card-edge.png'], [2, 'card-edge-2x.png']]) {
    const page = await browser.newPage({ viewport: { width: size, height: size }, deviceScaleFactor: scale });
    await page.setContent(`<html><body style="margin:0;background:transparent">
      <div style="position:absolute;left:${margin}px;top:${margin}px;width:${box}px;height:${box}px;
        box-sizing:border-box;border:1px solid #e9edf4;border-radius:15px;box-shadow:0 5px 25px #34447404"></div>
      </body></html>`);
    await page.screenshot({ path: fileURLToPath(new URL(`../dist/${name}`, import.meta.url)), omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
