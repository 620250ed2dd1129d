// Applies a synchronised profile once per pending change, never two runs at a time.

let applyProfile = null;
let pending = false;
let run = null;

export function setProfileRefresh(callback) {
  applyProfile = typeof callback === 'function' ? callback : null;
}

export function refreshSyncedProfile(changed = true) {
  if (changed) pending = true;
  if (run) return run;
  if (!pending) return Promise.resolve();
  const current = (async () => {
    // Let the caller see `run` set before the first refresh starts.
    await null;
    try {
      while (pending) {
        pending = false;
        try {
          if (applyProfile) await applyProfile();
        } catch (error) {
          // The next synchronisation retries, even when it reports no change.
          pending = true;
          throw error;
        }
      }
    } finally {
      if (run === current) run = null;
    }
  })();
  run = current;
  return current;
}
