// A local calendar day, or none: shown as the window writes every date ("2027-01-01") and chosen
// in a calendar that speaks the window's language. The system's own date field would write it the
// way the system's locale does ("01/01/2027" under an English system), whatever the window speaks.
import DatePicker from 'antd/es/date-picker';
import dayjs, { type Dayjs } from 'dayjs';

// How a day is written, in the field and in what the field hands back.
export const DAY_FORMAT = 'YYYY-MM-DD';

export interface DayFieldProps {
  id?: string;
  label: string;
  // "YYYY-MM-DD", or null for none.
  value: string | null;
  // Days before `min` or after `max` cannot be chosen (both "YYYY-MM-DD").
  min?: string;
  max?: string;
  disabled?: boolean;
  title?: string;
  width?: number;
  onChange(day: string | null): void;
}

const dayOf = (value: string | null): Dayjs | null => {
  if (value === null || value === '') return null;
  const day = dayjs(value, DAY_FORMAT);
  return day.isValid() ? day : null;
};

export default function DayField({ id, label, value, min, max, disabled = false, title, width = 150, onChange }: DayFieldProps) {
  return (
    <DatePicker
      {...(id !== undefined ? { id } : {})}
      size="small"
      format={DAY_FORMAT}
      value={dayOf(value)}
      disabled={disabled}
      aria-label={label}
      {...(title !== undefined ? { title } : {})}
      style={{ width }}
      disabledDate={(day) => {
        const text = day.format(DAY_FORMAT);
        return (min !== undefined && text < min) || (max !== undefined && text > max);
      }}
      onChange={(day) => onChange(day ? day.format(DAY_FORMAT) : null)}
    />
  );
}
