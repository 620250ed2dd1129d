// Pages opened on a mailbox that the fake command side already holds, for tests of single screens.
import { openPage } from './browser.mjs';
import { MailWorld, connectFake } from './fake-native.mjs';

export const appPassword = 'App-Passwort-1';
const minutesAgo = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();

// Rows of one inbox, newest first; `unread` and `folder` are optional.
export function sampleRows(subjects) {
  return subjects.map((subject, index) => ({
    subject,
    from: { name: `Absender ${index + 1}`, address: `absender${index + 1}@quill.test` },
    date: minutesAgo(10 * (index + 1)),
    body: `Text von ${subject}.`,
  }));
}

export async function openMailbox(browser, server, options = {}) {
  const {
    rows = sampleRows(['Alpha', 'Beta', 'Gamma']),
    accounts = [{ email: 'anna@quill.test', name: 'Anna Berg' }],
    unlocked = true,
    preferences = null,
    clock = false,
    // The page's clock stands still from its first script on; only runFor moves it.
    pausedClock = false,
    wait = true,
    setup = () => {},
    width,
    height,
    reducedMotion,
  } = options;
  const world = new MailWorld();
  const native = connectFake(server, world);
  const configs = accounts.map((account, index) =>
    world.addMailbox({ password: `Mail-${index}`, imapHost: `imap${index}.quill.test`, smtpHost: `smtp${index}.quill.test`, ...account }),
  );
  // Oldest first, so that UIDs grow with the date as on a real server.
  for (const row of [...rows].reverse()) {
    const { folder = 'INBOX', account = configs[0].email, seen = false, ...message } = row;
    const id = world.deliver(account, folder, message);
    if (seen) world.mailbox(account).folder(folder).messages.at(-1).seen = true;
    row.id = id;
  }
  native.seedProfile(appPassword, configs);
  native.unlocked = unlocked;
  native.preferences = preferences;
  setup({ native, world, configs });
  const opened = await openPage(browser, server, {
    width,
    height,
    reducedMotion,
    host: true,
    before: async (page) => {
      if (clock || pausedClock) await page.clock.install();
      if (pausedClock) await page.clock.pauseAt(Date.now() + 1000);
      await page.addInitScript(() => localStorage.setItem('quillmarch-introduction-v1', '{"done":true}'));
    },
  });
  if (wait && unlocked && rows.length > 0) await opened.page.waitForSelector('.message-row');
  return { ...opened, world, native, configs };
}

// Polls from outside the page, so that it also works while the page's clock stands still.
export async function until(page, check, argument, what = 'the page reached the expected state') {
  for (let tries = 0; tries < 400; tries += 1) {
    if (await page.evaluate(check, argument)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out: ${what}`);
}

// The toast shows this text; with `error` given, also whether it is an error.
export const toastIs = (page, text, error) =>
  until(
    page,
    ([expected, isError]) => {
      const element = document.getElementById('toast');
      return !element.hidden && element.textContent === expected && (isError === undefined || element.classList.contains('error') === isError);
    },
    [text, error],
    `the toast "${text}"`,
  );

// The same, where a toast given without `error` must not be an error one.
export const plainToastIs = (page, text, error = false) => toastIs(page, text, error);

// A toast still on screen from the step before must not count for the next one.
export const hideToast = (page) =>
  page.evaluate(() => {
    document.getElementById('toast').hidden = true;
  });

export async function settle(until) {
  for (let tries = 0; tries < 400; tries += 1) {
    if (await until()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error('timed out waiting in node');
}

export const subjects = (page) =>
  page.$$eval('.message-row .message-subject', (elements) => elements.map((element) => element.textContent.trim()));

export const unreadSubjects = (page) =>
  page.$$eval('.message-row.unread .message-subject', (elements) => elements.map((element) => element.textContent.trim()));

export const folderCount = (page, path) =>
  page.evaluate((folder) => document.querySelector(`[data-folder="${folder}"] .folder-count`)?.textContent ?? '', path);

// True once no command of the page is waiting for its answer.
export const quiet = (page) => page.evaluate(() => window.__hostCalls.length === window.__hostAnswered.length);
