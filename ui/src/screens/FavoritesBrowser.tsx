// The Favourites view: favourite images, snippets and files, pinned favourites first.
import { RecordKindsView } from '../history/card';

export default function FavoritesBrowser() {
  return <RecordKindsView scope="favorites" />;
}
