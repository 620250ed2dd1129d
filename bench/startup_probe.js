/* The start-up benchmark's probe, put before the first statement of each bundle and chunk of the
   real page; only the first copy to run works. It sends "first-script" at once, "first-paint" once
   the frame with the start screen (introduction, welcome or unlock gate) is drawn, and, from the
   welcome screen, "first-response" with the milliseconds from the click on "Einrichtungsassistent
   starten" to the first frame that shows an answer to it: the dialog, or the button's busy state
   once its spinner shows. From the introduction it goes on to the welcome screen first. The first
   two moments carry the page's own clock ("at"), as the floor's do: a command's arrival can wait
   while the window draws a frame, so it would time the window's drawing, not the page. No line
   comments: the build joins the lines. */
if (!globalThis.__startupProbe) {
  globalThis.__startupProbe = true;
  const send = (name, value = {}) => window.__DESKHOST__?.core.invoke(name, value).catch(() => {});
  const drawn = (then) => requestAnimationFrame(() => setTimeout(then, 0));
  const now = () => ({ at: performance.timeOrigin + performance.now() });
  send('first-script', now());
  let stage = 'screen';
  const answered = (button, clicked) => {
    const dialog = document.getElementById('settings-dialog');
    const busySince = Number(button.dataset.busySince ?? NaN);
    if (dialog?.open) return true;
    return button.getAttribute('aria-busy') === 'true' && performance.now() - busySince >= 300;
  };
  const click = () => {
    const button = document.getElementById('start-onboarding');
    const clicked = performance.now();
    button.addEventListener('click', () => {
      if (button.getAttribute('aria-busy') === 'true') button.dataset.busySince = String(performance.now());
    });
    button.click();
    const look = () => {
      if (!answered(button, clicked)) return requestAnimationFrame(look);
      drawn(() => send('first-response', { ms: performance.now() - clicked }));
    };
    requestAnimationFrame(look);
  };
  const step = () => {
    if (stage === 'screen' && document.querySelector('.introduction-card, #startup-unlock, #start-onboarding')) {
      stage = 'welcome';
      drawn(() => {
        send('first-paint', now());
        document.querySelector('[data-introduction="skip"]')?.click();
        step();
      });
    } else if (stage === 'welcome' && document.getElementById('start-onboarding')) {
      stage = 'click';
      drawn(() => setTimeout(click, 300));
    }
  };
  new MutationObserver(step).observe(document.documentElement, { childList: true, subtree: true });
}
