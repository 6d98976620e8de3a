// The chart library, in a chunk of its own: fetched only with the views that draw charts (the
// statistics drawer, the AI-access record counts), never with the main window.
export * from 'recharts';
