// The History view: the active lists of images, snippets and files.
import { RecordKindsView } from './card';
import DrawerHost from '../drawer/DrawerHost';

export default function HistoryView() {
  return (
    <DrawerHost>
      <RecordKindsView scope="active" />
    </DrawerHost>
  );
}
