// The React runtime, shared by every page.
export * from 'react';
export { default } from 'react';
export { createRoot } from 'react-dom/client';
export { jsx, jsxs, Fragment as JsxFragment } from 'react/jsx-runtime';
