import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let stats;
let client;
before(async () => {
  stats = await loadSource('src/stats/storageStats.ts');
  client = await loadSource('src/client/index.ts');
});

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const at = (iso) => Date.parse(iso);
const day = (key) => stats.parseBucketKey(key, 'day');
const reply = (buckets) => {
  const totals = { ocr: 0, paste: 0, pathRef: 0 };
  for (const b of buckets) for (const k of Object.keys(totals)) totals[k] += b[k];
  return { buckets, totals };
};
const bucket = (key, ocr = 0, paste = 0, pathRef = 0) => ({ key, ocr, paste, pathRef });
const shape = (buckets, request, now, max) =>
  stats.shapeStorageStats(reply(buckets), { timezoneOffsetMinutes: 0, ...request }, at(now), max);

// ISO 8601 week by the ordinal-date rule, worked out independently of the module's Thursday rule.
function referenceIsoWeek(iso) {
  const date = new Date(`${iso}T00:00:00Z`);
  const year = date.getUTCFullYear();
  const ordinal = Math.round((date - Date.UTC(year, 0, 1)) / DAY) + 1;
  const weekdayNumber = date.getUTCDay() || 7;
  const weeksIn = (y) => {
    const p = (n) => (n + Math.floor(n / 4) - Math.floor(n / 100) + Math.floor(n / 400)) % 7;
    return p(y) === 4 || p(y - 1) === 3 ? 53 : 52;
  };
  const week = Math.floor((ordinal - weekdayNumber + 10) / 7);
  if (week < 1) return `${year - 1}-W${String(weeksIn(year - 1)).padStart(2, '0')}`;
  if (week > weeksIn(year)) return `${year + 1}-W01`;
  return `${year}-W${String(week).padStart(2, '0')}`;
}

describe('calendar keys', () => {
  it('puts a day in the ISO week the command would name, across year ends', () => {
    for (const [date, week] of [
      ['2020-12-31', '2020-W53'],
      ['2021-01-03', '2020-W53'],
      ['2021-01-04', '2021-W01'],
      ['2024-12-29', '2024-W52'],
      ['2024-12-30', '2025-W01'],
      ['2026-01-01', '2026-W01'],
      ['2027-01-03', '2026-W53'],
      ['2010-01-03', '2009-W53'],
      ['2008-12-29', '2009-W01'],
      ['2016-01-01', '2015-W53'],
    ]) {
      assert.equal(stats.bucketKey(stats.bucketStart(day(date), 'week'), 'week'), week, date);
    }
  });

  it('agrees with the ordinal-date rule on every day of 1999–2032', () => {
    for (let d = day('1999-01-01'); d <= day('2032-12-31'); d++) {
      const key = stats.dayKey(d);
      const start = stats.bucketStart(d, 'week');
      assert.equal(stats.bucketKey(start, 'week'), referenceIsoWeek(key), key);
      // The week a key names starts on the Monday the day belongs to.
      assert.equal(stats.parseBucketKey(referenceIsoWeek(key), 'week'), start, key);
      assert.equal(new Date(`${stats.dayKey(start)}T00:00:00Z`).getUTCDay(), 1, key);
    }
  });

  it('counts 53 ISO weeks only in the years that have them', () => {
    const long = [2004, 2009, 2015, 2020, 2026, 2032];
    for (let year = 2000; year <= 2033; year++) {
      assert.equal(stats.isoWeeksInYear(year), long.includes(year) ? 53 : 52, String(year));
    }
  });

  it('reads back every key it writes, with text order equal to time order', () => {
    for (const granularity of ['day', 'week', 'month']) {
      let previous = '';
      // Every 37th day from year 1 to 9999, so month and week starts of all kinds are met.
      for (let d = day('0001-01-04'); d <= day('9999-12-31'); d += 37) {
        const start = stats.bucketStart(d, granularity);
        const key = stats.bucketKey(start, granularity);
        assert.equal(stats.parseBucketKey(key, granularity), start, key);
        assert.ok(key >= previous, `${previous} then ${key}`);
        previous = key;
      }
    }
  });

  it('knows which dates exist', () => {
    for (const [key, granularity, exists] of [
      ['2024-02-29', 'day', true],
      ['2000-02-29', 'day', true],
      ['2023-02-29', 'day', false],
      ['2100-02-29', 'day', false],
      ['2026-04-31', 'day', false],
      ['2026-12-31', 'day', true],
      ['2026-00-10', 'day', false],
      ['2020-W53', 'week', true],
      ['2021-W53', 'week', false],
      ['2021-W00', 'week', false],
      ['2026-12', 'month', true],
      ['2026-13', 'month', false],
      ['2026-00', 'month', false],
    ]) {
      if (exists) assert.equal(typeof stats.parseBucketKey(key, granularity), 'number', key);
      else assert.throws(() => stats.parseBucketKey(key, granularity), stats.StorageStatsError, key);
    }
  });

  it('finds the local day of an instant by the offset the request sends', () => {
    // The offset is what is added to local time to get UTC: UTC+8 is -480, UTC-5 is 300.
    for (const [instant, offset, local] of [
      ['2021-01-03T20:00:00Z', 0, '2021-01-03'],
      ['2021-01-03T20:00:00Z', -480, '2021-01-04'],
      ['2021-01-04T03:00:00Z', 300, '2021-01-03'],
      ['2021-01-04T03:00:00Z', 0, '2021-01-04'],
      ['2024-03-01T00:30:00Z', 60, '2024-02-29'],
      ['2026-06-15T12:00:00Z', 1440, '2026-06-14'],
      ['2026-06-15T12:00:00Z', -1440, '2026-06-16'],
      ['2026-06-15T18:29:00Z', -330, '2026-06-15'],
      ['2026-06-15T18:30:00Z', -330, '2026-06-16'],
      ['1969-12-31T23:59:59Z', 0, '1969-12-31'],
    ]) {
      assert.equal(stats.dayKey(stats.localDay(at(instant), offset)), local, `${instant} ${offset}`);
    }
  });
});

