// The AI-access page's chart: records AI clients can see per local day, stacked by workspace. Its
// own chunk with the chart library, fetched when the page first shows counts.
import theme from 'antd/es/theme';
import { memo } from 'react';
import { Bar, BarChart, CartesianGrid, Tooltip, XAxis, YAxis } from '../chunks/recharts.js';
import { useTexts, type TextKey } from '../i18n/catalog';
import type { ChartDay } from './aiAccess';

export interface AiRecordChartProps {
  days: ChartDay[];
  width: number;
}

const SERIES: ReadonlyArray<{ key: 'images' | 'paste' | 'references'; label: TextKey; color: 'blue6' | 'gold6' | 'purple6' }> = [
  { key: 'images', label: 'ai_access_kind_images', color: 'blue6' },
  { key: 'paste', label: 'ai_access_kind_paste', color: 'gold6' },
  { key: 'references', label: 'ai_access_kind_references', color: 'purple6' },
];

// Memoised: an edit elsewhere on the page does not redraw the chart.
const DrawnChart = memo(function DrawnChart({ days, width }: AiRecordChartProps) {
  const { token } = theme.useToken();
  const { t } = useTexts();
  const tick = { fill: token.colorTextSecondary, fontSize: token.fontSizeSM };
  return (
    <div className="ai-access-chart" role="img" aria-label={t('ai_access_chart_label')}>
      <BarChart width={width} height={150} data={days} margin={{ top: 8, right: 8, bottom: 0, left: 0 }} barCategoryGap="18%">
        <CartesianGrid vertical={false} stroke={token.colorBorderSecondary} />
        <XAxis dataKey="date" tick={tick} tickLine={false} stroke={token.colorBorder} minTickGap={16} interval="preserveStartEnd" />
        <YAxis allowDecimals={false} tick={tick} tickLine={false} axisLine={false} width="auto" />
        <Tooltip
          cursor={{ fill: token.colorFillSecondary }}
          contentStyle={{ background: token.colorBgElevated, border: `1px solid ${token.colorBorderSecondary}`, color: token.colorText }}
          isAnimationActive={false}
        />
        {SERIES.map((s) => (
          <Bar key={s.key} dataKey={s.key} name={t(s.label)} stackId="days" fill={token[s.color]} maxBarSize={24} isAnimationActive={false} />
        ))}
      </BarChart>
    </div>
  );
});

// A plain function as the chunk's default export, as the view loader expects.
export default function AiRecordChart(props: AiRecordChartProps) {
  return <DrawnChart {...props} />;
}
