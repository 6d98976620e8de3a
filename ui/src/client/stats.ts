// The commands the statistics drawer reads: record counts per local day, ISO week or month
// (`get_storage_stats`). The archive overview it shows beside them comes from `listArchiveMonths`
// and `getHistoryScopeSummary`, which the history views already use; their types are re-exported
// here so the drawer imports its reply types from one place.
export type { ArchiveMonthCount, ArchiveMonths } from './types';
export type { HistoryScopeSummary, KindScopeSummary } from './content';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// Bucket size of the statistics; the native side compares it byte for byte.
export type StatsGranularity = 'day' | 'week' | 'month';

export interface StorageStatsRequest {
  granularity: StatsGranularity;
  // How many days back from now; 0 means every record.
  rangeDays: number;
  // Minutes to add to local time to get UTC (as Date#getTimezoneOffset gives it), −1440…1440.
  timezoneOffsetMinutes: number;
}

// One bucket that holds at least one record. `key` is "YYYY-MM-DD", "GGGG-Www" or "YYYY-MM".
export interface StorageStatsBucket {
  key: string;
  ocr: number;
  paste: number;
  pathRef: number;
}

export interface StorageStatsTotals {
  ocr: number;
  paste: number;
  pathRef: number;
}

// Buckets ascending by key; buckets without records are left out.
export interface StorageStats {
  buckets: StorageStatsBucket[];
  totals: StorageStatsTotals;
}

export function statsCommands(call: Call) {
  return {
    getStorageStats: (request: StorageStatsRequest) =>
      call<StorageStats>('get_storage_stats', {
        granularity: request.granularity,
        rangeDays: request.rangeDays,
        timezoneOffsetMinutes: request.timezoneOffsetMinutes,
      }),
  };
}

export type StatsCommands = ReturnType<typeof statsCommands>;
