// What the application services put up over the window: the copy tip once enough copies were
// counted, and the news of a newer version found by the check after the start.
import { useCallback } from 'react';
import type { UpdateCheckResult } from '../client/appServices';
import { useClient } from '../client/context';
import type { AppSettings } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { OnboardingTip, useTipShown } from '../onboarding/onboarding';
import { useStartupUpdateCheck } from '../settings/updateCheck';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';

// The news of an update stays longer than an action's outcome: it was not asked for.
const UPDATE_NOTICE_MS = 30000;

export default function AppServiceNotices({ settings, onOpenAbout }: { settings: AppSettings | null; onOpenAbout(): void }) {
  const client = useClient();
  const texts = useTexts();
  const { notice, show, closeNotice } = useNotice();
  const copyTip = useTipShown('copy');
  const announce = useCallback((result: UpdateCheckResult) => {
    show('info', noticeText('update_notice', { version: result.latestVersion ?? '' }), { label: noticeText('update_notice_details'), run: onOpenAbout });
  }, [show, onOpenAbout]);
  useStartupUpdateCheck(client, settings, texts.language, announce);
  return (
    <>
      {notice !== null ? (
        <div className="shortcut-notice update-notice">
          <InlineNotice notice={notice} onClose={closeNotice} timeoutMs={UPDATE_NOTICE_MS} />
        </div>
      ) : null}
      {copyTip ? <div className="shortcut-notice copy-tip"><OnboardingTip id="copy" /></div> : null}
    </>
  );
}
