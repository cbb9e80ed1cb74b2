import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The one hand-written inline script of the page (it blocks the web view's context menu) is
// allowed by its digest; SvelteKit adds the digests of its own start script.
const page = readFileSync(new URL('./src/app.html', import.meta.url), 'utf8');
const inlineScripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
  ([, body]) => `sha256-${createHash('sha256').update(body).digest('base64')}`,
);

// Reports may go to the build's error-reporting host; everything else stays on this machine.
function reportingOrigin() {
  const dsn = process.env.VITE_MIVO_REPORTING_DSN ?? '';
  try {
    return dsn ? [new URL(dsn).origin] : [];
  } catch {
    return [];
  }
}

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One page for every route: the desktop shell answers unknown paths with index.html
    // and the client router takes over from there.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html' }),
    // The fallback page is served at any depth, so asset URLs must not be relative.
    paths: { relative: false },
    csp: {
      mode: 'hash',
      directives: {
        'default-src': ['self'],
        'script-src': ['self', ...inlineScripts],
        'style-src': ['self'],
        'img-src': ['self', 'asset:', 'data:', 'blob:', 'http:', 'https:'],
        'media-src': ['self', 'blob:', 'http://127.0.0.1:*'],
        // The shell's command channel, the local preview servers and the reporting host.
        'connect-src': ['self', 'ipc:', 'http://127.0.0.1:*', ...reportingOrigin()],
        'worker-src': ['self', 'blob:'],
        'font-src': ['self', 'data:'],
        'object-src': ['none'],
        'base-uri': ['self'],
        'form-action': ['self'],
      },
    },
  },
};
