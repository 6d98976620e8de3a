// The History view: the active lists of images, snippets and files.
import { RecordKindsView } from '../chunks/card';

export default function HistoryView() {
  return <RecordKindsView scope="active" />;
}
