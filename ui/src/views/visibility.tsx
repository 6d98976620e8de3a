// Whether the part of the window a component sits in is shown. Views stay mounted while another
// browse mode or kind is chosen; they learn here when they are seen again.
import { createContext, useContext, type ReactNode } from 'react';

const VisibleContext = createContext(true);

// Shown when `visible` and everything around it is shown.
export function ShownWhen({ visible, children }: { visible: boolean; children: ReactNode }) {
  const outer = useContext(VisibleContext);
  return <VisibleContext.Provider value={outer && visible}>{children}</VisibleContext.Provider>;
}

export function useShown(): boolean {
  return useContext(VisibleContext);
}