describe('chart series', () => {
  it('has one point per bucket of the period, empty buckets as zeros, oldest first', () => {
    const cases = [
      {
        name: 'days across a year end',
        request: { granularity: 'day', rangeDays: 7 },
        now: '2026-01-02T12:00:00Z',
        buckets: [bucket('2025-12-30', 1, 0, 2)],
        keys: ['2025-12-26', '2025-12-27', '2025-12-28', '2025-12-29', '2025-12-30', '2025-12-31', '2026-01-01', '2026-01-02'],
      },
      {
        name: 'days across the end of a leap February',
        request: { granularity: 'day', rangeDays: 3 },
        now: '2024-03-02T12:00:00Z',
        buckets: [bucket('2024-02-29', 0, 4), bucket('2024-03-02', 1)],
        keys: ['2024-02-28', '2024-02-29', '2024-03-01', '2024-03-02'],
      },
      {
        name: 'days across the end of a common February',
        request: { granularity: 'day', rangeDays: 3 },
        now: '2023-03-02T12:00:00Z',
        buckets: [bucket('2023-02-28', 2)],
        keys: ['2023-02-27', '2023-02-28', '2023-03-01', '2023-03-02'],
      },
      {
        name: 'weeks through a 53-week year',
        request: { granularity: 'week', rangeDays: 30 },
        now: '2021-01-10T12:00:00Z',
        buckets: [bucket('2020-W53', 3), bucket('2021-W01', 0, 0, 1)],
        keys: ['2020-W50', '2020-W51', '2020-W52', '2020-W53', '2021-W01'],
      },
      {
        name: 'weeks into a year whose week 1 starts in December',
        request: { granularity: 'week', rangeDays: 14 },
        now: '2025-01-05T12:00:00Z',
        buckets: [bucket('2024-W51', 1), bucket('2025-W01', 2)],
        keys: ['2024-W51', '2024-W52', '2025-W01'],
      },
      {
        name: 'months over a year with a leap day',
        request: { granularity: 'month', rangeDays: 365 },
        now: '2025-01-15T12:00:00Z',
        buckets: [bucket('2024-02', 5), bucket('2024-12', 0, 1)],
        keys: ['2024-01', '2024-02', '2024-03', '2024-04', '2024-05', '2024-06', '2024-07', '2024-08', '2024-09', '2024-10', '2024-11', '2024-12', '2025-01'],
      },
      {
        name: 'every record: from the oldest bucket to now',
        request: { granularity: 'month', rangeDays: 0 },
        now: '2026-03-10T12:00:00Z',
        buckets: [bucket('2025-11', 1), bucket('2026-01', 2)],
        keys: ['2025-11', '2025-12', '2026-01', '2026-02', '2026-03'],
      },
      {
        name: 'every record of an empty store: the current bucket alone',
        request: { granularity: 'week', rangeDays: 0 },
        now: '2026-03-10T12:00:00Z',
        buckets: [],
        keys: ['2026-W11'],
      },
      {
        name: 'a record dated after now widens the period rather than vanish',
        request: { granularity: 'day', rangeDays: 1 },
        now: '2026-03-10T12:00:00Z',
        buckets: [bucket('2026-03-12', 1)],
        keys: ['2026-03-09', '2026-03-10', '2026-03-11', '2026-03-12'],
      },
      {
        name: 'a bucket before the period, as when the day turned since the request, widens it too',
        request: { granularity: 'day', rangeDays: 2 },
        now: '2026-03-10T00:10:00Z',
        buckets: [bucket('2026-03-07', 2), bucket('2026-03-09', 1)],
        keys: ['2026-03-07', '2026-03-08', '2026-03-09', '2026-03-10'],
      },
    ];
    for (const c of cases) {
      const series = shape(c.buckets, c.request, c.now);
      assert.deepEqual(series.points.map((p) => p.key), c.keys, c.name);
      const given = new Map(c.buckets.map((b) => [b.key, b]));
      for (const p of series.points) {
        const b = given.get(p.key) ?? bucket(p.key);
        assert.deepEqual([p.ocr, p.paste, p.pathRef, p.total], [b.ocr, b.paste, b.pathRef, b.ocr + b.paste + b.pathRef], `${c.name}: ${p.key}`);
      }
      // Buckets follow each other without gap or overlap.
      for (let i = 1; i < series.points.length; i++) {
        assert.equal(day(series.points[i].firstDay), day(series.points[i - 1].lastDay) + 1, `${c.name}: ${series.points[i].key}`);
      }
    }
  });

  it('gives each bucket its axis label and the local days it covers', () => {
    const week = shape([], { granularity: 'week', rangeDays: 7 }, '2021-01-03T12:00:00Z').points.at(-1);
    assert.deepEqual([week.key, week.label, week.firstDay, week.lastDay], ['2020-W53', '2020-W53', '2020-12-28', '2021-01-03']);
    const month = shape([], { granularity: 'month', rangeDays: 7 }, '2024-02-10T12:00:00Z').points.at(-1);
    assert.deepEqual([month.key, month.label, month.firstDay, month.lastDay], ['2024-02', '2024-02', '2024-02-01', '2024-02-29']);
    const d = shape([], { granularity: 'day', rangeDays: 1 }, '2024-02-29T12:00:00Z').points.at(-1);
    assert.deepEqual([d.key, d.label, d.firstDay, d.lastDay], ['2024-02-29', '02-29', '2024-02-29', '2024-02-29']);
  });

  it('places the period in the time zone the request named', () => {
    // 23:30 UTC on 1 January is already 2 January at UTC+8 and still the evening before at UTC-5.
    for (const [offset, first, last] of [
      [0, '2025-12-31', '2026-01-01'],
      [-480, '2026-01-01', '2026-01-02'],
      [300, '2025-12-31', '2026-01-01'],
      [-1440, '2026-01-01', '2026-01-02'],
      [1440, '2025-12-30', '2025-12-31'],
    ]) {
      const series = shape([], { granularity: 'day', rangeDays: 1, timezoneOffsetMinutes: offset }, '2026-01-01T23:30:00Z');
      assert.deepEqual(series.points.map((p) => p.key), [first, last], String(offset));
    }
    // Early on 1 March UTC is still February five hours west: the month bars end with February.
    const west = shape([], { granularity: 'month', rangeDays: 30, timezoneOffsetMinutes: 300 }, '2026-03-01T02:00:00Z');
    assert.deepEqual(west.points.map((p) => p.key), ['2026-01', '2026-02']);
    // A Sunday evening in UTC is Monday of the next ISO week at UTC+8.
    const east = shape([], { granularity: 'week', rangeDays: 1, timezoneOffsetMinutes: -480 }, '2021-01-03T20:00:00Z');
    assert.deepEqual(east.points.map((p) => p.key), ['2020-W53', '2021-W01']);
  });

  it('reports the totals of the period and the highest bar', () => {
    const series = shape(
      [bucket('2026-03-01', 3, 1, 0), bucket('2026-03-03', 0, 7, 2), bucket('2026-03-04', 1, 0, 0)],
      { granularity: 'day', rangeDays: 5 },
      '2026-03-05T08:00:00Z',
    );
    assert.deepEqual(series.totals, { ocr: 4, paste: 8, pathRef: 2, total: 14 });
    assert.equal(series.peak, 9);
    assert.equal(series.points.reduce((n, p) => n + p.total, 0), 14);
    assert.deepEqual([series.granularity, series.rangeDays, series.leftOut, series.leftOutRecords], ['day', 5, 0, 0]);
    const empty = shape([], { granularity: 'day', rangeDays: 5 }, '2026-03-05T08:00:00Z');
    assert.deepEqual([empty.totals.total, empty.peak, empty.points.length], [0, 0, 6]);
  });

  it('sorts a reply out of order and merges a repeated key', () => {
    const buckets = [bucket('2026-03-04', 1), bucket('2026-03-02', 0, 2), bucket('2026-03-04', 0, 0, 5)];
    const series = shape(buckets, { granularity: 'day', rangeDays: 3 }, '2026-03-04T08:00:00Z');
    assert.deepEqual(series.points.map((p) => [p.key, p.ocr, p.paste, p.pathRef]), [
      ['2026-03-01', 0, 0, 0],
      ['2026-03-02', 0, 2, 0],
      ['2026-03-03', 0, 0, 0],
      ['2026-03-04', 1, 0, 5],
    ]);
  });

  it('leaves out the oldest buckets past the limit and says how many records they hold', () => {
    const series = shape(
      [bucket('1970-01-01', 2), bucket('2026-01-01', 0, 1), bucket('2026-01-03', 4)],
      { granularity: 'day', rangeDays: 0 },
      '2026-01-03T12:00:00Z',
      3,
    );
    assert.deepEqual(series.points.map((p) => [p.key, p.total]), [['2026-01-01', 1], ['2026-01-02', 0], ['2026-01-03', 4]]);
    assert.equal(series.leftOut, day('2026-01-01') - day('1970-01-01'));
    assert.equal(series.leftOutRecords, 2);
    assert.equal(series.totals.total, 7);
  });
});

