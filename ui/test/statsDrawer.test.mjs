import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { manualIdlePrefetch } from '../testing/idleQueue.mjs';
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

const tickLabels = () => [...document.querySelectorAll('.stats-bars-labels text')].map((t) => t.textContent);
// The bars of one kind as [bucket label under the bar, top, height]; the bucket is the one whose
// band holds the bar's centre (the axis shows only some of the labels), so a bar drawn over the
// wrong bucket shows up as another label.
function barsOf(kind, labels = shownBuckets.labels) {
  const { left, band } = shownBuckets;
  return [...document.querySelectorAll(`.stats-bar[name="${kind}"]`)].map((p) => {
    const centre = Number(p.getAttribute('x')) + Number(p.getAttribute('width')) / 2;
    return [labels[Math.floor((centre - left) / band)], Number(p.getAttribute('y')), Number(p.getAttribute('height'))];
  });
}
// The buckets of the chart drawn: their labels, the plot's left edge and the band of each (from the
// grid lines' extent).
const shownBuckets = { labels: [], left: 0, band: 1 };
function drawnBuckets(labels) {
  const line = document.querySelector('.stats-bars-grid line');
  const left = Number(line.getAttribute('x1'));
  shownBuckets.labels = labels;
  shownBuckets.left = left;
  shownBuckets.band = (Number(line.getAttribute('x2')) - left) / labels.length;
}
// The axis's labels are some of `labels` in order, the first and the last among them, none
// overlapping another or closer than 12 px to it (each about 0.6 em a character), and every label
// left out would have come too close to the one before it.
function assertLabelsThinned(labels) {
  const texts = [...document.querySelectorAll('.stats-bars-labels text')];
  const shown = texts.map((t) => t.textContent);
  assert.equal(shown[0], labels[0]);
  assert.equal(shown[shown.length - 1], labels[labels.length - 1]);
  const at = shown.map((label) => labels.indexOf(label));
  assert.deepEqual([...at].sort((a, b) => a - b), at);
  const size = (text) => text.length * 12 * 0.6;
  const xs = texts.map((t) => Number(t.getAttribute('x')));
  for (let i = 1; i < texts.length; i += 1) {
    assert.ok(xs[i] - size(shown[i]) / 2 - (xs[i - 1] + size(shown[i - 1]) / 2) >= 12 - 1e-9, `${shown[i - 1]} and ${shown[i]} too close`);
  }
  for (let i = 1; i < at.length - 1; i += 1) {
    // The label after a shown one and before the next shown one would be too close to the former.
    const next = at[i] + 1;
    if (next >= at[i + 1] || next === labels.length - 1) continue;
    const x = shownBuckets.left + (next + 0.5) * shownBuckets.band;
    assert.ok(x - size(labels[next]) / 2 < xs[i] + size(shown[i]) / 2 + 12, `${labels[next]} would have fitted`);
  }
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
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.stats-bar')));

    const offset = new Date().getTimezoneOffset();
    assert.deepEqual(shell.argsOf('get_storage_stats'), [{ granularity: 'day', rangeDays: 30, timezoneOffsetMinutes: offset }]);
    // Thirty days back to today, every day a group, the days without records too.
    const days = Array.from({ length: 31 }, (_, i) => dayKey(now - (30 - i) * DAY).slice(5));
    drawnBuckets(days);
    assertLabelsThinned(days);
    // The width given: 31 labels of 5 characters do not all fit, every third or so does.
    assert.ok(tickLabels().length >= 8 && tickLabels().length <= 13, tickLabels().join(' '));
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
    const months = monthsBetween(now - 365 * DAY, now);
    await ui.tl.waitFor(() => assert.equal(tickLabels()[0], months[0]));
    drawnBuckets(months);
    assertLabelsThinned(months);
    assert.deepEqual(shell.argsOf('get_storage_stats').slice(1), [{ granularity: 'month', rangeDays: 365, timezoneOffsetMinutes: offset }]);
    assert.deepEqual(barsOf('Recognised images').map((b) => b[0]), [monthKey(now)]);
    assert.deepEqual(figures('Records in this period'), ['Recognised images7', 'Snippets0', 'Files1', 'Total8']);
    // Month bars, but the period still runs from a year ago to today, not to the end of this month.
    ui.tl.screen.getByText(`${dayKey(now - 365 * DAY)} to ${today}`);

    // Opened again, it asks once more for the period it was left at, and the chunk is not fetched again.
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Close' }));
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Statistics' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('section[aria-busy="false"] .stats-bar')));
    assert.deepEqual(barsOf('Recognised images').map((b) => b[0]), [monthKey(now)]);
    assert.deepEqual(shell.argsOf('get_storage_stats').slice(2), [{ granularity: 'month', rangeDays: 365, timezoneOffsetMinutes: offset }]);
    assert.equal(loads.length, 1);
  });

  it('draws the bars, the grid and both axes where the chart library drew them', async () => {
    ui.tl.cleanup();
    const now = Date.now();
    const days = Array.from({ length: 31 }, (_, i) => dayKey(now - (30 - i) * DAY));
    const shell = fakeShell(() => statsReply([{ key: days[28], ocr: 3, paste: 1, pathRef: 0 }, { key: days[30], ocr: 0, paste: 2, pathRef: 137 }]));
    ui.render(shell, ui.h(ui.lib.StatsDrawer, { open: true, onClose() {}, chartWidth: 592 }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.stats-bar')));
    // The figures the library gave the same series at the same width: a value axis of 34 px, the
    // plot from 34 to 584 and from 8 to 230, 31 bands of 550/31 px with bars of 11 px, ticks 0–140.
    const attrs = (el, ...names) => names.map((n) => Number(el.getAttribute(n)));
    const close = (actual, expected) => actual.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 1e-6, `${actual} against ${expected}`));
    const bars = [...document.querySelectorAll('.stats-bar')].map((p) => [p.getAttribute('name'), ...attrs(p, 'x', 'y', 'width', 'height')]);
    assert.deepEqual(bars.map((b) => b[0]), ['Recognised images', 'Snippets', 'Snippets', 'Files']);
    close(bars[0].slice(1), [533.9677419354839, 225.24285714285713, 11, 4.757142857142867]);
    close(bars[1].slice(1), [533.9677419354839, 223.65714285714284, 11, 1.585714285714289]);
    close(bars[2].slice(1), [569.4516129032259, 226.82857142857145, 11, 3.1714285714285495]);
    close(bars[3].slice(1), [569.4516129032259, 9.58571428571428, 11, 217.24285714285716]);
    const grid = [...document.querySelectorAll('.stats-bars-grid line')].map((l) => attrs(l, 'x1', 'x2', 'y1'));
    assert.deepEqual(grid, [[34, 584, 230], [34, 584, 174.5], [34, 584, 119], [34, 584, 63.5], [34, 584, 8]]);
    const values = [...document.querySelectorAll('.stats-bars-values text')].map((t) => [t.textContent, ...attrs(t, 'x', 'y')]);
    assert.deepEqual(values, [['0', 26, 230], ['35', 26, 174.5], ['70', 26, 119], ['105', 26, 63.5], ['140', 26, 8]]);
    const labels = [...document.querySelectorAll('.stats-bars-labels text')];
    close(attrs(labels[0], 'x', 'y'), [42.87096774193549 + (36 - 17.741935483870968) / 2, 238]);
    assert.equal(labels[0].textContent, days[0].slice(5));
  });

  it('shows the title and counts of a bucket beside the pointer and with the arrow keys', async () => {
    ui.tl.cleanup();
    const now = Date.now();
    const days = Array.from({ length: 31 }, (_, i) => dayKey(now - (30 - i) * DAY));
    const shell = fakeShell(() => statsReply([{ key: days[29], ocr: 3, paste: 1, pathRef: 0 }, { key: days[30], ocr: 0, paste: 2, pathRef: 1234 }]));
    ui.render(shell, ui.h(ui.lib.StatsDrawer, { open: true, onClose() {}, chartWidth: 592 }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('.stats-bar')));
    const svg = document.querySelector('.stats-bars svg');
    const axis = 41;
    const band = (592 - 8 - axis) / 31;
    const tooltipRows = () => [...document.querySelectorAll('.stats-tooltip > div')].map((d) => d.textContent);
    const title = (day) => new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'short', day: 'numeric', weekday: 'short' }).format(new Date(`${day}T12:00:00`));
    // Over the last bucket (the value axis is 41 px for labels up to 1,600), near the top.
    ui.tl.fireEvent.pointerMove(svg, { clientX: axis + 30.5 * band, clientY: 20 });
    assert.deepEqual(tooltipRows(), [title(days[30]), 'Recognised images0', 'Snippets2', 'Files1,234', 'Total1,236']);
    const cursor = document.querySelector('.stats-bars-cursor');
    ['x', 'width'].map((n) => Number(cursor.getAttribute(n))).forEach((v, i) => assert.ok(Math.abs(v - [axis + 30 * band, band][i]) < 1e-9));
    // On the right half, the tooltip is left of the pointer.
    const tip = document.querySelector('.stats-bars-tooltip');
    assert.equal(tip.style.left, '');
    assert.ok(tip.style.right !== '');
    // Over a bucket without records, it still names the day; outside the plot, nothing.
    ui.tl.fireEvent.pointerMove(svg, { clientX: axis + 2.5 * band, clientY: 120 });
    assert.equal(tooltipRows()[0], title(days[2]));
    assert.equal(tooltipRows()[4], 'Total0');
    ui.tl.fireEvent.pointerMove(svg, { clientX: 20, clientY: 120 });
    assert.equal(document.querySelector('.stats-tooltip'), null);
    ui.tl.fireEvent.keyDown(svg, { key: 'ArrowLeft' });
    assert.equal(tooltipRows()[0], title(days[30]));
    ui.tl.fireEvent.keyDown(svg, { key: 'ArrowLeft' });
    assert.deepEqual(tooltipRows(), [title(days[29]), 'Recognised images3', 'Snippets1', 'Files0', 'Total4']);
    ui.tl.fireEvent.pointerLeave(svg);
    assert.equal(document.querySelector('.stats-tooltip'), null);
  });

  it('chooses the value ticks the chart library chose', () => {
    const maxima = [...Array.from({ length: 2100 }, (_, i) => i), 4999, 5000, 9999, 10001, 33333, 99999, 100000, 123456, 999999, 3_000_000];
    for (const max of maxima) assert.deepEqual(ui.lib.valueTicks(max), ui.lib.getNiceTickValues([0, max], 5, false), `highest ${max}`);
  });

  it('fetches the drawer without running it once the window is idle after its first rows, and runs it on the press', async () => {
    ui.tl.cleanup();
    const shell = fakeShell(() => statsReply([{ key: dayKey(Date.now()), ocr: 2, paste: 0, pathRef: 0 }]));
    const { prefetch, run } = manualIdlePrefetch(ui.lib.idlePrefetch);
    const loads = [];
    const fetches = [];
    const Sized = (props) => ui.h(ui.lib.StatsDrawer, { ...props, chartWidth: 640 });
    const load = () => { loads.push(1); return Promise.resolve({ default: Sized }); };
    const fetch = () => { fetches.push(1); return Promise.resolve(); };
    ui.render(shell, ui.h(ui.lib.StatsButton, { load, fetch, prefetch }));
    await run();
    assert.equal(fetches.length, 0, 'not before the first rows');
    prefetch.start();
    for (let i = 0; i < 4; i += 1) await run();
    assert.equal(fetches.length, 1);
    // Fetched, not run, and closed: no code of the drawer ran and nothing is asked until the press.
    assert.equal(loads.length, 0);
    assert.deepEqual(shell.argsOf('get_storage_stats'), []);
    assert.equal(document.querySelector('.stats-drawer'), null);
    ui.tl.fireEvent.click(ui.tl.screen.getByRole('button', { name: 'Statistics' }));
    await ui.tl.waitFor(() => assert.ok(document.querySelector('section[aria-busy="false"] .stats-bar')));
    assert.equal(shell.argsOf('get_storage_stats').length, 1);
    assert.equal(loads.length, 1);
    assert.equal(fetches.length, 1);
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
      assert.equal(document.querySelector('.stats-bars'), null);
      fail = false;
      ui.tl.fireEvent.click(ui.tl.within(alert).getByRole('button', { name: 'Retry' }));
      await ui.tl.waitFor(() => assert.equal(barsOf('Recognised images').length, 1));
      assert.equal(ui.tl.screen.queryByRole('alert'), null);
      assert.equal(shell.argsOf('get_storage_stats').length, 2);
    }
  });
});
