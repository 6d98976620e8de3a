// This browse mode's view. Its lists are not part of the window yet; it says so plainly rather
// than showing an empty list that would look like no records.
import { useTexts } from '../i18n/catalog';

export default function ContentBrowser() {
  const { t } = useTexts();
  return (
    <div className="browse-status" role="status">
      {t('view_not_built')}
    </div>
  );
}
