// Moving the calendar screen of an opened page to a month, and waiting until that month's
// occurrences are drawn.
import { quiet, settle, until } from './mailbox.mjs';

// The previous expansion stays on screen until the new one is in: wait for the month's key and
// then for every answer on its way.
export async function occurrencesLoaded(page, year, month) {
  const loaded = async (key) => {
    const { calendar } = await import('/app.js');
    return calendar.occurrenceKey === key && calendar.occurrences !== null;
  };
  await until(page, loaded, `${year}-${month}`, 'the occurrences of the month');
  await settle(() => quiet(page));
  await until(page, loaded, `${year}-${month}`, 'the occurrences of the month');
}

// `month` counts from 0, as in Date; `day` is the selected day of that month.
export async function showMonth(page, year, month, day = 1) {
  await page.evaluate(
    async ([y, m, d]) => {
      const { calendar } = await import('/app.js');
      calendar.date = new Date(y, m, 1);
      calendar.selected = `${y}-${String(m + 1).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
      calendar.render();
    },
    [year, month, day],
  );
  await occurrencesLoaded(page, year, month);
}