describe('refused replies and requests', () => {
  const ok = { granularity: 'day', rangeDays: 7, timezoneOffsetMinutes: 0 };
  const now = at('2026-03-05T08:00:00Z');
  it('refuses a reply it cannot draw with an error that names the fault', () => {
    for (const [name, value, request, message] of [
      ['no reply', null, ok, /not an object/],
      ['a list', [], ok, /not an object/],
      ['no buckets', { totals: { ocr: 0, paste: 0, pathRef: 0 } }, ok, /no bucket list/],
      ['no totals', { buckets: [] }, ok, /no totals/],
      ['a bucket that is not an object', { buckets: [7], totals: { ocr: 0, paste: 0, pathRef: 0 } }, ok, /not an object/],
      ['a month key for days', reply([bucket('2026-03', 1)]), ok, /"2026-03" is not a day key/],
      ['a day that does not exist', reply([bucket('2026-02-30', 1)]), ok, /"2026-02-30"/],
      ['a key without padding', reply([bucket('2026-3-01', 1)]), ok, /"2026-3-01"/],
      ['a key with blanks', reply([bucket(' 2026-03-01', 1)]), ok, /is not a day key/],
      ['a key that is not text', reply([bucket(20260301, 1)]), ok, /20260301 is not a day key/],
      ['week 53 of a 52-week year', reply([bucket('2021-W53', 1)]), { ...ok, granularity: 'week' }, /"2021-W53" is not a week key/],
      ['a negative count', reply([bucket('2026-03-01', -1)]), ok, /OCR count of 2026-03-01 is not a count: -1/],
      ['a fractional count', reply([bucket('2026-03-01', 0, 1.5)]), ok, /paste count .* 1\.5/],
      ['a count as text', reply([bucket('2026-03-01', 0, 0, '3')]), ok, /file reference count .* "3"/],
      ['a count past exact integers', reply([bucket('2026-03-01', 2 ** 53)]), ok, /not a count/],
      ['totals that are not the sums', { buckets: [bucket('2026-03-01', 2)], totals: { ocr: 3, paste: 0, pathRef: 0 } }, ok, /ocr total 3 is not the sum of its buckets \(2\)/],
      ['a negative total', { buckets: [], totals: { ocr: 0, paste: -1, pathRef: 0 } }, ok, /paste total is not a count/],
      ['an unknown granularity', reply([]), { ...ok, granularity: 'year' }, /unsupported granularity "year"/],
      ['a granularity in capitals', reply([]), { ...ok, granularity: 'Day' }, /unsupported granularity "Day"/],
      ['an offset out of range', reply([]), { ...ok, timezoneOffsetMinutes: 1441 }, /timezoneOffsetMinutes .* 1441/],
      ['a fractional offset', reply([]), { ...ok, timezoneOffsetMinutes: -330.5 }, /timezoneOffsetMinutes/],
      ['a negative period', reply([]), { ...ok, rangeDays: -1 }, /rangeDays/],
      ['a fractional period', reply([]), { ...ok, rangeDays: 1.5 }, /rangeDays/],
    ]) {
      assert.throws(() => stats.shapeStorageStats(value, request, now), (error) => {
        assert.ok(error instanceof stats.StorageStatsError, `${name}: ${error}`);
        assert.match(error.message, message, name);
        return true;
      }, name);
    }
  });

  it('accepts the extremes the command accepts', () => {
    for (const request of [
      { ...ok, timezoneOffsetMinutes: 1440 },
      { ...ok, timezoneOffsetMinutes: -1440 },
      { ...ok, rangeDays: 0 },
      { ...ok, rangeDays: 4294967295 },
    ]) {
      assert.doesNotThrow(() => stats.shapeStorageStats(reply([]), request, now, 10), JSON.stringify(request));
    }
  });
});

