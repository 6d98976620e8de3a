// The title bar's entry to cleanup and export: one drawer, made the first time it is opened, with
// the cleanup of files and of clipboard-collected records on one tab, the AI cleanup suggestions on
// another and the history export on the last. The drawer keeps its content while closed, so an
// export that runs on goes on holding the quit risk and shows its outcome when the drawer is opened
// again.
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Tabs from 'antd/es/tabs';
import theme from 'antd/es/theme';
import { useState } from 'react';
import { useTexts } from '../i18n/catalog';
import CleanupFiles from './CleanupFiles';
import ClipboardCleanup from './ClipboardCleanup';
import HistoryExport from './HistoryExport';
import CleanupSuggestions from '../aiHistory/CleanupSuggestions';

export function CleanupExportPanel() {
  const { t } = useTexts();
  const { token } = theme.useToken();
  return (
    <Tabs
      className="cleanup-export"
      size="small"
      items={[
        {
          key: 'cleanup',
          label: t('cleanup_tab'),
          children: (
            <div style={{ display: 'flex', flexDirection: 'column', gap: token.marginLG }}>
              <CleanupFiles />
              <ClipboardCleanup />
            </div>
          ),
        },
        { key: 'ai', label: t('ai_cleanup_tab'), children: <CleanupSuggestions /> },
        { key: 'export', label: t('export_tab'), children: <HistoryExport /> },
      ]}
    />
  );
}

// The drawer: a chunk of its own, which the title bar's button fetches (CleanupExportButton.tsx).
export default function CleanupExportDrawer({ open, onClose }: { open: boolean; onClose(): void }) {
  const { t } = useTexts();
  return (
    <Drawer title={t('cleanup_export_title')} placement="right" size={520} open={open} onClose={onClose}>
      <CleanupExportPanel />
    </Drawer>
  );
}
