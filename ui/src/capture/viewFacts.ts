// What the main window shows, as the capture log records it beside a capture's first stage: which
// kind of record the history lists and whether the history is the view on screen. The views tell it
// here as they change; nothing else reads it.
export type LeftPaneMode = 'image' | 'paste' | 'path';

export interface ViewFacts {
  mainView: 'instant';
  leftPaneMode: LeftPaneMode;
  viewingHistoryActive: boolean;
}

const facts: ViewFacts = { mainView: 'instant', leftPaneMode: 'image', viewingHistoryActive: true };

export function setLeftPaneMode(mode: LeftPaneMode): void {
  facts.leftPaneMode = mode;
}

export function setViewingHistory(active: boolean): void {
  facts.viewingHistoryActive = active;
}

export function viewFacts(): ViewFacts {
  return { ...facts };
}