describe('range presets and the request', () => {
  const savedTz = process.env.TZ;
  after(() => {
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  });

  it('offers for each preset the bucket size it opens with', () => {
    assert.deepEqual(stats.RANGE_PRESETS.map((p) => [p.rangeDays, p.granularity]), [
      [7, 'day'], [30, 'day'], [90, 'week'], [365, 'month'], [1095, 'month'],
    ]);
    for (const preset of stats.RANGE_PRESETS) {
      assert.ok(stats.granularityChoices(preset.rangeDays).includes(preset.granularity), String(preset.rangeDays));
      assert.equal(stats.defaultGranularity(preset.rangeDays), preset.granularity);
    }
    assert.ok(stats.RANGE_PRESETS.includes(stats.DEFAULT_PRESET));
    for (const [days, choices] of [[7, ['day']], [14, ['day', 'week']], [90, ['day', 'week', 'month']], [1095, ['week', 'month']], [0, ['week', 'month']]]) {
      assert.deepEqual(stats.granularityChoices(days), choices, String(days));
    }
    assert.equal(stats.defaultGranularity(20), 'day');
    assert.equal(stats.defaultGranularity(0), 'week');
  });

  it('sends the offset of the machine at that moment, in whole minutes', () => {
    for (const [tz, when, offset] of [
      ['UTC', '2026-01-15T12:00:00Z', 0],
      ['Asia/Shanghai', '2026-01-15T12:00:00Z', -480],
      ['America/New_York', '2026-01-15T12:00:00Z', 300],
      ['America/New_York', '2026-07-15T12:00:00Z', 240],
      ['Asia/Kolkata', '2026-01-15T12:00:00Z', -330],
    ]) {
      process.env.TZ = tz;
      assert.deepEqual(stats.statsRequest(30, 'day', at(when)), { granularity: 'day', rangeDays: 30, timezoneOffsetMinutes: offset }, `${tz} ${when}`);
    }
  });

  it('asks get_storage_stats with the keys the native side binds', async () => {
    const calls = [];
    const answer = reply([bucket('2026-03-01', 1)]);
    const transport = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        return answer;
      },
      listen: async () => async () => {},
    };
    const c = client.createClient(transport);
    assert.equal(await c.getStorageStats({ granularity: 'week', rangeDays: 90, timezoneOffsetMinutes: -480 }), answer);
    assert.deepEqual(calls, [['get_storage_stats', { granularity: 'week', rangeDays: 90, timezoneOffsetMinutes: -480 }]]);
  });
});

