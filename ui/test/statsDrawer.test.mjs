import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';

const ui = componentSuite('testing/statsEntry.ts');

const DAY = 86_400_000;
const pad = (n) => String(n).padStart(2, '0');
// Local calendar keys, read with Date's own local getters rather than the drawer's arithmetic.
const dayKey = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const monthKey = (ms) => dayKey(ms).slice(0, 7);
function monthsBetween(fromMs, toMs) {
  const keys = [];
  const d = new Date(fromMs);
  d.setDate(1);
  while (monthKey(d.getTime()) <= monthKey(toMs)) {
    keys.push(monthKey(d.getTime()));
    d.setMonth(d.getMonth() + 1);
  }
  return keys;
}

const kindSummary = (archiveCount) => ({ archiveCount, activeFavorites: false, archivedFavorites: false });
const statsReply = (buckets) => ({
  buckets,
  totals: buckets.reduce((t, b) => ({ ocr: t.ocr + b.ocr, paste: t.paste + b.paste, pathRef: t.pathRef + b.pathRef }), { ocr: 0, paste: 0, pathRef: 0 }),
});

function fakeShell(getStorageStats) {
  return scriptedShell({
    get_storage_stats: getStorageStats,
    list_archive_months: () => ({ ocr: [{ month: '2025-03', count: 4 }, { month: '2025-01', count: 1 }], paste: [], pathRef: [{ month: '2025-03', count: 2 }] }),
    get_history_scope_summary: () => ({ ocr: kindSummary(5), paste: kindSummary(0), path_ref: kindSummary(2) }),
  });
}

// The drawer as the title bar opens it; the chart gets a fixed width because happy-dom lays nothing out.
function renderButton(shell, loads) {
  const Sized = (props) => ui.h(ui.lib.StatsDrawer, { ...props, chartWidth: 640 });
  const load = () => {
    loads.push(1);
    return Promise.resolve({ default: Sized });
  };
  return ui.render(shell, ui.h(ui.lib.StatsButton, { load }));
}

const tickLabels = () => [...document.querySelectorAll('.recharts-xAxis-tick-labels text')].map((t) => t.textContent);
// The bars of one kind as [bucket label under the bar, top, height]; the label is the tick whose x
// is the bar's centre, so a bar drawn over the wrong bucket shows up as another label.
function barsOf(kind) {
  const ticks = new Map([...document.querySelectorAll('.recharts-xAxis-tick-labels text')].map((t) => [Math.round(Number(t.getAttribute('x'))), t.textContent]));
  return [...document.querySelectorAll(`.recharts-bar-rectangle path[name="${kind}"]`)].map((p) => {
    const centre = Math.round(Number(p.getAttribute('x')) + Number(p.getAttribute('width')) / 2);
    return [ticks.get(centre), Number(p.getAttribute('y')), Number(p.getAttribute('height'))];
  });
}
const figures = (group) => [...ui.tl.screen.getByRole('group', { name: group }).children].map((f) => f.textContent);

