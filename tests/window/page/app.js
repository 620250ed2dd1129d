// Runs as the page's first script and reports what the host gave it.
const hostAtFirstScript = typeof window.__DESKHOST__;
const host = window.__DESKHOST__;
const report = (name, value) => host.core.invoke('report', { name, value });
const log = (line) => { document.getElementById('log').textContent += line + '\n'; };

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));

await report('first-script', {
  host: hostAtFirstScript,
  path: location.pathname,
  at: performance.timeOrigin + performance.now(),
});

// A command's whole answer: its value, or the rejection with its type.
const answer = async (cmd, args) => {
  try {
    return { value: await host.core.invoke(cmd, args) };
  } catch (e) {
    return { error: e, type: typeof e };
  }
};

// The program's own commands, first the one that tells whether this start unlocked the store.
const checks = { path: location.pathname, origin: location.origin };
checks.configureAtStart = await answer('background_configure', {});
checks.unlockWrong = await answer('account_unlock', { masterPassword: 'falsches-Passwort' });
checks.unlockNoPassword = await answer('account_unlock', {});
checks.backgroundStatus = await answer('background_status', { egal: 1 });
checks.secureContext = window.isSecureContext;
checks.randomUUID = typeof crypto.randomUUID === 'function';
checks.inlineScriptBlocked = window.inlineScriptRan !== true;
checks.inlineStyle = getComputedStyle(document.getElementById('styled')).width === '123px';
checks.stylesheet = getComputedStyle(document.body).backgroundColor === 'rgb(244, 246, 251)';
checks.moduleImport = (await import('/helper.js')).value === 42;
// Which font each family name draws with, told apart by the width of one line.
const width = (family) => {
  const probe = document.createElement('span');
  probe.style.font = `40px ${family}`;
  probe.textContent = 'Quillmarch: Wellen über dem Fjord';
  document.body.append(probe);
  const px = probe.getBoundingClientRect().width;
  probe.remove();
  return px;
};
checks.fontWidths = { sansSerif: width('sans-serif'), systemUi: width('system-ui'), dejaVuSans: width("'DejaVu Sans'") };
checks.hostFrozen = Object.isFrozen(host) && Object.isFrozen(host.core);
try {
  await fetch('https://example.org/');
  checks.fetch = 'allowed';
} catch {
  checks.fetch = 'failed';
}
checks.echo = await host.core.invoke('echo', { a: 1, text: 'Grüße', list: [true, null] });
checks.echoNoArgs = await host.core.invoke('echo');
try {
  await host.core.invoke('fail', {});
  checks.fail = 'resolved';
} catch (e) {
  checks.failType = typeof e;
  checks.fail = e;
}
try {
  await host.core.invoke('no_such_command', {});
} catch (e) {
  checks.unknown = e;
}
try {
  await host.core.invoke('echo', [1, 2]);
} catch (e) {
  checks.arrayArgs = e;
}
checks.later = await host.core.invoke('later', { n: 7 });
try {
  await host.core.invoke('drop', {});
  checks.dropped = 'resolved';
} catch (e) {
  checks.dropped = e;
}
const heard = new Promise((resolve) => host.event.listen('test-event', resolve));
const unlisten = await host.event.listen('test-event', () => { checks.unlistenedCalled = true; });
unlisten();
await host.core.invoke('emit', { name: 'test-event', payload: { x: 1 } });
checks.event = await heard;
checks.notificationPermission = typeof Notification === 'function' ? Notification.permission : 'none';
const visits = Number(localStorage.getItem('visits') || '0') + 1;
localStorage.setItem('visits', String(visits));
checks.visits = visits;
checks.plugins = await host.core.invoke('plugins');
checks.violations = [...new Set(violations)];
log(JSON.stringify(checks, null, 1));
await report('checks', checks);

host.event.listen('mail-window-resumed', (e) => report('resumed', e));

// The smoke test drives the page with keys, as a person would.
const actions = {
  async d() {
    const first = window.confirm('Wirklich fortfahren?');
    await report('confirm', await first);
    const second = window.confirm('Noch einmal?');
    await report('confirm', await second);
  },
  async n() {
    new Notification('Neue Nachricht', { body: 'Von der <b>Seite</b> & mehr' });
    await report('notified', null);
  },
  async m() {
    await report('notified', await answer('notify', { title: 'Hintergrund', body: 'Zwei <i>neue</i> Nachrichten & mehr' }));
  },
  async c() {
    await host.core.invoke('close_window', {});
  },
  async g() {
    location.assign('/mail/inbox');
  },
  async u() {
    await report('unlocked', await answer('account_unlock', { masterPassword: 'Richtig-Passwort1' }));
    await report('configured', await answer('background_configure', {}));
  },
  async i() {
    // The update commands as the settings use them; "install" ends the program.
    for (const operation of ['status', 'check', 'download', 'Install', 'verify_install', 'install']) {
      await report('update', { operation, answer: await answer('update_request', { operation, payload: {} }) });
    }
  },
  async s() {
    try {
      await report('saved', await host.core.invoke('save', { name: 'anhang.txt', text: 'Inhalt' }));
    } catch (e) {
      await report('saved', { failed: e });
    }
  },
};
document.addEventListener('keydown', (e) => {
  report('key', e.key);
  const action = actions[e.key];
  if (action) action();
});
// Actions also come from the smoke test's control file, so they do not depend on where the
// keyboard focus is.
setInterval(async () => {
  const pending = await host.core.invoke('poll', {});
  for (const key of pending.trim()) actions[key]?.();
}, 200);
await report('ready', null);
