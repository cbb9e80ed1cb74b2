import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One page for every route: the desktop shell answers unknown paths with index.html
    // and the client router takes over from there.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html' }),
    // The fallback page is served at any depth, so asset URLs must not be relative.
    paths: { relative: false }
  }
};
