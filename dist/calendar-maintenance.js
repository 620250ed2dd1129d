// The calendar's own loop while the window is visible: a synchronisation of every connected
// calendar each 15 minutes, and reminder toasts when the background check does not show them.
import { isNative } from './native.js';
import { appRequest } from './settings-extra.js';
import { systemZone } from './calendar-target.js';

const firstTickMs = 10000;
const tickMs = 30000;
const syncEveryMs = 15 * 60000;
const reminderWindowMs = 60000;

export function startCalendarMaintenance(calendar, toast) {
  let busy = false;
  let nextSync = 0;
  // Only in memory: a reload of the page may show a reminder of the last minute once more.
  const shown = new Set();

  async function tick() {
    if (busy || document.visibilityState === 'hidden' || !isNative()) return;
    busy = true;
    try {
      if (Date.now() >= nextSync) {
        nextSync = Date.now() + syncEveryMs;
        const answer = await appRequest('calendar_remote', { operation: 'sync_all', payload: { timezone: systemZone() } });
        if (answer?.updated === true) {
          await calendar.init();
          calendar.render();
        }
      }
      const preferences = await appRequest('preferences_load', {});
      // With background fetch on, the native check shows the reminders as desktop notices.
      if (preferences?.backgroundEnabled === true) return;
      const now = Date.now();
      const answer = await appRequest('calendar_occurrences', {
        from: new Date(now - 86400000).toISOString(),
        to: new Date(now + 29 * 86400000).toISOString(),
      });
      const moment = Date.now();
      for (const occurrence of Array.isArray(answer?.events) ? answer.events : []) {
        const minutes = occurrence?.reminderMinutes;
        if (!Number.isInteger(minutes) || minutes < 0) continue;
        const due = new Date(occurrence.start).getTime() - minutes * 60000;
        if (!(due <= moment && due > moment - reminderWindowMs)) continue;
        const id = `${occurrence.id}:${occurrence.occurrence}:${minutes}`;
        if (shown.has(id)) continue;
        shown.add(id);
        toast(`Terminerinnerung: ${occurrence.title ?? ''}`);
      }
    } catch {
      // A failed tick is simply repeated; the manual refresh reports connection errors.
    } finally {
      busy = false;
    }
  }

  setTimeout(() => {
    tick();
    setInterval(tick, tickMs);
  }, firstTickMs);
}
