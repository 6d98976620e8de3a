// The Archive view: archived images, snippets and files by month.
import { RecordKindsView } from '../chunks/card';

export default function ArchiveBrowser() {
  return <RecordKindsView scope="archive" />;
}
