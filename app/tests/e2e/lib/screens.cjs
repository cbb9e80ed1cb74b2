'use strict';
// Moving about the interface in the real window: the page's helpers of the
// screen tests, for one WebDriver session (`current()` answers it, since a
// test file makes its driver after loading this).
const { waitFor, sleep } = require('./harness.cjs');

// The Downloads screen is up and the core answers.
const DOWNLOADS_READY = '!!document.querySelector("[data-screen=downloads]") && !document.querySelector("[data-state=initializing]")';

// `desktopOf()` answers the session's Desktop, for the screenshots.
function screenHelpers(current, desktopOf) {
  const page = (script, ...args) => current().executeScript(script, ...args);
  const exists = (selector) => page('return !!document.querySelector(arguments[0])', selector);
  const text = (selector) => page('return document.querySelector(arguments[0])?.textContent.trim() ?? null', selector);
  const click = (selector) => page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();`, selector);
  const theme = (name) => page(`document.documentElement.classList.${name === 'dark' ? 'add' : 'remove'}('dark')`);
  // Two animation frames: what the page has just changed is on the screen.
  const drawn = () => current().executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');

  async function shot(name) {
    await drawn();
    return desktopOf().screenshot(name);
  }
  // `name`-light and `name`-dark of what is shown now; the page is left light.
  async function shotInThemes(name) {
    for (const shade of ['light', 'dark']) {
      await theme(shade);
      await shot(`${name}-${shade}`);
    }
    await theme('light');
  }

  const downloadsReady = (ms) => waitFor('the Downloads screen with the core ready', () => page(`return ${DOWNLOADS_READY}`), ms);
  async function go(route, ready) {
    await waitFor(`the link to ${route}`, () => exists(`a[href="${route}"]`));
    await click(`a[href="${route}"]`);
    await waitFor(`the screen ${route}`, () => page(`return ${ready}`));
  }
  const toDownloads = () => go('/', DOWNLOADS_READY);
  const toHistory = () => go('/history', '!!document.querySelector("[data-screen=history]") && !document.querySelector("[data-state=loading]")');
  async function toSettings(tab = 'general') {
    await go('/settings', 'document.querySelector("[data-screen=settings]")?.dataset.ready === "true"');
    await click(`[data-tab=${tab}]`);
    await waitFor(`the ${tab} tab`, () => page('return document.querySelector("[data-panel]")?.dataset.panel === arguments[0]', tab));
  }

  async function useLocale(locale) {
    await toSettings();
    await page(`const el = document.querySelector('[data-control="locale"]'); el.value = arguments[0]; el.dispatchEvent(new Event('change', { bubbles: true }));`, locale);
    await waitFor(`the ${locale} texts`, () => page('return document.documentElement.lang === arguments[0]', locale));
  }

  async function windowSize(width, height) {
    await current().manage().window().setRect({ width, height });
    await waitFor(`a ${width} x ${height} window`, () => page('return window.innerWidth <= arguments[0] + 2 && window.innerHeight <= arguments[1] + 40 && window.innerWidth', width, height));
    await sleep(300);
  }

  return { page, exists, text, click, theme, drawn, shot, shotInThemes, downloadsReady, go, toDownloads, toHistory, toSettings, useLocale, windowSize };
}

module.exports = { screenHelpers };
