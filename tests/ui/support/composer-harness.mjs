// Wires the composer into the real page the way the page's state does it: the provider, the
// accounts, the shown folder and the open message live in window.__compose, where a test can
// change them; toasts go to the page's own message line. `provider` is "demo", "mail" (one
// MailProvider for accounts[0]) or "unified" (all accounts).
export async function installComposer(page, { provider = 'demo', accounts = [], folder = 'INBOX', folderType = 'inbox' } = {}) {
  await page.evaluate(
    async ({ kind, accounts, folder, folderType }) => {
      const composer = await import('/composer.js');
      const { DemoProvider } = await import('/demo.js');
      const { MailProvider } = await import('/native.js');
      const { UnifiedProvider } = await import('/multi.js');
      const { toast } = await import('/app.js');
      const made =
        kind === 'demo'
          ? new DemoProvider()
          : kind === 'unified'
            ? new UnifiedProvider(accounts, accounts[0])
            : new MailProvider(accounts[0]);
      window.__compose = {
        composer,
        provider: made,
        accounts,
        folder,
        folderType,
        open: null,
        gate: false,
        renders: 0,
        folderRefreshes: 0,
        listReloads: 0,
      };
      const state = window.__compose;
      composer.configureComposer({
        gate: () => state.gate,
        provider: () => state.provider,
        accounts: () => state.accounts,
        shownFolder: () => state.folder,
        shownFolderType: () => state.folderType,
        openMessage: () => state.open,
        toast,
        render: () => {
          state.renders += 1;
        },
        refreshFolders: async () => {
          state.folderRefreshes += 1;
        },
        reloadList: async () => {
          state.listReloads += 1;
        },
      });
    },
    { kind: provider, accounts, folder, folderType },
  );
}

// Opens the composer; `message` is a JSON object, or the name of a window.__compose member.
export async function openComposer(page, mode = 'new', message = null) {
  await page.evaluate(
    ({ mode, message }) => {
      const state = window.__compose;
      const m = typeof message === 'string' ? state[message] : message;
      state.composer.openComposer(mode, m);
    },
    { mode, message },
  );
}