describe('statistics drawer', () => {
  it('asks once for the opening period, draws one stacked bar group per bucket and asks again for another period', async () => {
    ui.tl.cleanup();
    const now = Date.now();
    const twoDaysAgo = dayKey(now - 2 * DAY);
    const today = dayKey(now);
    const shell = fakeShell(({ granularity }) => (granularity === 'day'
      ? statsReply([{ key: twoDaysAgo, ocr: 3, paste: 1, pathRef: 0 }, { key: today, ocr: 0, paste: 2, pathRef: 5 }])
      : statsReply([{ key: monthKey(now), ocr: 7, paste: 0, pathRef: 1 }])));
    const loads = [];
    renderButton(shell, loads);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Statistics' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.recharts-bar-rectangle')));

    const offset = new Date().getTimezoneOffset();
    assert.deepEqual(shell.argsOf('get_storage_stats'), [{ granularity: 'day', rangeDays: 30, timezoneOffsetMinutes: offset }]);
    // Thirty days back to today, every day a group, the days without records too.
    const days = Array.from({ length: 31 }, (_, i) => dayKey(now - (30 - i) * DAY).slice(5));
    assert.deepEqual(tickLabels(), days);
    const [ocr, paste, files] = [barsOf('Recognised images'), barsOf('Snippets'), barsOf('Files')];
    assert.deepEqual([ocr, paste, files].map((bars) => bars.map((b) => b[0])), [[twoDaysAgo.slice(5)], [twoDaysAgo.slice(5), today.slice(5)], [today.slice(5)]]);
    // Stacked: each kind starts where the one below it ends, heights in proportion to the counts.
    assert.equal(paste[0][1] + paste[0][2], ocr[0][1]);
    assert.equal(files[0][1] + files[0][2], paste[1][1]);
    assert.equal(ocr[0][2], 3 * paste[0][2]);
    // The period counts images once their text is recognised (as the store counts them); the
    // legend says so, while the archive overview counts every archived image.
    assert.deepEqual(figures('Records in this period'), ['Recognised images3', 'Snippets3', 'Files5', 'Total11']);
    ui.tl.screen.getByText('Images count once their text is recognised (or found to hold none); images not yet recognised are left out.');
    // The period named as it was asked: thirty days back to today.
    ui.tl.screen.getByText(`${dayKey(now - 30 * DAY)} to ${today}`);
    // The archive overview: the summary's counts and the months newest first.
    assert.deepEqual(figures('Archived records'), ['Images5', 'Snippets0', 'Files2', 'Total7']);
    const rows = ui.tl.screen.getByRole('table').querySelectorAll('tbody tr');
    assert.deepEqual([...rows].map((r) => [...r.children].map((c) => c.textContent)), [['2025-03', '4', '0', '2', '6'], ['2025-01', '1', '0', '0', '1']]);

    ui.tl.fireEvent.click(ui.tl.screen.getByText('1 year'));
    await ui.tl.waitFor(() => assert.deepEqual(tickLabels(), monthsBetween(now - 365 * DAY, now)));
    assert.deepEqual(shell.argsOf('get_storage_stats').slice(1), [{ granularity: 'month', rangeDays: 365, timezoneOffsetMinutes: offset }]);
    assert.deepEqual(barsOf('Recognised images').map((b) => b[0]), [monthKey(now)]);
    assert.deepEqual(figures('Records in this period'), ['Recognised images7', 'Snippets0', 'Files1', 'Total8']);
    // Month bars, but the period still runs from a year ago to today, not to the end of this month.
    ui.tl.screen.getByText(`${dayKey(now - 365 * DAY)} to ${today}`);

    // Opened again, it asks once more for the period it was left at, and the chunk is not fetched again.
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Close' }));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Statistics' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('section[aria-busy="false"] .recharts-bar-rectangle')));
    assert.deepEqual(barsOf('Recognised images').map((b) => b[0]), [monthKey(now)]);
    assert.deepEqual(shell.argsOf('get_storage_stats').slice(2), [{ granularity: 'month', rangeDays: 365, timezoneOffsetMinutes: offset }]);
    assert.equal(loads.length, 1);
  });

  it('fetches the drawer once the window is idle after its first rows, so the first press fetches nothing', async () => {
    ui.tl.cleanup();
    const shell = fakeShell(() => statsReply([{ key: dayKey(Date.now()), ocr: 2, paste: 0, pathRef: 0 }]));
    const pending = [];
    const prefetch = ui.lib.idlePrefetch({
      requestAnimationFrame: (callback) => pending.push(callback),
      setTimeout: (callback) => pending.push(callback),
      requestIdleCallback: (callback) => pending.push(callback),
    });
    const run = async () => {
      for (const callback of pending.splice(0)) callback();
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    const loads = [];
    const Sized = (props) => ui.h(ui.lib.StatsDrawer, { ...props, chartWidth: 640 });
    ui.render(shell, ui.h(ui.lib.StatsButton, { load: () => { loads.push(1); return Promise.resolve({ default: Sized }); }, prefetch }));
    await run();
    assert.equal(loads.length, 0, 'not before the first rows');
    prefetch.start();
    for (let i = 0; i < 4; i += 1) await run();
    assert.equal(loads.length, 1);
    // Fetched but closed: nothing is asked until the press.
    assert.deepEqual(shell.argsOf('get_storage_stats'), []);
    assert.equal(document.querySelector('.stats-drawer'), null);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Statistics' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('section[aria-busy="false"] .recharts-bar-rectangle')));
    assert.equal(shell.argsOf('get_storage_stats').length, 1);
    assert.equal(loads.length, 1);
  });

  it('draws an opening whose reply came before the drawer with its figures in the first frame', async () => {
    const day = dayKey(Date.now());
    const unreadable = { buckets: [{ key: day, ocr: 3, paste: 0, pathRef: 0 }], totals: { ocr: 9, paste: 0, pathRef: 0 } };
    for (const [answer, atOnce, shown] of [
      [statsReply([{ key: day, ocr: 2, paste: 0, pathRef: 1 }]), true, null],
      // An unreadable reply is read as any other, and the drawer says why.
      [unreadable, false, 'The statistics could not be read: the ocr total 9 is not the sum of its buckets (3)'],
    ]) {
      ui.tl.cleanup();
      const shell = fakeShell(() => { throw 'asked again'; });
      const nowMs = Date.now();
      const request = { granularity: 'day', rangeDays: 30, timezoneOffsetMinutes: new Date(nowMs).getTimezoneOffset() };
      const opening = { request, nowMs, reply: Promise.resolve(answer), answer: { value: answer } };
      ui.render(shell, ui.h(ui.lib.StatsDrawer, { open: true, onClose() {}, opening, chartWidth: 640 }));
      // Drawn by the render itself, before any reply is awaited.
      assert.equal(barsOf('Recognised images').length, atOnce ? 1 : 0);
      assert.equal(ui.tl.screen.queryByText('Loading statistics…') === null, atOnce);
      if (atOnce) assert.deepEqual(figures('Records in this period'), ['Recognised images2', 'Snippets0', 'Files1', 'Total3']);
      else await ui.tl.screen.findByText(shown);
      await ui.tl.screen.findByRole('table');
      assert.deepEqual(shell.argsOf('get_storage_stats'), []);
    }
  });

  it('shows a failed or unreadable reply plainly and draws again on retry', async () => {
    for (const [answer, shown] of [
      [() => { throw 'SQLite 错误：disk I/O error'; }, 'The database could not be read or written.'],
      [() => ({ buckets: [{ key: dayKey(Date.now()), ocr: 3, paste: 0, pathRef: 0 }], totals: { ocr: 9, paste: 0, pathRef: 0 } }),
        'The statistics could not be read: the ocr total 9 is not the sum of its buckets (3)'],
      [() => ({ buckets: [{ key: 'yesterday', ocr: 1, paste: 0, pathRef: 0 }], totals: { ocr: 1, paste: 0, pathRef: 0 } }),
        'The statistics could not be read: bucket key "yesterday" is not a day key (YYYY-MM-DD)'],
    ]) {
      ui.tl.cleanup();
      let fail = true;
      const shell = fakeShell((args) => (fail ? answer(args) : statsReply([{ key: dayKey(Date.now()), ocr: 1, paste: 0, pathRef: 0 }])));
      ui.render(shell, ui.h(ui.lib.StatsDrawer, { open: true, onClose() {}, chartWidth: 640 }));
      const alert = await ui.tl.screen.findByRole('alert');
      assert.ok(ui.tl.within(alert).getByText(shown));
      assert.equal(document.querySelector('.recharts-wrapper'), null);
      fail = false;
      ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Retry' }));
      await ui.tl.waitFor(() => assert.equal(barsOf('Recognised images').length, 1));
      assert.equal(ui.tl.screen.queryByRole('alert'), null);
      assert.equal(shell.argsOf('get_storage_stats').length, 2);
    }
  });
});
