// The chart library, in a chunk of its own: fetched only with the view that draws its chart with it
// (the AI-access record counts), never with the main window. The view imports
// the chart parts from here, so the chunk holds these parts and what they need, not the whole
// library.
export { Bar, BarChart, CartesianGrid, Tooltip, XAxis, YAxis } from 'recharts';
