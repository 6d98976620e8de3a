// The live-text panel of the LAN sync drawer: a text box sent to the chosen members while it is
// typed, and the last text another device sent here, with its source, time and copy.
// (Being written: the panel follows.)
import type { LanSectionProps } from './sectionProps';

export default function LiveTextSection(_props: LanSectionProps) {
  return null;
}
