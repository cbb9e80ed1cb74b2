// The interface runs only in the desktop web view: no server rendering, one fallback page for every route.
export const ssr = false;
export const prerender = false;
