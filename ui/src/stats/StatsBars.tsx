// The statistics drawer's chart: stacked bars per bucket as one SVG of its own, drawn completely in
// the render that gets the series. A chart library's first frames (its store filled by its parts
// after they mount, its updates held to the next animation frame, its labels measured in the
// document) cost a first opening more than the drawing itself; here every size is known or
// computed beforehand, so nothing is measured and the bars are in the first commit.
//
// The geometry is that of the chart it replaces: the value axis's nice ticks, the category bands
// with 18 % gaps and bars of at most 32 px, the bucket labels thinned to keep 12 px between them
// with the first and the last always shown.
import theme from 'antd/es/theme';
import { memo, useMemo, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import type { StatsPoint } from './storageStats';

export type BarKind = 'ocr' | 'paste' | 'pathRef';

export interface BarSeries {
  key: BarKind;
  name: string;
  color: string;
}

const MARGIN = { top: 8, right: 8, bottom: 0, left: 0 } as const;
const X_AXIS_HEIGHT = 30;
// The tick's length (not drawn) and its margin: the labels' distance from their axis.
const TICK_OFFSET = 8;
const MIN_TICK_GAP = 12;
const CATEGORY_GAP = 0.18;
const MAX_BAR_WIDTH = 32;
const VALUE_TICKS = 5;
// The tooltip's distance from the pointer.
const TOOLTIP_OFFSET = 10;

// The width of a bucket label in pixels: labels are digits, hyphens and "W", about 0.6 em each.
export function labelWidth(text: string, fontSize: number): number {
  return text.length * fontSize * 0.6;
}

// ceil(a / b) of positive integers, exactly.
const ceilDiv = (a: number, b: number) => Math.floor((a + b - 1) / b);

// The value axis's ticks from 0 for a highest value `max` (a whole number): VALUE_TICKS whole-number
// ticks with a round step, as the chart it replaces chose them.
export function valueTicks(max: number): number[] {
  if (!(max > 0)) return Array.from({ length: VALUE_TICKS }, (_, i) => i);
  const intervals = VALUE_TICKS - 1;
  // The rough step max / intervals rounded up to a multiple of 1/20 (1/10 for a rough step of one
  // digit) of its power of ten, then to a whole number; `extra` widens it while the ticks do not
  // reach max. All in integers: the rough step's power is 10^digits, digits its whole digits.
  let digits = 0;
  while (10 ** digits * intervals <= max) digits += 1;
  const parts = digits === 1 ? 10 : 20;
  const power = 10 ** digits;
  const rough = ceilDiv(max * parts, intervals * power);
  for (let extra = 0; ; extra += 1) {
    const step = ceilDiv((rough + extra) * power, parts);
    const up = ceilDiv(max, step);
    if (up + 1 > VALUE_TICKS) continue;
    return Array.from({ length: VALUE_TICKS }, (_, i) => i * step);
  }
}

export interface BarRect {
  kind: BarKind;
  index: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface BarLayout {
  plot: { x: number; y: number; width: number; height: number };
  band: number;
  values: { value: number; y: number }[];
  labels: { index: number; text: string; x: number }[];
  bars: BarRect[];
}

// Where everything of the chart goes, for `points` drawn `width` × `height` with a value axis
// `axisWidth` wide, stacked in the order of `kinds`.
export function barLayout(points: readonly StatsPoint[], kinds: readonly BarKind[], width: number, height: number,
  axisWidth: number, fontSize: number): BarLayout {
  const plot = {
    x: MARGIN.left + axisWidth,
    y: MARGIN.top,
    width: Math.max(0, width - MARGIN.left - MARGIN.right - axisWidth),
    height: Math.max(0, height - MARGIN.top - MARGIN.bottom - X_AXIS_HEIGHT),
  };
  const highest = points.reduce((most, point) => Math.max(most, kinds.reduce((sum, kind) => sum + point[kind], 0)), 0);
  const ticks = valueTicks(highest);
  const top = ticks[ticks.length - 1]!;
  const valueY = (value: number) => plot.y + plot.height - (value / top) * plot.height;
  const values = ticks.map((value) => ({ value, y: valueY(value) }));

  const band = points.length === 0 ? 0 : plot.width / points.length;
  const gap = band * CATEGORY_GAP;
  let barWidth = band - 2 * gap;
  if (barWidth > 1) barWidth = Math.round(barWidth);
  const drawn = Math.min(barWidth, MAX_BAR_WIDTH);
  const barOffset = gap + (barWidth - drawn) / 2;
  const bars: BarRect[] = [];
  points.forEach((point, index) => {
    let base = 0;
    for (const kind of kinds) {
      const value = point[kind];
      if (value > 0) {
        const y = valueY(base + value);
        bars.push({ kind, index, x: plot.x + index * band + barOffset, y, width: drawn, height: valueY(base) - y });
      }
      base += value;
    }
  });

  // The labels from the first: each shown when it fits between the last shown one (plus the gap)
  // and the end; the last label first, pulled in to fit, so that it always shows.
  const labels: BarLayout['labels'] = [];
  const start = plot.x;
  let end = plot.x + plot.width;
  let last: BarLayout['labels'][number] | null = null;
  const centre = (index: number) => plot.x + (index + 0.5) * band;
  const fits = (x: number, size: number, from: number, to: number) => x >= from && x <= to && x - size / 2 >= from && x + size / 2 <= to;
  if (points.length > 0) {
    const index = points.length - 1;
    const text = points[index]!.label;
    const size = labelWidth(text, fontSize);
    const overflow = centre(index) + size / 2 - end;
    const x = overflow > 0 ? centre(index) - overflow : centre(index);
    if (fits(x, size, start, end)) {
      last = { index, text, x };
      end = x - (size / 2 + MIN_TICK_GAP);
    }
  }
  let from = start;
  for (let index = 0; index < points.length - 1; index += 1) {
    const text = points[index]!.label;
    const size = labelWidth(text, fontSize);
    let x = centre(index);
    if (index === 0 && x - size / 2 < from) x += from - (x - size / 2);
    if (fits(x, size, from, end)) {
      labels.push({ index, text, x });
      from = x + size / 2 + MIN_TICK_GAP;
    }
  }
  if (last !== null) labels.push(last);
  return { plot, band, values, labels, bars };
}

export interface StatsBarsProps {
  points: readonly StatsPoint[];
  series: readonly BarSeries[];
  width: number;
  height: number;
  axisWidth: number;
  label: string;
  // The tooltip of a bucket.
  tooltip(point: StatsPoint): ReactNode;
}

export const StatsBars = memo(function StatsBars({ points, series, width, height, axisWidth, label, tooltip }: StatsBarsProps) {
  const { token } = theme.useToken();
  const fontSize = token.fontSizeSM;
  const layout = useMemo(() => barLayout(points, series.map((s) => s.key), width, height, axisWidth, fontSize),
    [points, series, width, height, axisWidth, fontSize]);
  const { plot, band } = layout;
  // The bucket under the pointer (or chosen with the arrow keys) and where the pointer is.
  const [active, setActive] = useState<{ index: number; x: number; y: number } | null>(null);
  const activePoint = active === null ? undefined : points[active.index];

  const onPointerMove = (event: PointerEvent<SVGSVGElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    if (band === 0 || x < plot.x || x >= plot.x + plot.width || y < plot.y || y > plot.y + plot.height) {
      setActive(null);
      return;
    }
    const index = Math.min(points.length - 1, Math.floor((x - plot.x) / band));
    setActive((shown) => (shown !== null && shown.index === index && shown.x === x && shown.y === y ? shown : { index, x, y }));
  };
  const onKeyDown = (event: KeyboardEvent<SVGSVGElement>) => {
    if (points.length === 0 || (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')) return;
    event.preventDefault();
    const step = event.key === 'ArrowRight' ? 1 : -1;
    const index = active === null ? (step > 0 ? 0 : points.length - 1) : Math.max(0, Math.min(points.length - 1, active.index + step));
    setActive({ index, x: plot.x + (index + 0.5) * band, y: plot.y + plot.height / 2 });
  };

  const tick = { fill: token.colorTextSecondary, fontSize };
  // Beside the pointer, on the side with room for it.
  const tooltipStyle = active === null ? undefined : {
    position: 'absolute' as const,
    pointerEvents: 'none' as const,
    ...(active.x < width / 2 ? { left: active.x + TOOLTIP_OFFSET } : { right: width - active.x + TOOLTIP_OFFSET }),
    ...(active.y < height / 2 ? { top: active.y + TOOLTIP_OFFSET } : { bottom: height - active.y + TOOLTIP_OFFSET }),
  };
  return (
    <div className="stats-bars" style={{ position: 'relative', width, height }}>
      <svg
        role="application"
        aria-label={label}
        tabIndex={0}
        width={width}
        height={height}
        viewBox={`0 0 ${width} ${height}`}
        style={{ display: 'block' }}
        onPointerMove={onPointerMove}
        onPointerLeave={() => setActive(null)}
        onKeyDown={onKeyDown}
        onBlur={() => setActive(null)}
      >
        <g className="stats-bars-grid">
          {layout.values.map((v) => (
            <line key={v.value} stroke={token.colorBorderSecondary} fill="none" x1={plot.x} x2={plot.x + plot.width} y1={v.y} y2={v.y} />
          ))}
        </g>
        {activePoint !== undefined ? (
          <rect className="stats-bars-cursor" fill={token.colorFillSecondary} x={plot.x + active!.index * band} y={plot.y} width={band} height={plot.height} />
        ) : null}
        {series.map((s) => (
          <g key={s.key} className="stats-bars-kind">
            {layout.bars.filter((bar) => bar.kind === s.key).map((bar) => (
              <path key={bar.index} className="stats-bar" name={s.name} fill={s.color} x={bar.x} y={bar.y} width={bar.width} height={bar.height}
                d={`M${bar.x},${bar.y}h${bar.width}v${bar.height}h${-bar.width}Z`} />
            ))}
          </g>
        ))}
        <line className="stats-bars-axis" stroke={token.colorBorder} fill="none" x1={plot.x} x2={plot.x + plot.width} y1={plot.y + plot.height} y2={plot.y + plot.height} />
        <g className="stats-bars-labels">
          {layout.labels.map((l) => (
            <text key={l.index} x={l.x} y={plot.y + plot.height + TICK_OFFSET} dy="0.71em" textAnchor="middle" {...tick}>{l.text}</text>
          ))}
        </g>
        <g className="stats-bars-values">
          {layout.values.map((v) => (
            <text key={v.value} x={plot.x - TICK_OFFSET} y={v.y} dy="0.355em" textAnchor="end" {...tick}>{String(v.value)}</text>
          ))}
        </g>
      </svg>
      {activePoint !== undefined ? (
        <div className="stats-bars-tooltip" style={tooltipStyle}>{tooltip(activePoint)}</div>
      ) : null}
    </div>
  );
});
