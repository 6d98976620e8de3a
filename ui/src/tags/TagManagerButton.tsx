// The button of the window frame that opens the tag manager, whose drawer is a chunk of its own
// (`load`, the page's loader of that chunk; `fetch`, its fetch ahead without running it); each new `openRequest` opens it as a click would (an
// assistant's navigation button).
import TagsOutlined from '@ant-design/icons/es/icons/TagsOutlined';
import { useTexts } from '../i18n/catalog';
import type { IdlePrefetch } from '../views/idlePrefetch';
import OnDemandDrawerButton, { type OnDemandDrawerModule } from '../views/OnDemandDrawerButton';

export function TagManagerButton({ size = 'small', openRequest, load, fetch, prefetch }: {
  size?: 'small' | 'middle';
  openRequest?: number;
  load(): Promise<OnDemandDrawerModule>;
  fetch?: () => Promise<unknown>;
  prefetch?: IdlePrefetch;
}) {
  const { t } = useTexts();
  return (
    <OnDemandDrawerButton
      size={size}
      icon={<TagsOutlined aria-hidden="true" />}
      label={t('tags_manager_open')}
      load={load}
      {...(fetch !== undefined ? { fetch } : {})}
      {...(openRequest !== undefined ? { openRequest } : {})}
      {...(prefetch !== undefined ? { prefetch } : {})}
    />
  );
}