describe('bucket texts and the archive overview', () => {
  it('names a bucket in the window language', () => {
    assert.equal(stats.bucketTitle({ firstDay: '2026-03-01', lastDay: '2026-03-31' }, 'month', 'zh_CN'), '2026年3月');
    assert.equal(stats.bucketTitle({ firstDay: '2026-03-01', lastDay: '2026-03-31' }, 'month', 'en_US'), 'March 2026');
    const week = stats.bucketTitle({ firstDay: '2020-12-28', lastDay: '2021-01-03' }, 'week', 'en_US');
    assert.match(week, /Dec 28, 2020.*Jan 3, 2021/);
    // A year below 100 stays that year.
    assert.match(stats.bucketTitle({ firstDay: '0050-03-01', lastDay: '0050-03-01' }, 'day', 'en_US'), /\b50\b/);
  });

  it('lists archived months newest first with each kind, and the archived counts', () => {
    const months = {
      ocr: [{ month: '2026-02', count: 3 }, { month: '2025-12', count: 1 }],
      paste: [{ month: '2026-02', count: 2 }],
      pathRef: [{ month: '2026-01', count: 4 }],
    };
    const overview = stats.archiveOverview(months, null);
    assert.deepEqual(overview.months, [
      { month: '2026-02', ocr: 3, paste: 2, pathRef: 0, total: 5 },
      { month: '2026-01', ocr: 0, paste: 0, pathRef: 4, total: 4 },
      { month: '2025-12', ocr: 1, paste: 0, pathRef: 0, total: 1 },
    ]);
    assert.deepEqual(overview.archived, { ocr: 4, paste: 2, pathRef: 4, total: 10 });
    const kind = (archiveCount) => ({ archiveCount, activeFavorites: false, archivedFavorites: false });
    const summary = { ocr: kind(5), paste: kind(2), path_ref: kind(4) };
    assert.deepEqual(stats.archiveOverview(months, summary).archived, { ocr: 5, paste: 2, pathRef: 4, total: 11 });
    for (const [bad, message] of [
      [null, /not an object/],
      [{ ...months, pathRef: undefined }, /no pathRef list/],
      [{ ...months, paste: [{ month: '2026-02', count: -2 }] }, /paste count of archive month 2026-02/],
      [{ ...months, ocr: [{ count: 1 }] }, /has no month/],
    ]) {
      assert.throws(() => stats.archiveOverview(bad, null), (e) => e instanceof stats.StorageStatsError && message.test(e.message));
    }
  });
});
